// Semaphore, Mutex, Lock, RwLock and Notify: ordering, exclusion, and release on cancellation.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/tests/support/eventually.h"
#include "platform/runtime/select.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/time.h"

namespace ploven::rt {
namespace {

using namespace std::chrono_literals;

// Exercises the runtime's synchronisation primitives by driving a coroutine body to its end with
// block_on on a four-worker runtime, which GoogleTest builds afresh for each test. The bodies
// spawn competing tasks, bring them into a known state, then release, abort or close and check who
// got through and what was given back. Spawning says nothing about how far a task has come, so
// tests that depend on a queue first poll available() or waiter_count() through eventually. Checks
// inside the bodies are EXPECT_*, so a failed one records the failure and lets the body run on.
class SyncTest : public ::testing::Test {
 protected:
  Runtime runtime{Runtime::Options{.worker_threads = 4}};
};

using testing::eventually;

// Reports its id once it holds a permit, then keeps that permit until told to finish. The permit
// is a local of the coroutine, so it goes back when the frame is torn down after the release
// message.
Task<void> acquire_and_record(std::shared_ptr<Semaphore> semaphore, int id, mpsc::Sender<int> order,
                              oneshot::Receiver<int> release) {
  std::optional<Permit> permit = co_await semaphore->acquire();
  EXPECT_TRUE(permit.has_value());
  order.send(id);
  co_await release;
}

TEST_F(SyncTest, SemaphoreServesWaitersInArrivalOrder) {
  auto body = []() -> Task<void> {
    auto semaphore = std::make_shared<Semaphore>(1);
    auto [order_tx, order_rx] = mpsc::unbounded<int>();
    std::vector<oneshot::Sender<int>> releases;
    for (int id = 0; id < 5; ++id) {
      auto [release_tx, release_rx] = oneshot::channel<int>();
      releases.push_back(std::move(release_tx));
      // The tasks are detached, so the last one may still be finishing when the body returns; its
      // own shared_ptr keeps the semaphore alive until then.
      spawn(acquire_and_record(semaphore, id, order_tx, std::move(release_rx))).detach();
      // Each waiter is queued before the next one arrives.
      co_await eventually([&] {
        // Task 0 takes the only permit and never queues, so its arrival shows as available()
        // reaching 0. Later ones queue behind it: after id 3 is spawned the waiters are 1, 2 and
        // 3, a count of 3.
        return id == 0 ? semaphore->available() == 0 : semaphore->waiter_count() == static_cast<size_t>(id);
      });
    }
    for (int expected = 0; expected < 5; ++expected) {
      // With a single permit, the next id can be sent only after the previous holder is released,
      // so receiving before releasing checks one hand-over at a time.
      EXPECT_EQ(co_await order_rx.recv(), expected);
      releases[expected].send(0);
    }
  };
  runtime.block_on(body());
}

TEST_F(SyncTest, SemaphoreTryAcquireCloseAndAddPermits) {
  auto body = []() -> Task<void> {
    Semaphore semaphore(2);
    std::optional<Permit> a = semaphore.try_acquire();
    std::optional<Permit> b = semaphore.try_acquire();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(semaphore.try_acquire().has_value());
    // Returns one of the two permits while b keeps the other, so 1 is available, and adding 2
    // makes 3.
    a.reset();
    EXPECT_EQ(semaphore.available(), 1u);
    semaphore.add_permits(2);
    EXPECT_EQ(semaphore.available(), 3u);
    std::optional<Permit> many = co_await semaphore.acquire_many(3);
    EXPECT_EQ(many->count(), 3u);
    // A forgotten permit is not returned to the semaphore: the 3 taken here are gone for good and
    // the count stays at 0.
    many->forget();
    EXPECT_EQ(semaphore.available(), 0u);
    semaphore.close();
    // After close, acquire returns an empty optional instead of waiting, although no permit is
    // left.
    EXPECT_FALSE((co_await semaphore.acquire()).has_value());
    EXPECT_FALSE(semaphore.try_acquire().has_value());
  };
  runtime.block_on(body());
}

TEST_F(SyncTest, SemaphoreCloseFailsWaitingAcquires) {
  auto body = []() -> Task<void> {
    // Starting with no permits forces the acquire to queue, so only close can end its wait.
    auto semaphore = std::make_shared<Semaphore>(0);
    // The semaphore is a parameter, not a capture: parameters are kept in the coroutine frame,
    // while captures stay in the lambda object, which the running task does not keep alive.
    auto waiter = [](std::shared_ptr<Semaphore> s) -> Task<bool> { co_return (co_await s->acquire()).has_value(); };
    JoinHandle<bool> handle = spawn(waiter(semaphore));
    co_await eventually([&] { return semaphore->waiter_count() == 1; });
    semaphore->close();
    EXPECT_FALSE(co_await handle);
  };
  runtime.block_on(body());
}

TEST_F(SyncTest, AbortedHoldersAndWaitersGiveTheirPlaceBack) {
  auto body = []() -> Task<void> {
    auto semaphore = std::make_shared<Semaphore>(1);
    auto holder = [](std::shared_ptr<Semaphore> s) -> Task<void> {
      Permit permit = *co_await s->acquire();
      co_await sleep(1h);
    };
    JoinHandle<void> holding = spawn(holder(semaphore));
    // The first task must hold the permit before the second is spawned, or the second could take
    // it and the roles would be swapped.
    co_await eventually([&] { return semaphore->available() == 0; });
    JoinHandle<void> waiting = spawn(holder(semaphore));
    co_await eventually([&] { return semaphore->waiter_count() == 1; });
    waiting.abort();  // a waiter aborted: it leaves the queue
    // Joining first makes sure the cancellation has been carried out before the queue is
    // inspected.
    EXPECT_THROW(co_await waiting, Cancelled);
    EXPECT_EQ(semaphore->waiter_count(), 0u);
    holding.abort();  // a holder aborted: its permit comes back
    EXPECT_THROW(co_await holding, Cancelled);
    EXPECT_EQ(semaphore->available(), 1u);
  };
  runtime.block_on(body());
}

// Covers a permit that is granted to an acquire whose result nobody will receive. Which branch
// wins depends on scheduling, so the body runs 20 times and the count is checked only when the
// receive won; had the acquire won, its permit would still be held in the select's result.
TEST_F(SyncTest, GrantedPermitOfASelectLoserGoesBack) {
  auto body = []() -> Task<void> {
    Semaphore semaphore(0);
    auto [tx, rx] = mpsc::unbounded<int>();
    auto release_both = [](Semaphore& s, mpsc::Sender<int> tx) -> Task<void> {
      co_await sleep(2ms);
      // Both branches become ready before the selecting task runs again; the first wins.
      s.add_permits(1);
      tx.send(1);
      co_return;
    };
    JoinHandle<void> releaser = spawn(release_both(semaphore, tx));
    auto selected = co_await select(rx.recv(), semaphore.acquire());
    // The releaser uses the semaphore by reference, so it has to end before this frame does.
    co_await releaser;
    if (selected.index() == 0) {
      EXPECT_EQ(semaphore.available(), 1u);  // the permit granted to the losing acquire came back
    }
    EXPECT_EQ(semaphore.waiter_count(), 0u);
  };
  for (int round = 0; round < 20; ++round) runtime.block_on(body());
}

TEST_F(SyncTest, MutexExcludesAndCountsCorrectlyUnderContention) {
  auto body = []() -> Task<int> {
    auto counter = std::make_shared<Mutex<int>>(0);
    auto bump = [](std::shared_ptr<Mutex<int>> m) -> Task<void> {
      for (int i = 0; i < 200; ++i) {
        MutexGuard<int> guard = co_await m->lock();
        // Reading and writing are separate steps so that a second task inside the lock would cause
        // a lost update and a total below 3200. The yield in between, taken for i = 0, 8, ..., 192
        // or 25 times per task, widens that window.
        int seen = *guard;
        if (i % 8 == 0) co_await yield_now();  // hold it across a suspension
        *guard = seen + 1;
      }
    };
    TaskSet<void> set;
    for (int t = 0; t < 16; ++t) set.spawn(bump(counter));
    while (co_await set.join_next()) {
    }
    // All tasks are joined, so try_lock must succeed; the first star opens the optional and the
    // second reaches the int through the guard.
    co_return **counter->try_lock();
  };
  EXPECT_EQ(runtime.block_on(body()), 16 * 200);
}

TEST_F(SyncTest, LockExcludesWorkOnStateItDoesNotHold) {
  auto body = []() -> Task<int> {
    auto lock = std::make_shared<Lock>();
    // A plain int, not an atomic: the lock alone must order the accesses of the 16 tasks.
    auto counter = std::make_shared<int>(0);  // kept outside the lock, as its users keep theirs
    auto bump = [](std::shared_ptr<Lock> lock, std::shared_ptr<int> counter) -> Task<void> {
      for (int i = 0; i < 200; ++i) {
        LockHold hold = co_await lock->lock();
        const int seen = *counter;
        if (i % 8 == 0) co_await yield_now();  // held across a suspension
        *counter = seen + 1;
      }
    };
    TaskSet<void> set;
    for (int t = 0; t < 16; ++t) set.spawn(bump(lock, counter));
    while (co_await set.join_next()) {
    }
    EXPECT_TRUE(lock->try_lock().has_value());
    co_return *counter;
  };
  EXPECT_EQ(runtime.block_on(body()), 16 * 200);
}

TEST_F(SyncTest, LockServesWaitersInArrivalOrderAndAnAbortedWaiterLeavesTheQueue) {
  auto body = []() -> Task<void> {
    auto lock = std::make_shared<Lock>();
    // Kept in an optional so that reset() can release the lock at a chosen point, once the queue
    // has been built.
    std::optional<LockHold> held = co_await lock->lock();
    EXPECT_FALSE(lock->try_lock().has_value());
    auto order = std::make_shared<std::vector<int>>();
    auto waiter = [](std::shared_ptr<Lock> lock, std::shared_ptr<std::vector<int>> order, int id) -> Task<void> {
      LockHold hold = co_await lock->lock();
      order->push_back(id);
    };
    std::vector<JoinHandle<void>> waiters;
    for (int id = 0; id < 4; ++id) {
      waiters.push_back(spawn(waiter(lock, order, id)));
      // The body itself holds the lock, so every task queues, the first one too: after id 0 the
      // count is 1.
      co_await eventually([&] { return lock->waiter_count() == static_cast<size_t>(id) + 1; });
    }
    // Aborts a waiter from the middle of the queue, which must leave the others linked and in
    // order: 0, 2, 3.
    waiters[1].abort();
    EXPECT_THROW(co_await waiters[1], Cancelled);
    EXPECT_EQ(lock->waiter_count(), 3u);
    held.reset();
    for (int id : {0, 2, 3}) co_await waiters[static_cast<size_t>(id)];
    EXPECT_EQ(*order, (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(lock->waiter_count(), 0u);
    EXPECT_TRUE(lock->try_lock().has_value());
  };
  runtime.block_on(body());
}

TEST_F(SyncTest, RwLockSharesReadsAndHoldsLaterReadersBehindAWaitingWriter) {
  auto body = []() -> Task<void> {
    auto lock = std::make_shared<RwLock<std::vector<int>>>();
    ReadGuard<std::vector<int>> first_read = co_await lock->read();
    ReadGuard<std::vector<int>> second_read = co_await lock->read();  // readers share
    // A writer needs the lock to itself, so the two read guards make try_write fail.
    EXPECT_FALSE(lock->try_write().has_value());
    auto writer = [](std::shared_ptr<RwLock<std::vector<int>>> lock) -> Task<void> {
      WriteGuard<std::vector<int>> guard = co_await lock->write();
      guard->push_back(1);
    };
    auto reader = [](std::shared_ptr<RwLock<std::vector<int>>> lock) -> Task<size_t> {
      ReadGuard<std::vector<int>> guard = co_await lock->read();
      co_return guard->size();
    };
    JoinHandle<void> w = spawn(writer(lock));
    // Once the writer waits, even a try_read is held back behind it.
    co_await eventually([&] { return !lock->try_read().has_value(); });
    // A reader arriving after the waiting writer waits for it: it sees the write.
    JoinHandle<size_t> r = spawn(reader(lock));
    { auto drop1 = std::move(first_read); }
    { auto drop2 = std::move(second_read); }
    // The writer can go on only because both read guards were dropped above; waiting for it while
    // holding one would never end.
    co_await w;
    // The vector starts empty and the writer adds one element, so a size of 0 would mean the
    // reader overtook the writer.
    EXPECT_EQ(co_await r, 1u);
  };
  runtime.block_on(body());
}

TEST_F(SyncTest, NotifyOneStoresOneNotificationAndNotifyWaitersWakesAll) {
  auto body = []() -> Task<void> {
    auto notify = std::make_shared<Notify>();
    notify->notify_one();
    notify->notify_one();  // at most one is stored
    co_await notify->notified();
    // The first notified() used up the one stored notification, so this one has to run into its
    // timeout.
    auto second = co_await timeout(5ms, notify->notified());
    EXPECT_FALSE(second);

    auto waiter = [](std::shared_ptr<Notify> n) -> Task<void> { co_await n->notified(); };
    TaskSet<void> set;
    for (int i = 0; i < 5; ++i) set.spawn(waiter(notify));
    // All five must be registered before notify_waiters is called, since a task that arrives later
    // would not be woken and join_next would wait forever.
    co_await eventually([&] { return notify->waiter_count() == 5; });
    notify->notify_waiters();
    int woken = 0;
    while (co_await set.join_next()) ++woken;
    EXPECT_EQ(woken, 5);
    // notify_waiters stores nothing for later.
    EXPECT_FALSE(co_await timeout(5ms, notify->notified()));
  };
  runtime.block_on(body());
}

TEST_F(SyncTest, NotifiedCreatedBeforeNotifyWaitersCompletes) {
  auto body = []() -> Task<void> {
    Notify notify;
    // Not awaited yet when the notification comes: being created before notify_waiters is enough
    // to be covered by it. The 1 s limit turns a missed wake-up into a failed check instead of a
    // hang.
    Notify::Notified early = notify.notified();
    notify.notify_waiters();
    EXPECT_TRUE(co_await timeout(1s, std::move(early)));
  };
  runtime.block_on(body());
}

// An aborted waiter must not swallow a later notification. If it were still queued, notify_one
// would go to it and the last await would not return.
TEST_F(SyncTest, NotifyOneHandedToAnAbortedWaiterPassesOn) {
  auto body = []() -> Task<void> {
    auto notify = std::make_shared<Notify>();
    auto waiter = [](std::shared_ptr<Notify> n) -> Task<void> { co_await n->notified(); };
    JoinHandle<void> first = spawn(waiter(notify));
    co_await eventually([&] { return notify->waiter_count() == 1; });
    first.abort();
    EXPECT_THROW(co_await first, Cancelled);
    notify->notify_one();  // nobody waits now: stored
    co_await notify->notified();
  };
  runtime.block_on(body());
}

}  // namespace
}  // namespace ploven::rt
