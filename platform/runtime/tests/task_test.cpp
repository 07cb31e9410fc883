#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

namespace ploven::rt {
namespace {

Task<int> answer() { co_return 42; }
Task<int> add_one() { co_return co_await answer() + 1; }

TEST(TaskTest, BlockOnRunsToCompletion) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  EXPECT_EQ(runtime.block_on(add_one()), 43);
}

}  // namespace
}  // namespace ploven::rt
