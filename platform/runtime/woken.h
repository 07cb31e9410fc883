#pragma once
// Tasks that the thread which wakes them runs itself: for the bridges that meet other event loops,
// whose threads can go on with a task they answered rather than hand it to a worker.

#include <utility>

#include "platform/runtime/detail/core.h"
#include "platform/runtime/runtime.h"

namespace ploven::rt {

namespace detail {
/// Inside `take_woken` on this thread: where the first task woken or started for a runtime's workers is kept.
inline thread_local TaskHeader** keep_woken = nullptr;
}  // namespace detail

/// A task that the calling thread woke and kept, to run it itself (see `take_woken`). Move-only; one
/// that is not run goes to its workers when it is dropped.
class WokenTask {
 public:
  WokenTask() noexcept = default;
  WokenTask(WokenTask&&) noexcept = default;
  WokenTask& operator=(WokenTask&& other) noexcept {
    if (this != &other) {
      schedule();
      task_ = std::move(other.task_);
    }
    return *this;
  }
  ~WokenTask() { schedule(); }

  explicit operator bool() const noexcept { return static_cast<bool>(task_); }
  /// Runs the task on the calling thread until it next waits or ends, as a worker would run it from its
  /// queue; what wakes it later queues it on its workers again. Not from inside a task.
  void run() noexcept;
  /// Queues the task on its workers after all.
  void schedule() noexcept;

 private:
  template <class F>
  friend WokenTask take_woken(F&& wake);
  detail::TaskRef task_;
};

/// Calls `wake()` and keeps the first task it wakes or starts (spawns) that would have been queued on a
/// runtime's workers:
/// for a thread that wakes a task and then has nothing better to do than run it itself (the thread
/// that answers the one call a task waits for), sparing the task a hop to a worker. Tasks it wakes
/// or starts after the first, and tasks of other schedulers, are queued as usual. When `wake` throws, a task it
/// woke is queued and the exception goes on.
template <class F>
WokenTask take_woken(F&& wake) {
  struct Keep {
    detail::TaskHeader* kept = nullptr;
    detail::TaskHeader** outer = std::exchange(detail::keep_woken, &kept);
    ~Keep() { detail::keep_woken = outer; }
  };
  WokenTask woken;
  {
    Keep keep;
    try {
      std::forward<F>(wake)();
    } catch (...) {
      woken.task_ = detail::TaskRef::adopt(keep.kept);
      throw;
    }
    woken.task_ = detail::TaskRef::adopt(keep.kept);
  }
  return woken;
}

}  // namespace ploven::rt
