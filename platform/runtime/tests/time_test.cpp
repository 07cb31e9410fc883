// Timers, select and timeout: ordering, expiry, and that losers leave nothing registered.

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/channel.h"
#include "platform/runtime/detail/timer_queue.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/time.h"
#include "platform/testing/forked_child.h"
#include "platform/runtime/tests/support/co_assert.h"

namespace ploven::rt {
namespace {

using namespace std::chrono_literals;

// gtest builds a new fixture for each test, so each body gets its own runtime and timer queue, and
// a count of pending timers starts from nothing.
class TimeTest : public ::testing::Test {
 protected:
  Runtime runtime{Runtime::Options{.worker_threads = 4}};
};

// Reads the queue of the runtime the caller runs on, so it belongs inside a task, not in the test
// body around block_on. It counts the timers of all that runtime's tasks: a check for zero holds
// only once the other sleepers are done too.
size_t pending_timers() { return Runtime::current()->timers().size(); }

TEST_F(TimeTest, SleepWaitsAtLeastItsDuration) {
  auto body = []() -> Task<void> {
    auto start = Clock::now();
    co_await sleep(20ms);
    EXPECT_GE(Clock::now() - start, 20ms);
    co_await sleep_until(start);  // in the past: completes at once
    // deadline_after turns a zero or negative duration into the present instant, so await_ready
    // finds the deadline reached and the queue is not touched.
    co_await sleep(0ms);
    co_await sleep(-5ms);
    EXPECT_EQ(pending_timers(), 0u);
  };
  runtime.block_on(body());
}

TEST_F(TimeTest, ManyTimersEachWakeAtOrAfterTheirDeadline) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = mpsc::unbounded<bool>();
    // Deadline and sender are taken by value, so they live in the coroutine's frame: the detached
    // task may outlast the loop's temporaries.
    auto sleeper = [](Clock::time_point deadline, mpsc::Sender<bool> tx) -> Task<void> {
      co_await sleep_until(deadline);
      tx.send(Clock::now() >= deadline);
    };
    auto start = Clock::now();
    // Inserted out of order, some sharing a deadline.
    for (int step : {3, 1, 4, 1, 5, 9, 2, 6, 5, 3}) spawn(sleeper(start + std::chrono::milliseconds(2 * step), tx)).detach();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(co_await rx.recv(), true);
    // A sleeper sends after its sleep has ended and been destroyed, so ten received values mean
    // ten timers gone.
    EXPECT_EQ(pending_timers(), 0u);
  };
  runtime.block_on(body());
}

TEST_F(TimeTest, IntervalTicksFirstAtOnceThenEveryPeriod) {
  auto body = []() -> Task<void> {
    Interval interval(10ms);
    auto start = Clock::now();
    Clock::time_point first = co_await interval.tick();
    Clock::time_point second = co_await interval.tick();
    Clock::time_point third = co_await interval.tick();
    EXPECT_LE(first, Clock::now());
    // A tick reports when it was due, not when it woke. Due at 0 and woken at 3 ms, the next is
    // due at 10; woken at 12 ms, that would have passed, so it becomes 12 + 10 = 22. The gap may
    // grow but never falls below the period.
    EXPECT_GE(second - first, 10ms);
    EXPECT_GE(third - second, 10ms);
    EXPECT_GE(Clock::now() - start, 20ms);
  };
  runtime.block_on(body());
}

TEST_F(TimeTest, SelectIsBiasedTowardsTheFirstReadyBranch) {
  auto body = []() -> Task<void> {
    auto [a_tx, a_rx] = mpsc::unbounded<int>();
    auto [b_tx, b_rx] = mpsc::unbounded<std::string>();
    a_tx.send(1);
    b_tx.send("b");
    for (int round = 0; round < 3; ++round) {
      // Round 0 finds both channels filled and takes "b" from the first branch. In round 1 that
      // channel is empty, so the second branch gives 1, and both are filled again. Round 2 must
      // choose the first branch once more.
      auto s = co_await select(b_rx.recv(), a_rx.recv());
      if (round == 0) {
        CO_ASSERT_EQ(s.index(), 0u);
        EXPECT_EQ(*s.get<0>(), "b");
      } else if (round == 1) {
        CO_ASSERT_EQ(s.index(), 1u);
        EXPECT_EQ(*s.get<1>(), 1);
        a_tx.send(2);
        b_tx.send("c");
      } else {
        EXPECT_EQ(s.index(), 0u);
      }
    }
    // The 2 was ready in round 2 but lost; it is still in the channel because a losing receive
    // must not consume its value.
    EXPECT_EQ(co_await a_rx.recv(), 2);
  };
  runtime.block_on(body());
}

