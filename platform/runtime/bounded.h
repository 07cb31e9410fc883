#pragma once
// Bounded multi-producer, single-consumer channel: at most `capacity` values wait unread, and a sender
// waits for room, as a task (`send`) or as a blocked pool thread (`blocking_send`).
//
// Waiting senders are served in arrival order, tasks and threads alike: when the receiver takes a value,
// the oldest waiting sender's value moves straight into the queue, so a later send never overtakes an
// earlier one. Closing (either end) fails every waiting and later send; values already queued stay
// readable, and the receiver sees the end once they are taken. Dropping the receiver fails every waiting
// and later send and drops the queued values.

#include <coroutine>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/thread_owned.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/detail/core.h"
#include "platform/runtime/detail/parker.h"
#include "platform/runtime/detail/queue_receiver.h"
#include "platform/runtime/detail/sender_count.h"
#include "platform/runtime/detail/spin_lock.h"
#include "platform/runtime/detail/wait_list.h"
#include "platform/runtime/task.h"

namespace ploven::rt::bounded {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

/// A sender waiting for room: a task (its waker) or a blocked thread (its parker). Holds the value until
/// it moves into the queue.
template <class T>
struct SendNode : rt::detail::WaitNode {
  enum class Outcome : uint8_t { Waiting, Sent, Failed };
  std::optional<T> value;
  std::shared_ptr<rt::detail::Parker> parker;  // a thread's; none for a task
  Outcome outcome = Outcome::Waiting;
  std::atomic<bool> settled{false};  // a thread's outcome is set: it may leave
};

/// The parker of the calling thread, kept for its life. Shared, so that a sender that unparks it after
/// the thread has seen its outcome and left still holds a live one.
struct ThreadParker {
  std::shared_ptr<rt::detail::Parker> parker = std::make_shared<rt::detail::Parker>();
};
inline constinit thread_local threads::ThreadOwned<ThreadParker> thread_parker_owned;
inline const std::shared_ptr<rt::detail::Parker>& thread_parker() { return thread_parker_owned->parker; }

/// The tasks and threads whose sends were settled under the channel's lock, woken once it is released.
struct Wakeups {
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    tasks.wake();
    for (const auto& parker : threads) parker->unpark();
  }
  rt::detail::WakeList tasks;
  std::vector<std::shared_ptr<rt::detail::Parker>> threads;
};

template <class T>
struct Channel {
  using Value = T;
  using Node = SendNode<T>;
  using Wakeups = detail::Wakeups;

  explicit Channel(size_t room) : capacity(room) {
    if (room == 0) fatal("a bounded channel needs a capacity of at least one");
  }

  void add_sender() {
    std::lock_guard guard(lock);
    ++senders;
  }
  void drop_sender() {
    rt::detail::TaskRef wake;
    {
      std::lock_guard guard(lock);
      if (--senders == 0) wake = take_receiver_waiter_locked();
    }
    std::move(wake).wake();
  }

  bool shut_locked() const noexcept { return !receiver_alive || closed; }
  bool has_room_locked() const noexcept { return queue.size() < capacity && waiting.empty(); }
  size_t room_locked() const noexcept { return has_room_locked() ? capacity - queue.size() : 0; }

  rt::detail::TaskRef take_receiver_waiter_locked() noexcept {
    if (!receiver_waiter) return {};
    rt::detail::TaskRef task = receiver_waiter.fire();
    receiver_waiter = {};
    return task;
  }

  /// Gives a waiting sender its outcome and queues its wake-up. A thread may leave (and its node go) as
  /// soon as `settled` is set, so its parker is taken first.
  static void settle_locked(Node& node, typename Node::Outcome outcome, Wakeups& wake) {
    node.outcome = outcome;
    if (node.parker) {
      wake.threads.push_back(node.parker);
      node.settled.store(true, std::memory_order_release);
    } else {
      wake.tasks.add(node.waker.fire());
    }
  }

  /// Moves the oldest waiting senders' values into the queue while there is room.
  void admit_locked(Wakeups& wake) {
    while (queue.size() < capacity) {
      Node* head = waiting.pop_front();
      if (head == nullptr) return;
      queue.push_back(std::move(*head->value));
      head->value.reset();
      settle_locked(*head, Node::Outcome::Sent, wake);
    }
  }

  void taken_locked(Wakeups& wake) { admit_locked(wake); }
  void receiver_dropped_locked(Wakeups& wake) { shut_down_locked(wake); }

