// Cancel tokens, AbortOnDrop and the blocking-pool road of native work: the token reaches the work
// when its awaiter goes, and a shut-down registry refuses new work and waits for the running work.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/runtime/cancel.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/semaphore.h"

namespace ploven::rt {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, CopiesShareOneFlagAndCallbacksRunOnceWhileRegistered) {
  CancelToken token;
  const CancelToken copy = token;
  int early = 0;
  int dropped = 0;
  auto kept = token.on_cancel([&] { ++early; });
  {
    auto gone = token.on_cancel([&] { ++dropped; });
  }
  EXPECT_FALSE(copy.is_cancelled());
  EXPECT_FALSE(CancelToken::poll(const_cast<std::atomic<bool>*>(&copy.flag())));
  copy.cancel();
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(CancelToken::poll(const_cast<std::atomic<bool>*>(&token.flag())));
  EXPECT_EQ(early, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(CancelToken().is_cancelled());
}

TEST(AbortOnDrop, DroppingTheGuardAbortsTheTaskAndReleaseLetsItRun) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  auto gate = std::make_shared<Semaphore>(0);
  auto waiter = [](std::shared_ptr<Semaphore> gate) -> Task<int> {
    auto permit = co_await gate->acquire();
    co_return 7;
  };
  JoinHandle<int> aborted = runtime.spawn(waiter(gate));
  JoinHandle<int> released = runtime.spawn(waiter(gate));
  { AbortOnDrop guard(aborted); }
  {
    AbortOnDrop guard(released);
    guard.release();
  }
  // (The abort of a task that is being polled lands at its next suspension: wait for it to land.)
  while (!aborted.is_finished()) std::this_thread::yield();
  gate->add_permits(1);
  EXPECT_THROW(runtime.block_on([](JoinHandle<int>& h) -> Task<int> { co_return co_await h; }(aborted)), Cancelled);
  EXPECT_EQ(runtime.block_on([](JoinHandle<int>& h) -> Task<int> { co_return co_await h; }(released)), 7);
}

TEST(OnBlockingPool, YieldsTheResultOrTheErrorAndPassesTheTokenToWorkThatTakesIt) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  NativeJobs jobs;
  const int value = runtime.block_on([](NativeJobs& jobs) -> Task<int> {
    auto work = [](const CancelToken& token) { return token.is_cancelled() ? -1 : 41; };
    const int a = co_await on_blocking_pool(CancelToken(), std::move(work), jobs);
    auto plain = [] { return 1; };
    co_return a + co_await on_blocking_pool(CancelToken(), std::move(plain), jobs);
  }(jobs));
  EXPECT_EQ(value, 42);
  EXPECT_THROW(runtime.block_on([](NativeJobs& jobs) -> Task<void> {
                 auto work = [] { throw std::runtime_error("native failure"); };
                 co_await on_blocking_pool(CancelToken(), std::move(work), jobs);
               }(jobs)),
               std::runtime_error);
  EXPECT_EQ(jobs.running(), 0u);
  // A token cancelled before the work began: the work never runs.
  CancelToken cancelled;
  cancelled.cancel();
  std::atomic<bool> ran{false};
  EXPECT_THROW(runtime.block_on([](NativeJobs& jobs, CancelToken token, std::atomic<bool>& ran) -> Task<void> {
                 auto work = [&ran] { ran = true; };
                 co_await on_blocking_pool(token, std::move(work), jobs);
               }(jobs, cancelled, ran)),
               Cancelled);
  EXPECT_FALSE(ran);
}

// A job that counts its steps until its token is cancelled, and says when it began and when it stopped.
struct Steps {
  std::promise<void> began;
  std::promise<long> stopped;
  std::atomic<bool> release{false};  // lets a job that ignores its token end
};

TEST(OnBlockingPool, AbortingTheAwaitingTaskCancelsTheTokenAndTheWorkStopsAtItsNextStep) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  NativeJobs jobs;
  auto steps = std::make_shared<Steps>();
  std::future<void> began = steps->began.get_future();
  std::future<long> stopped = steps->stopped.get_future();
  CancelToken token;
  auto awaiting = [](NativeJobs& jobs, CancelToken token, std::shared_ptr<Steps> steps) -> Task<void> {
    auto work = [steps](const CancelToken& token) {
      steps->began.set_value();
      long n = 0;
      while (token.step()) ++n;
      steps->stopped.set_value(n);
    };
    co_await on_blocking_pool(token, std::move(work), jobs);
  };
  JoinHandle<void> handle = runtime.spawn(awaiting(jobs, token, steps));
  ASSERT_EQ(began.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_EQ(token.steps_after_cancel(), 0u);
  const std::uint64_t stepped = jobs.running_steps();
  while (jobs.running_steps() == stepped) std::this_thread::yield();  // the job's checks show while it runs
  handle.abort();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(jobs.shutdown(10s));
  EXPECT_EQ(jobs.running(), 0u);
  // The loop stopped at its first check after the cancellation: the registry saw it from the token.
  EXPECT_LE(token.steps_after_cancel(), 1u);
  EXPECT_EQ(jobs.admitted(), 1u);
  const NativeJobs::CancelledSteps record = jobs.cancelled_steps();
  EXPECT_EQ(record.jobs, 1u);
  EXPECT_EQ(record.stepping_jobs, 1u);
  EXPECT_EQ(record.most_after_cancel, token.steps_after_cancel());
}