TEST_F(TimeTest, SelectWakesOnWhicheverBranchFiresAndLosersUnregister) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = mpsc::unbounded<int>();
    Semaphore semaphore(0);
    Notify notify;
    auto sender = [](mpsc::Sender<int> tx) -> Task<void> {
      co_await sleep(3ms);
      tx.send(7);
    };
    spawn(sender(tx)).detach();
    // The semaphore has no permits, nobody notifies and the sleep is far off, so the send after 3
    // ms is what ends the wait.
    auto s = co_await select(semaphore.acquire(), notify.notified(), sleep(10s), rx.recv());
    EXPECT_EQ(s.index(), 3u);
    EXPECT_EQ(*s.get<3>(), 7);
    EXPECT_EQ(semaphore.waiter_count(), 0u);
    EXPECT_EQ(notify.waiter_count(), 0u);
    EXPECT_EQ(pending_timers(), 0u);
  };
  runtime.block_on(body());
}

TEST_F(TimeTest, SelectLoserThatAlsoFiredKeepsItsValue) {
  auto body = []() -> Task<void> {
    for (int round = 0; round < 50; ++round) {
      auto [a_tx, a_rx] = mpsc::unbounded<int>();
      auto [b_tx, b_rx] = mpsc::unbounded<int>();
      auto both = [](mpsc::Sender<int> a, mpsc::Sender<int> b) -> Task<void> {
        // Yielding gives the select a chance to be waiting before the sends. The second branch is
        // sent to first, so both may have fired by the time the selecting task runs; the rounds
        // repeat because the order depends on scheduling.
        co_await yield_now();
        b.send(2);
        a.send(1);
      };
      spawn(both(a_tx, b_tx)).detach();
      auto s = co_await select(a_rx.recv(), b_rx.recv());
      // Whichever branch won, the other channel must still deliver its own value: 1 + 2 = 3. A
      // value lost with the losing branch would leave this receive waiting.
      int other = s.index() == 0 ? *co_await b_rx.recv() : *co_await a_rx.recv();
      int won = s.index() == 0 ? *s.get<0>() : *s.get<1>();
      EXPECT_EQ(won + other, 3);
    }
  };
  runtime.block_on(body());
}

TEST_F(TimeTest, DisabledBranchNeverWins) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = mpsc::unbounded<int>();
    tx.send(1);
    auto s = co_await select(when(false, rx.recv()), sleep(2ms));
    EXPECT_EQ(s.index(), 1u);
    EXPECT_EQ(rx.try_recv(), 1);  // the disabled receive never started
    auto s2 = co_await select(when(true, sleep(1ms)), sleep(1s));
    EXPECT_EQ(s2.index(), 0u);
    EXPECT_EQ(pending_timers(), 0u);
  };
  runtime.block_on(body());
}

Task<int> slow_value(std::shared_ptr<std::atomic<bool>> dropped, std::chrono::milliseconds delay, int v) {
  struct Flag {
    std::shared_ptr<std::atomic<bool>> f;
    // Runs when the coroutine's frame goes, whether the body returned or was destroyed while
    // suspended in its sleep, so the flag shows a cancelled task as well.
    ~Flag() { f->store(true); }
  } flag{std::move(dropped)};
  co_await sleep(delay);
  co_return v;
}

TEST_F(TimeTest, TimeoutCancelsTheInnerTaskOnExpiry) {
  auto body = []() -> Task<void> {
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    std::optional<int> late = co_await timeout(5ms, slow_value(dropped, 10s, 1));
    EXPECT_FALSE(late.has_value());
    EXPECT_TRUE(dropped->load());  // destroyed at once, its timer gone
    EXPECT_EQ(pending_timers(), 0u);
    std::optional<int> in_time = co_await timeout(10s, slow_value(dropped, 1ms, 2));
    EXPECT_EQ(in_time, 2);
    EXPECT_EQ(pending_timers(), 0u);
    bool completed = co_await timeout(10s, sleep(1ms));
    EXPECT_TRUE(completed);
  };
  runtime.block_on(body());
}

TEST_F(TimeTest, TimeoutPrefersAnInnerValueReadyAtTheDeadline) {
  auto body = []() -> Task<void> {
    auto [tx, rx] = mpsc::unbounded<int>();
    // Sent before the await, so the value and the zero deadline are both ready at the first poll.
    // The result nests two optionals: the outer is the timeout's, the inner the receive's.
    tx.send(4);
    // A zero limit still takes the ready value: the inner awaitable is polled first.
    EXPECT_EQ(co_await timeout(0ms, rx.recv()), std::optional<std::optional<int>>(4));
  };
  runtime.block_on(body());
}

