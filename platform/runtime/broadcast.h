#pragma once
// Broadcast channel with a fixed capacity: every receiver sees every value sent after it subscribed,
// unless it falls more than `capacity` values behind; then it loses the oldest and is told how many. A
// closing value (`send_last`) is held on top of the capacity, so that it costs no receiver a value.

#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/error.h"
#include "platform/runtime/detail/core.h"
#include "platform/runtime/detail/sender_count.h"
#include "platform/runtime/detail/spin_lock.h"
#include "platform/runtime/detail/wait_list.h"

namespace ploven::rt::broadcast {

/// One receive: a value, a count of values lost by lagging behind, or the end of the channel.
template <class T>
class Recv {
 public:
  struct Lagged {
    uint64_t count;
  };
  struct Closed {};

  explicit Recv(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  explicit Recv(Lagged lagged) : state_(std::in_place_index<1>, lagged) {}
  explicit Recv(Closed) : state_(std::in_place_index<2>) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  bool is_lagged() const noexcept { return state_.index() == 1; }
  /// How many values were lost (0 unless lagged).
  uint64_t lagged() const noexcept { return state_.index() == 1 ? std::get<1>(state_).count : 0; }
  bool closed() const noexcept { return state_.index() == 2; }

 private:
  std::variant<T, Lagged, std::monostate> state_;
};

namespace detail {

template <class T>
struct Shared {
  struct Slot {
    std::optional<T> value;
    size_t unread = 0;  // receivers that have yet to read it
  };
  // One slot more than the capacity: the place of a closing value (`Sender::send_last`).
  explicit Shared(size_t capacity) : ring(capacity + 1), capacity(capacity) {}

  uint64_t oldest() const noexcept { return first; }
  void add_sender() {
    std::lock_guard guard(lock);
    ++senders;
  }
  void drop_sender() {
    rt::detail::WakeList wake;
    std::lock_guard guard(lock);
    if (--senders == 0) wake_all_locked(wake);  // receivers see the end once they have read all
  }
  void wake_all_locked(rt::detail::WakeList& wake) {
    while (auto* node = waiters.pop_front()) wake.add(node->waker.fire());
  }
  // Marks the slot at `position` read by one receiver; the value is released after the last one.
  void mark_read(uint64_t position) {
    Slot& slot = ring[position % ring.size()];
    if (slot.unread > 0 && --slot.unread == 0) slot.value.reset();
  }

  // Puts `value` at the end and pushes out the oldest values beyond the newest `keep` (at most
  // `capacity + 1`, which the ring holds); the value it overwrote goes to `replaced`.
  void push_locked(T value, uint64_t keep, std::optional<T>& replaced, rt::detail::WakeList& wake) {
    auto& slot = ring[tail % ring.size()];
    replaced = std::move(slot.value);
    slot.value = std::move(value);
    slot.unread = receivers;
    ++tail;
    if (tail - first > keep) first = tail - keep;
    wake_all_locked(wake);
  }
  // Whether a plain send now would push out a value some receiver has yet to read.
  bool send_pushes_out_unread_locked() const {
    for (uint64_t position = first; position + capacity < tail + 1; ++position) {
      const Slot& slot = ring[position % ring.size()];
      if (slot.unread > 0 && slot.value.has_value()) return true;
    }
    return false;
  }

  rt::detail::SpinLock lock;
  std::vector<Slot> ring;
  uint64_t capacity;
  uint64_t first = 0;  // position of the oldest value held
  uint64_t tail = 0;   // position of the next value sent
  uint64_t reads = 0;  // the slowest receivers' progress: reads of the oldest value held, lag notices, leavings
  uint64_t stalled_at = UINT64_MAX;  // `reads` when a sender last gave up waiting for room
  size_t senders = 1;
  size_t receivers = 0;
  rt::detail::WaitList<> waiters;
};

}  // namespace detail

template <class T>
class Receiver;

/// Sending end; copies are further senders. When the last one is gone, receivers see the end after
/// reading what is left. Thread-safe.
template <class T>
class Sender {
 public:
  Sender() noexcept = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) noexcept : shared_(std::move(shared)) {}

  /// Sends `value` to every current receiver; returns how many there are (0: the value is dropped).
  size_t send(T value) const { return push(std::move(value), shared_->capacity); }
  /// `send` for a closing value (an end marker): it pushes out no value a receiver has yet to read,
  /// however far behind, being held on top of the capacity until the next send.
  size_t send_last(T value) const { return push(std::move(value), shared_->capacity + 1); }
  /// Room for the next value: whether sending now would push out a value some receiver has not read
  /// yet, and the progress of the receivers furthest behind (a count that grows when a receiver reads
  /// the oldest value held, is told it lagged, or leaves; a receiver keeping up with the newest values
  /// does not move it). For senders that would rather wait for a reader than make it lose values.
  struct Room {
    bool full;
    uint64_t progress;
    bool stalled;  // no progress since a sender last gave up waiting (`give_up_waiting`)
  };
  Room room() const {
    std::lock_guard lock(shared_->lock);
    return Room{shared_->send_pushes_out_unread_locked(), shared_->reads, shared_->reads == shared_->stalled_at};
  }
  /// Notes that a sender stopped waiting for room at the current progress: until the receivers make
  /// progress again, `room().stalled` tells later senders not to wait.
  void give_up_waiting() const {
    std::lock_guard lock(shared_->lock);
    shared_->stalled_at = shared_->reads;
  }
  /// A new receiver that sees the values sent from now on.
  Receiver<T> subscribe() const;
  size_t receiver_count() const {
    std::lock_guard lock(shared_->lock);
    return shared_->receivers;
  }
  bool valid() const noexcept { return static_cast<bool>(shared_); }

