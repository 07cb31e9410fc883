// join_all: tasks run together inside the awaiting task, results in list order, failures after all end,
// and the tasks destroyed with the awaiter when the wait is given up.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/join.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace ploven::rt {
namespace {

using namespace std::chrono_literals;

// Exercises join_all with timed tasks whose delays make the order of ending differ from the order
// in the list. The helper sleeps, counts its end and only then throws for a negative value, so
// failed tasks are counted as well. Each task list is moved into a coroutine's parameter, which
// makes that coroutine's frame the owner until join_all takes the tasks over.
Task<int> after(std::chrono::milliseconds wait, int value, std::atomic<int>* ended = nullptr) {
  co_await sleep(wait);
  if (ended != nullptr) ++*ended;
  if (value < 0) throw std::runtime_error("negative " + std::to_string(value));
  co_return value;
}

TEST(JoinAll, ResultsFollowListOrderWhateverTheOrderOfEnding) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  std::vector<Task<int>> tasks;
  // Task 0 sleeps 6 ms and task 5 only 1 ms, so the ends come roughly in reverse; the task added
  // next never suspends at all.
  for (int i = 0; i < 6; ++i) tasks.push_back(after(std::chrono::milliseconds(6 - i), i));
  tasks.push_back([]() -> Task<int> { co_return 99; }());
  EXPECT_EQ(runtime.block_on([](std::vector<Task<int>> t) -> Task<std::vector<int>> {
              co_return co_await join_all(std::move(t));
            }(std::move(tasks))),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 99}));
  // An empty list has no task whose end could wake the awaiter, so it must complete by itself with
  // an empty result.
  EXPECT_TRUE(runtime.block_on([]() -> Task<std::vector<int>> { co_return co_await join_all(std::vector<Task<int>>{}); }())
                  .empty());
}

TEST(JoinAll, FirstFailureInListOrderIsRethrownOnceAllHaveEnded) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  std::atomic<int> ended{0};
  std::vector<Task<int>> tasks;
  tasks.push_back(after(3ms, 1, &ended));
  tasks.push_back(after(2ms, -2, &ended));
  // This failure comes first in time, at 1 ms, but -2 stands earlier in the list and is the one
  // expected.
  tasks.push_back(after(1ms, -3, &ended));
  tasks.push_back(after(4ms, 4, &ended));
  try {
    runtime.block_on([](std::vector<Task<int>> t) -> Task<std::vector<int>> {
      co_return co_await join_all(std::move(t));
    }(std::move(tasks)));
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "negative -2");
  }
  // Includes the 4 ms task, which ends after both failures.
  EXPECT_EQ(ended.load(), 4);
}

TEST(JoinAll, LosingASelectDestroysTheUnfinishedTasks) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  std::atomic<int> ended{0};
  auto flag = std::make_shared<int>(0);
  std::vector<Task<int>> tasks;
  tasks.push_back(after(1ms, 1, &ended));
  // The parameter keeps a second reference to flag in the task's frame, so the count falls back to
  // 1 only when that frame is destroyed.
  tasks.push_back([](std::shared_ptr<int> held) -> Task<int> {
    co_await sleep(1h);
    co_return *held;
  }(flag));
  const size_t winner = runtime.block_on([](std::vector<Task<int>> t) -> Task<size_t> {
    // The one-hour task keeps join_all from finishing, so the 20 ms sleep at index 1 wins, long
    // after the 1 ms task has ended.
    auto selected = co_await select(join_all(std::move(t)), sleep(20ms));
    co_return selected.index();
  }(std::move(tasks)));
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(flag.use_count(), 1);
}

}  // namespace
}  // namespace ploven::rt
