#include "platform/runtime/time.h"

#include <utility>

#include "platform/runtime/detail/timer_queue.h"
#include "platform/runtime/runtime.h"

namespace ploven::rt {

Clock::time_point deadline_after(Clock::duration duration) noexcept {
  Clock::time_point now = Clock::now();
  if (duration <= Clock::duration::zero()) return now;
  if (duration > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + duration;
}

Sleep::~Sleep() {
  if (queue_ == nullptr) return;
  if (room_taken_) queue_->give_back_room();
  queue_->remove(node_);
}

bool Sleep::await_ready() {
  if (Clock::now() >= deadline_) return true;
  detail::TimerQueue& queue = detail::current_or_fatal().timers();
  queue.take_room();
  queue_ = &queue;
  room_taken_ = true;
  return false;
}

bool Sleep::await_suspend(std::coroutine_handle<> awaiting) noexcept {
  detail::Waker waker(detail::suspend_here(awaiting));
  if (queue_ == nullptr) queue_ = &detail::current_or_fatal().timers();
  node_.deadline = deadline_;
  node_.waker = waker;
  if (!std::exchange(room_taken_, false)) {
    // Awaited without await_ready (never by co_await or select): the room is taken here, and where there
    // is none the wait ends at once rather than never.
    try {
      queue_->take_room();
    } catch (...) {  // not on a forced unwind's path: a queue's room, no Python code
      return false;
    }
  }
  return queue_->insert(node_);
}

void Sleep::await_resume() noexcept {}

Clock::time_point Interval::advance() noexcept {
  Clock::time_point due = next_;
  next_ = due + period_;
  Clock::time_point now = Clock::now();
  if (next_ <= now) next_ = now + period_;  // late by a whole period: no burst of ticks
  return due;
}

}  // namespace ploven::rt
