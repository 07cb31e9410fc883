// Of platform/core, tested beside the runtime: the exhausted-heap case uses platform/testing's helpers,
// which core (of the same layer) may not include.

#include "platform/core/thread_start.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/testing/forked_child.h"

namespace ploven::threads {
namespace {

// In a fresh process (a death test that runs the program anew), where one arena serves every thread.
// A forked child of this suite would inherit the arenas of its earlier threads, free for a new thread
// to take, with room of their own.
int start_a_thread_on_an_exhausted_heap() {
  (void)::mallopt(M_ARENA_MAX, 1);
  // The stack of an ended thread is kept by the C library and given to the next: a thread can then be
  // made where the address space is full, and only its thread-local data would find no room.
  std::thread([] {}).join();
  if (!test_support::limit_address_space_to_room(rlim_t{16} << 20)) return 11;
  std::atomic<bool> ran{false};
  int outcome = 12;  // the thread was made
  {
    const test_support::HeldHeap held(kThreadLocalRoom);
    try {
      start_thread([&ran] { ran = true; }).join();
    } catch (const std::system_error& error) {
      outcome = std::string(error.what()).find("thread-local data") != std::string::npos ? 0 : 13;
    }
  }
  return ran ? 14 : outcome;
}

TEST(StartThreadDeathTest, WithoutHeapRoomTheThreadIsRefusedAndItsBodyNeverRuns) {
  if (const char* why = test_support::exhausted_heaps_end_this_build()) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(start_a_thread_on_an_exhausted_heap()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ploven::threads
