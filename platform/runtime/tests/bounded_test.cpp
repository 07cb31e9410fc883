// The bounded channel: order and capacity under many producers (tasks and blocked threads), the line of
// waiting senders, closing from either end, a blocked pool thread let go by a close, a dropped receiver
// or its cancel token; and the asynchronous mutex's line of waiters.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/bounded.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/tests/support/eventually.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/time.h"

namespace ploven::rt {
namespace {

using namespace std::chrono_literals;

// Drives senders and a receiver over small channels on a shared four-worker runtime and checks
// which values come out, in what order, and when a send fails. Test bodies are mostly coroutines
// handed to `block_on`; they spawn tasks and blocking threads that copy the sender, then poll
// `waiting_senders()` or `waiter_count()` until the expected number is queued, so the arrival
// order is fixed before the next step. A receive loop ends only after the last sender is gone,
// which is why tests assign an empty `Sender` over their own.
class BoundedTest : public ::testing::Test {
 protected:
  Runtime runtime{Runtime::Options{.worker_threads = 4}};
};

using testing::eventually;

TEST_F(BoundedTest, ManyProducersKeepTheirOrderAndNeverOverfillTheChannel) {
  static constexpr int kPerProducer = 3000;
  static constexpr int kTasks = 6;
  static constexpr int kThreads = 3;
  static constexpr size_t kCapacity = 4;
  auto [tx, rx] = bounded::channel<int>(kCapacity);
  // Captures nothing: the sender and base are parameters, so they live in the coroutine frame and
  // not in the closure.
  auto producer = [](bounded::Sender<int> tx, int base) -> Task<void> {
    for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(co_await tx.send(base + i));
  };
  // The base marks the producer: producer 2 sends 200000 to 202999. Ranges cannot overlap while
  // `kPerProducer` stays at or below 100000.
  for (int p = 0; p < kTasks; ++p) runtime.spawn(producer(tx, p * 100000)).detach();
  // Blocked pool threads take their place in the same line as the tasks.
  std::vector<JoinHandle<void>> threads;
  for (int p = kTasks; p < kTasks + kThreads; ++p) {
    threads.push_back(runtime.spawn_blocking([tx = tx, base = p * 100000] {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(tx.blocking_send(base + i));
    }));
  }
  // Drops the test's own sender. If it stayed, `recv` would never report the end and the consumer
  // would wait forever.
  tx = bounded::Sender<int>();
  auto consume = [](bounded::Receiver<int> rx) -> Task<int> {
    // Starts at -1 so that a producer's first value, offset 0, passes the strictly-greater check.
    std::vector<int> last(kTasks + kThreads, -1);
    int received = 0;
    while (std::optional<int> v = co_await rx.recv()) {
      EXPECT_LE(rx.size(), kCapacity);
      // Undoes the encoding: 200005 gives producer 2 and offset 5.
      const int producer = *v / 100000;
      EXPECT_GT(*v % 100000, last[producer]);
      last[producer] = *v % 100000;
      ++received;
      if (received % 97 == 0) co_await yield_now();  // let the line of senders grow
    }
    co_return received;
  };
  // 9 producers times 3000 is 27000. With strictly rising offsets per producer, that total rules
  // out both lost and repeated values.
  EXPECT_EQ(runtime.block_on(consume(std::move(rx))), (kTasks + kThreads) * kPerProducer);
  auto join_all = [](std::vector<JoinHandle<void>> handles) -> Task<void> {
    for (auto& handle : handles) co_await handle;
  };
  // Joined only after the channel is drained: with room for 4 values, the threads cannot finish
  // before something receives.
  runtime.block_on(join_all(std::move(threads)));
}

TEST_F(BoundedTest, WaitingSendersAreLetInInArrivalOrder) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = bounded::channel<std::string>(1);
    EXPECT_TRUE(tx.try_send("first"));
    EXPECT_FALSE(tx.try_send("refused"));  // full
    EXPECT_EQ(tx.room(), 0u);
    auto send = [](bounded::Sender<std::string> tx, std::string value) -> Task<void> {
      EXPECT_TRUE(co_await tx.send(std::move(value)));
    };
    std::vector<JoinHandle<void>> waiting;
    // A task, a blocked thread and a task again, each queued before the next arrives.
    waiting.push_back(spawn(send(tx, "task-a")));
    co_await eventually([&] { return rx.waiting_senders() == 1; });
    waiting.push_back(spawn_blocking([tx = tx] { EXPECT_TRUE(tx.blocking_send("thread-b")); }));
    co_await eventually([&] { return rx.waiting_senders() == 2; });
    waiting.push_back(spawn(send(tx, "task-c")));
    co_await eventually([&] { return rx.waiting_senders() == 3; });
    // Room appears while they wait: try_send does not jump the line.
    std::vector<std::string> got;
    // Takes "first" and so frees the single slot, with three senders still in line.
    got.push_back(*rx.try_recv());
    EXPECT_FALSE(tx.try_send("jumps"));
    // From here only the waiting senders hold copies, so the loop below ends after the last of
    // them has delivered.
    tx = bounded::Sender<std::string>();
    while (std::optional<std::string> v = co_await rx.recv()) got.push_back(std::move(*v));
    EXPECT_EQ(got, (std::vector<std::string>{"first", "task-a", "thread-b", "task-c"}));
    for (auto& handle : waiting) co_await handle;
  };
  runtime.block_on(body());
}

