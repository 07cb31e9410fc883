#pragma once
// The typed task object: a header plus the root coroutine and its outcome.

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/detail/core.h"
#include "platform/runtime/detail/parker.h"
#include "platform/runtime/task.h"

namespace ploven::rt::detail {

[[noreturn]] void throw_cancelled();

/// A spawned (or block_on-driven) task yielding T. Created by `create`, which returns the joiner's
/// reference; the task's own reference lives until it completes.
template <class T>
class TaskCell final : public TaskHeader {
 public:
  static TaskRef create(Task<T> task, Scheduler& scheduler) {
    auto cell = std::unique_ptr<TaskCell>(new TaskCell(std::move(task), scheduler));
    TaskRef joiner = TaskRef::share(cell.get());
    cell.release();  // now owned by its own reference count
    return joiner;
  }

  ~TaskCell() override = default;

  /// Valid once complete; the result can be taken once.
  bool cancelled() const noexcept { return cancelled_; }
  Outcome<T>& outcome() noexcept { return outcome_; }
  T take() {
    if (cancelled_) throw_cancelled();
    return outcome_.take();
  }

 private:
  TaskCell(Task<T> task, Scheduler& scheduler) noexcept
      : TaskHeader(scheduler, task.handle()), task_(std::move(task)) {}

  void store_result() noexcept override {
    try {
      outcome_ = std::move(task_.handle().promise().outcome());
    } catch (...) {  // not on a forced unwind's path: a move of the outcome, no Python code
      outcome_.set_exception(std::current_exception());
    }
    task_ = Task<T>();
  }
  void store_cancelled() noexcept override {
    cancelled_ = true;
    task_ = Task<T>();
  }

  Task<T> task_;
  Outcome<T> outcome_;
  bool cancelled_ = false;
};

template <class T>
TaskCell<T>& cell_of(const TaskRef& task) noexcept {
  return static_cast<TaskCell<T>&>(*task.get());
}

/// Runs one task on the calling thread until it completes (block_on). Its wake-ups arrive here from
/// any thread; the thread sleeps in between. Lives on the calling thread's stack.
class LocalDriver final : public Scheduler {
 public:
  explicit LocalDriver(Runtime& runtime) noexcept : runtime_(runtime) {}
  void schedule(TaskRef task, bool yielded) noexcept override;
  Runtime* runtime() noexcept override { return &runtime_; }
  /// Drives `task` (created on this driver) to completion, first handing a worker's queue to
  /// another thread when the calling thread is a runtime worker.
  void run_to_completion(TaskRef task) noexcept;

 private:
  Runtime& runtime_;
  SpinLock lock_;
  TaskRef pending_;
  Parker parker_;
};

}  // namespace ploven::rt::detail
