// Many threads at once: spawning, channels, locks, and aborts racing with wake-ups. Each test checks a
// conservation law (nothing lost, nothing duplicated, limits kept) rather than timing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/runtime/channel.h"
#include "platform/runtime/detail/worker_pool.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/time.h"

namespace ploven::rt {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kScale = 1;
#else
constexpr int kScale = 10;
#endif

class StressTest : public ::testing::Test {
 protected:
  Runtime runtime{Runtime::Options{.worker_threads = 8}};
};


Task<uint64_t> fan_out(int width, int depth) {
  if (depth == 0) co_return 1;
  std::vector<JoinHandle<uint64_t>> children;
  for (int i = 0; i < width; ++i) children.push_back(spawn(fan_out(width, depth - 1)));
  uint64_t total = 0;
  for (auto& child : children) total += co_await child;
  co_return total;
}

TEST_F(StressTest, SpawnTreesAcrossWorkers) {
  // 8^5 = 32768 leaves, spawned and joined from every level at once.
  EXPECT_EQ(runtime.block_on(fan_out(8, 5)), 32768u);
}

TEST_F(StressTest, ManyProducersFromTasksAndForeignThreads) {
  const int per_producer = 2000 * kScale;
  auto [tx, rx] = mpsc::unbounded<int>();
  auto producer = [](mpsc::Sender<int> tx, int count) -> Task<void> {
    for (int i = 0; i < count; ++i) {
      tx.send(1);
      if (i % 64 == 0) co_await yield_now();
    }
  };
  for (int t = 0; t < 8; ++t) runtime.spawn(producer(tx, per_producer)).detach();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([tx = tx, per_producer] {
      for (int i = 0; i < per_producer; ++i) tx.send(1);
    });
  }
  tx = mpsc::Sender<int>();
  auto consume = [](mpsc::Receiver<int> rx) -> Task<int> {
    int total = 0;
    while (auto v = co_await rx.recv()) total += *v;
    co_return total;
  };
  int total = runtime.block_on(consume(std::move(rx)));
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(total, 12 * per_producer);
}

TEST_F(StressTest, SemaphoreLimitHoldsUnderTimeoutsAndAborts) {
  auto body = []() -> Task<void> {
    auto semaphore = std::make_shared<Semaphore>(3);
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    auto worker = [](std::shared_ptr<Semaphore> s, std::shared_ptr<std::atomic<int>> inside,
                     std::shared_ptr<std::atomic<int>> most, int id) -> Task<void> {
      for (int round = 0; round < 20; ++round) {
        // Some acquires give up (cancelled at the timeout); the rest hold the permit briefly.
        auto permit = co_await timeout(std::chrono::microseconds(50 * (id % 4)), s->acquire());
        if (!permit || !*permit) continue;
        // Counted out by a destructor, so an abort while inside is counted out too (before the
        // permit, declared earlier, goes back).
        struct Inside {
          std::shared_ptr<std::atomic<int>> count;
          ~Inside() { count->fetch_sub(1); }
        } counted{inside};
        int now = inside->fetch_add(1) + 1;
        int seen = most->load();
        while (now > seen && !most->compare_exchange_weak(seen, now)) {
        }
        co_await yield_now();
      }
    };
    TaskSet<void> set;
    std::vector<AbortHandle> handles;
    for (int id = 0; id < 32 * kScale; ++id) handles.push_back(set.spawn(worker(semaphore, inside, most, id)));
    for (size_t i = 0; i < handles.size(); i += 5) handles[i].abort();  // some die holding or waiting
    while (co_await set.join_next()) {
    }
    EXPECT_LE(most->load(), 3);
    EXPECT_EQ(semaphore->available(), 3u);  // every permit came back
    EXPECT_EQ(semaphore->waiter_count(), 0u);
  };
  runtime.block_on(body());
}

TEST_F(StressTest, WakeRacingWithAbortNeverLosesOrDoublesAnOutcome) {
  auto body = []() -> Task<void> {
    int completed = 0;
    int cancelled = 0;
    for (int round = 0; round < 500 * kScale; ++round) {
      auto [tx, rx] = oneshot::channel<int>();
      auto waiter = [](oneshot::Receiver<int> rx) -> Task<int> { co_return (co_await rx).value_or(-1); };
      JoinHandle<int> handle = spawn(waiter(std::move(rx)));
      if (round % 2 == 0) co_await yield_now();
      // The send and the abort run on different workers at the same time.
      auto sender = [](oneshot::Sender<int> tx) -> Task<void> {
        tx.send(1);
        co_return;
      };
      spawn(sender(std::move(tx))).detach();
      handle.abort();
      try {
        int v = co_await handle;
        EXPECT_TRUE(v == 1 || v == -1);
        ++completed;
      } catch (const Cancelled&) {
        ++cancelled;
      }
    }
    EXPECT_EQ(completed + cancelled, 500 * kScale);
  };
  runtime.block_on(body());
}

