// The engine slot: one load for concurrent first callers, a failed load retried by the next call, and
// unload under each policy with work in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/pool_policy.h"
#include "platform/runtime/engine_slot.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/semaphore.h"

namespace ploven::rt {
namespace {

using namespace std::chrono_literals;

// Checks how an EngineSlot loads, shares, leases and unloads an engine, using small engines whose
// id, when Loads made them, is the number of that load. Loads supplies the loader: its counter
// shows how many loads began, its gate holds a load half done and its flag makes it throw. The
// tests open the gate or drop a lease at a chosen point, then look at the slot through try_get,
// in_flight and the counter. An unload that has to wait for a lease held by the test is spawned,
// so the test thread stays free to release it.
struct Engine {
  explicit Engine(int id) : id(id) {}
  int id;
};

// A load that waits for a permit of `gate` (when given), counts itself and fails while `fail` is set.
struct Loads {
  std::atomic<int> begun{0};
  std::atomic<bool> fail{false};
  std::shared_ptr<Semaphore> gate;

  auto loader() {
    // The captured this lives in the closure, not in the coroutine's frame, so both the closure
    // and this Loads must exist until the load has ended.
    return [this]() -> Task<std::shared_ptr<Engine>> {
      // Counted before the gate and the failure, so a held or failed load uses up a number too.
      const int id = ++begun;
      if (gate) {
        auto permit = co_await gate->acquire();
        permit->forget();
      }
      if (fail) throw std::runtime_error("load " + std::to_string(id) + " failed");
      co_return std::make_shared<Engine>(id);
    };
  }
};

void wait_until(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(EngineSlot, ConcurrentFirstCallersShareOneLoadAndLoadIsIdempotent) {
  Runtime runtime(Runtime::Options{.worker_threads = 4});
  EngineSlot<Engine> slot(UnloadPolicy::Release);
  Loads loads;
  loads.gate = std::make_shared<Semaphore>(0);
  auto call = [](EngineSlot<Engine>& slot, Loads& loads) -> Task<int> {
    auto lease = co_await slot.get_or_load(loads.loader());
    co_return lease->id;
  };
  std::vector<JoinHandle<int>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(runtime.spawn(call(slot, loads)));
  // The gate starts with no permits, so the load that began is stuck there and try_get must find
  // nothing yet.
  wait_until([&] { return loads.begun.load() == 1; });
  EXPECT_FALSE(slot.try_get().has_value());
  // One permit is enough for the single load that the eight calls share.
  loads.gate->add_permits(1);
  for (auto& handle : calls) {
    EXPECT_EQ(runtime.block_on([](JoinHandle<int>& h) -> Task<int> { co_return co_await h; }(handle)), 1);
  }
  EXPECT_TRUE(slot.try_get().has_value());
  EXPECT_EQ(runtime.block_on(call(slot, loads)), 1);
  EXPECT_EQ(loads.begun.load(), 1);
  EXPECT_EQ(slot.in_flight(), 0u);
}

TEST(EngineSlot, AFailedLoadLeavesTheSlotEmptyAndTheNextCallLoadsAgain) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  EngineSlot<Engine> slot(UnloadPolicy::Wait);
  Loads loads;
  loads.fail = true;
  EXPECT_THROW(runtime.block_on(slot.get_or_load(loads.loader())), std::runtime_error);
  EXPECT_FALSE(slot.try_get().has_value());
  EXPECT_EQ(slot.in_flight(), 0u);
  loads.fail = false;
  // The failed load took number 1, so the engine from this retry has id 2.
  EXPECT_EQ(runtime.block_on([](EngineSlot<Engine>& slot, Loads& loads) -> Task<int> {
              co_return (co_await slot.get_or_load(loads.loader()))->id;
            }(slot, loads)),
            2);
  EXPECT_TRUE(slot.try_get().has_value());
}

TEST(EngineSlot, WaitersOfAFailedLoadGetItsErrorWithoutLoadingThemselves) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  EngineSlot<Engine> slot(UnloadPolicy::Release);
  Loads loads;
  loads.gate = std::make_shared<Semaphore>(0);
  loads.fail = true;
  const std::vector<std::string> outcomes = runtime.block_on([](EngineSlot<Engine>& slot, Loads& loads) -> Task<std::vector<std::string>> {
    auto call = [](EngineSlot<Engine>& slot, Loads& loads) -> Task<std::string> {
      try {
        (void)co_await slot.get_or_load(loads.loader());
        co_return "loaded";
      } catch (const std::runtime_error& error) {
        co_return error.what();
      }
    };
    // Spawned alone and awaited until its load has begun, so this call is the loader and the
    // second can only become a waiter.
    JoinHandle<std::string> first = spawn(call(slot, loads));
    while (loads.begun.load() == 0) co_await yield_now();
    JoinHandle<std::string> second = spawn(call(slot, loads));
    while (slot.waiting() == 0) co_await yield_now();
    // One permit more than the shared load needs: a mistaken second load would pass the gate and
    // show up as "load 2 failed" instead of hanging the test.
    loads.gate->add_permits(2);
    std::vector<std::string> outcomes;
    outcomes.push_back(co_await first);
    outcomes.push_back(co_await second);
    co_return outcomes;
  }(slot, loads));
  EXPECT_EQ(outcomes[0], "load 1 failed");
  EXPECT_EQ(outcomes[1], "load 1 failed");
  EXPECT_EQ(loads.begun.load(), 1);
}

TEST(EngineSlot, UnloadFollowsItsPolicyWithWorkInFlight) {
  struct Case {
    UnloadPolicy policy;
    bool waits;
    bool cancels;
  };
  // With a lease held, Release lets unload finish at once, Wait keeps it pending until the lease
  // ends, and Cancel does the same but also cancels the lease's token.
  for (const Case& c : {Case{UnloadPolicy::Release, false, false}, Case{UnloadPolicy::Wait, true, false},
                        Case{UnloadPolicy::Cancel, true, true}}) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    Runtime runtime(Runtime::Options{.worker_threads = 4});
    EngineSlot<Engine> slot(c.policy);
    Loads loads;
    CancelToken token;
    std::optional<EngineSlot<Engine>::Lease> lease =
        runtime.block_on(slot.get_or_load(loads.loader(), token));
    // A weak pointer watches the engine without keeping it alive, so expired() tells whether the
    // slot or a lease still holds it.
    std::weak_ptr<Engine> engine = lease->engine();
    std::atomic<bool> unloaded{false};
    // Spawned rather than run with block_on: under Wait and Cancel it ends only after the lease
    // that this thread resets further down, so blocking here would never return.
    JoinHandle<void> unload = runtime.spawn([](EngineSlot<Engine>& slot, std::atomic<bool>& unloaded) -> Task<void> {
      co_await slot.unload();
      unloaded = true;
    }(slot, unloaded));
    // An empty try_get shows that the unload has taken effect; the checks below would otherwise
    // race with the spawned task.
    wait_until([&] { return !slot.try_get().has_value(); });
    if (c.cancels) wait_until([&] { return token.is_cancelled(); });
    if (!c.waits) wait_until([&] { return unloaded.load(); });
    // Not a race for the waiting policies: the lease is still held here, so unloaded cannot have
    // turned true yet.
    EXPECT_EQ(unloaded.load(), !c.waits);
    EXPECT_EQ(token.is_cancelled(), c.cancels);
    EXPECT_FALSE(engine.expired());  // the work in flight keeps its engine
    lease.reset();
    // Joining also ends the task's use of slot and unloaded before this round's locals are
    // destroyed.
    runtime.block_on([](JoinHandle<void>& h) -> Task<void> { co_await h; }(unload));
    EXPECT_TRUE(unloaded.load());
    EXPECT_TRUE(engine.expired());
    // The next call loads a new engine; unloading an empty slot succeeds at once.
    EXPECT_EQ(runtime.block_on([](EngineSlot<Engine>& slot, Loads& loads) -> Task<int> {
                co_return (co_await slot.get_or_load(loads.loader()))->id;
              }(slot, loads)),
              2);
    // The lease of the call above was a temporary and is already gone, so even Wait and Cancel
    // have nothing to wait for.
    runtime.block_on(slot.unload());
    runtime.block_on(slot.unload());
    EXPECT_FALSE(slot.try_get().has_value());
  }
}

