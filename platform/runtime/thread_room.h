#pragma once
// Whether the process has the room to start one more thread.
//
// A thread takes its stack when it is made, which fails cleanly (EAGAIN) where the address space is full.
// But the C library makes a thread's copy of a loaded library's thread-local variables later, on the
// thread's first use of them, and where it cannot it ends the process ("cannot allocate memory for
// thread-local data: ABORT", status 127). So under a limit on address space (ulimit -v) a thread whose
// stack just fitted could end the process at its first step. Threads of the runtime and of the module are
// made only where their stack and some room beside it fit.

#include <cstddef>

namespace ploven::rt {

/// The room asked for beside a new thread's stack: its thread-local data (some 22 KiB for this module),
/// the interpreter's thread state and the first allocations of its first step.
inline constexpr std::size_t kThreadRoomBesideStack = std::size_t{1} << 20;

/// Whether a thread's stack (the default size new threads get) and kThreadRoomBesideStack fit in the
/// address space now: it reserves them and gives them back at once (two system calls, no memory
/// touched). Other threads may take the room before the thread is made; this keeps a full address
/// space from ending the process in the common case, the thread's maker treating a false as a thread
/// the system would not make.
bool room_for_thread() noexcept;

}  // namespace ploven::rt
