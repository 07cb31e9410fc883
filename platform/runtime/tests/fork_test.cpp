// The runtime in a process made by fork() after the parent used it, and a runtime that cannot have all
// the threads it asks for. Each case runs in a forked child that reports through its exit status, so a
// hang shows as the child's time limit (SIGALRM) and an abort as SIGABRT, never as a stuck test binary.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/runtime/engine_slot.h"
#include "platform/runtime/fork.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/testing/forked_child.h"

namespace ploven::rt {
namespace {

using namespace std::chrono_literals;


Task<int> sleep_spawn_and_block() {
  co_await sleep(1ms);
  auto spawned = spawn([]() -> Task<int> { co_return 20; }());
  auto blocking = spawn_blocking([] { return 22; });
  co_return co_await spawned + co_await blocking;
}

// A part held across forks: a lock, what it guards, and whether a fork waits for it.
struct HeldPart {
  std::mutex lock;
  int value = 0;
  std::atomic<bool> fork_waits{false};
};
HeldPart held_part;
[[maybe_unused]] const bool held_part_registered = (hold_across_fork(
    &held_part,
    [](void* part) {
      static_cast<HeldPart*>(part)->fork_waits.store(true);
      static_cast<HeldPart*>(part)->lock.lock();
    },
    [](void* part) { static_cast<HeldPart*>(part)->lock.unlock(); },
    [](void* part) { ::new (static_cast<void*>(&static_cast<HeldPart*>(part)->lock)) std::mutex(); }), true);

TEST(ForkTest, APartHeldAcrossForksIsCopiedOnlyOnceItsHolderLeftItAndFreeInBoth) {
  // A thread is in the middle of a change to the part as another forks: the fork waits for it to leave
  // the part, so the child finds the change whole and the lock free (built anew), and the parent's lock
  // is free again after the fork.
  held_part.fork_waits.store(false);
  held_part.value = 0;
  std::atomic<bool> inside{false};
  std::atomic<bool> child_ended{false};
  std::thread changer([&] {
    {
      std::lock_guard lock(held_part.lock);
      held_part.value = 1;
      inside.store(true);
      while (!held_part.fork_waits.load()) std::this_thread::yield();  // the fork is waiting for the part now
      held_part.value = 2;
    }
    // The thread ends only after the child: a child forked as it ended would find a thread ended and never
    // joined, which ThreadSanitizer reports there as a leak.
    while (!child_ended.load()) std::this_thread::yield();
  });
  while (!inside.load()) std::this_thread::yield();
  const std::string child = test_support::in_forked_child([] {
    if (held_part.value != 2) return 1;
    if (!held_part.lock.try_lock()) return 2;
    held_part.lock.unlock();
    return 0;
  });
  child_ended.store(true);
  EXPECT_EQ(child, "status 0");
  changer.join();
  ASSERT_TRUE(held_part.lock.try_lock());
  held_part.lock.unlock();
}

TEST(ForkTest, AChildStartsTheSharedRuntimeAfreshAndTheParentKeepsItsOwn) {
  if (const char* why = test_support::forked_children_cannot_start_threads()) GTEST_SKIP() << why;
  Runtime& parent = Runtime::shared();
  ASSERT_EQ(block_on(sleep_spawn_and_block()), 42);  // the parent's threads exist now
  const std::uint64_t generation = fork_generation();
  EXPECT_EQ(test_support::in_forked_child([&] {
              if (fork_generation() != generation + 1) return 1;
              if (&Runtime::shared() == &parent) return 2;
              if (block_on(sleep_spawn_and_block()) != 42) return 3;
              // A native job of the parent does not exist here: the child's registry is its own.
              return NativeJobs::process().running() == 0 ? 0 : 4;
            }),
            "status 0");
  EXPECT_EQ(&Runtime::shared(), &parent);
  EXPECT_EQ(block_on(sleep_spawn_and_block()), 42);
}

TEST(ForkTest, AnEngineLoadedBeforeTheForkIsRefusedInTheChildByName) {
  if (const char* why = test_support::forked_children_cannot_start_threads()) GTEST_SKIP() << why;
  EngineSlot<int> slot(UnloadPolicy::Wait, std::make_shared<int>(5), "the test engine");
  ASSERT_TRUE(slot.try_get().has_value());
  EXPECT_EQ(test_support::in_forked_child([&] {
              try {
                (void)slot.try_get();
                return 1;
              } catch (const ForkedChildError& error) {
                const std::string text = error.what();
                if (text.find("the test engine was loaded before os.fork()") == std::string::npos) return 2;
              }
              // Unloading there forgets the parent's engine; a load in the child serves the child.
              block_on(slot.unload());
              auto lease = block_on(slot.get_or_load([]() -> Task<std::shared_ptr<int>> { co_return std::make_shared<int>(6); }));
              return *lease == 6 ? 0 : 3;
            }),
            "status 0");
  EXPECT_EQ(**slot.try_get(), 5);
}

TEST(ForkTest, ARuntimeRunsWithTheWorkersItCouldStart) {
  if (const char* why = test_support::forked_children_cannot_start_threads()) GTEST_SKIP() << why;
  // Under an address-space limit that leaves room for a few thread stacks only, a runtime asking for
  // 64 workers starts fewer and still runs tasks, timers and blocking work.
  EXPECT_EQ(test_support::in_forked_child([] {
              if (!test_support::limit_address_space_to_room(rlim_t{96} << 20)) return 11;
              Runtime::Options options;
              options.worker_threads = 64;
              Runtime runtime(options);
              if (runtime.worker_threads() == 0 || runtime.worker_threads() >= 64) return 12;
              return runtime.block_on(sleep_spawn_and_block()) == 42 ? 0 : 13;
            }),
            "status 0");
}

TEST(ForkTest, AChildPastItsTimeHasItsStacksWrittenAndEnds) {
  // The child waits for ever on a pipe nobody writes; past its second it is ended, and its stacks show
  // where it waited.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::testing::internal::CaptureStderr();
  const std::string ended = test_support::in_forked_child(
      [&] {
        char byte = 0;
        return ::read(pipe_ends[0], &byte, 1) == 1 ? 0 : 1;
      },
      1);
  const std::string written = ::testing::internal::GetCapturedStderr();
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_EQ(ended, "signal 14");
  EXPECT_NE(written.find("still runs after 1 s; its stacks:"), std::string::npos) << written;
  if (::access("/usr/bin/gdb", X_OK) == 0) {
    EXPECT_NE(written.find("read"), std::string::npos) << written;
  }
}

}  // namespace
}  // namespace ploven::rt
