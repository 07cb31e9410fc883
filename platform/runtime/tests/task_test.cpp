// Tasks, spawning, joining, aborting, task sets, block_on and the blocking pool.

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/time.h"
#include "platform/runtime/woken.h"
#include "platform/runtime/tests/support/co_assert.h"
#include "platform/testing/forked_child.h"

namespace ploven::rt {
namespace {

using namespace std::chrono_literals;

Runtime::Options small(size_t workers = 4) { return Runtime::Options{.worker_threads = workers}; }

/// Sets a flag when destroyed: shows that a task's frame (and what it held) was released.
struct DropFlag {
  explicit DropFlag(std::shared_ptr<std::atomic<bool>> flag) : flag(std::move(flag)) {}
  DropFlag(DropFlag&&) = default;
  ~DropFlag() {
    if (flag) flag->store(true);
  }
  std::shared_ptr<std::atomic<bool>> flag;
};

Task<int> value(int v) { co_return v; }
Task<int> fail(std::string message) {
  throw std::runtime_error(message);
  co_return 0;
}
Task<void> nothing() { co_return; }

Task<uint64_t> chain(int depth) {
  if (depth == 0) co_return 0;
  co_return 1 + co_await chain(depth - 1);
}

Task<uint64_t> many_awaits(int count) {
  uint64_t sum = 0;
  for (int i = 0; i < count; ++i) sum += static_cast<uint64_t>(co_await value(1));
  co_return sum;
}

TEST(TaskTest, ValuesAndExceptionsFlowThroughAwait) {
  Runtime runtime(small());
  EXPECT_EQ(runtime.block_on(value(7)), 7);
  EXPECT_THROW(runtime.block_on(fail("boom")), std::runtime_error);
  runtime.block_on(nothing());
}

TEST(TaskTest, TaskIsLazy) {
  Runtime runtime(small());
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto body = [](std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
    flag->store(true);
    co_return;
  };
  {
    Task<void> task = body(started);
    EXPECT_FALSE(started->load());
  }  // destroyed without running
  EXPECT_FALSE(started->load());
  runtime.block_on(body(started));
  EXPECT_TRUE(started->load());
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Sanitizer instrumentation keeps the compiler from turning symmetric transfer into tail calls.
constexpr int kAwaitLoop = 1'000;
constexpr int kAwaitDepth = 1'000;
#else
constexpr int kAwaitLoop = 1'000'000;
constexpr int kAwaitDepth = 100'000;
#endif

TEST(TaskTest, LongAwaitChainsDoNotGrowTheStack) {
  Runtime runtime(small());
  // A loop of a million synchronous awaits and a deep recursion both rely on symmetric transfer.
  EXPECT_EQ(runtime.block_on(many_awaits(kAwaitLoop)), static_cast<uint64_t>(kAwaitLoop));
  EXPECT_EQ(runtime.block_on(chain(kAwaitDepth)), static_cast<uint64_t>(kAwaitDepth));
}

TEST(TaskTest, SpawnAndJoinYieldValueOrException) {
  Runtime runtime(small());
  auto body = []() -> Task<int> {
    JoinHandle<int> ok = spawn(value(5));
    JoinHandle<int> bad = spawn(fail("spawned failure"));
    int result = co_await ok;
    try {
      co_await bad;
      ADD_FAILURE() << "expected an exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "spawned failure");
    }
    co_return result;
  };
  EXPECT_EQ(runtime.block_on(body()), 5);
}

Task<int> answer(oneshot::Receiver<int> later) { co_return (co_await later.recv()).value_or(-1); }

TEST(TaskTest, AJoinAwaiterMovedWhileItWaitsTakesItsWakerAlong) {
  Runtime runtime(small());
  auto [tx, rx] = oneshot::channel<int>();
  auto body = [](JoinHandle<int> handle, oneshot::Sender<int> tx) -> Task<int> {
    {
      // As a select's branch waits on it: suspended in a slot of its own, then moved.
      detail::WaitSlot slot;
      detail::SlotScope scope(slot);
      auto first = handle.operator co_await();
      EXPECT_TRUE(first.await_suspend(std::noop_coroutine()));
      auto second = std::move(first);
    }  // the moved-to one unregisters its waker; the moved-from one holds none
    tx.send(9);
    co_return co_await handle;
  };
  EXPECT_EQ(runtime.block_on(body(runtime.spawn(answer(std::move(rx))), std::move(tx))), 9);
}

Task<void> hold_until_dropped(DropFlag flag, mpsc::Receiver<int> never) {
  (void)flag;
  co_await never.recv();
  ADD_FAILURE() << "should have been aborted";
}

Task<std::thread::id> thread_of_first_part(oneshot::Receiver<int> later, std::shared_ptr<std::thread::id> resumed_on) {
  const std::thread::id first = std::this_thread::get_id();
  co_await later.recv();
  *resumed_on = std::this_thread::get_id();
  co_return first;
}

TEST(TaskTest, SpawnHereRunsOnTheCallingThreadUntilTheFirstWait) {
  Runtime runtime(small());
  // A task that never waits has ended when spawn_here returns, on this thread, which is no runtime's.
  JoinHandle<int> done = runtime.spawn_here(value(3));
  ASSERT_TRUE(done.is_finished());
  EXPECT_EQ(runtime.block_on([](JoinHandle<int> h) -> Task<int> { co_return co_await h; }(std::move(done))), 3);
  EXPECT_EQ(Runtime::current(), nullptr);  // the calling thread's context is left as it was

  JoinHandle<int> failed = runtime.spawn_here(fail("at once"));
  ASSERT_TRUE(failed.is_finished());
  EXPECT_THROW(runtime.block_on([](JoinHandle<int> h) -> Task<int> { co_return co_await h; }(std::move(failed))),
               std::runtime_error);

  // One that waits continues on a worker when woken.
  auto [tx, rx] = oneshot::channel<int>();
  auto resumed_on = std::make_shared<std::thread::id>();
  JoinHandle<std::thread::id> waiting = runtime.spawn_here(thread_of_first_part(std::move(rx), resumed_on));
  EXPECT_FALSE(waiting.is_finished());
  tx.send(1);
  const std::thread::id first = runtime.block_on(
      [](JoinHandle<std::thread::id> h) -> Task<std::thread::id> { co_return co_await h; }(std::move(waiting)));
  EXPECT_EQ(first, std::this_thread::get_id());
  EXPECT_NE(*resumed_on, std::this_thread::get_id());
}

TEST(TaskTest, TakeWokenKeepsTheFirstTaskItWakesForTheCallingThread) {
  Runtime runtime(small());
  const auto join = [&runtime](JoinHandle<std::thread::id>& h) {
    return runtime.block_on([](JoinHandle<std::thread::id>& h) -> Task<std::thread::id> { co_return co_await h; }(h));
  };
  // Kept: it runs when this thread (no runtime's) runs it, here.
  auto [tx, rx] = oneshot::channel<int>();
  auto resumed_on = std::make_shared<std::thread::id>();
  JoinHandle<std::thread::id> kept = runtime.spawn_here(thread_of_first_part(std::move(rx), resumed_on));
  WokenTask woken = take_woken([&] { tx.send(1); });
  ASSERT_TRUE(woken);
  EXPECT_FALSE(kept.is_finished());
  woken.run();
  EXPECT_FALSE(woken);
  EXPECT_TRUE(kept.is_finished());
  EXPECT_EQ(*resumed_on, std::this_thread::get_id());
  EXPECT_EQ(Runtime::current(), nullptr);
  join(kept);

  // Two woken at once: the second goes to the workers; a kept one that is dropped follows it there.
  auto [tx1, rx1] = oneshot::channel<int>();
  auto [tx2, rx2] = oneshot::channel<int>();
  auto first_on = std::make_shared<std::thread::id>();
  auto second_on = std::make_shared<std::thread::id>();
  JoinHandle<std::thread::id> first = runtime.spawn_here(thread_of_first_part(std::move(rx1), first_on));
  JoinHandle<std::thread::id> second = runtime.spawn_here(thread_of_first_part(std::move(rx2), second_on));
  {
    WokenTask dropped = take_woken([&] {
      tx1.send(1);
      tx2.send(2);
    });
    ASSERT_TRUE(dropped);
  }
  join(first);
  join(second);
  EXPECT_NE(*first_on, std::this_thread::get_id());
  EXPECT_NE(*second_on, std::this_thread::get_id());

  // Nothing woken, and wakes outside the call, are not kept.
  EXPECT_FALSE(take_woken([] {}));
}

Task<std::thread::id> thread_it_runs_on() { co_return std::this_thread::get_id(); }

TEST(TaskTest, TakeWokenKeepsTheFirstTaskStartedWithinIt) {
  Runtime runtime(small());
  std::optional<JoinHandle<std::thread::id>> first;
  std::optional<JoinHandle<std::thread::id>> second;
  WokenTask kept = take_woken([&] {
    first.emplace(runtime.spawn(thread_it_runs_on()));
    second.emplace(runtime.spawn(thread_it_runs_on()));
  });
  ASSERT_TRUE(kept);
  // The second went to the workers and runs there; the first waits for this thread.
  const std::thread::id second_on = runtime.block_on(
      [](JoinHandle<std::thread::id>& h) -> Task<std::thread::id> { co_return co_await h; }(*second));
  EXPECT_NE(second_on, std::this_thread::get_id());
  EXPECT_FALSE(first->is_finished());
  kept.run();
  EXPECT_TRUE(first->is_finished());
  const std::thread::id first_on = runtime.block_on(
      [](JoinHandle<std::thread::id>& h) -> Task<std::thread::id> { co_return co_await h; }(*first));
  EXPECT_EQ(first_on, std::this_thread::get_id());
}

TEST(TaskTest, SpawnHereTaskCanBeAbortedWhileItWaits) {
  Runtime runtime(small());
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = mpsc::unbounded<int>();
  JoinHandle<void> handle = runtime.spawn_here(hold_until_dropped(DropFlag(dropped), std::move(rx)));
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  EXPECT_THROW(runtime.block_on([](JoinHandle<void> h) -> Task<void> { co_await h; }(std::move(handle))), Cancelled);
  EXPECT_TRUE(dropped->load());
}

TEST(TaskTest, AbortDestroysSuspendedFrameAndJoinThrowsCancelled) {
  Runtime runtime(small());
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto body = [](std::shared_ptr<std::atomic<bool>> dropped) -> Task<void> {
    auto [tx, rx] = mpsc::unbounded<int>();
    JoinHandle<void> handle = spawn(hold_until_dropped(DropFlag(dropped), std::move(rx)));
    co_await sleep(5ms);
    EXPECT_FALSE(handle.is_finished());
    handle.abort();
    EXPECT_THROW(co_await handle, Cancelled);
    EXPECT_TRUE(handle.is_finished());
    EXPECT_TRUE(dropped->load());
    // The aborted task dropped its receiver.
    EXPECT_FALSE(tx.send(1));
  };
  runtime.block_on(body(dropped));
}

TEST(TaskTest, AbortOfRunningTaskStopsAtItsNextSuspension) {
  Runtime runtime(small());
  auto body = []() -> Task<void> {
    auto [tx, rx] = mpsc::unbounded<int>();
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    auto reached = std::make_shared<std::atomic<int>>(0);
    auto task = [](mpsc::Sender<int> started, std::shared_ptr<std::atomic<bool>> aborted,
                   std::shared_ptr<std::atomic<int>> reached) -> Task<void> {
      started.send(1);
      // Runs without suspending until the abort has been requested, then suspends once.
      while (!aborted->load()) std::this_thread::yield();
      reached->store(1);
      co_await yield_now();
      reached->store(2);
    };
    JoinHandle<void> handle = spawn(task(tx, aborted, reached));
    co_await rx.recv();
    handle.abort();
    aborted->store(true);
    EXPECT_THROW(co_await handle, Cancelled);
    EXPECT_EQ(reached->load(), 1);
  };
  runtime.block_on(body());
}

TEST(TaskTest, AbortAfterCompletionKeepsTheResult) {
  Runtime runtime(small());
  auto body = []() -> Task<int> {
    JoinHandle<int> handle = spawn(value(3));
    while (!handle.is_finished()) co_await yield_now();
    handle.abort();
    co_return co_await handle;
  };
  EXPECT_EQ(runtime.block_on(body()), 3);
}

TEST(TaskTest, DroppedHandleDetachesAndDetachedFailuresAreSilent) {
  Runtime runtime(small());
  auto body = []() -> Task<void> {
    auto [tx, rx] = oneshot::channel<int>();
    auto worker = [](oneshot::Sender<int> tx) -> Task<void> {
      co_await sleep(2ms);
      tx.send(9);
    };
    spawn(worker(std::move(tx))).detach();
    { JoinHandle<int> dropped = spawn(fail("nobody listens")); }
    EXPECT_EQ(co_await rx, 9);
  };
  runtime.block_on(body());
}

TEST(TaskTest, AbortHandleIsCopyable) {
  Runtime runtime(small());
  auto body = []() -> Task<void> {
    auto [tx, rx] = mpsc::unbounded<int>();
    JoinHandle<void> handle = spawn(hold_until_dropped(DropFlag(nullptr), std::move(rx)));
    AbortHandle first = handle.abort_handle();
    AbortHandle second = first;
    EXPECT_EQ(second.id(), handle.id());
    second.abort();
    EXPECT_THROW(co_await handle, Cancelled);
    EXPECT_TRUE(first.is_finished());
  };
  runtime.block_on(body());
}

TEST(TaskTest, TaskSetJoinsInCompletionOrder) {
  Runtime runtime(small());
  auto body = []() -> Task<void> {
    TaskSet<int> set;
    auto on_signal = [](int v, oneshot::Receiver<int> go) -> Task<int> {
      if (!co_await go) throw std::runtime_error("set member failed");
      co_return v;
    };
    std::vector<oneshot::Sender<int>> signals;
    for (int v = 0; v < 4; ++v) {
      auto [tx, rx] = oneshot::channel<int>();
      signals.push_back(std::move(tx));
      set.spawn(on_signal(v, std::move(rx)));
    }
    EXPECT_EQ(set.size(), 4u);
    // Finish them in the order 2, 0, (3 fails), 1: join_next follows completion, not spawn order.
    for (int v : {2, 0, 3, 1}) {
      if (v == 3) {
        signals[3] = oneshot::Sender<int>();  // dropped unsent: the task throws
      } else {
        signals[v].send(1);
      }
      std::optional<JoinResult<int>> joined = co_await set.join_next();
      CO_ASSERT_TRUE(joined.has_value());
      if (v == 3) {
        EXPECT_FALSE(joined->ok());
        EXPECT_NE(joined->error(), nullptr);
        EXPECT_THROW(joined->get(), std::runtime_error);
      } else {
        EXPECT_TRUE(joined->ok());
        EXPECT_EQ(joined->get(), v);
      }
    }
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE((co_await set.join_next()).has_value());
  };
  runtime.block_on(body());
}

TEST(TaskTest, DroppingTaskSetAbortsItsTasks) {
  Runtime runtime(small());
  auto body = []() -> Task<void> {
    auto flags = std::vector<std::shared_ptr<std::atomic<bool>>>();
    std::vector<mpsc::Sender<int>> senders;
    {
      TaskSet<void> set;
      for (int i = 0; i < 8; ++i) {
        auto [tx, rx] = mpsc::unbounded<int>();
        senders.push_back(tx);
        flags.push_back(std::make_shared<std::atomic<bool>>(false));
        set.spawn(hold_until_dropped(DropFlag(flags.back()), std::move(rx)));
      }
      co_await sleep(5ms);
    }
    // Aborted tasks are destroyed by their workers shortly after.
    for (auto& tx : senders) {
      while (!tx.is_closed()) co_await sleep(1ms);
    }
    for (auto& flag : flags) EXPECT_TRUE(flag->load());
  };
  runtime.block_on(body());
}

TEST(TaskTest, TaskSetAbortAllReportsCancellation) {
  Runtime runtime(small());
  auto body = []() -> Task<void> {
    TaskSet<void> set;
    auto [tx, rx] = mpsc::unbounded<int>();
    set.spawn(hold_until_dropped(DropFlag(nullptr), std::move(rx)));
    set.abort_all();
    auto joined = co_await set.join_next();
    EXPECT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->cancelled());
    EXPECT_THROW(joined->get(), Cancelled);
  };
  runtime.block_on(body());
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(RuntimeTest, ThreadsCarryTheRuntimeName) {
  Runtime runtime(Runtime::Options{.worker_threads = 2, .thread_name = "ploven-blocking"});
  auto body = []() -> Task<std::pair<std::string, std::string>> {
    std::string worker = co_await spawn([]() -> Task<std::string> { co_return thread_name(); }());
    std::string blocking = co_await spawn_blocking([] { return thread_name(); });
    co_return std::make_pair(worker, blocking);
  };
  auto [worker, blocking] = runtime.block_on(body());
  EXPECT_EQ(worker, "ploven-blocking");
  EXPECT_EQ(blocking, "ploven-blocking");
}

TEST(RuntimeTest, CurrentIsSetOnRuntimeThreadsOnly) {
  EXPECT_EQ(Runtime::current(), nullptr);
  Runtime runtime(small(2));
  auto body = [](Runtime* expected) -> Task<void> {
    EXPECT_EQ(Runtime::current(), expected);  // inside block_on
    Runtime* on_worker = co_await spawn([]() -> Task<Runtime*> { co_return Runtime::current(); }());
    Runtime* on_pool = co_await spawn_blocking([] { return Runtime::current(); });
    EXPECT_EQ(on_worker, expected);
    EXPECT_EQ(on_pool, expected);
  };
  runtime.block_on(body(&runtime));
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(RuntimeTest, SharedRuntimeIsCreatedOnceOnFirstUse) {
  Runtime& first = Runtime::shared();
  Runtime& second = Runtime::shared();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(block_on(value(4)), 4);  // a foreign thread uses the shared runtime
}

TEST(RuntimeTest, SpawnBlockingRunsOnThePoolAndCanBeAwaited) {
  Runtime runtime(small(2));
  auto body = []() -> Task<int> {
    auto worker_thread = std::this_thread::get_id();
    auto pool_thread = co_await spawn_blocking([] {
      std::this_thread::sleep_for(5ms);
      return std::this_thread::get_id();
    });
    EXPECT_NE(pool_thread, worker_thread);
    co_await spawn_blocking([] {});
    co_return co_await spawn_blocking([] { return 6; });
  };
  EXPECT_EQ(runtime.block_on(body()), 6);
}

Task<int> receive_or(oneshot::Receiver<int> rx, int fallback) {
  std::optional<int> v = co_await rx;
  co_return v.value_or(fallback);
}

/// Queues a task on the calling worker, then blocks the thread until that task has answered.
Task<int> block_on_queued_answer(bool explicit_section) {
  auto [tx, rx] = oneshot::channel<int>();
  spawn([](oneshot::Sender<int> tx) -> Task<void> {
    tx.send(21);
    co_return;
  }(std::move(tx)))
      .detach();
  int answer = explicit_section ? block_in_place([&] { return block_on(receive_or(std::move(rx), -1)); })
                                : block_on(receive_or(std::move(rx), -1));
  co_return answer * 2;
}

TEST(RuntimeTest, BlockingOnAWorkerLetsItsQueueRunElsewhere) {
  // One worker: while its thread blocks, the task it had just queued must still run.
  Runtime runtime(small(1));
  for (bool explicit_section : {true, false}) {
    auto body = [](bool explicit_section) -> Task<int> { co_return co_await spawn(block_on_queued_answer(explicit_section)); };
    EXPECT_EQ(runtime.block_on(body(explicit_section)), 42);
  }
  // The runtime keeps working afterwards on its (new) worker thread.
  EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return co_await spawn(value(8)); }()), 8);
}

Task<int> inner_sync_call(int depth) {
  co_await sleep(1ms);
  if (depth == 0) co_return 1;
  // A synchronous method called from inside another's future: a nested block_on on this thread.
  co_return 1 + block_on(inner_sync_call(depth - 1));
}

TEST(RuntimeTest, NestedBlockOnCompletesOnTheSameThread) {
  Runtime runtime(small(2));
  EXPECT_EQ(runtime.block_on(inner_sync_call(3)), 4);
  // From a foreign thread through the free function as well.
  std::thread foreign([&] { EXPECT_EQ(block_on(inner_sync_call(2)), 3); });
  foreign.join();
}

TEST(RuntimeTest, BlockingPoolRespectsItsThreadLimit) {
  Runtime runtime(Runtime::Options{.worker_threads = 2, .max_blocking_threads = 2});
  auto body = []() -> Task<int> {
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<void>> jobs;
    for (int i = 0; i < 6; ++i) {
      auto job = [inside, most] {
        int now = ++*inside;
        int seen = most->load();
        while (now > seen && !most->compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(10ms);
        --*inside;
      };
      jobs.push_back(spawn_blocking(job));
    }
    for (auto& job : jobs) co_await job;
    co_return most->load();
  };
  int most = runtime.block_on(body());
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 2);
}

// In a process limited to its room: a burst of blocking work that holds 24 threads (192 MiB of stacks)
// at once, then idle. Each thread ends after the keep-alive and its stack goes with it, so that the
// address space it held can be had again: the threads that ended had kept their stacks, unjoined, until
// the pool next made a thread.
int burst_then_use_its_room() {
  static constexpr int kBurst = 24;
  (void)::mallopt(M_ARENA_MAX, 1);  // the threads share one heap: what they take of the room is their stacks
  Runtime runtime(Runtime::Options{.worker_threads = 1, .thread_name = "ploven-burst", .blocking_keep_alive = 20ms});
  runtime.block_on([]() -> Task<void> { co_return; }());
  if (!test_support::limit_address_space_to_room(rlim_t{256} << 20)) return 11;
  auto burst = []() -> Task<int> {
    auto together = std::make_shared<std::latch>(kBurst);
    std::vector<JoinHandle<void>> jobs;
    for (int i = 0; i < kBurst; ++i) jobs.push_back(spawn_blocking([together] { together->arrive_and_wait(); }));
    for (auto& job : jobs) co_await job;
    co_return 0;
  };
  if (runtime.block_on(burst()) != 0) return 12;
  // The threads end one after another once idle for the keep-alive. The C library keeps up to 40 MiB
  // of ended threads' stacks for the next ones; the rest of the room is free again.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (void* room = std::malloc(size_t{160} << 20)) {
      std::free(room);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return 13;  // the idle threads kept their stacks
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

TEST(RuntimeTest, IdleBlockingThreadsEndAfterTheKeepAliveAndGiveTheirStacksBack) {
  if (const char* why = test_support::exhausted_heaps_end_this_build()) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with none of this suite's threads
  EXPECT_EXIT(std::_Exit(burst_then_use_its_room()), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeTest, BlockOnFromABlockingPoolThreadWaitsOnItsRuntime) {
  Runtime runtime(small(2));
  auto body = [](Runtime* expected) -> Task<int> {
    auto job = [expected] {
      EXPECT_EQ(Runtime::current(), expected);
      return block_on(inner_sync_call(1));  // a synchronous call made by blocking work
    };
    JoinHandle<int> handle = spawn_blocking(job);
    co_return co_await handle;
  };
  EXPECT_EQ(runtime.block_on(body(&runtime)), 2);
}

TEST(RuntimeTest, DestroyingARuntimeCancelsItsTasks) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  mpsc::Sender<int> sender;
  {
    Runtime runtime(small(2));
    auto [tx, rx] = mpsc::unbounded<int>();
    sender = tx;
    runtime.spawn(hold_until_dropped(DropFlag(dropped), std::move(rx))).detach();
    runtime.block_on([]() -> Task<void> { co_await sleep(2ms); }());
  }
  EXPECT_TRUE(dropped->load());
  EXPECT_FALSE(sender.send(1));
}

}  // namespace
}  // namespace ploven::rt
