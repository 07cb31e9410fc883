#pragma once
// The real Redis-protocol server of the test run, and keys of a test's own on it.

#include <optional>
#include <string>

#include "platform/valkey/tests/redis_server.h"

namespace ploven::persist::testing {

using valkey::testing::kNoRedisServer;
using valkey::testing::test_redis_url;

/// A key prefix no other test or test process uses.
std::string random_key_prefix();
/// Deletes every key under `prefix`.
void delete_keys_under(const std::string& url, const std::string& prefix);

}  // namespace ploven::persist::testing
