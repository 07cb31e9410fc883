#pragma once
// Asynchronous locks and signals: Semaphore (see semaphore.h), Mutex, RwLock and Notify.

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

namespace detail {

/// Awaits permits of a semaphore that is never closed and wraps them in a guard.
template <class Guard, class Owner>
class GuardAwaiter {
 public:
  GuardAwaiter(Semaphore& semaphore, size_t count, Owner& owner) noexcept
      : acquire_(semaphore, count), owner_(&owner) {}
  bool await_ready() { return acquire_.await_ready(); }
  bool await_suspend(std::coroutine_handle<> awaiting) { return acquire_.await_suspend(awaiting); }
  Guard await_resume() {
    std::optional<Permit> permit = acquire_.await_resume();
    if (!permit) fatal("lock semaphore closed");
    return Guard(std::move(*permit), *owner_);
  }

 private:
  Semaphore::Acquire acquire_;
  Owner* owner_;
};

}  // namespace detail

template <class T>
class Mutex;

/// Exclusive access to a Mutex's value until destroyed. Move-only.
template <class T>
class MutexGuard {
 public:
  MutexGuard(Permit permit, Mutex<T>& mutex) noexcept : permit_(std::move(permit)), value_(&mutex.value_) {}
  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

 private:
  Permit permit_;
  T* value_;
};

/// A fair asynchronous mutex around a T: waiters get the lock in arrival order. Thread-safe.
template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  /// `co_await lock()` -> MutexGuard<T>.
  detail::GuardAwaiter<MutexGuard<T>, Mutex> lock() noexcept { return {semaphore_, 1, *this}; }
  std::optional<MutexGuard<T>> try_lock() {
    std::optional<Permit> permit = semaphore_.try_acquire(1);
    if (!permit) return std::nullopt;
    return MutexGuard<T>(std::move(*permit), *this);
  }

 private:
  friend class MutexGuard<T>;
  Semaphore semaphore_{1};
  T value_;
};

template <class T>
class RwLock;

/// Shared read access to an RwLock's value. Move-only.
template <class T>
class ReadGuard {
 public:
  ReadGuard(Permit permit, RwLock<T>& lock) noexcept : permit_(std::move(permit)), value_(&lock.value_) {}
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }

 private:
  Permit permit_;
  const T* value_;
};

/// Exclusive write access to an RwLock's value. Move-only.
template <class T>
class WriteGuard {
 public:
  WriteGuard(Permit permit, RwLock<T>& lock) noexcept : permit_(std::move(permit)), value_(&lock.value_) {}
  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

 private:
  Permit permit_;
  T* value_;
};

/// A read-write lock served in arrival order: a waiting writer holds back the readers that come after
/// it, so writers never starve. Thread-safe.
template <class T>
class RwLock {
 public:
  static constexpr size_t kMaxReaders = size_t{1} << 32;

  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  detail::GuardAwaiter<ReadGuard<T>, RwLock> read() noexcept { return {semaphore_, 1, *this}; }
  detail::GuardAwaiter<WriteGuard<T>, RwLock> write() noexcept { return {semaphore_, kMaxReaders, *this}; }
  std::optional<ReadGuard<T>> try_read() {
    std::optional<Permit> permit = semaphore_.try_acquire(1);
    if (!permit) return std::nullopt;
    return ReadGuard<T>(std::move(*permit), *this);
  }
  std::optional<WriteGuard<T>> try_write() {
    std::optional<Permit> permit = semaphore_.try_acquire(kMaxReaders);
    if (!permit) return std::nullopt;
    return WriteGuard<T>(std::move(*permit), *this);
  }

 private:
  friend class ReadGuard<T>;
  friend class WriteGuard<T>;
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
