// mpsc, oneshot and broadcast channels, including what happens when a waiting receiver is cancelled.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/testing/forked_child.h"

namespace ploven::rt {
namespace {

using namespace std::chrono_literals;

class ChannelTest : public ::testing::Test {
 protected:
  Runtime runtime{Runtime::Options{.worker_threads = 4}};
};

Task<void> send_all(mpsc::Sender<int> tx, int from, int count) {
  for (int i = 0; i < count; ++i) {
    tx.send(from + i);
    if (i % 16 == 0) co_await yield_now();
  }
}

TEST_F(ChannelTest, MpscKeepsEachSendersOrderAndEndsWhenSendersAreGone) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = mpsc::unbounded<int>();
    for (int producer = 0; producer < 4; ++producer) spawn(send_all(tx, producer * 1000, 500)).detach();
    tx = mpsc::Sender<int>();  // only the producers' copies remain
    std::vector<int> last(4, -1);
    int received = 0;
    while (auto v = co_await rx.recv()) {
      int producer = *v / 1000;
      EXPECT_GT(*v, last[producer]);
      last[producer] = *v;
      ++received;
    }
    EXPECT_EQ(received, 2000);
    EXPECT_TRUE(rx.is_closed());
    EXPECT_FALSE(rx.try_recv().has_value());
  };
  runtime.block_on(body());
}

TEST_F(ChannelTest, MpscSendFailsOnceTheReceiverIsGoneOrClosed) {
  auto [tx, rx] = mpsc::unbounded<std::string>();
  EXPECT_TRUE(tx.send("a"));
  rx.close();
  EXPECT_FALSE(tx.send("b"));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.try_recv(), "a");  // queued values survive a close
  auto [tx2, rx2] = mpsc::unbounded<int>();
  rx2 = mpsc::Receiver<int>();
  EXPECT_FALSE(tx2.send(1));
}

TEST_F(ChannelTest, MpscReceiveLosingASelectLosesNothing) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = mpsc::unbounded<int>();
    auto [ready_tx, ready_rx] = mpsc::unbounded<int>();
    ready_tx.send(0);
    tx.send(1);
    // Both are ready: the first branch wins, the second must leave its value queued.
    auto selected = co_await select(ready_rx.recv(), rx.recv());
    EXPECT_EQ(selected.index(), 0u);
    tx.send(2);
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);
  };
  runtime.block_on(body());
}


TEST_F(ChannelTest, MpscWaitingReceiverAbortedThenReplacedStillGetsEverything) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = mpsc::unbounded<int>();
    auto shared_rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
    auto waiter = [](std::shared_ptr<mpsc::Receiver<int>> rx) -> Task<std::optional<int>> { co_return co_await rx->recv(); };
    JoinHandle<std::optional<int>> first = spawn(waiter(shared_rx));
    co_await sleep(2ms);
    first.abort();
    EXPECT_THROW(co_await first, Cancelled);
    tx.send(5);
    EXPECT_EQ(co_await spawn(waiter(shared_rx)), 5);
  };
  runtime.block_on(body());
}

TEST(ChannelBudgetTest, DrainingAlwaysReadyValuesLetsOtherTasksRun) {
  // One worker: the drainer never has to wait, yet the task it spawned must run before it is done.
  Runtime runtime(Runtime::Options{.worker_threads = 1});
  auto body = []() -> Task<int> {
    auto drainer = []() -> Task<int> {
      auto [tx, rx] = mpsc::unbounded<int>();
      for (int i = 0; i < 2000; ++i) tx.send(i);
      auto other_ran = std::make_shared<std::atomic<bool>>(false);
      spawn([](std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
        flag->store(true);
        co_return;
      }(other_ran))
          .detach();
      for (int i = 0; i < 2000; ++i) {
        co_await rx.recv();
        if (other_ran->load()) co_return i;
      }
      co_return -1;
    };
    co_return co_await spawn(drainer());
  };
  int seen_at = runtime.block_on(body());
  EXPECT_GE(seen_at, 0);
  EXPECT_LE(seen_at, static_cast<int>(detail::kTaskBudget) + 1);
}

TEST_F(ChannelTest, OneshotDeliversOnceOrReportsADroppedSender) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = oneshot::channel<std::string>();
    spawn([](oneshot::Sender<std::string> tx) -> Task<void> {
      co_await sleep(1ms);
      EXPECT_TRUE(tx.send("done"));
    }(std::move(tx)))
        .detach();
    EXPECT_EQ(co_await rx.recv(), "done");

    auto [tx2, rx2] = oneshot::channel<int>();
    spawn([](oneshot::Sender<int> tx) -> Task<void> {
      co_await sleep(1ms);  // dropped unsent
      (void)tx;
    }(std::move(tx2)))
        .detach();
    EXPECT_EQ(co_await rx2, std::nullopt);

    auto [tx3, rx3] = oneshot::channel<int>();
    EXPECT_FALSE(tx3.is_closed());
    rx3 = oneshot::Receiver<int>();
    EXPECT_TRUE(tx3.is_closed());
    EXPECT_FALSE(tx3.send(1));
  };
  runtime.block_on(body());
}