TEST(EngineSlot, ACancellingUnloadStopsNativeWorkInFlightWithinOneStep) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  NativeJobs jobs;
  EngineSlot<Engine> slot(UnloadPolicy::Cancel);
  Loads loads;
  std::atomic<long> steps{0};
  auto generate = [](EngineSlot<Engine>& slot, Loads& loads, NativeJobs& jobs, std::atomic<long>& steps) -> Task<bool> {
    CancelToken token;
    auto lease = co_await slot.get_or_load(loads.loader(), token);
    // Loops until its token is cancelled, so the job can end only through the unload; the counter
    // lives in the test, outside the coroutine's frame.
    auto work = [&steps](const CancelToken& token) {
      while (token.step()) ++steps;
    };
    try {
      co_await on_blocking_pool(lease.token(), std::move(work), jobs);
    } catch (const Cancelled&) {
      co_return true;
    }
    co_return false;
  };
  JoinHandle<bool> call = runtime.spawn(generate(slot, loads, jobs, steps));
  // More than ten steps prove that the native loop is really running before the unload cancels it.
  wait_until([&] { return steps.load() > 10; });
  // Returns only after the lease has ended, and generate holds that lease until its job has
  // stopped; hence both counts below are zero without further waiting.
  runtime.block_on(slot.unload());
  EXPECT_EQ(slot.in_flight(), 0u);
  EXPECT_EQ(jobs.running(), 0u);
  EXPECT_TRUE(runtime.block_on([](JoinHandle<bool>& h) -> Task<bool> { co_return co_await h; }(call)));
  const NativeJobs::CancelledSteps record = jobs.cancelled_steps();
  EXPECT_EQ(record.stepping_jobs, 1u);
  // One step is allowed because the job may be in the middle of one when the cancel arrives.
  EXPECT_LE(record.most_after_cancel, 1u);
}

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// The process's anonymous resident memory, in MiB (read where no sanitizer's allocator keeps what is freed).
double anonymous_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives the value in kB after the 8 characters of "RssAnon:", so 73728 kB becomes
    // 72 MiB. stod skips the leading blanks and stops at the unit.
    if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8)) / 1024;
  }
  return 0;
}
#endif