 private:
  size_t push(T value, uint64_t keep) const {
    rt::detail::WakeList wake;
    std::optional<T> replaced;  // released outside the lock
    std::lock_guard lock(shared_->lock);
    const size_t receivers = shared_->receivers;
    if (receivers == 0) return 0;
    shared_->push_locked(std::move(value), keep, replaced, wake);
    return receivers;
  }

  rt::detail::SenderCount<detail::Shared<T>> shared_;
};

/// Receiving end: reads values in order. Move-only; used by one task at a time.
template <class T>
class Receiver {
 public:
  Receiver() noexcept = default;
  Receiver(std::shared_ptr<detail::Shared<T>> shared, uint64_t next) noexcept
      : shared_(std::move(shared)), next_(next) {}
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), next_(other.next_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
    }
    return *this;
  }
  ~Receiver() { drop(); }

  class RecvAwaiter {
   public:
    explicit RecvAwaiter(Receiver& receiver) noexcept : receiver_(&receiver) {}
    RecvAwaiter(RecvAwaiter&& other) noexcept : receiver_(other.receiver_) {}
    RecvAwaiter(const RecvAwaiter&) = delete;
    RecvAwaiter& operator=(const RecvAwaiter&) = delete;
    // `waiting_` is the awaiting task's own (a sender unlinks the node under the lock, so the node's
    // `linked` may not be read without it).
    ~RecvAwaiter() {
      if (!waiting_) return;
      std::lock_guard lock(receiver_->shared_->lock);
      receiver_->shared_->waiters.remove(node_);
    }
    bool await_ready() {
      if (!rt::detail::consume_budget()) return false;
      std::lock_guard lock(receiver_->shared_->lock);
      return receiver_->ready_locked();
    }
    bool await_suspend(std::coroutine_handle<> awaiting) {
      rt::detail::WaitSlot& slot = rt::detail::suspend_here(awaiting);
      std::unique_lock lock(receiver_->shared_->lock);
      if (receiver_->ready_locked()) {
        lock.unlock();
        // Ready, but the task has used its turn: it reads after the others ran.
        return rt::detail::budget_spent() && rt::detail::yield_completed(slot);
      }
      node_.waker = rt::detail::Waker(slot);
      receiver_->shared_->waiters.push_back(node_);
      waiting_ = true;
      return true;
    }
    Recv<T> await_resume() {
      std::lock_guard lock(receiver_->shared_->lock);
      receiver_->shared_->waiters.remove(node_);
      waiting_ = false;
      return *receiver_->take_locked();
    }

   private:
    Receiver* receiver_;
    rt::detail::WaitNode node_;
    bool waiting_ = false;
  };

  /// Awaits the next value, a lag notice, or the end.
  RecvAwaiter recv() noexcept { return RecvAwaiter(*this); }
  /// The next value, lag notice or end if one is there now.
  std::optional<Recv<T>> try_recv() {
    std::lock_guard lock(shared_->lock);
    return take_locked();
  }
  bool valid() const noexcept { return static_cast<bool>(shared_); }

 private:
  bool ready_locked() const { return next_ < shared_->tail || shared_->senders == 0; }

  std::optional<Recv<T>> take_locked() {
    if (next_ < shared_->tail) {
      uint64_t oldest = shared_->oldest();
      if (next_ <= oldest) ++shared_->reads;  // the furthest behind moves on
      if (next_ < oldest) {
        uint64_t lost = oldest - next_;
        next_ = oldest;
        return Recv<T>(typename Recv<T>::Lagged{lost});
      }
      auto& slot = shared_->ring[next_ % shared_->ring.size()];
      Recv<T> out(*slot.value);
      shared_->mark_read(next_);
      ++next_;
      return out;
    }
    if (shared_->senders == 0) return Recv<T>(typename Recv<T>::Closed{});
    return std::nullopt;
  }

  void drop() noexcept {
    if (!shared_) return;
    std::vector<T> released;
    {
      std::lock_guard lock(shared_->lock);
      --shared_->receivers;
      ++shared_->reads;
      // The values this receiver has not read no longer wait for it.
      for (uint64_t position = std::max(next_, shared_->oldest()); position < shared_->tail; ++position) {
        auto& slot = shared_->ring[position % shared_->ring.size()];
        if (slot.unread > 0 && --slot.unread == 0 && slot.value) {
          try {
            released.push_back(std::move(*slot.value));
          } catch (const std::bad_alloc&) {
            // No memory to carry it out of the lock (the push left it in place): it goes here.
          }
          slot.value.reset();
        }
      }
    }
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  uint64_t next_ = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(shared_->lock);
  ++shared_->receivers;
  return Receiver<T>(shared_.shared(), shared_->tail);
}

/// Creates a broadcast channel holding up to `capacity` values (> 0) and its first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  if (capacity == 0) ploven::fatal("broadcast channel capacity must be greater than zero");
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  shared->receivers = 1;
  return {Sender<T>(shared), Receiver<T>(shared, 0)};
}

}  // namespace ploven::rt::broadcast