TEST(CancelToken, StepChecksAfterTheCancellationAreCounted) {
  CancelToken token;
  EXPECT_TRUE(token.step());
  EXPECT_TRUE(token.step());
  token.cancel();
  EXPECT_EQ(token.steps_after_cancel(), 0u);
  // A loop that ignores the refusal goes on being counted.
  EXPECT_FALSE(token.step());
  EXPECT_FALSE(token.step());
  EXPECT_EQ(token.steps(), 4u);
  EXPECT_EQ(token.steps_after_cancel(), 2u);
}

TEST(NativeJobs, ShutdownCancelsRunningWorkWaitsForItAndRefusesNewWork) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  NativeJobs jobs;
  auto steps = std::make_shared<Steps>();
  std::future<void> began = steps->began.get_future();
  auto awaiting = [](NativeJobs& jobs, std::shared_ptr<Steps> steps) -> Task<std::string> {
    auto work = [steps](const CancelToken& token) {
      steps->began.set_value();
      while (!token.is_cancelled()) std::this_thread::yield();
      return std::string("partial");
    };
    co_return co_await on_blocking_pool(CancelToken(), std::move(work), jobs);
  };
  JoinHandle<std::string> handle = runtime.spawn(awaiting(jobs, steps));
  ASSERT_EQ(began.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(jobs.running(), 1u);
  EXPECT_TRUE(jobs.shutdown(10s));
  EXPECT_EQ(jobs.running(), 0u);
  EXPECT_TRUE(jobs.is_shut_down());
  // The cancelled job's result is not handed over, and new work is refused without running.
  EXPECT_THROW(runtime.block_on([](JoinHandle<std::string>& h) -> Task<std::string> { co_return co_await h; }(handle)),
               Cancelled);
  std::atomic<bool> ran{false};
  EXPECT_THROW(runtime.block_on([](NativeJobs& jobs, std::atomic<bool>& ran) -> Task<void> {
                 auto work = [&ran] { ran = true; };
                 co_await on_blocking_pool(CancelToken(), std::move(work), jobs);
               }(jobs, ran)),
               Cancelled);
  EXPECT_FALSE(ran);
}

TEST(NativeJobs, ShutdownReportsWorkThatOutlivesTheLimit) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  NativeJobs jobs;
  auto steps = std::make_shared<Steps>();
  std::future<void> began = steps->began.get_future();
  std::future<long> stopped = steps->stopped.get_future();
  auto awaiting = [](NativeJobs& jobs, std::shared_ptr<Steps> steps) -> Task<void> {
    auto work = [steps] {  // ignores every token
      steps->began.set_value();
      while (!steps->release) std::this_thread::yield();
      steps->stopped.set_value(0);
    };
    co_await on_blocking_pool(CancelToken(), std::move(work), jobs);
  };
  JoinHandle<void> handle = runtime.spawn(awaiting(jobs, steps));
  ASSERT_EQ(began.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(jobs.shutdown(20ms));
  EXPECT_EQ(jobs.running(), 1u);
  steps->release = true;
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(runtime.block_on([](JoinHandle<void>& h) -> Task<void> { co_await h; }(handle)), Cancelled);
  EXPECT_EQ(jobs.running(), 0u);
}

}  // namespace
}  // namespace ploven::rt

namespace ploven::rt {
namespace {

// A static object made before the exit handler is registered: its destructor runs after the handler.
struct Witness {
  ~Witness() { std::fputs("static destructor ran", stderr); }
};

std::atomic<bool> stuck_job_began{false};

void exit_with_stuck_job() {
  static Witness witness;
  stop_native_jobs_at_exit();
  Runtime& runtime = Runtime::shared();
  auto stuck = [](NativeJobs& jobs) -> Task<void> {
    auto work = [] {  // ignores its token: the exit cannot wait it out
      stuck_job_began.store(true);
      for (;;) std::this_thread::sleep_for(1h);
    };
    co_await on_blocking_pool(CancelToken(), std::move(work), jobs);
  };
  runtime.spawn(stuck(NativeJobs::process())).detach();
  // Until the work has begun, a cancelled token still keeps it from running at all (and from the registry).
  while (!stuck_job_began.load()) std::this_thread::yield();
  (void)NativeJobs::process().shutdown(1ms);  // the exit's wait shares this deadline, long past by then
  std::exit(7);
}

TEST(NativeJobsDeathTest, AnExitThatCannotWaitForAJobEndsWithItsStatusBeforeTheStaticDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_stuck_job(), testing::ExitedWithCode(7), "^$");
}

}  // namespace
}  // namespace ploven::rt
