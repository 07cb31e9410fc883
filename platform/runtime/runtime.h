#pragma once
// The task runtime: worker threads that run spawned tasks, a pool of threads for blocking work,
// timers and a socket reactor, and the ways in and out of it (spawn, join, abort, block_on).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <deque>
#include <utility>

#include "platform/core/error.h"
#include "platform/runtime/detail/core.h"
#include "platform/runtime/detail/task_cell.h"
#include "platform/runtime/task.h"

namespace ploven::rt {

namespace detail {
class TimerQueue;
class Reactor;
class BlockingPool;
class WorkerPool;
}  // namespace detail

/// Thrown when awaiting a task that was aborted. what() = "task was cancelled". Work that was
/// cancelled from elsewhere may throw a subclass with its own message.
class Cancelled : public ploven::Error {
 public:
  Cancelled() : Error("task was cancelled") {}

 protected:
  explicit Cancelled(std::string message) : Error(std::move(message)) {}
};

template <class T>
class JoinHandle;

/// A multi-threaded task runtime. Thread-safe: spawn, block_on and spawn_blocking may be called from
/// any thread. Destroying a runtime cancels its tasks and joins its threads (the shared runtime is
/// never destroyed).
class Runtime {
 public:
  struct Options {
    size_t worker_threads = 0;  // 0 = one per hardware thread
    size_t max_blocking_threads = 512;
    std::string thread_name = "ploven-worker";  // every thread the runtime starts carries it
    /// How long a thread of the blocking pool stays idle before it ends.
    std::chrono::milliseconds blocking_keep_alive{10'000};
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The process-wide runtime, built on first use and never destroyed.
  static Runtime& shared();
  /// The runtime of the calling thread (a worker, a blocking-pool thread, or a thread inside
  /// block_on), or nullptr.
  static Runtime* current() noexcept;

  template <class T>
  JoinHandle<T> spawn(Task<T> task);

  /// Spawns `task` and runs it on the calling thread until it first waits or ends; from its first
  /// wait on it continues on this runtime's workers. The handle tells whether it has already ended,
  /// which spares the hop to a worker and back for an operation that never waits. Any thread,
  /// outside a poll of the task itself.
  template <class T>
  JoinHandle<T> spawn_here(Task<T> task);

  /// Runs `f` on the blocking pool; the handle yields its result.
  ///
  /// Make the handle before awaiting it, `auto h = spawn_blocking([text] {...}); co_await h;`, never
  /// `co_await spawn_blocking([text] {...})` (coroutine rules, DEVELOPERS.md).
  template <class F>
  JoinHandle<std::invoke_result_t<F>> spawn_blocking(F f);

  /// Drives `task` to completion on the calling thread and returns its value (or rethrows). Spawns
  /// nothing; on a worker thread the worker's queue is first handed to another thread. Nests.
  template <class T>
  T block_on(Task<T> task);

  size_t worker_threads() const noexcept;
  /// The times the workers have run a task so far (started or resumed it): for tests and benchmarks
  /// that check where a workload's engine work runs.
  std::uint64_t worker_tasks_run() const noexcept;
  const Options& options() const noexcept;

  // The runtime's parts, for the primitives built on them.
  detail::Scheduler& worker_scheduler() noexcept;
  detail::Scheduler& blocking_scheduler() noexcept;
  detail::TimerQueue& timers();
  detail::Reactor& reactor();
  /// Registers a new task (created on one of this runtime's schedulers) and schedules it.
  void launch(const detail::TaskRef& task) noexcept;
  /// Registers a new task (created on the worker scheduler) and runs it on the calling thread until it
  /// first waits or ends.
  void launch_here(const detail::TaskRef& task) noexcept;
  /// Unregisters a finished task (called by the task itself).
  void forget(detail::TaskHeader& task) noexcept;

 private:
  void register_task(detail::TaskHeader& task) noexcept;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A copyable handle that can abort a task and nothing else. Thread-safe.
class AbortHandle {
 public:
  AbortHandle() noexcept = default;
  explicit AbortHandle(detail::TaskHeader* task) noexcept : task_(task ? detail::TaskRef::share(task) : detail::TaskRef()) {}
  AbortHandle(const AbortHandle& other) noexcept : AbortHandle(other.task_.get()) {}
  AbortHandle& operator=(const AbortHandle& other) noexcept {
    if (this != &other) task_ = other.task_ ? detail::TaskRef::share(other.task_.get()) : detail::TaskRef();
    return *this;
  }
  AbortHandle(AbortHandle&&) noexcept = default;
  AbortHandle& operator=(AbortHandle&&) noexcept = default;

  void abort() const noexcept {
    if (task_) task_->abort();
  }
  bool is_finished() const noexcept { return !task_ || task_->is_complete(); }
  uint64_t id() const noexcept { return task_ ? task_->id() : 0; }

 private:
  detail::TaskRef task_;
};

/// Owns the right to await a spawned task's result. `co_await handle` yields T, rethrows the task's
/// exception, or throws Cancelled when the task was aborted. Dropping the handle detaches the task
/// (it keeps running). Move-only; awaited by one task at a time.
template <class T>
class JoinHandle {
 public:
  JoinHandle() noexcept = default;
  explicit JoinHandle(detail::TaskRef task) noexcept : task_(std::move(task)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  bool valid() const noexcept { return static_cast<bool>(task_); }
  void abort() const noexcept {
    if (task_) task_->abort();
  }
  bool is_finished() const noexcept { return task_ && task_->is_complete(); }
  AbortHandle abort_handle() const noexcept { return AbortHandle(task_.get()); }
  uint64_t id() const noexcept { return task_ ? task_->id() : 0; }
  /// Lets the task run on without anyone awaiting it.
  void detach() noexcept { task_.reset(); }
  /// The result of a task that `is_finished`: its value, or its exception rethrown (Cancelled when it
  /// was aborted). Once.
  T take_finished() { return static_cast<detail::TaskCell<T>&>(*task_).take(); }

  class Awaiter {
   public:
    explicit Awaiter(detail::TaskHeader* task) noexcept : task_(task) {}
    Awaiter(Awaiter&& other) noexcept
        : task_(std::exchange(other.task_, nullptr)), waker_(std::exchange(other.waker_, {})) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (waker_) task_->unregister_join(waker_);
    }
    bool await_ready() const noexcept { return task_ == nullptr || task_->is_complete(); }
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
      detail::Waker waker(detail::suspend_here(awaiting));
      if (!task_->register_join(waker)) return false;
      waker_ = waker;
      return true;
    }
    T await_resume() {
      if (task_ == nullptr) throw std::logic_error("awaited an empty JoinHandle");
      waker_ = {};
      return static_cast<detail::TaskCell<T>&>(*task_).take();
    }

   private:
    detail::TaskHeader* task_;
    detail::Waker waker_;
  };

  Awaiter operator co_await() const& noexcept { return Awaiter(task_.get()); }

  /// The raw task (for the runtime's own helpers).
  detail::TaskHeader* task() const noexcept { return task_.get(); }

 private:
  detail::TaskRef task_;
};

/// What a task set yields for a finished task: its value, its exception, or its cancellation.
template <class T>
class JoinResult {
 public:
  JoinResult(detail::TaskRef task) noexcept : task_(std::move(task)) {}
  uint64_t task_id() const noexcept { return task_->id(); }
  bool cancelled() const noexcept { return cell().cancelled(); }
  bool ok() const noexcept { return !cell().cancelled() && cell().outcome().has_value(); }
  /// The task's exception (nullptr when it returned or was cancelled).
  std::exception_ptr error() const noexcept { return cell().cancelled() ? nullptr : cell().outcome().error(); }
  /// The value; rethrows the task's exception or throws Cancelled. Once.
  T get() { return cell().take(); }

