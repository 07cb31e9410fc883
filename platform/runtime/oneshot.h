#pragma once
// One-shot channel: one value from one sender to one receiver.

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/detail/core.h"
#include "platform/runtime/detail/spin_lock.h"

namespace ploven::rt::oneshot {

namespace detail {

template <class T>
struct State {
  rt::detail::SpinLock lock;
  std::optional<T> value;
  rt::detail::Waker waiter;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

/// Sends at most one value. Move-only; thread-safe against its receiver.
template <class T>
class Sender {
 public:
  Sender() noexcept = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state) noexcept : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { finish(std::nullopt); }

  /// Delivers `value`; false (the value is dropped) when the receiver is gone or it was already sent.
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }
  /// True when the receiver is gone (or this sender is used up).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->lock);
    return !state_->receiver_alive;
  }

 private:
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    rt::detail::TaskRef wake;
    bool delivered = false;
    {
      std::lock_guard lock(state_->lock);
      state_->sender_alive = false;
      if (value && state_->receiver_alive) {
        state_->value = std::move(value);
        delivered = true;
      }
      if (state_->waiter) {
        wake = state_->waiter.fire();
        state_->waiter = {};
      }
    }
    std::move(wake).wake();
    state_.reset();
    return delivered;
  }
  std::shared_ptr<detail::State<T>> state_;
};

/// Receives the value; `co_await rx` (or `rx.recv()`) yields it, or nullopt when the sender was
/// dropped unsent. Move-only; awaited by one task at a time.
template <class T>
class Receiver {
 public:
  Receiver() noexcept = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) noexcept : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  class Recv {
   public:
    explicit Recv(detail::State<T>& state) noexcept : state_(&state) {}
    Recv(Recv&& other) noexcept : state_(other.state_), waker_(std::exchange(other.waker_, {})) {}
    Recv(const Recv&) = delete;
    Recv& operator=(const Recv&) = delete;
    ~Recv() {
      if (!waker_) return;
      std::lock_guard lock(state_->lock);
      if (state_->waiter == waker_) state_->waiter = {};
    }
    bool await_ready() {
      std::lock_guard lock(state_->lock);
      return done_locked();
    }
    bool await_suspend(std::coroutine_handle<> awaiting) {
      rt::detail::Waker waker(rt::detail::suspend_here(awaiting));
      std::lock_guard lock(state_->lock);
      if (done_locked()) return false;
      state_->waiter = waker_ = waker;
      return true;
    }
    std::optional<T> await_resume() {
      std::lock_guard lock(state_->lock);
      waker_ = {};
      std::optional<T> out = std::move(state_->value);
      state_->value.reset();
      return out;
    }

   private:
    bool done_locked() const { return state_->value.has_value() || !state_->sender_alive; }
    detail::State<T>* state_;
    rt::detail::Waker waker_;
  };

  Recv recv() noexcept { return Recv(*state_); }
  Recv operator co_await() noexcept { return Recv(*state_); }

  /// The value if it has arrived.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->lock);
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }
  /// True when the value has arrived or can no longer arrive.
  bool is_terminated() const {
    std::lock_guard lock(state_->lock);
    return state_->value.has_value() || !state_->sender_alive;
  }
  bool valid() const noexcept { return static_cast<bool>(state_); }

 private:
  void drop() noexcept {
    if (!state_) return;
    std::optional<T> leftover;
    {
      std::lock_guard lock(state_->lock);
      state_->receiver_alive = false;
      leftover = std::move(state_->value);
    }
    state_.reset();
  }
  std::shared_ptr<detail::State<T>> state_;
};

/// Creates a one-shot channel: `auto [tx, rx] = oneshot::channel<T>();`
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ploven::rt::oneshot
