#pragma once
// Monotonic timers: sleep, sleep_until, Interval, and timeout around any awaitable.

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/detail/core.h"
#include "platform/runtime/select.h"

namespace ploven::rt {

using Clock = std::chrono::steady_clock;

namespace detail {
class TimerQueue;

/// A timer's place in its runtime's queue. Guarded by the queue's lock.
struct TimerNode {
  Clock::time_point deadline;
  size_t heap_index = static_cast<size_t>(-1);
  Waker waker;
};
}  // namespace detail

/// Completes at `deadline` (steady clock). Registers with the current runtime's timer queue while it
/// waits and unregisters when destroyed. Move only before it is awaited.
class [[nodiscard]] Sleep {
 public:
  explicit Sleep(Clock::time_point deadline) noexcept : deadline_(deadline) {}
  Sleep(Sleep&& other) noexcept : deadline_(other.deadline_) {}
  Sleep(const Sleep&) = delete;
  Sleep& operator=(const Sleep&) = delete;
  ~Sleep();

  Clock::time_point deadline() const noexcept { return deadline_; }
  /// Whether the deadline has passed. Otherwise takes the room of the wait in the current runtime's
  /// timer queue, so that the wait itself cannot fail: throws std::bad_alloc where there is none.
  bool await_ready();
  bool await_suspend(std::coroutine_handle<> awaiting) noexcept;
  void await_resume() noexcept;

 private:
  Clock::time_point deadline_;
  detail::TimerQueue* queue_ = nullptr;
  bool room_taken_ = false;  // by await_ready, for the insert of await_suspend
  detail::TimerNode node_;
};

/// The deadline `duration` from now, saturating instead of overflowing.
Clock::time_point deadline_after(Clock::duration duration) noexcept;

inline Sleep sleep_until(Clock::time_point deadline) noexcept { return Sleep(deadline); }

template <class Rep, class Period>
Sleep sleep(std::chrono::duration<Rep, Period> duration) noexcept {
  return Sleep(deadline_after(std::chrono::duration_cast<Clock::duration>(duration)));
}

/// Ticks every `period`: the first tick completes at once, each later one a period after the one
/// before. A tick that is late by a whole period or more is not made up: the next one is a period
/// after it. Used by one task at a time.
class Interval {
 public:
  explicit Interval(Clock::duration period) noexcept : period_(period), next_(Clock::now()) {}
  Clock::duration period() const noexcept { return period_; }

  class Tick {
   public:
    explicit Tick(Interval& interval) noexcept : interval_(interval), sleep_(interval.next_) {}
    bool await_ready() { return sleep_.await_ready(); }
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept { return sleep_.await_suspend(awaiting); }
    /// The instant the tick was due.
    Clock::time_point await_resume() noexcept {
      sleep_.await_resume();
      return interval_.advance();
    }

   private:
    Interval& interval_;
    Sleep sleep_;
  };

  Tick tick() noexcept { return Tick(*this); }

 private:
  Clock::time_point advance() noexcept;
  Clock::duration period_;
  Clock::time_point next_;
};

/// `co_await timeout(d, awaitable)`: the awaitable's value, or nullopt when `d` passes first (for a
/// void awaitable: true when it completed). The awaitable is polled before the deadline on every
/// wake-up, so one that is ready at the deadline still wins. On expiry it is destroyed (cancelled).
template <class A>
class [[nodiscard]] TimeoutAwaiter {
  using Inner = SelectAwaiter<A, Sleep>;
  using Value = std::remove_cvref_t<decltype(std::declval<typename Inner::Result&&>().template get<0>())>;

 public:
  using Result = std::conditional_t<std::is_same_v<Value, std::monostate>, bool, std::optional<Value>>;

  TimeoutAwaiter(A&& awaitable, Sleep sleep) : inner_(std::forward<A>(awaitable), std::move(sleep)) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting) { return inner_.await_suspend(awaiting); }
  bool poll_fired() { return inner_.poll_fired(); }
  Result await_resume() {
    auto selected = inner_.await_resume();
    if constexpr (std::is_same_v<Value, std::monostate>) {
      return selected.index() == 0;
    } else {
      if (selected.index() != 0) return std::nullopt;
      return Result(std::move(selected).template get<0>());
    }
  }

 private:
  Inner inner_;
};

template <class Rep, class Period, class A>
TimeoutAwaiter<A> timeout(std::chrono::duration<Rep, Period> duration, A&& awaitable) {
  return TimeoutAwaiter<A>(std::forward<A>(awaitable), sleep(duration));
}

template <class A>
TimeoutAwaiter<A> timeout_at(Clock::time_point deadline, A&& awaitable) {
  return TimeoutAwaiter<A>(std::forward<A>(awaitable), sleep_until(deadline));
}

}  // namespace ploven::rt