TEST_F(ChannelTest, OneshotValueSurvivesALosingSelectBranch) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = oneshot::channel<int>();
    auto [first_tx, first_rx] = oneshot::channel<int>();
    first_tx.send(1);
    tx.send(2);
    auto selected = co_await select(first_rx.recv(), rx.recv());
    EXPECT_EQ(selected.index(), 0u);
    EXPECT_EQ(co_await rx, 2);
  };
  runtime.block_on(body());
}

TEST_F(ChannelTest, BroadcastEveryReceiverSeesEveryValueThenTheEnd) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = broadcast::channel<int>(16);
    broadcast::Receiver<int> second = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    auto reader = [](broadcast::Receiver<int> rx) -> Task<std::vector<int>> {
      std::vector<int> seen;
      for (;;) {
        broadcast::Recv<int> r = co_await rx.recv();
        if (r.closed()) break;
        EXPECT_FALSE(r.is_lagged());
        seen.push_back(r.value());
      }
      co_return seen;
    };
    JoinHandle<std::vector<int>> a = spawn(reader(std::move(rx)));
    JoinHandle<std::vector<int>> b = spawn(reader(std::move(second)));
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(tx.send(i), 2u);
      co_await sleep(std::chrono::microseconds(200));
    }
    tx = broadcast::Sender<int>();  // the last sender is gone
    std::vector<int> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(co_await a, expected);
    EXPECT_EQ(co_await b, expected);
  };
  runtime.block_on(body());
}

// In a fresh process (a death test): 0 when the last receiver, dropped where the heap gives nothing
// more, releases the values it had not read.
int drop_the_last_receiver_on_an_exhausted_heap() {
  (void)::mallopt(M_ARENA_MAX, 1);
  auto released = std::make_shared<int>(0);
  struct Counted {
    explicit Counted(std::shared_ptr<int> counter) : count(std::move(counter)) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { ++*count; }
    std::shared_ptr<int> count;
  };
  auto [tx, rx] = broadcast::channel<std::shared_ptr<const Counted>>(8);
  for (int i = 0; i < 4; ++i) tx.send(std::make_shared<const Counted>(released));
  std::optional<broadcast::Receiver<std::shared_ptr<const Counted>>> last(std::move(rx));
  if (!test_support::limit_address_space_to_room(rlim_t{16} << 20)) return 11;
  {
    const test_support::HeldHeap held(16);
    last.reset();
  }
  return *released == 4 ? 0 : 12;
}

TEST(ChannelDeathTest, TheLastReceiverDroppedOnAnExhaustedHeapReleasesItsValues) {
  // The values are carried out of the channel's lock to be released; where that found no memory,
  // the throw left the noexcept drop and std::terminate ended the process.
  if (const char* why = test_support::exhausted_heaps_end_this_build()) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(drop_the_last_receiver_on_an_exhausted_heap()), ::testing::ExitedWithCode(0), "");
}

TEST_F(ChannelTest, BroadcastSlowReceiverLosesTheOldestAndIsTold) {
  auto [tx, rx] = broadcast::channel<int>(4);
  for (int i = 0; i < 10; ++i) tx.send(i);
  auto lagged = rx.try_recv();
  ASSERT_TRUE(lagged.has_value());
  EXPECT_TRUE(lagged->is_lagged());
  EXPECT_EQ(lagged->lagged(), 6u);  // 0..5 were overwritten
  for (int expected = 6; expected < 10; ++expected) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(r->value(), expected);
  }
  EXPECT_FALSE(rx.try_recv().has_value());
  tx = broadcast::Sender<int>();
  auto end = rx.try_recv();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->closed());
}

