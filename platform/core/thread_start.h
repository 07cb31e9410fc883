#pragma once
// Making a thread that cannot be ended by its first use of thread-local data.
//
// A thread takes its stack when it is made, which fails cleanly (EAGAIN) where the address space is
// full. But the C library makes a thread's copy of a loaded library's thread-local variables later, at
// the thread's first use of them, and where it has no memory for it ends the process ("cannot allocate
// memory for thread-local data: ABORT", status 127). So under a limit on address space (ulimit -v) a
// thread whose stack just fitted could end the process at its first step, or at its first exception
// (the C++ library keeps its exception data so). The threads of the runtime, the module and its engine
// pools are made by `start_thread`: the new thread first sees that the heap has room, takes its copies,
// and only then runs its body; where the heap has no room it ends at once, and its maker hears the
// refusal std::thread gives where the system will not make a thread.
//
// A thread-local variable with a destructor would cost more at its first use, on any thread: the C
// library records the destructor then, and ends the process where it has no memory for the record
// ("failed to register TLS destructor"). The module keeps none: its per-thread objects with a
// destructor are `ThreadOwned` (platform/core/thread_owned.h), which need no such record.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace ploven::threads {

/// How much the heap must give a new thread before it takes its thread-local data: the module's and the
/// C++ library's blocks, a few KiB, with room to spare.
inline constexpr std::size_t kThreadLocalRoom = std::size_t{64} << 10;

namespace detail {

/// On the new thread, before anything else: whether kThreadLocalRoom could be allocated, and if so the
/// thread's thread-local data taken (the allocation given back just before). Under `taking()`.
bool take_thread_locals() noexcept;

/// Held while a new thread takes its data. The room one thread found and gave back is what its data is
/// then taken from; a thread starting beside it would find that room too, and take it for its own
/// check, and the first thread's data would find none (the C library ends the process there).
std::mutex& taking() noexcept;

/// pthread_create for a detached thread with a stack of `stack_size` bytes: 0, or the error it gave.
int create_detached(std::size_t stack_size, void* argument, void* (*run)(void*)) noexcept;

struct Begun {
  std::mutex mutex;
  std::condition_variable changed;
  int state = 0;  // 0: not yet, 1: begun, 2: no room

  void set(bool begun) noexcept {
    {
      std::lock_guard lock(mutex);
      state = begun ? 1 : 2;
    }
    changed.notify_all();
  }
  bool wait() noexcept {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return state != 0; });
    return state == 1;
  }
};

}  // namespace detail

/// A thread running `body`, made as std::thread makes it, that has begun and taken its thread-local
/// data, and for which `prepare` (run on it next, returning whether it got what it needs) got what the
/// body needs beside. Throws std::system_error (resource_unavailable_try_again) where the system would
/// not make it or the heap had no room for that data; `body` then never runs.
template <class P, class F>
std::thread start_thread(P prepare, F body) {
  auto begun = std::make_shared<detail::Begun>();
  std::thread thread([begun, prepare = std::move(prepare), body = std::move(body)]() mutable {
    bool taken = false;
    {
      const std::lock_guard lock(detail::taking());
      taken = detail::take_thread_locals() && prepare();
    }
    begun->set(taken);
    if (taken) body();
  });
  if (!begun->wait()) {
    thread.join();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no memory for a new thread's thread-local data");
  }
  return thread;
}

/// `start_thread` for a body that needs nothing beside its thread-local data.
template <class F>
std::thread start_thread(F body) {
  return start_thread([] { return true; }, std::move(body));
}

/// `start_thread` for a thread that is detached at once and whose stack is `stack_size` bytes (rounded
/// up to whole pages), for threads that run code of a known depth: std::thread gives every thread the
/// size of the main thread's stack limit (8 MiB as a rule), all of it address space. Throws
/// std::system_error as `start_thread` does.
template <class P, class F>
void start_detached_thread(std::size_t stack_size, P prepare, F body) {
  struct Start {
    std::shared_ptr<detail::Begun> begun;
    P prepare;
    F body;
  };
  auto begun = std::make_shared<detail::Begun>();
  auto start = std::make_unique<Start>(Start{begun, std::move(prepare), std::move(body)});
  const int made = detail::create_detached(stack_size, start.get(), [](void* raw) -> void* {
    const std::unique_ptr<Start> start(static_cast<Start*>(raw));
    bool taken = false;
    {
      const std::lock_guard lock(detail::taking());
      taken = detail::take_thread_locals() && start->prepare();
    }
    const std::shared_ptr<detail::Begun> begun = std::move(start->begun);
    begun->set(taken);
    if (taken) start->body();
    return nullptr;
  });
  if (made != 0) throw std::system_error(made, std::generic_category(), "the thread could not be made");
  (void)start.release();  // the thread's now
  if (!begun->wait()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no memory for a new thread's thread-local data");
  }
}

}  // namespace ploven::threads
