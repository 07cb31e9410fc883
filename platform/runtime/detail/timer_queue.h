#pragma once
// A runtime's timers: a heap of deadlines served by one thread.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/detail/parker.h"
#include "platform/runtime/detail/spin_lock.h"
#include "platform/runtime/time.h"

namespace ploven::rt::detail {

/// Binary min-heap of the runtime's waiting timers (each node knows its index, so a cancelled timer
/// leaves in O(log n)), and the thread that fires them. Thread-safe.
class TimerQueue {
 public:
  explicit TimerQueue(std::string thread_name);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  /// Starts the thread (once; later calls do nothing). Throws std::system_error when no thread can be
  /// made: the runtime starts it with its workers, so that a timer never finds it missing.
  void start();
  /// Takes room for one insert, and starts the thread: throws std::bad_alloc where the heap has no room,
  /// std::system_error where the thread cannot be made. Each taking is given back by one insert or by
  /// give_back_room.
  void take_room();
  void give_back_room() noexcept;
  /// Adds a node whose deadline and waker are set, in room taken before; false (not added, the room
  /// given back) when it is already due. Allocates nothing, so a wait cannot fail once it begins.
  bool insert(TimerNode& node) noexcept;
  /// Removes the node if it is still waiting.
  void remove(TimerNode& node) noexcept;
  size_t size() const;

 private:
  void run() noexcept;
  void sift_up(size_t index) noexcept;
  void sift_down(size_t index) noexcept;
  void erase_at(size_t index) noexcept;
  void place(size_t index, TimerNode* node) noexcept {
    heap_[index] = node;
    node->heap_index = index;
  }

  const std::string thread_name_;
  mutable SpinLock lock_;
  std::vector<TimerNode*> heap_;
  size_t room_taken_ = 0;  // slots of heap_'s capacity promised to inserts to come
  Clock::time_point wake_at_ = Clock::time_point::max();  // when the thread looks next
  Parker parker_;
  std::once_flag started_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace ploven::rt::detail