 private:
  detail::TaskCell<T>& cell() const noexcept { return static_cast<detail::TaskCell<T>&>(*task_); }
  detail::TaskRef task_;
};

// ---- free functions on the current runtime ----

namespace detail {
[[noreturn]] void fatal_no_runtime();
Runtime& current_or_fatal();
/// On a worker thread: hands its queue to a replacement thread; the calling thread then continues
/// as a plain thread of the runtime. Elsewhere: nothing.
void enter_blocking_section() noexcept;
void copy_locals(TaskHeader& from, TaskHeader& to);
}  // namespace detail

/// Spawns on the current runtime; fatal "no runtime is running" outside one.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return detail::current_or_fatal().spawn(std::move(task));
}

/// Spawns on the current runtime with copies of the calling task's task-local values.
template <class T>
JoinHandle<T> spawn_inheriting(Task<T> task);

template <class F>
JoinHandle<std::invoke_result_t<F>> spawn_blocking(F f) {
  return detail::current_or_fatal().spawn_blocking(std::move(f));
}

/// Runs blocking code on the calling thread. On a worker, its queued tasks move to another thread
/// first so they keep running; the thread itself continues as a plain runtime thread.
template <class F>
std::invoke_result_t<F> block_in_place(F&& f) {
  detail::enter_blocking_section();
  return std::forward<F>(f)();
}

/// Drives `task` to completion on the calling thread: on the current runtime when there is one,
/// otherwise on Runtime::shared(). Nested calls on one thread work.
template <class T>
T block_on(Task<T> task) {
  Runtime* runtime = Runtime::current();
  return (runtime != nullptr ? *runtime : Runtime::shared()).block_on(std::move(task));
}

/// Lets other tasks run before continuing.
class YieldNow {
 public:
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept;
  void await_resume() const noexcept {}
};
inline YieldNow yield_now() noexcept { return {}; }

/// A set of spawned tasks, joined in completion order; dropping it aborts the tasks still in it.
/// Used by one task at a time (not thread-safe); its tasks run anywhere.
template <class T = void>
class TaskSet {
 public:
  TaskSet() : state_(std::make_unique<State>()) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& other) noexcept {
    if (this != &other) {
      abort_and_release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~TaskSet() { abort_and_release(); }

  /// Spawns `task` on the current runtime into the set.
  AbortHandle spawn(Task<T> task) { return insert(rt::spawn(std::move(task))); }
  /// Adds an already spawned task.
  AbortHandle insert(JoinHandle<T> handle) {
    detail::TaskHeader* task = handle.task();
    AbortHandle abort_handle = handle.abort_handle();
    {
      std::lock_guard lock(state_->mutex);
      state_->live.insert(task);
    }
    detail::TaskRef::share(task).leak();  // the set's reference
    if (!task->set_hook(state_.get())) state_->on_task_complete(*task);
    return abort_handle;
  }
  size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->live.size() + state_->done.size();
  }
  bool empty() const { return size() == 0; }
  void abort_all() {
    std::lock_guard lock(state_->mutex);
    for (detail::TaskHeader* task : state_->live) task->abort();
  }

  class JoinNext {
   public:
    explicit JoinNext(TaskSet& set) noexcept : state_(set.state_.get()) {}
    JoinNext(JoinNext&& other) noexcept : state_(other.state_), waker_(std::exchange(other.waker_, {})) {}
    ~JoinNext() {
      if (waker_) {
        std::lock_guard lock(state_->mutex);
        if (state_->waiter == waker_) state_->waiter = {};
      }
    }
    bool await_ready() const {
      std::lock_guard lock(state_->mutex);
      return !state_->done.empty() || state_->live.empty();
    }
    bool await_suspend(std::coroutine_handle<> awaiting) {
      detail::Waker waker(detail::suspend_here(awaiting));
      std::lock_guard lock(state_->mutex);
      if (!state_->done.empty() || state_->live.empty()) return false;
      state_->waiter = waker_ = waker;
      return true;
    }
    std::optional<JoinResult<T>> await_resume() {
      std::lock_guard lock(state_->mutex);
      waker_ = {};
      if (state_->done.empty()) return std::nullopt;
      detail::TaskRef task = detail::TaskRef::adopt(state_->done.front());
      state_->done.pop_front();
      return JoinResult<T>(std::move(task));
    }

   private:
    typename TaskSet::State* state_;
    detail::Waker waker_;
  };

  /// The next task to finish (in completion order), or nullopt when the set is empty.
  JoinNext join_next() noexcept { return JoinNext(*this); }

 private:
  struct State final : detail::CompletionHook {
    void on_task_complete(detail::TaskHeader& task) noexcept override {
      detail::TaskRef wake;
      {
        std::lock_guard lock(mutex);
        if (live.erase(&task) == 0) return;  // the set is being dropped
        done.push_back(&task);
        if (waiter) {
          wake = waiter.fire();
          waiter = {};
        }
      }
      std::move(wake).wake();
    }
    mutable std::mutex mutex;
    std::unordered_set<detail::TaskHeader*> live;  // each holds one reference
    std::deque<detail::TaskHeader*> done;          // each holds one reference
    detail::Waker waiter;
  };

  // Allocates nothing (it runs in destructors, also when memory has run out): an empty unordered_set
  // holds no buckets of its own, where an empty deque would allocate its map.
  void abort_and_release() noexcept {
    if (!state_) return;
    std::unordered_set<detail::TaskHeader*> live;
    {
      std::lock_guard lock(state_->mutex);
      live.swap(state_->live);
    }
    for (detail::TaskHeader* task : live) {
      task->clear_hook(state_.get());
      task->abort();
      task->release();
    }
    // With `live` empty no completion adds to `done` any more (the hook finds no task of the set), and the
    // set's one user is dropping it: `done` is read without the lock.
    for (detail::TaskHeader* task : state_->done) task->release();
    state_->done.clear();
  }

  std::unique_ptr<State> state_;
};

// ---- template definitions ----

template <class T>
JoinHandle<T> Runtime::spawn(Task<T> task) {
  detail::TaskRef cell = detail::TaskCell<T>::create(std::move(task), worker_scheduler());
  launch(cell);
  return JoinHandle<T>(std::move(cell));
}

template <class T>
JoinHandle<T> Runtime::spawn_here(Task<T> task) {
  detail::TaskRef cell = detail::TaskCell<T>::create(std::move(task), worker_scheduler());
  launch_here(cell);
  return JoinHandle<T>(std::move(cell));
}

namespace detail {
/// The body of a blocking task: calls `fn` once.
template <class F>
Task<std::invoke_result_t<F>> call_blocking(F fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    fn();
    co_return;
  } else {
    co_return fn();
  }
}
}  // namespace detail

template <class F>
JoinHandle<std::invoke_result_t<F>> Runtime::spawn_blocking(F f) {
  using R = std::invoke_result_t<F>;
  detail::TaskRef cell = detail::TaskCell<R>::create(detail::call_blocking(std::move(f)), blocking_scheduler());
  launch(cell);
  return JoinHandle<R>(std::move(cell));
}

template <class T>
T Runtime::block_on(Task<T> task) {
  detail::LocalDriver driver(*this);
  detail::TaskRef cell = detail::TaskCell<T>::create(std::move(task), driver);
  detail::TaskHeader* current = detail::thread_context().task;
  if (current != nullptr) detail::copy_locals(*current, *cell);
  driver.run_to_completion(detail::TaskRef::share(cell.get()));
  return static_cast<detail::TaskCell<T>&>(*cell).take();
}

template <class T>
JoinHandle<T> spawn_inheriting(Task<T> task) {
  Runtime& runtime = detail::current_or_fatal();
  detail::TaskRef cell = detail::TaskCell<T>::create(std::move(task), runtime.worker_scheduler());
  if (detail::TaskHeader* current = detail::thread_context().task) detail::copy_locals(*current, *cell);
  runtime.launch(cell);
  return JoinHandle<T>(std::move(cell));
}

}  // namespace ploven::rt
