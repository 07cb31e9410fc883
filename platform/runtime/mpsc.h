#pragma once
// Unbounded multi-producer, single-consumer channel.

#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/detail/core.h"
#include "platform/runtime/detail/sender_count.h"
#include "platform/runtime/detail/spin_lock.h"

namespace ploven::rt::mpsc {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct Channel {
  void add_sender() {
    std::lock_guard guard(lock);
    ++senders;
  }
  void drop_sender() {
    rt::detail::TaskRef wake;
    {
      std::lock_guard guard(lock);
      if (--senders == 0 && waiter) {
        wake = waiter.fire();  // the receiver sees the end
        waiter = {};
      }
    }
    std::move(wake).wake();
  }

  rt::detail::SpinLock lock;
  std::deque<T> queue;
  rt::detail::Waker waiter;  // the receiver, while it waits
  size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;  // the receiver closed it: no more sends
};

}  // namespace detail

/// Sending end. Copies are further senders; when the last one is gone the receiver sees the end.
/// Thread-safe; sending never waits.
template <class T>
class Sender {
 public:
  Sender() noexcept = default;
  explicit Sender(std::shared_ptr<detail::Channel<T>> channel) noexcept : channel_(std::move(channel)) {}

  /// Queues `value`; false (and the value is dropped) when the receiver is gone or closed.
  bool send(T value) const {
    rt::detail::TaskRef wake;
    {
      std::lock_guard lock(channel_->lock);
      if (!channel_->receiver_alive || channel_->closed) return false;
      channel_->queue.push_back(std::move(value));
      if (channel_->waiter) {
        wake = channel_->waiter.fire();
        channel_->waiter = {};
      }
    }
    std::move(wake).wake();
    return true;
  }
  /// True once the receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lock(channel_->lock);
    return !channel_->receiver_alive || channel_->closed;
  }
  bool valid() const noexcept { return static_cast<bool>(channel_); }

 private:
  rt::detail::SenderCount<detail::Channel<T>> channel_;
};

/// Receiving end. Used by one task at a time; values come out in the order they were sent.
template <class T>
class Receiver {
 public:
  Receiver() noexcept = default;
  explicit Receiver(std::shared_ptr<detail::Channel<T>> channel) noexcept : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  /// Awaits the next value; nullopt once every sender is gone (or the channel is closed) and the
  /// queue is empty. Destroying it while it waits loses nothing: values stay queued until taken.
  class Recv {
   public:
    explicit Recv(detail::Channel<T>& channel) noexcept : channel_(&channel) {}
    Recv(Recv&& other) noexcept : channel_(other.channel_), value_(std::move(other.value_)), waiting_(other.waiting_) {
      other.value_.reset();
    }
    Recv(const Recv&) = delete;
    Recv& operator=(const Recv&) = delete;
    ~Recv() {
      if (!waiting_ && !value_) return;
      std::lock_guard lock(channel_->lock);
      if (waiting_ && channel_->waiter == waker_) channel_->waiter = {};
      // A value taken but never delivered goes back to the front, ahead of later ones.
      if (value_) channel_->queue.push_front(std::move(*value_));
    }

    bool await_ready() {
      if (!rt::detail::consume_budget()) return false;
      std::lock_guard lock(channel_->lock);
      return take_locked();
    }
    bool await_suspend(std::coroutine_handle<> awaiting) {
      rt::detail::WaitSlot& slot = rt::detail::suspend_here(awaiting);
      std::unique_lock lock(channel_->lock);
      if (take_locked()) {
        lock.unlock();
        // Taken, but the task has used its turn: it resumes with the value after the others ran.
        return rt::detail::budget_spent() && rt::detail::yield_completed(slot);
      }
      channel_->waiter = waker_ = rt::detail::Waker(slot);
      waiting_ = true;
      return true;
    }
    std::optional<T> await_resume() {
      if (waiting_) {
        std::lock_guard lock(channel_->lock);
        waiting_ = false;
        take_locked();
      }
      std::optional<T> out = std::move(value_);
      value_.reset();
      return out;
    }

   private:
    // True when the receive is complete: a value was taken, or no more can come.
    bool take_locked() {
      if (!channel_->queue.empty()) {
        value_.emplace(std::move(channel_->queue.front()));
        channel_->queue.pop_front();
        return true;
      }
      return channel_->senders == 0 || channel_->closed;
    }
    detail::Channel<T>* channel_;
    std::optional<T> value_;
    rt::detail::Waker waker_;
    bool waiting_ = false;
  };

  Recv recv() noexcept { return Recv(*channel_); }

  /// The next value if one is queued.
  std::optional<T> try_recv() {
    std::lock_guard lock(channel_->lock);
    if (channel_->queue.empty()) return std::nullopt;
    std::optional<T> out(std::move(channel_->queue.front()));
    channel_->queue.pop_front();
    return out;
  }
  /// Stops further sends; values already queued can still be received.
  void close() {
    std::lock_guard lock(channel_->lock);
    channel_->closed = true;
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

 private:
  void drop() noexcept {
    if (!channel_) return;
    std::deque<T> leftover;
    {
      std::lock_guard lock(channel_->lock);
      channel_->receiver_alive = false;
      leftover.swap(channel_->queue);
    }
    channel_.reset();
  }
  std::shared_ptr<detail::Channel<T>> channel_;
};

/// Creates an unbounded channel: `auto [tx, rx] = mpsc::unbounded<T>();`
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto channel = std::make_shared<detail::Channel<T>>();
  return {Sender<T>(channel), Receiver<T>(channel)};
}

}  // namespace ploven::rt::mpsc
