#pragma once
// The real Redis-protocol server of the test run, and keys of a test's own on it.

#include <optional>
#include <string>

namespace ploven::persist::testing {

/// PLOVEN_TEST_REDIS_URL, or nullopt when the run has no server.
std::optional<std::string> test_redis_url();
/// A key prefix no other test or test process uses.
std::string random_key_prefix();
/// Deletes every key under `prefix`.
void delete_keys_under(const std::string& url, const std::string& prefix);

}  // namespace ploven::persist::testing