  /// Fails every waiting sender (their values stay with them) and wakes the receiver to see the end.
  void shut_down_locked(Wakeups& wake) {
    while (Node* node = waiting.pop_front()) settle_locked(*node, Node::Outcome::Failed, wake);
    wake.tasks.add(take_receiver_waiter_locked());
  }

  /// Queues `value` when there is room now; wakes the receiver.
  bool push_if_room_locked(std::optional<T>& value, rt::detail::TaskRef& wake) {
    if (!has_room_locked()) return false;
    queue.push_back(std::move(*value));
    value.reset();
    wake = take_receiver_waiter_locked();
    return true;
  }

  void close() {
    Wakeups wake;
    std::lock_guard guard(lock);
    closed = true;
    shut_down_locked(wake);
  }

  rt::detail::SpinLock lock;
  std::deque<T> queue;
  const size_t capacity;
  rt::detail::WaitList<Node> waiting;  // senders waiting for room, oldest first
  rt::detail::Waker receiver_waiter;
  size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;
};

}  // namespace detail

/// Sending end. Copies are further senders; when the last one is gone the receiver sees the end after
/// the queued values. Thread-safe. A sender must outlive the sends it started.
template <class T>
class Sender {
  using Channel = detail::Channel<T>;
  using Node = detail::SendNode<T>;

 public:
  Sender() noexcept = default;
  explicit Sender(std::shared_ptr<Channel> channel) noexcept : channel_(std::move(channel)) {}

  /// Awaits room for `value` and queues it: true, or false (the value is dropped) when the channel is
  /// closed or the receiver is gone. Destroying it while it waits withdraws the value; once admitted the
  /// value is delivered even if the awaiter loses a select.
  class Send {
   public:
    Send(Channel& channel, T value) : channel_(&channel) { node_.value.emplace(std::move(value)); }
    Send(Send&& other) noexcept : channel_(other.channel_), state_(other.state_) {
      node_.value = std::move(other.node_.value);
      other.node_.value.reset();
    }
    Send(const Send&) = delete;
    Send& operator=(const Send&) = delete;
    ~Send() {
      if (state_ != State::Waiting) return;
      std::lock_guard lock(channel_->lock);
      channel_->waiting.remove(node_);
    }

    bool await_ready() {
      if (!rt::detail::consume_budget()) return false;
      rt::detail::TaskRef wake;
      {
        std::lock_guard lock(channel_->lock);
        if (!try_finish_locked(wake)) return false;
      }
      std::move(wake).wake();
      return true;
    }
    bool await_suspend(std::coroutine_handle<> awaiting) {
      rt::detail::WaitSlot& slot = rt::detail::suspend_here(awaiting);
      rt::detail::TaskRef wake;
      {
        std::lock_guard lock(channel_->lock);
        if (!try_finish_locked(wake)) {
          node_.waker = rt::detail::Waker(slot);
          channel_->waiting.push_back(node_);
          state_ = State::Waiting;
          return true;
        }
      }
      std::move(wake).wake();
      // Done, but the task has used its turn: it resumes after the others ran.
      return rt::detail::budget_spent() && rt::detail::yield_completed(slot);
    }
    bool await_resume() {
      if (state_ == State::Waiting) {
        std::lock_guard lock(channel_->lock);
        state_ = node_.outcome == Node::Outcome::Sent ? State::Sent : State::Failed;
      }
      node_.value.reset();
      return state_ == State::Sent;
    }

   private:
    // Sent or failed at once (lock held); false when the sender must wait.
    bool try_finish_locked(rt::detail::TaskRef& wake) {
      if (channel_->shut_locked()) {
        state_ = State::Failed;
        return true;
      }
      if (!channel_->push_if_room_locked(node_.value, wake)) return false;
      state_ = State::Sent;
      return true;
    }
    enum class State : uint8_t { Idle, Waiting, Sent, Failed };
    Channel* channel_;
    Node node_;
    State state_ = State::Idle;
  };

  /// `co_await send(value)` -> bool.
  Send send(T value) const { return Send(*channel_, std::move(value)); }

  /// Queues `value`, blocking the calling thread while the channel is full: true, or false (the value is
  /// dropped) when the channel is closed, the receiver is gone or `cancel` is cancelled, including while
  /// it waits. For a pool thread, never for a runtime worker.
  bool blocking_send(T value) const { return blocking_send_impl(std::move(value), nullptr); }
  bool blocking_send(T value, const CancelToken& cancel) const { return blocking_send_impl(std::move(value), &cancel); }

