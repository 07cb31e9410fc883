#pragma once
// Guards that take and give up the interpreter lock.

#include "python/bind/python.h"

namespace ploven::py {

/// Holds the interpreter lock for its lifetime, from any thread (also one Python never saw);
/// releases queued references on entry. Not movable; nestable. Throws std::bad_alloc on a thread
/// Python never saw where the interpreter has no memory for its thread state.
class GilGuard {
 public:
  GilGuard();
  ~GilGuard();
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

/// Gives up the interpreter lock for its lifetime; the calling thread must hold it. Releases queued
/// references when it takes the lock back. Not movable; not nestable on one thread.
class GilRelease {
 public:
  GilRelease() : saved_(PyEval_SaveThread()) {}
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
};

/// A thread state of the calling thread's own for its life, which has none: made and bound to it as
/// PyGILState_Ensure binds one (which then finds it), the interpreter lock not taken. nullptr where the
/// interpreter has no memory for it. PyGILState_Ensure would end the process there.
PyThreadState* new_thread_state_for_life() noexcept;

/// Makes thread states ahead for the threads of ours that come to Python without one, up to a small
/// stock (call with the interpreter lock held; `drain_pending_releases` tops it up). A thread state made
/// under the lock is one that os.fork() cannot meet half made (see ref.cpp).
void stock_thread_states() noexcept;

/// Deletes the stocked thread states and makes no more (call with the interpreter lock held, as the
/// interpreter is about to exit: its shutdown deletes every thread state but its own, and a thread that
/// took one of the stock afterwards would use a deleted one). Threads that come later make their own.
void close_thread_state_stock() noexcept;

/// Whether the calling thread holds the interpreter lock. Late in the interpreter's shutdown its
/// thread-state key is gone and CPython's own check says yes on every thread: from the start of the
/// shutdown only the thread shutting it down (see `note_exiting_thread`) holds the lock.
bool holds_gil();

/// Records the calling thread as the one shutting the interpreter down: the module's `atexit`
/// function calls it, and `atexit` runs on that thread.
void note_exiting_thread() noexcept;

/// Whether the interpreter is shutting down (its finalisation has begun).
bool interpreter_finalizing();

/// Called by a thread about to take the interpreter lock. Once the interpreter is shutting down, a
/// thread other than the one shutting it down must not enter Python: the interpreter would end it
/// on the spot, unwinding frames that still expect the lock. Such a thread is parked here for good
/// (the process is about to end, and nothing waits for it).
void park_if_interpreter_exiting();

/// Parks the calling thread until the process ends. For a thread that the interpreter ended while
/// it ran Python code (its unwinding was caught): it must not go back to the runtime.
[[noreturn]] void park_forever();

}  // namespace ploven::py