TEST_F(StressTest, SelectLoopsOverBusyChannelsLoseNothing) {
  auto body = []() -> Task<void> {
    const int per_channel = 3000 * kScale;
    auto [a_tx, a_rx] = mpsc::unbounded<int>();
    auto [b_tx, b_rx] = mpsc::unbounded<int>();
    auto [stop_tx, stop_rx] = mpsc::unbounded<int>();
    auto producer = [](mpsc::Sender<int> tx, int count) -> Task<void> {
      for (int i = 0; i < count; ++i) {
        tx.send(i);
        if (i % 32 == 0) co_await yield_now();
      }
    };
    spawn(producer(a_tx, per_channel)).detach();
    spawn(producer(b_tx, per_channel)).detach();
    a_tx = mpsc::Sender<int>();
    b_tx = mpsc::Sender<int>();
    int next_a = 0;
    int next_b = 0;
    bool a_open = true;
    bool b_open = true;
    while (a_open || b_open) {
      // The event loop's shape: biased, with branches disabled once their channel has closed, and a
      // timer branch that keeps being created and destroyed.
      auto s = co_await select(when(a_open, a_rx.recv()), when(b_open, b_rx.recv()), sleep(10s), stop_rx.recv());
      if (s.index() == 0) {
        if (auto v = s.get<0>()) {
          EXPECT_EQ(*v, next_a++);
        } else {
          a_open = false;
        }
      } else if (s.index() == 1) {
        if (auto v = s.get<1>()) {
          EXPECT_EQ(*v, next_b++);
        } else {
          b_open = false;
        }
      } else {
        ADD_FAILURE() << "unexpected branch " << s.index();
        break;
      }
    }
    EXPECT_EQ(next_a, per_channel);
    EXPECT_EQ(next_b, per_channel);
  };
  runtime.block_on(body());
}

TEST_F(StressTest, BroadcastReceiversAccountForEveryValue) {
  auto body = []() -> Task<void> {
    const uint64_t sent = 5000 * kScale;
    auto [tx, rx] = broadcast::channel<uint64_t>(16);
    auto reader = [](broadcast::Receiver<uint64_t> rx) -> Task<uint64_t> {
      uint64_t accounted = 0;
      uint64_t last = 0;
      bool first = true;
      for (;;) {
        broadcast::Recv<uint64_t> r = co_await rx.recv();
        if (r.closed()) co_return accounted;
        if (r.is_lagged()) {
          accounted += r.lagged();
          continue;
        }
        EXPECT_TRUE(first || r.value() > last);
        first = false;
        last = r.value();
        ++accounted;
      }
    };
    std::vector<JoinHandle<uint64_t>> readers;
    readers.push_back(spawn(reader(std::move(rx))));
    for (int i = 0; i < 3; ++i) readers.push_back(spawn(reader(tx.subscribe())));
    for (uint64_t i = 0; i < sent; ++i) {
      tx.send(i);
      if (i % 128 == 0) co_await yield_now();
    }
    tx = broadcast::Sender<uint64_t>();
    for (auto& r : readers) EXPECT_EQ(co_await r, sent);  // values seen + values reported lost
  };
  runtime.block_on(body());
}

