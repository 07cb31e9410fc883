// Of platform/core, tested beside the runtime: the exhausted-heap case uses platform/testing's helpers,
// which core (of the same layer) may not include. A thread-local with a destructor needs the C library's
// record at a thread's first use, and the process ends where the heap has none; a thread-owned object
// needs nothing beyond what its own constructor allocates, to be made and to be destroyed.

#include "platform/core/thread_owned.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>

#include "platform/testing/forked_child.h"

namespace ploven::threads {
namespace {

std::atomic<int> destroyed_with{0};

struct Noted {
  int value = 0;
  ~Noted() { destroyed_with.store(value); }
};

constinit thread_local ThreadOwned<Noted> noted;

// In a fresh process (a death test that runs the program anew), where one arena serves every thread.
int make_and_end_one_on_an_exhausted_heap() {
  (void)::mallopt(M_ARENA_MAX, 1);
  if (!test_support::limit_address_space_to_room(rlim_t{16} << 20)) return 11;
  std::latch exhausted(1);
  std::thread thread([&exhausted] {
    exhausted.wait();
    noted->value = 7;
  });
  int outcome = 0;
  {
    const test_support::HeldHeap held(16);
    void* record = std::malloc(32);  // what the C library would take for a destructor's record
    if (record != nullptr) {
      std::free(record);
      outcome = 12;  // the heap still gives: nothing would be shown
    }
    exhausted.count_down();
    thread.join();
  }
  if (outcome != 0) return outcome;
  return destroyed_with.load() == 7 ? 0 : 13;
}

TEST(ThreadOwnedDeathTest, OneIsMadeAndDestroyedWhereTheHeapGivesNothing) {
  if (const char* why = test_support::exhausted_heaps_end_this_build()) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(make_and_end_one_on_an_exhausted_heap()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ploven::threads
