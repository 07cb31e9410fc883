#pragma once
// The receiving end shared by the runtime's single-consumer channels (mpsc, bounded).
//
// The channel type provides: `Value`; `lock`; `queue` (a deque of values); `receiver_waiter` (the
// receiver's waker while it waits); `senders`; `closed`; `receiver_alive`; a `Wakeups` type that collects
// wake-ups under the lock and delivers them when it is destroyed (declared before the lock, so they are
// delivered after unlocking); `taken_locked(wakeups)`, called after a value leaves the queue; and
// `receiver_dropped_locked(wakeups)`, called when the receiver goes.

#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "platform/runtime/detail/core.h"

namespace ploven::rt::detail {

template <class Channel>
class QueueReceiver {
 public:
  using Value = typename Channel::Value;

  /// Awaits the next value; nullopt once every sender is gone (or the channel is closed) and the queue
  /// is empty. Destroying it while it waits loses nothing: values stay queued until taken.
  class Recv {
   public:
    explicit Recv(Channel& channel) noexcept : channel_(&channel) {}
    Recv(Recv&& other) noexcept : channel_(other.channel_), value_(std::move(other.value_)), waiting_(other.waiting_) {
      other.value_.reset();
    }
    Recv(const Recv&) = delete;
    Recv& operator=(const Recv&) = delete;
    ~Recv() {
      if (!waiting_ && !value_) return;
      std::lock_guard lock(channel_->lock);
      if (waiting_ && channel_->receiver_waiter == waker_) channel_->receiver_waiter = {};
      // A value taken but never delivered goes back to the front, ahead of later ones.
      if (value_) channel_->queue.push_front(std::move(*value_));
    }

    bool await_ready() {
      if (!consume_budget()) return false;
      typename Channel::Wakeups wake;
      std::lock_guard lock(channel_->lock);
      return take_locked(wake);
    }
    bool await_suspend(std::coroutine_handle<> awaiting) {
      WaitSlot& slot = suspend_here(awaiting);
      {
        typename Channel::Wakeups wake;
        std::lock_guard lock(channel_->lock);
        if (!take_locked(wake)) {
          channel_->receiver_waiter = waker_ = Waker(slot);
          waiting_ = true;
          return true;
        }
      }
      // Taken, but the task has used its turn: it resumes with the value after the others ran.
      return budget_spent() && yield_completed(slot);
    }
    std::optional<Value> await_resume() {
      if (waiting_) {
        typename Channel::Wakeups wake;
        std::lock_guard lock(channel_->lock);
        waiting_ = false;
        take_locked(wake);
      }
      std::optional<Value> out = std::move(value_);
      value_.reset();
      return out;
    }

   private:
    // True when the receive is complete: a value was taken, or no more can come.
    bool take_locked(typename Channel::Wakeups& wake) {
      if (!channel_->queue.empty()) {
        value_.emplace(std::move(channel_->queue.front()));
        channel_->queue.pop_front();
        channel_->taken_locked(wake);
        return true;
      }
      return channel_->senders == 0 || channel_->closed;
    }
    Channel* channel_;
    std::optional<Value> value_;
    Waker waker_;
    bool waiting_ = false;
  };

  /// The next value if one is queued.
  std::optional<Value> try_recv() {
    typename Channel::Wakeups wake;
    std::lock_guard lock(channel_->lock);
    if (channel_->queue.empty()) return std::nullopt;
    std::optional<Value> out(std::move(channel_->queue.front()));
    channel_->queue.pop_front();
    channel_->taken_locked(wake);
    return out;
  }
  /// True when nothing more can arrive: closed, or every sender gone.
  bool is_closed() const {
    std::lock_guard lock(channel_->lock);
    return channel_->closed || channel_->senders == 0;
  }
  size_t size() const {
    std::lock_guard lock(channel_->lock);
    return channel_->queue.size();
  }
  bool valid() const noexcept { return static_cast<bool>(channel_); }

 protected:
  QueueReceiver() noexcept = default;
  explicit QueueReceiver(std::shared_ptr<Channel> channel) noexcept : channel_(std::move(channel)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~QueueReceiver() { drop(); }

  std::shared_ptr<Channel> channel_;

 private:
  void drop() noexcept {
    if (!channel_) return;
    // Destroyed after unlocking. Made only when there is something left: even an empty deque
    // allocates, and out of memory the values are destroyed under the lock instead.
    std::optional<std::deque<Value>> leftover;
    {
      typename Channel::Wakeups wake;
      std::lock_guard lock(channel_->lock);
      channel_->receiver_alive = false;
      if (!channel_->queue.empty()) {
        try {
          leftover.emplace().swap(channel_->queue);
        } catch (const std::bad_alloc&) {
          channel_->queue.clear();
        }
      }
      channel_->receiver_dropped_locked(wake);
    }
    channel_.reset();
  }
};

}  // namespace ploven::rt::detail
