/*
 * Blocks a thread on a futex word until another thread unparks it or a deadline passes. The word
 * moves between kEmpty, kParked and kNotified: park consumes a waiting notification or publishes
 * kParked and sleeps, and unpark stores kNotified, entering the kernel only if it replaced
 * kParked. Notifications do not add up, so two unparks before a park release just one.
 */
#include "platform/runtime/detail/parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace ploven::rt::detail {
namespace {

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* absolute) noexcept {
  // FUTEX_CLOCK_REALTIME is not set, so the absolute timeout is on CLOCK_MONOTONIC, the clock that
  // steady_clock reads on Linux.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected, absolute,
          nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_one(std::atomic<uint32_t>& word) noexcept {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

timespec to_timespec(std::chrono::steady_clock::time_point deadline) noexcept {
  auto since_epoch = deadline.time_since_epoch();
  // The kernel rejects negative seconds, so a deadline before the epoch becomes zero, which has
  // already passed. A deadline of 2.5 s gives {2, 500000000}.
  if (since_epoch.count() < 0) since_epoch = {};
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
}

}  // namespace

void Parker::park() noexcept { park_impl(nullptr); }

void Parker::park_until(std::chrono::steady_clock::time_point deadline) noexcept { park_impl(&deadline); }

void Parker::park_impl(const std::chrono::steady_clock::time_point* deadline) noexcept {
  if (state_.exchange(kEmpty, std::memory_order_acquire) == kNotified) return;
  uint32_t expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kParked, std::memory_order_acquire)) {
    // Only an unpark can have changed it: consume the notification.
    state_.exchange(kEmpty, std::memory_order_acquire);
    return;
  }
  timespec absolute{};
  if (deadline != nullptr) absolute = to_timespec(*deadline);
  for (;;) {
    // The result is ignored because a wait can also end by a signal or spuriously; the word and
    // the clock decide whether to sleep again.
    futex_wait(state_, kParked, deadline != nullptr ? &absolute : nullptr);
    expected = kNotified;
    if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return;
    if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline) {
      // Timed out; an unpark racing with us leaves kNotified for the next park.
      expected = kParked;
      if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return;
      // The swap failed because an unpark came first; its notification is consumed here, and the
      // word is left at kEmpty.
      state_.exchange(kEmpty, std::memory_order_acquire);
      return;
    }
  }
}

void Parker::unpark() noexcept {
  if (state_.exchange(kNotified, std::memory_order_release) == kParked) futex_wake_one(state_);
}

}  // namespace ploven::rt::detail
