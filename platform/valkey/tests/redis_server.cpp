#include "platform/valkey/tests/redis_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace ploven::valkey::testing {

std::optional<std::string> test_redis_url() {
  const char* url = std::getenv("PLOVEN_TEST_REDIS_URL");
  if (url != nullptr && *url != '\0') return std::string(url);
  const char* ci = std::getenv("CI");
  // A fatal failure, so that a fixture's SetUp that then skips keeps the test body from running.
  if (ci != nullptr && std::string_view(ci) == "true") [] { FAIL() << kNoRedisServer << ", which CI requires"; }();
  return std::nullopt;
}

}  // namespace ploven::valkey::testing
