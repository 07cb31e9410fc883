/*
 * Wakes coroutines that await a shared Notify. notify_one releases the waiter at the front of the
 * queue or, if there is none, stores one permit; notify_waiters releases the whole queue and
 * stores nothing. An awaiting Notified first looks for a newer generation or the permit, and
 * otherwise queues its node under the same lock.
 */
#include "platform/runtime/sync.h"

namespace ploven::rt {

Notify::Notified::Notified(Notify& notify) noexcept : notify_(&notify) {
  std::lock_guard lock(notify.lock_);
  generation_ = notify.generation_;
}

Notify::Notified::~Notified() {
  if (consumed_ || (!node_.linked && !node_.notified)) return;
  detail::WakeList wake;
  std::lock_guard lock(notify_->lock_);
  notify_->waiters_.remove(node_);
  // A notify_one handed to us but never consumed passes on, so it is not lost.
  if (node_.notified && node_.by_notify_one) notify_->notify_one_locked(wake);
}

bool Notify::Notified::ready_locked() {
  if (notify_->generation_ != generation_) return true;
  // A flag, not a count: after two notify_one calls with no waiter, one await passes and the next
  // suspends.
  if (notify_->stored_) {
    notify_->stored_ = false;
    return true;
  }
  return false;
}

bool Notify::Notified::await_ready() {
  std::lock_guard lock(notify_->lock_);
  consumed_ = ready_locked();
  return consumed_;
}

bool Notify::Notified::await_suspend(std::coroutine_handle<> awaiting) {
  detail::Waker waker(detail::suspend_here(awaiting));
  std::lock_guard lock(notify_->lock_);
  // Checked again under the lock that queues the node, or a notification arriving since
  // await_ready would be missed.
  if (ready_locked()) {
    consumed_ = true;
    return false;
  }
  node_.waker = waker;
  notify_->waiters_.push_back(node_);
  return true;
}

void Notify::Notified::await_resume() noexcept { consumed_ = true; }

void Notify::notify_one_locked(detail::WakeList& wake) {
  if (Notified::Node* node = waiters_.pop_front()) {
    node->notified = true;
    node->by_notify_one = true;
    wake.add(node->waker.fire());
  } else {
    stored_ = true;
  }
}

size_t Notify::waiter_count() {
  std::lock_guard lock(lock_);
  return waiters_.size();
}

void Notify::notify_one() {
  detail::WakeList wake;
  std::lock_guard lock(lock_);
  notify_one_locked(wake);
}

void Notify::notify_waiters() {
  detail::WakeList wake;
  std::lock_guard lock(lock_);
  // A Notified built at generation 4 but not yet queued finds 5 and completes without suspending.
  ++generation_;
  while (Notified::Node* node = waiters_.pop_front()) {
    node->notified = true;
    wake.add(node->waker.fire());
  }
}

}  // namespace ploven::rt