TEST(EngineSlot, TheMemoryAnEngineFreedGoesBackToTheSystemAsItGoes) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory by design";
#else
  // The engines' allocator settings: buffers of a few MiB stay on glibc's heaps when freed.
  pool::engines_loading();
  // An engine whose buffers, as a model's, were made on several threads (one heap each).
  struct Buffers {
    // Makes 3 threads x 12 blocks x 2 MiB = 72 MiB. Filling the blocks makes their pages resident,
    // and it happens outside the lock so that the threads allocate side by side.
    Buffers() {
      std::vector<std::thread> threads;
      std::mutex mutex;
      for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < 12; ++i) {
            auto block = std::make_unique<char[]>(std::size_t{2} << 20);
            std::memset(block.get(), 1, std::size_t{2} << 20);
            std::lock_guard lock(mutex);
            blocks.push_back(std::move(block));
          }
        });
      }
      // The threads use the local mutex and the member blocks by reference, so they must end
      // before the constructor returns.
      for (std::thread& thread : threads) thread.join();
    }
    std::vector<std::unique_ptr<char[]>> blocks;
  };
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  EngineSlot<Buffers> slot(UnloadPolicy::Wait);
  for (int round = 0; round < 3; ++round) {
    runtime.block_on([](EngineSlot<Buffers>& slot) -> Task<void> {
      auto lease = co_await slot.get_or_load([]() -> Task<std::shared_ptr<Buffers>> {
        co_return std::make_shared<Buffers>();
      });
    }(slot));
    // The 72 MiB loaded may reuse memory that earlier work left on the heaps; the unload gives at least
    // the engine's back.
    const double loaded = anonymous_mib();
    runtime.block_on(slot.unload());
    // Of the 72 MiB, 60 must leave the process, which allows 12 MiB of noise; memory merely kept
    // on the heaps would give a difference near 0.
    EXPECT_GT(loaded - anonymous_mib(), 60) << "round " << round;
  }
#endif
}

// The slot is destroyed under the Wait policy while a lease is out, so its destructor must not
// wait for that lease, and ending the lease later must not need the slot.
TEST(EngineSlot, ALeaseOutlivesItsSlot) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  std::optional<EngineSlot<Engine>::Lease> lease;
  {
    EngineSlot<Engine> slot(UnloadPolicy::Wait, std::make_shared<Engine>(7));
    EXPECT_TRUE(slot.try_get().has_value());
    lease = slot.try_get();
  }
  EXPECT_EQ((*lease)->id, 7);
  lease.reset();
}

}  // namespace
}  // namespace ploven::rt
