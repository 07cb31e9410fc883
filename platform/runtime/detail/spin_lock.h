#pragma once
// A tiny lock for critical sections of a few instructions (wait lists, join slots).

#include <sched.h>

#include <atomic>

namespace ploven::rt::detail {

// The compiler's own spelling of the pause instruction: <immintrin.h> would cost every file that includes
// the runtime half a second to read.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/// Test-and-test-and-set lock with back-off; after a short spin it yields the thread so that a
/// preempted holder can finish. Meets BasicLockable. Thread-safe.
class SpinLock {
 public:
  void lock() noexcept {
    for (unsigned spins = 0;; ++spins) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 64) {
          cpu_relax();
        } else {
          ::sched_yield();
        }
      }
    }
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace ploven::rt::detail
