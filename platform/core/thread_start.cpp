#include "platform/core/thread_start.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

namespace ploven::threads {

namespace detail {

namespace {

// Written to take this module's block (the C library makes a library's whole block at the first use of
// any of its variables).
thread_local volatile bool taken = false;

std::mutex taking_mutex;

// A forked child has none of the threads that may have held it.
[[maybe_unused]] const bool taking_reset_in_children =
    (::pthread_atfork(nullptr, nullptr, [] { ::new (static_cast<void*>(&taking_mutex)) std::mutex(); }), true);

}  // namespace

std::mutex& taking() noexcept { return taking_mutex; }

bool take_thread_locals() noexcept {
  void* room = std::malloc(kThreadLocalRoom);
  if (room == nullptr) return false;
  asm volatile("" : : "r"(room) : "memory");  // the allocation is the point: kept from being optimised away
  std::free(room);
  taken = true;
  // And the C++ library's, which its first exception needs. (Kept through a volatile: the compiler may
  // drop a call whose result goes unused.)
  volatile int pending = std::uncaught_exceptions();
  (void)pending;
  return true;
}

int create_detached(std::size_t stack_size, void* argument, void* (*run)(void*)) noexcept {
  pthread_attr_t attributes;
  if (int failed = ::pthread_attr_init(&attributes); failed != 0) return failed;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = std::max<std::size_t>((stack_size + page - 1) / page * page, PTHREAD_STACK_MIN);
  int failed = ::pthread_attr_setstacksize(&attributes, size);
  if (failed == 0) failed = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  if (failed == 0) failed = ::pthread_create(&thread, &attributes, run, argument);
  ::pthread_attr_destroy(&attributes);
  return failed;
}

}  // namespace detail

}  // namespace ploven::threads
