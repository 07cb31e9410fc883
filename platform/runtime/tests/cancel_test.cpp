// Aborting a task while it waits on each primitive: the primitive gets back what the task held or
// was queued for, and the next user proceeds.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/channel.h"
#include "platform/runtime/detail/timer_queue.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/time.h"

namespace ploven::rt {
namespace {

using namespace std::chrono_literals;

/// Polls `condition` on the runtime's timer until it holds (generous limit for a loaded machine).
/// Callers pass a named closure (coroutine rules, DEVELOPERS.md).
Task<bool> eventually(std::function<bool()> condition) {
  auto deadline = Clock::now() + 10s;
  while (!condition()) {
    if (Clock::now() > deadline) co_return false;
    co_await sleep(200us);
  }
  co_return true;
}

/// One row: a task that waits on a primitive, how to see it waiting, and how to see it released.
struct CancelCase {
  std::string name;
  std::function<Task<void>()> waiter;
  std::function<bool()> is_waiting;
  std::function<Task<bool>()> released;  // runs after the abort, on the runtime
};

struct Shared {
  Mutex<int> mutex{0};
  RwLock<int> rwlock{0};
  Notify notify;
  Semaphore semaphore{0};
  Semaphore gate{0};
  Semaphore join_gate{0};
  std::pair<oneshot::Sender<int>, oneshot::Receiver<int>> oneshot = oneshot::channel<int>();
  std::atomic<bool> receiving{false};
  std::atomic<bool> joining{false};
  std::shared_ptr<std::atomic<bool>> joined_done = std::make_shared<std::atomic<bool>>(false);
};

size_t pending_timers() { return Runtime::current()->timers().size(); }

std::vector<CancelCase> cases(std::shared_ptr<Shared> s) {
  std::vector<CancelCase> rows;
  rows.push_back({"mutex waiter",
                  [s]() -> Task<void> {
                    auto held = co_await s->mutex.lock();  // by the test: this waits
                    *held += 100;
                  },
                  [s] { return s->mutex.waiter_count() == 1; },
                  [s]() -> Task<bool> { co_return s->mutex.try_lock().has_value(); }});
  rows.push_back({"rwlock writer waiter",
                  [s]() -> Task<void> {
                    auto guard = co_await s->rwlock.write();
                    *guard = 100;
                  },
                  [s] { return s->rwlock.waiter_count() == 1; },
                  // Readers queued behind the aborted writer are no longer held back.
                  [s]() -> Task<bool> { co_return s->rwlock.try_read().has_value(); }});
  rows.push_back({"notify waiter",
                  [s]() -> Task<void> { co_await s->notify.notified(); },
                  [s] { return s->notify.waiter_count() == 1; },
                  [s]() -> Task<bool> { co_return s->notify.waiter_count() == 0; }});
  rows.push_back({"semaphore waiter",
                  [s]() -> Task<void> { co_await s->semaphore.acquire(); },
                  [s] { return s->semaphore.waiter_count() == 1; },
                  [s]() -> Task<bool> {
                    s->semaphore.add_permits(1);
                    co_return s->semaphore.try_acquire().has_value();  // the permit was not taken by the dead waiter
                  }});
  rows.push_back({"timer",
                  []() -> Task<void> { co_await sleep(1h); },
                  [] { return Runtime::current() != nullptr && pending_timers() == 1; },
                  []() -> Task<bool> { co_return pending_timers() == 0; }});
  rows.push_back({"oneshot receiver",
                  [s]() -> Task<void> {
                    oneshot::Receiver<int> rx = std::move(s->oneshot.second);
                    s->receiving = true;
                    co_await rx;
                  },
                  [s] { return s->receiving.load(); },
                  // The receiver went with the aborted task.
                  [s]() -> Task<bool> {
                    auto done = [s] { return s->oneshot.first.is_closed(); };  // a named closure: see eventually()
                    co_return co_await eventually(done);
                  }});
  rows.push_back({"join of another task",
                  [s]() -> Task<void> {
                    // The joined task ends only once the test lets it, after the abort: a timer here
                    // could run out first on a loaded machine, and the join would then end normally.
                    auto slow = [](std::shared_ptr<Shared> s) -> Task<void> {
                      std::optional<Permit> permit = co_await s->join_gate.acquire();
                      s->joined_done->store(true);
                    };
                    JoinHandle<void> joined = spawn(slow(s));
                    s->joining = true;
                    co_await joined;
                  },
                  [s] { return s->joining.load(); },
                  // The joined task is not affected: it runs to its end.
                  [s]() -> Task<bool> {
                    s->join_gate.add_permits(1);
                    auto done = [s] { return s->joined_done->load(); };  // a named closure: see eventually()
                    co_return co_await eventually(done);
                  }});
  rows.push_back({"task set join",
                  [s]() -> Task<void> {
                    TaskSet<void> set;
                    set.spawn([](Semaphore& gate) -> Task<void> { co_await gate.acquire(); }(s->gate));
                    co_await set.join_next();
                  },
                  [s] { return s->gate.waiter_count() == 1; },
                  // Dropping the aborted task's set aborted its member, which left the queue.
                  [s]() -> Task<bool> {
                    auto done = [s] { return s->gate.waiter_count() == 0; };  // a named closure: see eventually()
                    co_return co_await eventually(done);
                  }});
  return rows;
}

TEST(CancelTest, AbortWhileWaitingReleasesEveryPrimitive) {
  Runtime runtime(Runtime::Options{.worker_threads = 4});
  auto shared = std::make_shared<Shared>();
  for (CancelCase& row : cases(shared)) {
    SCOPED_TRACE(row.name);
    auto body = [](CancelCase& row, std::shared_ptr<Shared> s) -> Task<void> {
      // Hold the locks so the waiters queue; released once the waiter is gone.
      std::optional<MutexGuard<int>> mutex_held = s->mutex.try_lock();
      std::optional<ReadGuard<int>> read_held = s->rwlock.try_read();
      JoinHandle<void> handle = spawn(row.waiter());
      EXPECT_TRUE(co_await eventually(row.is_waiting));
      handle.abort();
      EXPECT_THROW(co_await handle, Cancelled);
      mutex_held.reset();
      read_held.reset();
      EXPECT_TRUE(co_await row.released());
    };
    runtime.block_on(body(row, shared));
  }
}

}  // namespace
}  // namespace ploven::rt
