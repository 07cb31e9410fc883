#pragma once
// join_all: runs a list of tasks together inside the calling task (no task is spawned per item) and
// yields their results in list order once every one has ended.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "platform/runtime/detail/core.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"

namespace ploven::rt {

/// The awaiter of `join_all`. It lives where it is awaited and must not move once awaited; destroying
/// it destroys the tasks that have not ended. Concurrency: the tasks progress only while the awaiting
/// task is polled, so a task that blocks its thread holds back the others.
template <class T>
class JoinAllAwaiter final : private detail::Driver {
 public:
  explicit JoinAllAwaiter(std::vector<Task<T>> tasks)
      : tasks_(std::move(tasks)), slots_(std::make_unique<detail::WaitSlot[]>(tasks_.size())) {}
  JoinAllAwaiter(JoinAllAwaiter&& other) noexcept
      : tasks_(std::move(other.tasks_)), slots_(std::move(other.slots_)) {}
  JoinAllAwaiter(const JoinAllAwaiter&) = delete;
  JoinAllAwaiter& operator=(const JoinAllAwaiter&) = delete;
  ~JoinAllAwaiter() = default;

  bool await_ready() const noexcept { return tasks_.empty(); }

  bool await_suspend(std::coroutine_handle<> awaiting) {
    parent_ = &detail::suspend_here(awaiting);
    parent_->resume.set(static_cast<detail::Driver*>(this));
    awaiting_ = awaiting;
    for (size_t i = 0; i < tasks_.size(); ++i) {
      slots_[i].parent = parent_;
      slots_[i].task = parent_->task;
      slots_[i].fired.store(false, std::memory_order_relaxed);
    }
    for (size_t i = 0; i < tasks_.size(); ++i) {
      detail::SlotScope scope(slots_[i]);
      tasks_[i].handle().resume();
      if (tasks_[i].handle().done()) ++finished_;
    }
    return finished_ < tasks_.size();
  }

  /// For use as a branch of a select: re-polls the fired tasks; true once all have ended.
  bool poll_fired() { return advance(); }

  /// The results in list order; the first failure in list order is rethrown (after all have ended).
  std::vector<T> await_resume() {
    std::vector<T> out;
    out.reserve(tasks_.size());
    for (Task<T>& task : tasks_) out.push_back(task.handle().promise().outcome().take());
    return out;
  }

 private:
  void drive() override {
    if (advance()) awaiting_.resume();  // `this` may be gone after this call
  }

  bool advance() {
    for (size_t i = 0; i < tasks_.size(); ++i) {
      if (tasks_[i].handle().done() || !slots_[i].fired.exchange(false, std::memory_order_acq_rel)) continue;
      detail::SlotScope scope(slots_[i]);
      slots_[i].resume.resume();
      if (tasks_[i].handle().done()) ++finished_;
    }
    return finished_ == tasks_.size();
  }

  std::vector<Task<T>> tasks_;
  std::unique_ptr<detail::WaitSlot[]> slots_;
  detail::WaitSlot* parent_ = nullptr;
  std::coroutine_handle<> awaiting_;
  size_t finished_ = 0;
};

/// `co_await join_all(std::move(tasks))`: runs the tasks together inside the calling task, started in
/// list order, and yields their values in list order. Tasks that should not fail the whole wait return
/// their failure as a value.
template <class T>
JoinAllAwaiter<T> join_all(std::vector<Task<T>> tasks) {
  return JoinAllAwaiter<T>(std::move(tasks));
}

}  // namespace ploven::rt