TEST_F(ChannelTest, BroadcastRoomTellsWhenASendWouldPushOutAnUnreadValue) {
  auto [tx, rx] = broadcast::channel<int>(2);
  auto other = tx.subscribe();
  EXPECT_FALSE(tx.room().full);
  tx.send(0);
  tx.send(1);
  auto room = tx.room();
  EXPECT_TRUE(room.full);  // a third value would push out 0, which neither receiver has read
  EXPECT_FALSE(room.stalled);
  rx.try_recv();
  EXPECT_TRUE(tx.room().full);  // `other` still has 0 to read
  EXPECT_GT(tx.room().progress, room.progress);
  other.try_recv();
  EXPECT_FALSE(tx.room().full);

  // A sender that gives up waiting marks the receivers stalled until the one furthest behind moves on:
  // a receiver reading the newest values does not count.
  tx.send(2);
  ASSERT_TRUE(tx.room().full);
  tx.give_up_waiting();
  EXPECT_TRUE(tx.room().stalled);
  tx.send(3);  // pushes out 1 for both
  EXPECT_TRUE(tx.room().stalled);
  ASSERT_TRUE(rx.try_recv()->is_lagged());  // the receiver furthest behind moved on
  EXPECT_FALSE(tx.room().stalled);
  ASSERT_EQ(rx.try_recv()->value(), 2);
  tx.give_up_waiting();
  ASSERT_EQ(rx.try_recv()->value(), 3);  // the newest: `other`, still before 2, is furthest behind
  EXPECT_TRUE(tx.room().stalled);
  other = broadcast::Receiver<int>();  // a receiver leaving counts as progress
  EXPECT_FALSE(tx.room().stalled);

  // With no receiver there is always room.
  rx = broadcast::Receiver<int>();
  tx.send(4);
  EXPECT_FALSE(tx.room().full);
}

TEST_F(ChannelTest, BroadcastClosingValueIsHeldOnTopOfTheCapacity) {
  auto [tx, rx] = broadcast::channel<int>(2);
  auto ahead = tx.subscribe();
  tx.send(0);
  tx.send(1);
  ASSERT_EQ(ahead.try_recv()->value(), 0);
  tx.send_last(9);  // pushes out neither 0 (unread by `rx`) nor 1
  EXPECT_TRUE(tx.room().full);
  for (int expected : {0, 1, 9}) {
    auto received = rx.try_recv();
    ASSERT_TRUE(received && received->has_value());
    EXPECT_EQ(received->value(), expected);
  }
  EXPECT_FALSE(rx.try_recv().has_value());

  // A plain send after it keeps the capacity again: 1, which `ahead` has yet to read, goes.
  EXPECT_TRUE(tx.room().full);
  tx.send(3);
  auto lagged = ahead.try_recv();
  ASSERT_TRUE(lagged && lagged->is_lagged());
  EXPECT_EQ(lagged->lagged(), 1u);
  EXPECT_EQ(ahead.try_recv()->value(), 9);
  EXPECT_EQ(ahead.try_recv()->value(), 3);
  EXPECT_EQ(rx.try_recv()->value(), 3);

  // Closing values in a row: one more than the capacity is held, and a receiver behind is told what it lost.
  for (int value : {4, 5, 6, 7}) tx.send_last(value);
  auto behind = rx.try_recv();
  ASSERT_TRUE(behind && behind->is_lagged());
  EXPECT_EQ(behind->lagged(), 1u);
  for (int expected : {5, 6, 7}) EXPECT_EQ(rx.try_recv()->value(), expected);
}

TEST_F(ChannelTest, BroadcastWithoutReceiversDropsAndLateSubscribersSeeOnlyNewValues) {
  auto [tx, rx] = broadcast::channel<std::shared_ptr<int>>(8);
  rx = broadcast::Receiver<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  EXPECT_EQ(tx.send(value), 0u);
  EXPECT_EQ(value.use_count(), 1);  // not kept
  auto late = tx.subscribe();
  EXPECT_FALSE(late.try_recv().has_value());
  tx.send(std::make_shared<int>(2));
  EXPECT_EQ(*late.try_recv()->value(), 2);
}

TEST_F(ChannelTest, BroadcastReleasesValuesOnceEveryReceiverHasThemOrLeft) {
  auto [tx, first] = broadcast::channel<std::shared_ptr<int>>(8);
  auto second = tx.subscribe();
  auto value = std::make_shared<int>(7);
  tx.send(value);
  EXPECT_EQ(value.use_count(), 2);
  first.try_recv();
  EXPECT_EQ(value.use_count(), 2);
  second = broadcast::Receiver<std::shared_ptr<int>>();  // leaves without reading
  EXPECT_EQ(value.use_count(), 1);
}

TEST_F(ChannelTest, BroadcastWaitingReceiverAbortedLeavesNoWaiterBehind) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = broadcast::channel<int>(4);
    auto waiter = [](broadcast::Receiver<int> rx) -> Task<void> { co_await rx.recv(); };
    JoinHandle<void> handle = spawn(waiter(std::move(rx)));
    co_await sleep(2ms);
    handle.abort();
    EXPECT_THROW(co_await handle, Cancelled);
    EXPECT_EQ(tx.send(1), 0u);  // its receiver is gone, and sending wakes no stale waiter
  };
  runtime.block_on(body());
}

}  // namespace
}  // namespace ploven::rt
