#pragma once
// FIFO counting semaphore: waiters are served strictly in arrival order.

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/detail/core.h"
#include "platform/runtime/detail/spin_lock.h"
#include "platform/runtime/detail/wait_list.h"

namespace ploven::rt {

class Semaphore;

/// Permits taken from a semaphore, given back when destroyed. Move-only.
class [[nodiscard]] Permit {
 public:
  Permit() noexcept = default;
  Permit(Semaphore& semaphore, size_t count) noexcept : semaphore_(&semaphore), count_(count) {}
  Permit(Permit&& other) noexcept
      : semaphore_(std::exchange(other.semaphore_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  size_t count() const noexcept { return count_; }
  /// Keeps the permits out of the semaphore for good.
  void forget() noexcept {
    semaphore_ = nullptr;
    count_ = 0;
  }
  void release() noexcept;

 private:
  Semaphore* semaphore_ = nullptr;
  size_t count_ = 0;
};

/// A counting semaphore whose waiters are served in arrival order (a waiter wanting many permits
/// holds back later ones). Closing it fails every waiting and future acquire. Thread-safe; must
/// outlive its permits.
class Semaphore {
 public:
  static constexpr size_t kMaxPermits = (size_t{1} << 61) - 1;

  explicit Semaphore(size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  class Acquire {
   public:
    Acquire(Semaphore& semaphore, size_t count) noexcept : semaphore_(&semaphore), count_(count) {}
    Acquire(Acquire&& other) noexcept : semaphore_(other.semaphore_), count_(other.count_) {}
    Acquire(const Acquire&) = delete;
    Acquire& operator=(const Acquire&) = delete;
    ~Acquire();
    bool await_ready();
    bool await_suspend(std::coroutine_handle<> awaiting);
    /// The permits, or nullopt when the semaphore was closed.
    std::optional<Permit> await_resume();

   private:
    friend class Semaphore;
    struct Node : detail::WaitNode {
      size_t count = 0;
      bool granted = false;
    };
    Semaphore* semaphore_;
    size_t count_;
    Node node_;
    enum class State : uint8_t { Idle, Waiting, Granted, Closed, Taken } state_ = State::Idle;
  };

  /// `co_await acquire()` -> optional<Permit>: one permit, or nullopt once closed.
  Acquire acquire() noexcept { return Acquire(*this, 1); }
  Acquire acquire_many(size_t count) noexcept { return Acquire(*this, count); }
  std::optional<Permit> try_acquire(size_t count = 1);
  void add_permits(size_t count);
  /// Fails all waiting and future acquires; permits held stay valid.
  void close();
  bool is_closed() const;
  size_t available() const;
  /// How many acquires are queued.
  size_t waiter_count() const;

 private:
  friend class Permit;
  using Node = Acquire::Node;
  void release(size_t count) noexcept;
  void grant_locked(detail::WakeList& wake) noexcept;
  bool try_take_locked(size_t count) noexcept;

  mutable detail::SpinLock lock_;
  size_t available_;
  bool closed_ = false;
  detail::WaitList<Node> waiters_;
};

}  // namespace ploven::rt
