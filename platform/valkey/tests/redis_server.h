#pragma once
// The real redis-server of a test run, which scripts/run-tests starts and names in PLOVEN_TEST_REDIS_URL.

#include <optional>
#include <string>

namespace ploven::valkey::testing {

/// Why a test that needs the server does not run without it.
inline constexpr const char* kNoRedisServer = "PLOVEN_TEST_REDIS_URL is not set (scripts/run-tests starts a redis-server)";

/// PLOVEN_TEST_REDIS_URL, or nullopt when the run has no server: the test then skips itself. Under CI
/// (CI=true) a missing server also records a failure, so that such a test fails instead of skipping.
std::optional<std::string> test_redis_url();

}  // namespace ploven::valkey::testing
