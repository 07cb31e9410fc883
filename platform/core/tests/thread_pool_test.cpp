// The engines' thread pool: every range of a loop runs exactly once whoever takes it, a failure
// comes back to the caller and leaves the pool usable, and loops from several callers take turns.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/core/thread_pool.h"

namespace ploven::pool {
namespace {

// Loops of every size from two callers at once, back to back: a thread that wakes late for one loop
// must neither run a range of it after the caller has gone nor miss one of the next.
TEST(ThreadPool, EveryRangeRunsOnceAcrossManyLoopsFromTwoCallers) {
  ThreadPool pool(4);
  const auto caller = [&pool](std::size_t seed) {
    for (std::size_t round = 0; round < 400; ++round) {
      const std::size_t count = 1 + (round * 7 + seed) % 97;
      std::vector<std::atomic<int>> hits(count);
      pool.parallel_for(count, 1 + round % 5, [&](std::size_t begin, std::size_t end) {
        ASSERT_LE(begin, end);
        ASSERT_LE(end, count);
        for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
      });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << "round " << round << " element " << i;
    }
  };
  std::thread other(caller, 3);
  caller(11);
  other.join();
}

TEST(ThreadPool, AFailingRangeComesBackAndThePoolRunsOn) {
  ThreadPool pool(4);
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.parallel_for(8, 1,
                                   [&](std::size_t begin, std::size_t) {
                                     ran.fetch_add(1);
                                     if (begin == static_cast<std::size_t>(round % 8)) throw std::runtime_error("range");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 8);  // the other ranges still ran: the loop returns only once all are done
  }
  std::atomic<std::size_t> sum{0};
  pool.parallel_for(1000, 10, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) sum.fetch_add(i);
  });
  EXPECT_EQ(sum.load(), 999U * 1000U / 2);
}

// A loop is cut into more ranges than threads, yet runs on no more threads than configured, even with
// every worker awake (spinning) as it starts.
TEST(ThreadPool, ALoopRunsOnNoMoreThreadsThanConfigured) {
  ThreadPool pool(4);
  pool.configure(2, 2000);
  for (int round = 0; round < 200; ++round) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<std::size_t> ranges{0};
    pool.parallel_for(64, 1, [&](std::size_t, std::size_t) {
      ranges.fetch_add(1);
      volatile unsigned spin = 0;
      for (unsigned i = 0; i < 2000; ++i) spin = spin + i;
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    EXPECT_GT(ranges.load(), 2U);
    ASSERT_LE(threads.size(), 2U) << "round " << round;
  }
}

}  // namespace
}  // namespace ploven::pool
