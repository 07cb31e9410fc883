// Task-local values: scoped setting, nesting, inheritance on request only.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task_local.h"
#include "platform/runtime/time.h"

namespace ploven::rt {
namespace {

using namespace std::chrono_literals;

// Checks how task-local values follow a task: scope() binds a value to the one task it wraps, and
// get() gives a pointer to the current value or null when none is set. Small reader tasks report
// what they see as a string, and the tests compare these reports inside a scope, after it, across
// spawn and across a nested block_on. Readers that suspend first show that the value stays with
// the task and not with the thread.
const TaskLocal<std::string> request_name;
const TaskLocal<int> depth;

// Returns a copy, so the text stays valid after the scope that owns the value has ended.
std::string current_name() {
  const std::string* name = request_name.get();
  return name != nullptr ? *name : "<unset>";
}

Task<std::string> read_after_suspending() {
  co_await sleep(1ms);  // may resume on another worker thread
  co_return current_name();
}

Task<std::string> spawned_reader() { co_return current_name(); }

TEST(TaskLocalTest, ScopeSetsTheValueForTheAwaitedTaskOnly) {
  Runtime runtime(Runtime::Options{.worker_threads = 4});
  EXPECT_EQ(request_name.get(), nullptr);  // outside any task
  auto body = []() -> Task<void> {
    EXPECT_EQ(current_name(), "<unset>");
    EXPECT_EQ(co_await request_name.scope("outer", read_after_suspending()), "outer");
    EXPECT_EQ(current_name(), "<unset>");  // gone after the scope
    auto nested = []() -> Task<std::string> {
      std::string inner = co_await request_name.scope("inner", read_after_suspending());
      co_return current_name() + "/" + inner;
    };
    // The inner scope hides "outer" only while its task runs: inner is read as "inner", then
    // current_name() gives "outer" again.
    EXPECT_EQ(co_await request_name.scope("outer", nested()), "outer/inner");
  };
  runtime.block_on(body());
}

TEST(TaskLocalTest, SpawnInheritsOnlyWhenAsked) {
  Runtime runtime(Runtime::Options{.worker_threads = 4});
  auto body = []() -> Task<std::string> {
    std::string plain = co_await spawn(spawned_reader());
    // Both spawns are made within the "run-1" scope; only spawn_inheriting carries the value into
    // the new task.
    std::string inherited = co_await spawn_inheriting(spawned_reader());
    co_return plain + "," + inherited;
  };
  EXPECT_EQ(runtime.block_on(request_name.scope("run-1", body())), "<unset>,run-1");
}

TEST(TaskLocalTest, SpawnedScopedTaskAndNestedBlockOnSeeTheirValues) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  auto body = []() -> Task<std::string> {
    std::string spawned = co_await spawn(request_name.scope("spawned", read_after_suspending()));
    // A synchronous call made inside the scope sees the caller's values.
    std::string nested = block_on(read_after_suspending());
    co_return spawned + "," + nested;
  };
  EXPECT_EQ(runtime.block_on(request_name.scope("caller", body())), "spawned,caller");
}

TEST(TaskLocalTest, CancelledScopeRemovesItsValue) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  auto body = []() -> Task<void> {
    auto never = []() -> Task<int> {
      co_await sleep(10s);
      co_return 0;
    };
    // The timeout drops the scoped task in mid-sleep, so the value has to be removed by
    // cancellation, not by the task's normal end.
    auto result = co_await timeout(2ms, depth.scope(1, never()));
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(depth.get(), nullptr);
  };
  runtime.block_on(body());
}

}  // namespace
}  // namespace ploven::rt
