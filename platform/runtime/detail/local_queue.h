#pragma once
// A worker's bounded run queue: the owner pushes at the back, the owner and thieves pop at the front.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/runtime/detail/core.h"

namespace ploven::rt::detail {

/// Fixed-capacity FIFO ring. `push` is for the owning worker only; `pop` and `steal_half` for any
/// thread. Positions are 64-bit and never wrap, so a claim by compare-and-swap on `head_` is
/// ABA-free, and a slot is only reused once `head_` has moved past it. Each entry holds a task
/// reference.
class LocalQueue {
 public:
  static constexpr size_t kCapacity = 256;

  /// False when full.
  bool push(TaskHeader* task) noexcept {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    uint64_t head = head_.load(std::memory_order_acquire);
    if (tail - head >= kCapacity) return false;
    slots_[tail % kCapacity].store(task, std::memory_order_relaxed);
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  TaskHeader* pop() noexcept {
    uint64_t head = head_.load(std::memory_order_acquire);
    for (;;) {
      uint64_t tail = tail_.load(std::memory_order_acquire);
      if (head >= tail) return nullptr;
      TaskHeader* task = slots_[head % kCapacity].load(std::memory_order_relaxed);
      if (head_.compare_exchange_weak(head, head + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return task;
      }
    }
  }

  /// Moves about half of this queue's tasks into `out` (up to `max`); returns how many.
  size_t steal_half(TaskHeader** out, size_t max) noexcept {
    uint64_t head = head_.load(std::memory_order_acquire);
    for (;;) {
      uint64_t tail = tail_.load(std::memory_order_acquire);
      if (head >= tail) return 0;
      size_t count = static_cast<size_t>(tail - head);
      count = count - count / 2;
      if (count > max) count = max;
      for (size_t i = 0; i < count; ++i) out[i] = slots_[(head + i) % kCapacity].load(std::memory_order_relaxed);
      if (head_.compare_exchange_weak(head, head + count, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return count;
      }
    }
  }

  bool empty() const noexcept {
    return head_.load(std::memory_order_seq_cst) >= tail_.load(std::memory_order_seq_cst);
  }
  size_t size() const noexcept {
    uint64_t head = head_.load(std::memory_order_acquire);
    uint64_t tail = tail_.load(std::memory_order_acquire);
    return tail > head ? static_cast<size_t>(tail - head) : 0;
  }

 private:
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};
  std::array<std::atomic<TaskHeader*>, kCapacity> slots_{};
};

}  // namespace ploven::rt::detail
