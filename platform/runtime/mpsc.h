#pragma once
// Unbounded multi-producer, single-consumer channel.

#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/detail/core.h"
#include "platform/runtime/detail/queue_receiver.h"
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
  using Value = T;
  struct Wakeups {};  // a receive lets no sender in

  void add_sender() {
    std::lock_guard guard(lock);
    ++senders;
  }
  void drop_sender() {
    rt::detail::TaskRef wake;
    {
      std::lock_guard guard(lock);
      if (--senders == 0 && receiver_waiter) {
        wake = receiver_waiter.fire();  // the receiver sees the end
        receiver_waiter = {};
      }
    }
    std::move(wake).wake();
  }

  void taken_locked(Wakeups&) noexcept {}
  void receiver_dropped_locked(Wakeups&) noexcept {}

  rt::detail::SpinLock lock;
  std::deque<T> queue;
  rt::detail::Waker receiver_waiter;  // the receiver, while it waits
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
      if (channel_->receiver_waiter) {
        wake = channel_->receiver_waiter.fire();
        channel_->receiver_waiter = {};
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
class Receiver : public rt::detail::QueueReceiver<detail::Channel<T>> {
  using Base = rt::detail::QueueReceiver<detail::Channel<T>>;

 public:
  using Recv = typename Base::Recv;

  Receiver() noexcept = default;
  explicit Receiver(std::shared_ptr<detail::Channel<T>> channel) noexcept : Base(std::move(channel)) {}

  /// Awaits the next value (see `Recv`).
  Recv recv() noexcept { return Recv(*this->channel_); }

  /// Stops further sends; values already queued can still be received.
  void close() {
    std::lock_guard lock(this->channel_->lock);
    this->channel_->closed = true;
  }
};

/// Creates an unbounded channel: `auto [tx, rx] = mpsc::unbounded<T>();`
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto channel = std::make_shared<detail::Channel<T>>();
  return {Sender<T>(channel), Receiver<T>(channel)};
}

}  // namespace ploven::rt::mpsc