  /// Queues `value` if there is room now: false (the value is dropped) when full, closed or the
  /// receiver is gone.
  bool try_send(T value) const {
    std::optional<T> slot(std::move(value));
    rt::detail::TaskRef wake;
    {
      std::lock_guard lock(channel_->lock);
      if (channel_->shut_locked() || !channel_->push_if_room_locked(slot, wake)) return false;
    }
    std::move(wake).wake();
    return true;
  }

  /// Fails every waiting and later send of every sender; the receiver reads what is queued, then the end.
  void close() const { channel_->close(); }
  /// True once the channel is closed or the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(channel_->lock);
    return channel_->shut_locked();
  }
  /// How many more values the channel takes now without waiting.
  size_t room() const {
    std::lock_guard lock(channel_->lock);
    return channel_->room_locked();
  }
  /// `room()` for any thread and any time, also after every sender is gone: it holds the channel's
  /// state, not a sender.
  std::function<size_t()> room_probe() const {
    return [channel = channel_.shared()] {
      std::lock_guard lock(channel->lock);
      return channel->room_locked();
    };
  }
  size_t capacity() const noexcept { return channel_->capacity; }
  bool valid() const noexcept { return static_cast<bool>(channel_); }

 private:
  bool blocking_send_impl(T value, const CancelToken* cancel) const {
    if (cancel != nullptr && cancel->is_cancelled()) return false;
    Channel& channel = *channel_;
    Node node;
    node.value.emplace(std::move(value));
    {
      rt::detail::TaskRef wake;
      bool queued = false;
      {
        std::lock_guard lock(channel.lock);
        if (channel.shut_locked()) return false;
        queued = channel.push_if_room_locked(node.value, wake);
        if (!queued) {
          node.parker = detail::thread_parker();
          channel.waiting.push_back(node);
        }
      }
      if (queued) {
        std::move(wake).wake();
        return true;
      }
    }
    // A cancellation takes the sender out of the line and wakes it. The registration is made and
    // dropped without the channel's lock: a cancellation holds the token's lock while it takes ours.
    std::optional<CancelToken::Registration> wake_on_cancel;
    if (cancel != nullptr) {
      wake_on_cancel.emplace(*cancel, [&channel, &node] {
        detail::Wakeups wake;
        std::lock_guard lock(channel.lock);
        if (!node.linked) return;
        channel.waiting.remove(node);
        Channel::settle_locked(node, Node::Outcome::Failed, wake);
      });
    }
    // A wake-up meant for an earlier wait of this thread may come first: the flag decides.
    while (!node.settled.load(std::memory_order_acquire)) node.parker->park();
    wake_on_cancel.reset();
    return node.outcome == Node::Outcome::Sent;
  }

  rt::detail::SenderCount<Channel> channel_;
};

/// Receiving end. Used by one task at a time; values come out in the order they were queued.
template <class T>
class Receiver : public rt::detail::QueueReceiver<detail::Channel<T>> {
  using Base = rt::detail::QueueReceiver<detail::Channel<T>>;

 public:
  using Recv = typename Base::Recv;

  Receiver() noexcept = default;
  explicit Receiver(std::shared_ptr<detail::Channel<T>> channel) noexcept : Base(std::move(channel)) {}

  /// The next value; nullopt once the channel is closed or every sender is gone, and the queue is
  /// empty. A task, so that it can be handed on whole (to a select, a timeout, `block_on`); the receiver
  /// must outlive it.
  Task<std::optional<T>> recv() { co_return co_await Recv(*this->channel_); }

  /// Fails every waiting and later send; values already queued can still be received.
  void close() { this->channel_->close(); }
  size_t capacity() const noexcept { return this->channel_->capacity; }
  /// How many senders wait for room.
  size_t waiting_senders() const {
    std::lock_guard lock(this->channel_->lock);
    return this->channel_->waiting.size();
  }
};

/// Creates a channel holding at most `capacity` (at least one) unread values:
/// `auto [tx, rx] = bounded::channel<T>(8);`
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto state = std::make_shared<detail::Channel<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

/// The channel's two ends and its maker under one name, for code that names them often:
/// `using Outbox = bounded::Queue<Frame>; auto [tx, rx] = Outbox::channel(64);`
template <class T>
struct Queue {
  using Sender = bounded::Sender<T>;
  using Receiver = bounded::Receiver<T>;
  static std::pair<Sender, Receiver> channel(size_t capacity) { return bounded::channel<T>(capacity); }
};

}  // namespace ploven::rt::bounded
