/*
 * Counts permits and hands them to waiting tasks in arrival order, under one lock. An acquire
 * takes permits at once when nobody is queued and enough are free; otherwise it queues a node
 * holding its count and waker. Returned permits go to the queue's front first, and the woken task
 * learns from its node whether it was granted or the semaphore closed. A granted acquire destroyed
 * before resuming gives its permits back.
 */
#include "platform/runtime/semaphore.h"

#include "platform/core/error.h"

namespace ploven::rt {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Gives back the permits held so far before the new ones replace them.
    release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void Permit::release() noexcept {
  if (semaphore_ != nullptr && count_ > 0) semaphore_->release(count_);
  semaphore_ = nullptr;
  count_ = 0;
}

Semaphore::Semaphore(size_t permits) : available_(permits) {
  if (permits > kMaxPermits) fatal("semaphore permits exceed the maximum (2^61 - 1)");
}

bool Semaphore::try_take_locked(size_t count) noexcept {
  // Later arrivals never overtake a waiter, so permits are taken only when nobody waits.
  if (!waiters_.empty() || available_ < count) return false;
  available_ -= count;
  return true;
}

// Strictly first come, first served: with 3 free and waiters wanting 2, 2 and 1, the first is
// granted, 1 stays free, and the third waits behind the second.
void Semaphore::grant_locked(detail::WakeList& wake) noexcept {
  while (Node* head = waiters_.front()) {
    if (available_ < head->count) break;
    available_ -= head->count;
    head->granted = true;
    waiters_.remove(*head);
    wake.add(head->waker.fire());
  }
}

void Semaphore::release(size_t count) noexcept {
  // Declared before the lock, so it is destroyed after the lock is released.
  detail::WakeList wake;
  std::lock_guard lock(lock_);
  // Compares by subtraction, since adding first could wrap around.
  if (count > kMaxPermits - available_) fatal("semaphore permits exceed the maximum (2^61 - 1)");
  available_ += count;
  grant_locked(wake);
}

void Semaphore::add_permits(size_t count) { release(count); }

std::optional<Permit> Semaphore::try_acquire(size_t count) {
  std::lock_guard lock(lock_);
  if (closed_ || !try_take_locked(count)) return std::nullopt;
  return Permit(*this, count);
}

void Semaphore::close() {
  detail::WakeList wake;
  std::lock_guard lock(lock_);
  // Queued waiters leave with `granted` still false, which `await_resume` reads as closed.
  closed_ = true;
  while (Node* node = waiters_.pop_front()) wake.add(node->waker.fire());
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(lock_);
  return closed_;
}

size_t Semaphore::waiter_count() const {
  std::lock_guard lock(lock_);
  return waiters_.size();
}

size_t Semaphore::available() const {
  std::lock_guard lock(lock_);
  return available_;
}

Semaphore::Acquire::~Acquire() {
  if (state_ == State::Idle || state_ == State::Taken || state_ == State::Closed) return;
  detail::WakeList wake;
  std::lock_guard lock(semaphore_->lock_);
  if (node_.linked) {
    // Leaving the queue may let the waiters behind us go.
    semaphore_->waiters_.remove(node_);
    // With 1 free, dropping a front waiter for 3 lets a following waiter for 1 proceed.
    semaphore_->grant_locked(wake);
  } else if (node_.granted || state_ == State::Granted) {
    // Granted but never taken (a select loser): the permits go back.
    semaphore_->available_ += count_;
    semaphore_->grant_locked(wake);
  }
}

bool Semaphore::Acquire::await_ready() {
  // With no budget left, nothing is taken here; `await_suspend` makes the attempt instead.
  if (!detail::consume_budget()) return false;
  std::lock_guard lock(semaphore_->lock_);
  if (semaphore_->closed_) {
    state_ = State::Closed;
    return true;
  }
  if (semaphore_->try_take_locked(count_)) {
    state_ = State::Granted;
    return true;
  }
  return false;
}

bool Semaphore::Acquire::await_suspend(std::coroutine_handle<> awaiting) {
  detail::WaitSlot& slot = detail::suspend_here(awaiting);
  std::unique_lock lock(semaphore_->lock_);
  // Checked again under the lock, because a release or close may have come since `await_ready`.
  if (semaphore_->closed_ || semaphore_->try_take_locked(count_)) {
    state_ = semaphore_->closed_ ? State::Closed : State::Granted;
    lock.unlock();
    // Done, but the task has used its turn: it resumes with the permit after the others ran.
    return detail::budget_spent() && detail::yield_completed(slot);
  }
  node_.count = count_;
  node_.waker = detail::Waker(slot);
  semaphore_->waiters_.push_back(node_);
  state_ = State::Waiting;
  return true;
}

std::optional<Permit> Semaphore::Acquire::await_resume() {
  if (state_ == State::Waiting) {
    std::lock_guard lock(semaphore_->lock_);
    // A grant made before the close still counts.
    state_ = node_.granted ? State::Granted : State::Closed;
  }
  if (state_ != State::Granted) {
    state_ = State::Taken;
    return std::nullopt;
  }
  state_ = State::Taken;
  return Permit(*semaphore_, count_);
}

}  // namespace ploven::rt
