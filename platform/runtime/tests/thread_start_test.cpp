// Of platform/core, tested beside the runtime: the exhausted-heap cases use platform/testing's helpers,
// which core (of the same layer) may not include.

#include "platform/core/thread_start.h"
#include "platform/core/pool_policy.h"
#include "platform/core/thread_owned.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <latch>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/testing/forked_child.h"

namespace ploven::threads {
namespace {

// Runs `body` in a fresh process (a death test that runs the program anew), where one arena serves every
// thread and the address space has 16 MiB of room, and expects it to return 0. A forked child of this
// suite would inherit the arenas of its earlier threads, free for a new thread to take, with room of their own.
void expect_zero_on_a_limited_heap(int (*body)()) {
  if (const char* why = test_support::exhausted_heaps_end_this_build()) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [body] {
    (void)::mallopt(M_ARENA_MAX, 1);
    // The stack of an ended thread is kept by the C library and given to the next: a thread can then be
    // made where the address space is full, and only its thread-local data would find no room.
    std::thread([] {}).join();
    return test_support::limit_address_space_to_room(rlim_t{16} << 20) ? body() : 11;
  };
  EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(0), "");
}

int start_a_thread_on_an_exhausted_heap() {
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
  expect_zero_on_a_limited_heap(&start_a_thread_on_an_exhausted_heap);
}

// Whether this process has a load-measuring thread (the pool policy's). Allocates nothing: it is asked
// where the heap has no room.
bool has_a_load_thread() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(tasks)) {
    char path[300];
    std::snprintf(path, sizeof path, "%s/comm", entry->d_name);
    const int fd = ::openat(::dirfd(tasks), path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char name[32] = {};
    const ssize_t got = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    if (got > 0 && std::strncmp(name, "ploven-load\n", 12) == 0) found = true;
  }
  ::closedir(tasks);
  return found;
}

// The pool policy's load thread is started as the module's other threads are: where the heap has no room
// for its thread-local data it is refused, the measure still answers, and once there is room again a later
// caller starts it.
int start_the_load_thread_on_an_exhausted_heap() {
  if (has_a_load_thread()) return 12;
  // A stack of the load thread's size kept by the C library for the next thread, as for
  // expect_zero_on_a_limited_heap's: the thread can be made, and only its data would find no room.
  pthread_attr_t attributes;
  pthread_t ended{};
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, 256 * 1024);
  if (::pthread_create(&ended, &attributes, [](void*) -> void* { return nullptr; }, nullptr) != 0) return 15;
  ::pthread_attr_destroy(&attributes);
  ::pthread_join(ended, nullptr);
  {
    const test_support::HeldHeap held(kThreadLocalRoom);
    (void)pool::machine_load();
    if (has_a_load_thread()) return 13;
  }
  if (pool::machine_load().cpus < 1) return 14;
  // With room again, a later caller starts it.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    (void)pool::machine_load();
    if (has_a_load_thread()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 16;
}

TEST(StartThreadDeathTest, TheLoadThreadIsStartedLikeTheOthers) {
  expect_zero_on_a_limited_heap(&start_the_load_thread_on_an_exhausted_heap);
}

// A thread-local with a destructor needs the C library's record at a thread's first use, and the process
// ends where the heap has none; a thread-owned object needs nothing beyond what its own constructor
// allocates, to be made and to be destroyed.
std::atomic<int> destroyed_with{0};
struct Noted {
  int value = 0;
  ~Noted() { destroyed_with.store(value); }
};
constinit thread_local ThreadOwned<Noted> noted;

int make_and_end_a_thread_owned_object_on_an_exhausted_heap() {
  std::latch exhausted(1);
  std::thread thread([&exhausted] {
    exhausted.wait();
    noted->value = 7;
  });
  int outcome = 0;
  {
    const test_support::HeldHeap held(16);
    if (void* record = std::malloc(32)) {  // what the C library would take for a destructor's record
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
  expect_zero_on_a_limited_heap(&make_and_end_a_thread_owned_object_on_an_exhausted_heap);
}

}  // namespace
}  // namespace ploven::threads
