#pragma once
// Asynchronous locks and signals: Semaphore (see semaphore.h), Mutex, Lock (a mutex without a value),
// RwLock and Notify.

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/core/error.h"
#include "platform/runtime/detail/core.h"
#include "platform/runtime/detail/spin_lock.h"
#include "platform/runtime/detail/wait_list.h"
#include "platform/runtime/semaphore.h"

namespace ploven::rt {

/// Access to a lock's value while it holds the lock's permits: MutexGuard and WriteGuard give
/// `T&`, ReadGuard gives `const T&`. Releases the lock when destroyed. Move-only.
template <class T>
class [[nodiscard]] LockGuard {
 public:
  LockGuard(Permit permit, T& value) noexcept : permit_(std::move(permit)), value_(&value) {}
  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

 private:
  Permit permit_;
  T* value_;
};

template <class T>
using MutexGuard = LockGuard<T>;
template <class T>
using ReadGuard = LockGuard<const T>;
template <class T>
using WriteGuard = LockGuard<T>;

namespace detail {

/// Awaits permits of a lock's semaphore (never closed).
class PermitAwaiter {
 public:
  PermitAwaiter(Semaphore& semaphore, size_t count) noexcept : acquire_(semaphore, count) {}
  bool await_ready() { return acquire_.await_ready(); }
  bool await_suspend(std::coroutine_handle<> awaiting) { return acquire_.await_suspend(awaiting); }
  Permit await_resume() {
    std::optional<Permit> permit = acquire_.await_resume();
    if (!permit) fatal("lock semaphore closed");
    return std::move(*permit);
  }

 private:
  Semaphore::Acquire acquire_;
};

/// Awaits permits of a lock's semaphore and wraps them in a guard of the lock's value.
template <class T>
class GuardAwaiter : public PermitAwaiter {
 public:
  GuardAwaiter(Semaphore& semaphore, size_t count, T& value) noexcept : PermitAwaiter(semaphore, count), value_(&value) {}
  LockGuard<T> await_resume() { return LockGuard<T>(PermitAwaiter::await_resume(), *value_); }

 private:
  T* value_;
};

template <class T>
std::optional<LockGuard<T>> try_guard(Semaphore& semaphore, size_t count, T& value) {
  std::optional<Permit> permit = semaphore.try_acquire(count);
  if (!permit) return std::nullopt;
  return LockGuard<T>(std::move(*permit), value);
}

}  // namespace detail

/// A fair asynchronous mutex around a T: waiters get the lock in arrival order. Thread-safe.
template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  /// `co_await lock()` -> MutexGuard<T>.
  detail::GuardAwaiter<T> lock() noexcept { return {semaphore_, 1, value_}; }
  std::optional<MutexGuard<T>> try_lock() { return detail::try_guard(semaphore_, 1, value_); }
  /// How many lock() calls are queued.
  size_t waiter_count() const { return semaphore_.waiter_count(); }

 private:
  Semaphore semaphore_{1};
  T value_;
};

/// What a held `Lock` gives: the lock is released when it is destroyed. Move-only.
using LockHold = Permit;

/// A fair asynchronous mutex that guards no value of its own, for code whose state lives elsewhere (a
/// file, a connection, a model's turn): waiters get it in arrival order. Thread-safe.
class Lock {
 public:
  /// `co_await lock()` -> LockHold.
  detail::PermitAwaiter lock() noexcept { return {semaphore_, 1}; }
  std::optional<LockHold> try_lock() { return semaphore_.try_acquire(1); }
  /// How many lock() calls are queued.
  size_t waiter_count() const { return semaphore_.waiter_count(); }

 private:
  Semaphore semaphore_{1};
};

/// A read-write lock served in arrival order: a waiting writer holds back the readers that come after
/// it, so writers never starve. Thread-safe.
template <class T>
class RwLock {
 public:
  static constexpr size_t kMaxReaders = size_t{1} << 32;

  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  /// `co_await read()` -> ReadGuard<T>; `co_await write()` -> WriteGuard<T>.
  detail::GuardAwaiter<const T> read() noexcept { return {semaphore_, 1, value_}; }
  detail::GuardAwaiter<T> write() noexcept { return {semaphore_, kMaxReaders, value_}; }
  std::optional<ReadGuard<T>> try_read() { return detail::try_guard<const T>(semaphore_, 1, value_); }
  std::optional<WriteGuard<T>> try_write() { return detail::try_guard(semaphore_, kMaxReaders, value_); }
  /// How many read() and write() calls are queued.
  size_t waiter_count() const { return semaphore_.waiter_count(); }

 private:
  // A writer takes every permit, a reader one: the semaphore's FIFO order is the lock's fairness.
  Semaphore semaphore_{kMaxReaders};
  T value_;
};

/// Wakes waiting tasks. `notify_one` wakes the oldest waiter, or, when nobody waits, lets the next
/// `notified()` complete at once (at most one such stored notification). `notify_waiters` wakes every
/// waiter and every `notified()` created before the call. Thread-safe.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  class Notified {
   public:
    explicit Notified(Notify& notify) noexcept;
    Notified(Notified&& other) noexcept : notify_(other.notify_), generation_(other.generation_) {}
    Notified(const Notified&) = delete;
    Notified& operator=(const Notified&) = delete;
    ~Notified();
    bool await_ready();
    bool await_suspend(std::coroutine_handle<> awaiting);
    void await_resume() noexcept;

   private:
    friend class Notify;
    struct Node : detail::WaitNode {
      bool by_notify_one = false;
      bool notified = false;
    };
    bool ready_locked();
    Notify* notify_;
    uint64_t generation_;
    Node node_;
    bool consumed_ = false;
  };

  void notify_one();
  void notify_waiters();
  Notified notified() noexcept { return Notified(*this); }
  /// How many notified() awaiters are waiting.
  size_t waiter_count();

 private:
  void notify_one_locked(detail::WakeList& wake);
  detail::SpinLock lock_;
  detail::WaitList<Notified::Node> waiters_;
  bool stored_ = false;
  uint64_t generation_ = 0;
};

}  // namespace ploven::rt
