/*
 * Keeps timer nodes in a binary min-heap ordered by deadline and fires them from one thread of its
 * own. A caller first reserves a slot with take_room, then either spends it through insert or
 * returns it with give_back_room. The heap, the reservation count and wake_at_ are shared under
 * lock_, and each node carries its own heap position so that remove needs no search. The thread
 * collects due wakers under the lock, wakes them after releasing it, then parks until the earliest
 * remaining deadline.
 */
#include "platform/runtime/detail/timer_queue.h"

#include <algorithm>

#include "platform/core/thread_start.h"
#include "platform/runtime/detail/blocking_pool.h"
#include "platform/runtime/detail/wait_list.h"

namespace ploven::rt::detail {

namespace {
constexpr size_t kNotQueued = static_cast<size_t>(-1);
}

TimerQueue::TimerQueue(std::string thread_name) : thread_name_(std::move(thread_name)) {}

TimerQueue::~TimerQueue() {
  stop_.store(true, std::memory_order_release);
  parker_.unpark();
  if (thread_.joinable()) thread_.join();
}

void TimerQueue::start() {
  std::call_once(started_, [this] { thread_ = threads::start_thread([this] { run(); }); });
}

void TimerQueue::take_room() {
  start();
  std::lock_guard lock(lock_);
  // Counts the reservations not yet spent, so push_back in the noexcept insert never has to
  // allocate. With 3 queued, 1 reserved and capacity 4, needed is 5 and the capacity grows to at
  // least 8.
  const size_t needed = heap_.size() + room_taken_ + 1;
  if (heap_.capacity() < needed) heap_.reserve(std::max(needed, 2 * heap_.capacity()));
  ++room_taken_;
}

void TimerQueue::give_back_room() noexcept {
  std::lock_guard lock(lock_);
  --room_taken_;
}

bool TimerQueue::insert(TimerNode& node) noexcept {
  bool sooner;
  {
    std::lock_guard lock(lock_);
    --room_taken_;
    // A deadline already reached is refused: the node stays out of the heap and its waker is not
    // fired, yet the reservation is spent.
    if (node.deadline <= Clock::now()) return false;
    heap_.push_back(&node);
    node.heap_index = heap_.size() - 1;
    sift_up(node.heap_index);
    // The thread is woken only when it would sleep past this deadline: a timer replaced by another
    // with the same deadline (a loop's time limit) costs no wake-up.
    sooner = node.deadline < wake_at_;
    if (sooner) wake_at_ = node.deadline;
  }
  if (sooner) parker_.unpark();
  return true;
}

void TimerQueue::remove(TimerNode& node) noexcept {
  std::lock_guard lock(lock_);
  if (node.heap_index != kNotQueued) erase_at(node.heap_index);
}

size_t TimerQueue::size() const {
  std::lock_guard lock(lock_);
  return heap_.size();
}

void TimerQueue::erase_at(size_t index) noexcept {
  TimerNode* node = heap_[index];
  node->heap_index = kNotQueued;
  TimerNode* last = heap_.back();
  heap_.pop_back();
  if (last == node) return;
  place(index, last);
  // The last node may come from another branch and be earlier than its new parent or later than
  // its new children, so both directions are tried; at most one moves it.
  sift_up(index);
  sift_down(last->heap_index);
}

void TimerQueue::sift_up(size_t index) noexcept {
  TimerNode* node = heap_[index];
  while (index > 0) {
    size_t parent = (index - 1) / 2;
    if (!(node->deadline < heap_[parent]->deadline)) break;
    place(index, heap_[parent]);
    index = parent;
  }
  place(index, node);
}

void TimerQueue::sift_down(size_t index) noexcept {
  TimerNode* node = heap_[index];
  size_t count = heap_.size();
  for (;;) {
    size_t child = 2 * index + 1;
    if (child >= count) break;
    if (child + 1 < count && heap_[child + 1]->deadline < heap_[child]->deadline) ++child;
    if (!(heap_[child]->deadline < node->deadline)) break;
    place(index, heap_[child]);
    index = child;
  }
  place(index, node);
}

void TimerQueue::run() noexcept {
  set_thread_name(thread_name_);
  while (!stop_.load(std::memory_order_acquire)) {
    WakeList due;
    bool waiting;
    Clock::time_point next;
    {
      std::lock_guard lock(lock_);
      Clock::time_point now = Clock::now();
      while (!heap_.empty() && heap_[0]->deadline <= now) {
        TimerNode* node = heap_[0];
        erase_at(0);
        // Firing under the lock means that once remove returns, this thread no longer touches the
        // node.
        due.add(node->waker.fire());
      }
      waiting = !heap_.empty();
      next = waiting ? heap_[0]->deadline : Clock::time_point::max();
      wake_at_ = next;
    }
    due.wake();
    if (waiting) {
      parker_.park_until(next);
    } else {
      parker_.park();
    }
  }
}

}  // namespace ploven::rt::detail
