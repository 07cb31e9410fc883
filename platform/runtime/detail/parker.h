#pragma once
// Puts one thread to sleep until another wakes it (a futex on Linux).

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ploven::rt::detail {

/// A one-permit parking spot for a single thread: `park` sleeps until `unpark` has been called (or the
/// deadline passes); an `unpark` before `park` makes the next `park` return at once. `park` is called
/// by its one owner thread; `unpark` from any thread.
class Parker {
 public:
  void park() noexcept;
  /// Returns when unparked or at `deadline`, whichever comes first.
  void park_until(std::chrono::steady_clock::time_point deadline) noexcept;
  void unpark() noexcept;

 private:
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kParked = 1;
  static constexpr uint32_t kNotified = 2;
  void park_impl(const std::chrono::steady_clock::time_point* deadline) noexcept;

  std::atomic<uint32_t> state_{kEmpty};
};

}  // namespace ploven::rt::detail