TEST_F(TimeTest, SelectOverTasksAndNestedTimeouts) {
  auto body = []() -> Task<void> {
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = mpsc::unbounded<int>();
    auto s = co_await select(slow_value(dropped, 10s, 1), timeout(5ms, rx.recv()), slow_value(dropped, 10s, 3));
    // The nested timeout expires first and reports nullopt as branch 1's value.
    CO_ASSERT_EQ(s.index(), 1u);
    EXPECT_FALSE(s.get<1>().has_value());
    EXPECT_EQ(pending_timers(), 0u);
    // The loser is suspended in its own ten-second sleep; destroying its frame destroys that
    // Sleep, which takes its timer out of the queue.
    auto s2 = co_await select(slow_value(dropped, 10s, 1), slow_value(dropped, 1ms, 2));
    CO_ASSERT_EQ(s2.index(), 1u);
    EXPECT_EQ(s2.get<1>(), 2);
    EXPECT_EQ(pending_timers(), 0u);
  };
  runtime.block_on(body());
}

Task<int> failing_after(std::chrono::milliseconds delay) {
  co_await sleep(delay);
  throw std::runtime_error("branch failed");
}

TEST_F(TimeTest, AWinningBranchThatThrowsRethrowsFromTheSelect) {
  auto body = []() -> Task<void> {
    EXPECT_THROW(co_await select(failing_after(1ms), sleep(10s)), std::runtime_error);
    // timeout resumes its inner select, so the exception passes through it instead of turning into
    // nullopt.
    EXPECT_THROW(co_await timeout(10s, failing_after(1ms)), std::runtime_error);
    EXPECT_EQ(pending_timers(), 0u);
  };
  runtime.block_on(body());
}

TEST_F(TimeTest, SelectOverAJoinHandleAndAbortOfTheSelectingTask) {
  auto body = []() -> Task<void> {
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    JoinHandle<int> handle = spawn(slow_value(dropped, 2ms, 9));
    auto s = co_await select(handle, sleep(10s));
    EXPECT_EQ(s.index(), 0u);
    EXPECT_EQ(s.get<0>(), 9);

    // A task aborted while it waits in a select releases every branch.
    auto selecting = [](std::shared_ptr<Semaphore> semaphore) -> Task<void> {
      co_await select(semaphore->acquire(), sleep(10s));
    };
    auto semaphore = std::make_shared<Semaphore>(0);
    JoinHandle<void> waiting = spawn(selecting(semaphore));
    while (semaphore->waiter_count() == 0) co_await sleep(100us);
    // The loop above has seen the semaphore's waiter, so the abort meets a task already inside its
    // select, not one that has yet to start.
    waiting.abort();
    EXPECT_THROW(co_await waiting, Cancelled);
    EXPECT_EQ(semaphore->waiter_count(), 0u);
    EXPECT_EQ(pending_timers(), 0u);
  };
  runtime.block_on(body());
}

// In a fresh process (a death test that runs the program anew), where one arena serves every thread:
// a select of two sleeps on an exhausted heap, the second of which finds no room in the timer queue.
// 0 when that await failed with std::bad_alloc and the first sleep left nothing registered.
int select_two_sleeps_on_an_exhausted_heap() {
  (void)::mallopt(M_ARENA_MAX, 1);
  // Made before the address space is limited, so that starting the runtime does not itself run out
  // of room.
  Runtime runtime{Runtime::Options{.worker_threads = 1}};
  return runtime.block_on([]() -> Task<int> {
    co_await sleep(1ms);  // the timer thread runs, and the queue has room for one
    if (!test_support::limit_address_space_to_room(rlim_t{16} << 20)) co_return 11;
    int outcome = 12;  // the select ran
    {
      // Held just for the select: the inner scope gives the heap back before the queue is checked
      // and the result returned.
      const test_support::HeldHeap held(16);
      try {
        (void)co_await select(sleep(1ms), sleep(2ms));
      } catch (const std::bad_alloc&) {
        outcome = 0;
      }
    }
    // The first sleep had taken its room when the second threw. Its destructor must undo that, or
    // the queue would keep a trace of a wait that never happened.
    if (outcome == 0 && pending_timers() != 0) outcome = 13;
    co_return outcome;
  }());
}

TEST(TimeDeathTest, AWaitWithoutRoomInTheQueueFailsAtItsAwaitNotTheProcess) {
  if (const char* why = test_support::exhausted_heaps_end_this_build()) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit skips destructors and exit handlers, so the status is the function's own result: 11 when
  // the limit could not be set, 12 when the select did not fail, 13 when a timer stayed behind.
  EXPECT_EXIT(std::_Exit(select_two_sleeps_on_an_exhausted_heap()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ploven::rt
