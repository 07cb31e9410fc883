#pragma once
// The machinery every part of the runtime shares: the per-thread context, the task header with its
// state word, task references, wait slots and wakers.
//
// How a task waits: a leaf awaiter (a channel receive, a lock, a timer...) asks `suspend_here(h)` for
// the current wait slot, which records `h` as the place to resume and clears the slot's `fired` flag;
// it then registers a `Waker` for that slot with the primitive, under the primitive's lock. The
// primitive later calls `Waker::fire()` under that same lock (this marks the slot, and every enclosing
// select branch, as fired and returns a strong reference to the task) and schedules the reference after
// unlocking. The worker that runs the task resumes the slot only when it has fired, so a stale or
// duplicate wake-up never resumes a coroutine whose awaiter is not complete. A woken leaf awaiter is
// always complete: its `await_resume` has its value.

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/runtime/frame_memory.h"
#include "platform/runtime/detail/spin_lock.h"

namespace ploven::rt {
class Runtime;
}

namespace ploven::rt::detail {

class TaskHeader;
class WorkerCore;

/// Something that resumes a suspended computation that is not a plain coroutine frame (a select
/// waiting on several branches). Driven only by the thread that runs the task.
class Driver {
 public:
  virtual void drive() = 0;

 protected:
  ~Driver() = default;
};

/// Where to continue a suspended computation: a coroutine frame or a driver.
class ResumePoint {
 public:
  void set(std::coroutine_handle<> handle) noexcept {
    handle_ = handle;
    driver_ = nullptr;
  }
  void set(Driver* driver) noexcept { driver_ = driver; }
  void resume() {
    if (driver_ != nullptr) {
      driver_->drive();
    } else {
      handle_.resume();
    }
  }

 private:
  std::coroutine_handle<> handle_;
  Driver* driver_ = nullptr;
};

/// One place a task waits at: the task itself, or a branch of a select (whose parent is the slot the
/// select waits in). Lives in the task header or in a select awaiter inside the task's frames.
struct WaitSlot {
  std::atomic<bool> fired{true};
  WaitSlot* parent = nullptr;
  TaskHeader* task = nullptr;
  ResumePoint resume;
};

/// What the calling thread is doing for the runtime. Trivially destructible, so it is usable during
/// thread teardown.
struct ThreadContext {
  Runtime* runtime = nullptr;      // the runtime of this thread (worker, pool thread, inside block_on)
  WorkerCore* core = nullptr;      // the scheduler core this thread drives, if it is a worker
  TaskHeader* task = nullptr;      // the task being polled
  WaitSlot* slot = nullptr;        // where a suspension is recorded
  uint32_t budget = 0;             // operations the polled task may still complete without waiting
};

/// How many operations a task may complete without waiting in one turn before it must let the other
/// tasks of its worker run (a task draining a busy channel would otherwise never give way).
inline constexpr uint32_t kTaskBudget = 128;

inline thread_local ThreadContext tl_context;

inline ThreadContext& thread_context() noexcept { return tl_context; }

/// Records that the computation polled on this thread suspends at `handle` and returns the slot to
/// register a waker for. Fatal outside a runtime task.
WaitSlot& suspend_here(std::coroutine_handle<> handle) noexcept;

/// Counts one operation of the polled task; false once its budget for this turn is spent. Outside a
/// task there is no budget.
inline bool consume_budget() noexcept {
  ThreadContext& context = thread_context();
  if (context.task == nullptr) return true;
  if (context.budget == 0) return false;
  --context.budget;
  return true;
}

/// True when the polled task has spent its budget: an awaiter that completed in await_suspend then
/// yields with `yield_completed` instead of continuing.
inline bool budget_spent() noexcept {
  ThreadContext& context = thread_context();
  return context.task != nullptr && context.budget == 0;
}

/// An owning reference to a task header (intrusive count). Move-only.
class TaskRef {
 public:
  TaskRef() noexcept = default;
  static TaskRef adopt(TaskHeader* task) noexcept { return TaskRef(task); }
  static TaskRef share(TaskHeader* task) noexcept;
  TaskRef(TaskRef&& other) noexcept : task_(other.task_) { other.task_ = nullptr; }
  TaskRef& operator=(TaskRef&& other) noexcept {
    if (this != &other) {
      reset();
      task_ = other.task_;
      other.task_ = nullptr;
    }
    return *this;
  }
  TaskRef(const TaskRef&) = delete;
  TaskRef& operator=(const TaskRef&) = delete;
  ~TaskRef() { reset(); }

  TaskHeader* get() const noexcept { return task_; }
  TaskHeader* operator->() const noexcept { return task_; }
  TaskHeader& operator*() const noexcept { return *task_; }
  explicit operator bool() const noexcept { return task_ != nullptr; }
  /// Gives up ownership without releasing (the caller keeps the count, e.g. in an intrusive queue).
  TaskHeader* leak() noexcept {
    TaskHeader* task = task_;
    task_ = nullptr;
    return task;
  }
  void reset() noexcept;
  /// Schedules the task unless it is running (then it runs again), queued or complete.
  void wake() && noexcept;

 private:
  explicit TaskRef(TaskHeader* task) noexcept : task_(task) {}
  TaskHeader* task_ = nullptr;
};

/// Identifies a waiting computation to the primitive it waits on. A plain value; valid while the
/// awaiter that registered it stays registered.
class Waker {
 public:
  Waker() noexcept = default;
  explicit Waker(WaitSlot& slot) noexcept : slot_(&slot) {}
  /// Marks the wait as done and returns the task to schedule. Call only under the lock that guards
  /// the registration, so the awaiter (and its slot) cannot be destroyed meanwhile.
  [[nodiscard]] TaskRef fire() const noexcept;
  explicit operator bool() const noexcept { return slot_ != nullptr; }
  bool operator==(const Waker&) const noexcept = default;

