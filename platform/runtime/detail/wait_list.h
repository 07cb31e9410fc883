#pragma once
// Intrusive FIFO lists of waiting awaiters, and a batch of tasks to wake after unlocking.

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/runtime/detail/core.h"

namespace ploven::rt::detail {

/// A waiting awaiter's place in a primitive's list. Lives inside the awaiter.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  Waker waker;
};

/// FIFO list of WaitNodes (or subclasses). Guarded by its primitive's lock.
template <class Node = WaitNode>
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  size_t size() const noexcept { return size_; }
  Node* front() const noexcept { return static_cast<Node*>(head_); }
  void push_back(Node& node) noexcept {
    WaitNode& n = node;
    n.prev = tail_;
    n.next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = &n;
    } else {
      head_ = &n;
    }
    tail_ = &n;
    n.linked = true;
    ++size_;
  }
  void remove(Node& node) noexcept {
    WaitNode& n = node;
    if (!n.linked) return;
    (n.prev != nullptr ? n.prev->next : head_) = n.next;
    (n.next != nullptr ? n.next->prev : tail_) = n.prev;
    n.prev = n.next = nullptr;
    n.linked = false;
    --size_;
  }
  Node* pop_front() noexcept {
    Node* node = front();
    if (node != nullptr) remove(*node);
    return node;
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  size_t size_ = 0;
};

/// Tasks whose waits fired under a lock, woken once the lock is released (on destruction or `wake`).
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList() { wake(); }

  void add(TaskRef task) {
    if (inline_count_ < inline_.size()) {
      inline_[inline_count_++] = std::move(task);
    } else {
      overflow_.push_back(std::move(task));
    }
  }
  void wake() noexcept {
    for (size_t i = 0; i < inline_count_; ++i) std::move(inline_[i]).wake();
    inline_count_ = 0;
    for (TaskRef& task : overflow_) std::move(task).wake();
    overflow_.clear();
  }

 private:
  std::array<TaskRef, 4> inline_;
  size_t inline_count_ = 0;
  std::vector<TaskRef> overflow_;
};

}  // namespace ploven::rt::detail
