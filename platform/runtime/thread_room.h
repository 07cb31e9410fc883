#pragma once
// Making a thread where the process has the room for it.
//
// A thread takes its stack when it is made, which fails cleanly (EAGAIN) where the address space is full.
// But the C library makes a thread's copy of a loaded library's thread-local variables later, on the
// thread's first use of them, and where it cannot it ends the process ("cannot allocate memory for
// thread-local data: ABORT", status 127). So under a limit on address space (ulimit -v) a thread whose
// stack just fitted could end the process at its first step. The runtime's and the module's threads are
// made through `start_thread`: only where their stack and some room beside it fit, and one at a time,
// each once the one before has its thread-local data.

#include <cstddef>
#include <functional>
#include <memory>

namespace ploven::rt {

/// The room asked for beside a new thread's stack: its thread-local data (some 22 KiB for this module),
/// the interpreter's thread state and the first allocations of its first step.
inline constexpr std::size_t kThreadRoomBesideStack = std::size_t{1} << 20;

/// Whether a thread's stack (the default size new threads get) and kThreadRoomBesideStack fit in the
/// address space now: it reserves them and gives them back at once (two system calls, no memory
/// touched).
bool room_for_thread() noexcept;

/// What a thread made by start_thread says once it has begun.
class ThreadStart {
 public:
  ThreadStart();
  /// Called first thing on the new thread: takes its thread-local data (this module's and the C++
  /// library's), and lets the next thread of the process be made. Does nothing after the first call.
  void begun() noexcept;
  /// Waits for begun().
  void wait() noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Makes a thread with `make`, which makes it (std::thread, throwing where the system refuses) running
/// code that calls `start.begun()` before anything else, where room_for_thread says it fits, one thread
/// of the process at a time: the next is made once this one has begun (a thread that another waits for
/// to begin must not wait for that other). False where there is no room; what `make` throws goes on.
bool start_thread(const std::function<void(ThreadStart start)>& make);

}  // namespace ploven::rt