 private:
  WaitSlot* slot_ = nullptr;
};

/// Where a task goes when it is woken: a runtime's workers, the blocking pool, or a thread inside
/// block_on. Thread-safe.
class Scheduler {
 public:
  /// `yielded`: the task ran and asks to go behind the others (otherwise it may run next).
  virtual void schedule(TaskRef task, bool yielded) noexcept = 0;
  virtual Runtime* runtime() noexcept = 0;

 protected:
  ~Scheduler() = default;
};

/// Told (under the task's join lock) when a task completes; used by task sets.
class CompletionHook {
 public:
  virtual void on_task_complete(TaskHeader& task) noexcept = 0;

 protected:
  ~CompletionHook() = default;
};

/// One task-local value of a task.
struct LocalEntry {
  const void* key = nullptr;
  std::shared_ptr<void> value;
  std::shared_ptr<void> (*clone)(const void*) = nullptr;
};

/// The shared part of every task: state word, reference count, root frame, join slot, task locals.
/// The state word makes the scheduler, wakers and abort agree: a frame is only ever resumed by the
/// one thread that moved the task to running, and never after it was destroyed.
// Pooled: tasks are often spawned on one thread and end on another.
class TaskHeader : public PooledAllocation {
 public:
  static constexpr uint32_t kScheduled = 1;   // in a queue (holds a reference there)
  static constexpr uint32_t kRunning = 2;     // being polled
  static constexpr uint32_t kNotified = 4;    // woken while running: run again
  static constexpr uint32_t kComplete = 8;    // frame gone, result stored
  static constexpr uint32_t kCancelled = 16;  // abort requested

  TaskHeader(const TaskHeader&) = delete;
  TaskHeader& operator=(const TaskHeader&) = delete;

  uint64_t id() const noexcept { return id_; }
  Scheduler* scheduler() const noexcept { return scheduler_; }
  bool is_complete() const noexcept { return (state_.load(std::memory_order_acquire) & kComplete) != 0; }

  /// Runs the task once. Called by a scheduler with the reference it took from its queue.
  static void run(TaskRef task) noexcept;
  /// Requests cancellation: a suspended task's frame is destroyed by its scheduler; a running one
  /// stops at its next suspension. No effect on a complete task.
  void abort() noexcept;
  /// Hands a new task (born scheduled) to its scheduler, cancelled first when its runtime is
  /// shutting down.
  static void start(TaskRef task, bool cancelled = false) noexcept;

  /// Join slot. `register_join` returns false when the task is already complete.
  bool register_join(const Waker& waker) noexcept;
  void unregister_join(const Waker& waker) noexcept;
  bool set_hook(CompletionHook* hook) noexcept;
  void clear_hook(CompletionHook* hook) noexcept;

  std::vector<LocalEntry>& locals() noexcept { return locals_; }

  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_self();
  }

  // Intrusive links used by the scheduler's queues and the runtime's list of live tasks.
  TaskHeader* queue_next = nullptr;
  TaskHeader* live_prev = nullptr;
  TaskHeader* live_next = nullptr;
  bool registered = false;  // in its runtime's list of live tasks

 protected:
  TaskHeader(Scheduler& scheduler, std::coroutine_handle<> root) noexcept;
  virtual ~TaskHeader();
  /// Moves the finished root coroutine's outcome into the cell (frame still alive).
  virtual void store_result() noexcept = 0;
  virtual void store_cancelled() noexcept = 0;

 private:
  friend class TaskRef;
  void wake(TaskRef self) noexcept;
  void poll(uint32_t state) noexcept;
  void finish(bool cancelled) noexcept;
  void destroy_self() noexcept;

  // Born scheduled: until its creator has queued it, an abort must not queue it a second time.
  std::atomic<uint32_t> state_{kScheduled};
  std::atomic<uint32_t> refs_{1};  // the task's own reference, dropped when it completes
  Scheduler* scheduler_;
  std::coroutine_handle<> root_;
  uint64_t id_;
  WaitSlot root_slot_;
  SpinLock join_lock_;
  Waker join_waker_;
  CompletionHook* hook_ = nullptr;
  std::vector<LocalEntry> locals_;
};

inline TaskRef TaskRef::share(TaskHeader* task) noexcept {
  task->add_ref();
  return TaskRef(task);
}

inline void TaskRef::reset() noexcept {
  if (task_ != nullptr) {
    task_->release();
    task_ = nullptr;
  }
}

inline void TaskRef::wake() && noexcept {
  if (task_ != nullptr) task_->wake(std::move(*this));
}

/// An awaiter that has its result but must give way: its own wait fires at once, so the task runs
/// again after the others and resumes it. Returns true (suspend).
inline bool yield_completed(WaitSlot& slot) noexcept;

inline TaskRef Waker::fire() const noexcept {
  for (WaitSlot* slot = slot_; slot != nullptr; slot = slot->parent) {
    slot->fired.store(true, std::memory_order_release);
  }
  return TaskRef::share(slot_->task);
}

inline bool yield_completed(WaitSlot& slot) noexcept {
  Waker(slot).fire().wake();
  return true;
}

}  // namespace ploven::rt::detail
