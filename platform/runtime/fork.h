#pragma once
// What the runtime does when its process forks. fork() copies only the thread that called it: the
// child has none of the runtime's threads, and whatever waited on them would wait for ever. So the
// child starts afresh: the shared runtime, the registry of native jobs and any other process-wide
// part that owns threads is made anew on its first use there (the parent's copies are left as they
// are, never destroyed: their locks may have been held by threads that do not exist in the child).
//
// A process-wide part that the runtime's own threads may be first to use is made as the module loads,
// not at that first use. A function's static is made under the C++ runtime's guard, which (unlike
// pthread_once) knows nothing of fork: were the process to fork while one of its threads made the part
// (the allocator is locked around a fork, so a thread allocating there waits out the fork inside the
// guard), every thread of the child that asked for it would wait for ever. A lock that such threads
// take on their way is held across the fork (`hold_across_fork`) or built anew in the child
// (`on_fork_child`).
//
// Things that cannot be carried over (an open native engine, a database environment, a live
// channel) note the generation they were made in and refuse, with `ForkedChildError`, to be used
// in another.

#include <cstdint>
#include <new>
#include <string>

#include "platform/core/error.h"

namespace ploven::rt {

/// How many forks lie between the process that first used the runtime and this one: 0 there, one
/// more in each child. Watching starts with the first call.
std::uint64_t fork_generation() noexcept;

/// Registers `reset` to run in the child right after each fork, in the order of registration,
/// before any other code of the child. It runs on the child's only thread: it must not wait for
/// anything; it should just forget the parent's state (reset a pointer, rebuild a lock).
void on_fork_child(void (*reset)()) noexcept;

/// Holds a process-wide part across each fork: `take(part)` runs on the forking thread just before the
/// fork, `release(part)` in the parent after it, and `renew(part)` in the child before any other code
/// of the child (before the `on_fork_child` resets). For a part whose lock the runtime's threads take
/// on their way, so that a fork could otherwise copy it held, or copy what it guards half changed (a
/// registry's table in the middle of an insertion): `take` locks it, so that no other thread is inside
/// it as the process is copied; `renew` builds the lock anew (held by the child's only thread, which
/// the lock knows under another id). The lock must be one that its holders take only for a moment and
/// never while waiting for anything else (the forking thread may hold the interpreter lock, the
/// runtime's own locks). Parts are taken in the order of registration, released in the opposite order.
void hold_across_fork(void* part, void (*take)(void*), void (*release)(void*), void (*renew)(void*)) noexcept;

/// Holds `lock` (a std::mutex or std::shared_mutex that lives for the process) across each fork, as
/// `hold_across_fork` says.
template <class Lock>
void hold_lock_across_fork(Lock& lock) noexcept {
  hold_across_fork(
      &lock, [](void* held) { static_cast<Lock*>(held)->lock(); },
      [](void* held) { static_cast<Lock*>(held)->unlock(); }, [](void* held) { ::new (held) Lock(); });
}

/// Something made before a fork and used in the child, where it cannot work. The message names it.
class ForkedChildError : public Error {
 public:
  /// "<what> was <done> before os.fork() and cannot be used in the forked child; <again>".
  explicit ForkedChildError(const std::string& what, const std::string& done = "opened",
                            const std::string& again = "open it again in the child")
      : Error(what + " was " + done + " before os.fork() and cannot be used in the forked child; " + again) {}
};

/// Remembers the fork generation of the object it is part of.
class ForkGuard {
 public:
  ForkGuard() noexcept : generation_(fork_generation()) {}
  /// True in the process that made it.
  bool same_process() const noexcept { return generation_ == fork_generation(); }
  /// Throws ForkedChildError naming `what` in a forked child.
  void check(const std::string& what) const {
    if (!same_process()) throw ForkedChildError(what);
  }
  /// Marks it made in the calling process.
  void renew() noexcept { generation_ = fork_generation(); }

 private:
  std::uint64_t generation_;
};

}  // namespace ploven::rt
