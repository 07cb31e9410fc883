#include "platform/runtime/thread_room.h"

#include <pthread.h>
#include <sys/mman.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

#include "platform/runtime/fork.h"

namespace ploven::rt {

namespace {

std::size_t default_stack_size() noexcept {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (::pthread_getattr_default_np(&attr) == 0) {
    (void)::pthread_attr_getstacksize(&attr, &size);
    (void)::pthread_attr_destroy(&attr);
  }
  return size != 0 ? size : std::size_t{8} << 20;
}

// Taken while a thread is made and until it has begun. Never destroyed; a forked child makes it anew,
// since a thread of the parent may have held it.
std::mutex& making() noexcept {
  static std::mutex* const instance = [] {
    auto* made = new std::mutex();
    on_fork_child([] { ::new (static_cast<void*>(&making())) std::mutex(); });
    return made;
  }();
  return *instance;
}

// Written by a new thread to take its copy of the module's thread-local data (the C library makes a
// library's whole block at the first use of any of its variables).
thread_local volatile bool taken = false;

}  // namespace

bool room_for_thread() noexcept {
  // A reservation counts against RLIMIT_AS as a stack does, though nothing is touched or committed.
  const std::size_t size = default_stack_size() + kThreadRoomBesideStack;
  void* room = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  (void)::munmap(room, size);
  return true;
}

struct ThreadStart::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool begun = false;
};

ThreadStart::ThreadStart() : state_(std::make_shared<State>()) {}

void ThreadStart::begun() noexcept {
  taken = true;
  // And the C++ library's, which its first exception needs: a std::bad_alloc thrown where memory has
  // run out would otherwise end the process there.
  // (kept through a volatile: the compiler may drop a call to a pure function whose result goes unused).
  volatile int pending = std::uncaught_exceptions();
  (void)pending;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->begun) return;
    state_->begun = true;
  }
  state_->changed.notify_all();
}

void ThreadStart::wait() noexcept {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->begun; });
}

bool start_thread(const std::function<void(ThreadStart start)>& make) {
  std::lock_guard hold(making());
  if (!room_for_thread()) return false;
  ThreadStart start;
  make(start);
  start.wait();
  return true;
}

}  // namespace ploven::rt