TEST_F(StressTest, BlockOnFromManyForeignThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<uint64_t> total{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, &total] {
      for (int i = 0; i < 20 * kScale; ++i) total += runtime.block_on(fan_out(4, 2));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(total.load(), 8u * 20 * kScale * 16);
}

TEST_F(StressTest, MutexAndRwLockKeepInvariantsUnderContention) {
  auto body = []() -> Task<void> {
    struct Pair {
      int a = 0;
      int b = 0;
    };
    auto lock = std::make_shared<RwLock<Pair>>();
    auto writer = [](std::shared_ptr<RwLock<Pair>> lock, int rounds) -> Task<void> {
      for (int i = 0; i < rounds; ++i) {
        WriteGuard<Pair> guard = co_await lock->write();
        ++guard->a;
        if (i % 4 == 0) co_await yield_now();
        ++guard->b;
      }
    };
    auto reader = [](std::shared_ptr<RwLock<Pair>> lock, int rounds) -> Task<void> {
      for (int i = 0; i < rounds; ++i) {
        ReadGuard<Pair> guard = co_await lock->read();
        EXPECT_EQ(guard->a, guard->b);  // never sees half a write
      }
    };
    TaskSet<void> set;
    for (int i = 0; i < 8; ++i) set.spawn(writer(lock, 100 * kScale));
    for (int i = 0; i < 8; ++i) set.spawn(reader(lock, 200 * kScale));
    while (co_await set.join_next()) {
    }
    ReadGuard<Pair> guard = co_await lock->read();
    EXPECT_EQ(guard->a, 8 * 100 * kScale);
  };
  runtime.block_on(body());
}

// A task that computes for a long time holds one worker; tasks queued after it, from outside the runtime,
// must start on the idle workers. The long task spins until all of them have run (bounded, so that the fault
// fails the test instead of hanging it): a worker that stayed counted as searching while running it would
// keep the others parked until it ended.
TEST(RuntimeSchedulingStress, ALongTaskDoesNotHoldBackTasksQueuedAfterIt) {
  constexpr int kShort = 1000;
  auto spin = [](std::atomic<bool>& spinning, std::atomic<int>& done) -> Task<bool> {
    spinning.store(true);
    const auto give_up = Clock::now() + 10s;
    while (done.load() < kShort && Clock::now() < give_up) {
    }
    co_return done.load() == kShort;
  };
  auto tick = [](std::atomic<int>& done) -> Task<void> {
    done.fetch_add(1);
    co_return;
  };
  for (size_t workers : {2u, 4u, 8u}) {
    Runtime runtime(Runtime::Options{.worker_threads = workers});
    // Rounds one after another: between them the pool goes idle, so that the long task is the one a
    // parked worker is woken for.
    for (int round = 0; round < 10; ++round) {
      std::atomic<bool> spinning{false};
      std::atomic<int> done{0};
      JoinHandle<bool> long_task = runtime.spawn(spin(spinning, done));
      while (!spinning.load()) std::this_thread::yield();
      for (int i = 0; i < kShort; ++i) runtime.spawn(tick(done)).detach();
      const bool all_ran = runtime.block_on([](JoinHandle<bool> h) -> Task<bool> { co_return co_await h; }(std::move(long_task)));
      ASSERT_TRUE(all_ran) << "with " << workers << " workers, round " << round << ": only " << done.load() << " of "
                           << kShort << " short tasks ran while the long one held its worker";
    }
  }
}

// Tasks queued from outside one at a time, each after the one before has run and the pool has gone idle
// (the shape of a chain of calls answered by another event loop's thread): each wakes one worker. The
// worker woken for the only task must not wake a second one, which would find nothing and park again
// on every link of the chain.
TEST(RuntimeSchedulingStress, ATaskQueuedFromOutsideIntoAnIdlePoolWakesOneWorker) {
  constexpr int kChain = 200;
  auto tick = [](std::atomic<int>& done) -> Task<void> {
    done.fetch_add(1);
    co_return;
  };
  for (size_t workers : {2u, 4u, 8u}) {
    Runtime runtime(Runtime::Options{.worker_threads = workers});
    auto& pool = static_cast<detail::WorkerPool&>(runtime.worker_scheduler());
    std::atomic<int> done{0};
    const size_t before = pool.wakeups();
    for (int i = 0; i < kChain; ++i) {
      while (pool.idle_workers() < workers) std::this_thread::yield();
      runtime.spawn(tick(done)).detach();
      while (done.load() <= i) std::this_thread::yield();
    }
    EXPECT_LE(pool.wakeups() - before, static_cast<size_t>(kChain))
        << "with " << workers << " workers, " << kChain << " tasks queued one after another";
  }
}

// A task that yields again and again with nothing else to run beside it (one that stays ready for an
// answer from another thread) keeps its worker: no parked worker is woken to take it, once a yield.
TEST(RuntimeSchedulingStress, ATaskThatYieldsAloneWakesNoOtherWorker) {
  static constexpr int kYields = 1000;
  auto yielding = []() -> Task<int> {
    for (int i = 0; i < kYields; ++i) co_await yield_now();
    co_return kYields;
  };
  for (size_t workers : {2u, 4u, 8u}) {
    Runtime runtime(Runtime::Options{.worker_threads = workers});
    auto& pool = static_cast<detail::WorkerPool&>(runtime.worker_scheduler());
    while (pool.idle_workers() < workers) std::this_thread::yield();
    const size_t before = pool.wakeups();
    JoinHandle<int> handle = runtime.spawn(yielding());
    EXPECT_EQ(runtime.block_on([](JoinHandle<int> h) -> Task<int> { co_return co_await h; }(std::move(handle))), kYields);
    EXPECT_LE(pool.wakeups() - before, 2u) << "with " << workers << " workers, one task yielding " << kYields << " times";
  }
}

TEST(RuntimeLifecycleStress, CreateAndDestroyRuntimesWithWorkInFlight) {
  for (int round = 0; round < 10; ++round) {
    Runtime runtime(Runtime::Options{.worker_threads = 4});
    auto [tx, rx] = mpsc::unbounded<int>();
    auto echo = [](mpsc::Receiver<int> rx) -> Task<void> {
      while (co_await rx.recv()) co_await sleep(1ms);
    };
    runtime.spawn(echo(std::move(rx))).detach();
    for (int i = 0; i < 100; ++i) runtime.spawn(fan_out(2, 3)).detach();
    tx.send(1);
    runtime.spawn_blocking([] { std::this_thread::sleep_for(1ms); }).detach();
  }  // destroyed with tasks still running, waiting and queued
}

}  // namespace
}  // namespace ploven::rt