TEST_F(BoundedTest, AnAbortedWaitingSendWithdrawsItsValue) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = bounded::channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    auto send = [](bounded::Sender<int> tx, int value) -> Task<bool> { co_return co_await tx.send(value); };
    JoinHandle<bool> aborted = spawn(send(tx, 2));
    co_await eventually([&] { return rx.waiting_senders() == 1; });
    JoinHandle<bool> kept = spawn(send(tx, 3));
    co_await eventually([&] { return rx.waiting_senders() == 2; });
    aborted.abort();
    // The abort is not assumed to act at once. Receiving before the line shrinks to one could let
    // the 2 into the channel.
    co_await eventually([&] { return rx.waiting_senders() == 1; });
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_TRUE(co_await kept);
    EXPECT_EQ(co_await rx.recv(), 3);
    // `tx` is still open, so this shows an empty queue: the aborted 2 was not delivered late.
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  };
  runtime.block_on(body());
}

// How a channel stops taking values, seen by a waiting task, a blocked thread and every later send.
struct Stop {
  const char* name;
  // The receiver comes in an optional so that an action can destroy it as well as close it.
  std::function<void(bounded::Sender<int>&, std::optional<bounded::Receiver<int>>&)> act;
  // False when the action destroys the receiver: `rx` is then empty and must not be dereferenced.
  bool queued_stay_readable;
};

TEST_F(BoundedTest, CloseAndReceiverDropFailWaitingAndLaterSends) {
  const std::vector<Stop> stops = {
      {"sender close", [](auto& tx, auto&) { tx.close(); }, true},
      {"receiver close", [](auto&, auto& rx) { rx->close(); }, true},
      {"receiver dropped", [](auto&, auto& rx) { rx.reset(); }, false},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.name);
    // The coroutine reads `stop` through this closure, so the closure must be a named object that
    // outlives `block_on`.
    auto body = [&stop]() -> Task<void> {
      auto [tx, receiver] = bounded::channel<int>(2);
      std::optional<bounded::Receiver<int>> rx(std::move(receiver));
      EXPECT_TRUE(tx.try_send(1));
      // Fills the second and last slot, so the sends of 3 and 4 have to wait.
      EXPECT_TRUE(co_await tx.send(2));
      auto send = [](bounded::Sender<int> tx) -> Task<bool> { co_return co_await tx.send(3); };
      JoinHandle<bool> task = spawn(send(tx));
      // Never cancelled, so the blocked send below can only be ended by the stop itself.
      CancelToken never;
      JoinHandle<bool> thread = spawn_blocking([tx = tx, never] { return tx.blocking_send(4, never); });
      // Both must be in line before the stop, otherwise they would only test a later send.
      co_await eventually([&] { return rx->waiting_senders() == 2; });
      stop.act(tx, rx);
      EXPECT_FALSE(co_await task);
      EXPECT_FALSE(co_await thread);
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(co_await tx.send(5));
      EXPECT_FALSE(tx.try_send(6));
      EXPECT_FALSE(tx.blocking_send(7));
      if (stop.queued_stay_readable) {
        // The queued values come out, then the end, although a sender is still there.
        EXPECT_EQ(co_await rx->recv(), 1);
        EXPECT_EQ(rx->try_recv(), 2);
        EXPECT_EQ(co_await rx->recv(), std::nullopt);
        EXPECT_TRUE(rx->is_closed());
      }
    };
    runtime.block_on(body());
  }
}

TEST_F(BoundedTest, ABlockedSenderStopsWhenItsTokenIsCancelled) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = bounded::channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    CancelToken cancel;
    JoinHandle<bool> thread = spawn_blocking([tx = tx, cancel] { return tx.blocking_send(2, cancel); });
    co_await eventually([&] { return rx.waiting_senders() == 1; });
    cancel.cancel();
    EXPECT_FALSE(co_await thread);
    EXPECT_EQ(rx.waiting_senders(), 0u);
    // The channel itself is untouched: a cancelled token only refuses its own sends.
    EXPECT_FALSE(tx.is_closed());
    // The 1 still fills the channel, so without the cancelled token this call would block.
    EXPECT_FALSE(tx.blocking_send(3, cancel));
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_TRUE(tx.blocking_send(4));
    // Getting 4 right after 1 shows that the refused 2 and 3 left nothing behind.
    EXPECT_EQ(co_await rx.recv(), 4);
  };
  runtime.block_on(body());
}

TEST_F(BoundedTest, TheEndComesAfterTheQueuedValuesOnceEverySenderIsGone) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = bounded::channel<int>(3);
    auto later = [](bounded::Sender<int> tx) -> Task<void> {
      co_await yield_now();
      EXPECT_TRUE(tx.try_send(2));
    };
    EXPECT_TRUE(tx.try_send(1));
    JoinHandle<void> handle = spawn(later(tx));
    // The spawned task now holds the only sender, so the end depends on that task finishing.
    tx = bounded::Sender<int>();
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);  // waited for
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    // The end is repeatable: another receive reports it again and does not wait.
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    co_await handle;
  };
  runtime.block_on(body());
}

TEST_F(BoundedTest, MutexGoesToItsWaitersInArrivalOrderOneAtATime) {
  auto body = []() -> Task<void> {
    auto lock = std::make_shared<Mutex<std::vector<int>>>();
    std::optional<MutexGuard<std::vector<int>>> held(co_await lock->lock());
    auto take = [](std::shared_ptr<Mutex<std::vector<int>>> lock, int id) -> Task<void> {
      MutexGuard<std::vector<int>> guard = co_await lock->lock();
      guard->push_back(id);
      co_await yield_now();  // still held across a suspension: nobody else gets in
      // Each id is pushed twice around the suspension, so a second holder would show up as 0, 1,
      // 0, 1 in place of 0, 0, 1, 1.
      guard->push_back(id);
    };
    std::vector<JoinHandle<void>> waiters;
    for (int id = 0; id < 4; ++id) {
      waiters.push_back(spawn(take(lock, id)));
      // Waits for this task to queue before spawning the next, which makes id order the arrival
      // order.
      co_await eventually([&] { return lock->waiter_count() == static_cast<size_t>(id + 1); });
    }
    // Releases the lock only once all four are in line.
    held.reset();
    for (auto& waiter : waiters) co_await waiter;
    // The waiters are done, so `try_lock` succeeds; the first dereference opens the optional, the
    // second the guard, which lives until the comparison ends.
    EXPECT_EQ(**lock->try_lock(), (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
  };
  runtime.block_on(body());
}

}  // namespace
}  // namespace ploven::rt
