#pragma once
// The asyncio bridge, both ways, and the synchronous wait.
//
// Python -> engine. `into_future` runs the engine task of an asynchronous method and returns a future
// on the caller's running asyncio loop; the result becomes a Python object on the loop's thread, and
// cancelling the future aborts the task. `into_awaitable` is the same for operations that usually
// finish without waiting (the awaitable twins of the method pairs): it runs the operation on the
// calling thread until it first has to wait and, when it finished, returns an already-complete
// awaitable of our own, sparing two thread hops. Synchronous methods wait with `py::block_on`, the
// interpreter lock released.
//
// Engine -> Python: the one road. Every call the engine makes into Python code (steps, sub-executables,
// pipeline callbacks, and every later callback) is `call_python`: a `PythonCall` says what to call and
// how to convert its outcome; the road
// - makes the call with the interpreter lock held, inside a copy of the context variables captured
//   with the run (`contextvars`), on the captured asyncio loop's thread (`CallOn::Loop`: for functions
//   that only make a coroutine) or on a thread of the bounded pool of Python threads
//   (`CallOn::Thread`: for plain functions, which may block; awaitable methods called there use the
//   captured loop);
// - awaits what the call returned, when the call asks for it, as an asyncio task on the captured loop
//   in those context variables, and converts the final value on the thread where it is;
// - delivers the outcome to the waiting engine task, holding no thread while it waits;
// - cancels the asyncio task when the engine gives up (the engine frame is destroyed);
// - fails with `PythonCallError`, which keeps the user's exception (for `__cause__`) and its one-line
//   text; KeyboardInterrupt and SystemExit also reach the asyncio loop, which stops with them.
// The latency policy of its hops is hop.h's, and nowhere else. A client, in short:
//
//   class HookCall final : public PythonCall<Json> {          // one object per call
//     Ref call() override { ... return the callable's result (a coroutine is awaited) ... }
//     Json convert(PyObject* value) override { return py_to_json(value); }
//   };
//   try {
//     Json out = co_await call_python<Json>(locals, CallOn::Thread, std::make_unique<HookCall>(...));
//   } catch (const PythonCallError& error) {
//     throw MyAreaError(error.what(), error.exception());  // keeps the user's exception as the cause
//   }

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/core/forced_unwind.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/woken.h"
#include "python/bind/callback.h"
#include "python/bind/error.h"
#include "python/bind/entered_context.h"
#include "python/bind/gil.h"
#include "python/bind/loop.h"
#include "python/bind/ready.h"
#include "python/bind/start_hint.h"

namespace ploven::py {

/// asyncio future operations, on the loop's thread; interpreter lock held.
bool future_done(PyObject* future);
bool future_cancelled(PyObject* future);
/// asyncio.CancelledError. Lock held.
PyTypeObject* cancelled_error_type();
void future_set_result(PyObject* future, Ref value);
void future_set_error(PyObject* future, std::exception_ptr error);
void future_cancel(PyObject* future);
void add_done_callback(PyObject* future, Ref callback);
void remove_done_callback(PyObject* future, PyObject* callback);
/// loop.create_future() on `loop` (made directly when the loop is asyncio's own).
Ref new_future(PyObject* loop);
/// `new_future` on the locals' loop.
Ref create_future(const AsyncioLocals& locals);
/// loop.create_task(awaitable, context=context_vars, name=name): the task runs in `context_vars`
/// itself; `name` (a str, or nullptr) also spares asyncio from formatting a name for it.
Ref create_task_in(const AsyncioLocals& locals, PyObject* awaitable, PyObject* context_vars, PyObject* name = nullptr);
/// Runs the first step of the task that `create_task_in(locals, ..., context_vars)` made just now on the
/// calling thread at once, rather than on the loop's next turn (as Python 3.12's eager tasks do): the
/// loop's running task, if any, steps aside meanwhile, so that code in the step sees the new task as the
/// current one. Only on asyncio's own loops and tasks; anywhere else it returns false and the step stays
/// scheduled. Throws what the step lets through (KeyboardInterrupt, SystemExit). Lock held.
bool run_first_step_now(const AsyncioLocals& locals, PyObject* context_vars);

namespace detail {

/// The outcome of a task for the loop: a value (monostate for void) or an exception.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

/// The done callbacks of a future that the bridge completes, taken off it before it is completed and
/// scheduled by the bridge itself. asyncio's futures drop all their callbacks when the loop refuses to
/// schedule one (no memory for its handle): the future is done, and whoever awaits it is never told. Held
/// here, a callback the loop refused is scheduled at one of its next turns, or at the last called there
/// and then (`call_now`), as the loop would have called it. Lock held throughout.
class HeldCallbacks {
 public:
  /// Takes every callback off `future` and holds them, but `except` (dropped), after those held already.
  /// Callbacks it could not take (no memory to list or remove them; a future without `_callbacks`) stay on
  /// the future, which schedules them as it completes. Raises nothing.
  void take_from(PyObject* future, PyObject* except) noexcept;
  /// Schedules the held callbacks on `loop`, in order, each with `future`. False, with the loop's refusal
  /// pending, when the loop refused one: it and those after it stay held.
  bool schedule(PyObject* loop, PyObject* future) noexcept;
  /// Calls the held callbacks here, now, each in its context vars, with `future`: for when the loop would
  /// schedule none. What one raises is reported (a KeyboardInterrupt or SystemExit is left pending).
  void call_now(PyObject* future) noexcept;
  explicit operator bool() const noexcept { return static_cast<bool>(callbacks_); }

 private:
  Ref callbacks_;  // a list of (callback, context vars) pairs, those before `next_` scheduled already
  Py_ssize_t next_ = 0;
};

/// Fails `future` with a MemoryError (the spare one where none can be made). Lock held.
void future_set_no_memory(PyObject* future);

/// Delivers an engine task's outcome to its future on the loop's thread. Without an outcome (the
/// task was aborted) it cancels the future; a future that is already done is left alone.
template <class T, class ToPython>
class FutureCompletion final : public PythonJob {
 public:
  FutureCompletion(Locals locals, Ref future, ToPython to_python)
      : locals_(std::move(locals)), future_(std::move(future)), to_python_(std::move(to_python)) {
    locals_->asyncio_loop->outcome_awaited();
  }
  ~FutureCompletion() override { locals_->asyncio_loop->outcome_gone(); }
  FutureCompletion(const FutureCompletion&) = delete;
  FutureCompletion& operator=(const FutureCompletion&) = delete;

  void set_value(Value<T> value) { value_.emplace(std::move(value)); }
  void set_error(std::exception_ptr error) { error_ = std::move(error); }
  /// The future's done-callback that aborts the task on cancellation; taken off before delivery so
  /// that a normal completion does not schedule it.
  void set_cancel_callback(Ref callback) { cancel_callback_ = std::move(callback); }

  void run() override {
    // Cancelled from Python meanwhile, the future has nothing more to take; callbacks held from an
    // earlier turn are still to be scheduled.
    std::exception_ptr failure;  // what completing raised, passed on once the held callbacks are seen to
    if (!future_done(future_.get())) {
      held_.take_from(future_.get(), cancel_callback_.get());
      try {
        complete();
      } PLOVEN_CATCH_ALL {
        failure = std::current_exception();
      }
      if (!future_done(future_.get())) {  // it runs again, or could not end at all
        if (failure) std::rethrow_exception(failure);
        return;
      }
    }
    if (held_) schedule_held();
    if (failure) {
      if (PyErr_Occurred() && !stops_the_program(PyErr_Occurred())) PyErr_Clear();
      std::rethrow_exception(failure);
    }
  }

 private:
  // The future is done: its awaiters are told. What the loop refused is scheduled at one of its next
  // turns while it grants them, and at the last called here, now, as the loop would have called it.
  void schedule_held() {
    PyObject* loop = locals_->asyncio_loop->loop();
    if (loop != nullptr && held_.schedule(loop, future_.get())) return;
    if (loop != nullptr && run_again()) return;  // the refusal left pending, for the batch
    held_.call_now(future_.get());
  }

  // Gives the future the outcome. Where it refuses it, the failure instead; where it takes neither, the
  // outcome is delivered again at the loop's next turn, when the memory the loop's other work gives back
  // may let it through; after the turns the loop grants a job, a MemoryError is its outcome. Dropped, it
  // would leave the awaiter waiting for ever.
  void complete() {
    try {
      deliver();
      return;
    } PLOVEN_CATCH_ALL {
      // The future refused the outcome (the heap ran out in asyncio): it fails instead, so that its
      // awaiter does not wait for ever. One already done has its outcome.
      if (future_done(future_.get())) throw;
      try {
        future_set_error(future_.get(), std::current_exception());
        return;
      } PLOVEN_CATCH_ALL {
        if (future_done(future_.get()) || run_again()) throw;
      }
    }
    // No turn left: it fails with a MemoryError, which needs nothing made. A future that refuses even
    // that is left, its failure reported.
    future_set_no_memory(future_.get());
  }

  // The outcome, converted once (the value is consumed by its conversion) and kept until the future takes it.
  void deliver() {
    if (value_) {
      try {
        if constexpr (std::is_void_v<T>) {
          result_ = to_python_();
        } else {
          result_ = to_python_(std::move(*value_));
        }
      } PLOVEN_CATCH_ALL {
        error_ = std::current_exception();  // the conversion's failure is the outcome
      }
      value_.reset();
    }
    if (result_) {
      future_set_result(future_.get(), result_.clone());
      result_ = Ref();
    } else if (error_) {
      future_set_error(future_.get(), error_);
    } else {
      future_cancel(future_.get());
    }
  }

  Locals locals_;  // released here, on the loop's thread
  Ref future_;
  Ref cancel_callback_;
  ToPython to_python_;
  std::optional<Value<T>> value_;
  Ref result_;
  std::exception_ptr error_;
  HeldCallbacks held_;
};

/// Posts the completion when the engine task ends, however it ends: returned, threw, or was
/// aborted (its frame destroyed at a suspension point).
template <class Job>
class PostOnExit {
 public:
  PostOnExit(std::shared_ptr<AsyncioLoop> loop, std::unique_ptr<Job> job)
      : loop_(std::move(loop)), job_(std::move(job)) {}
  PostOnExit(const PostOnExit&) = delete;
  PostOnExit& operator=(const PostOnExit&) = delete;
  ~PostOnExit() { loop_->post(std::move(job_)); }
  Job& job() { return *job_; }

 private:
  std::shared_ptr<AsyncioLoop> loop_;
  std::unique_ptr<Job> job_;
};

/// Runs `body` and posts `job` with its outcome. `body` is the whole operation, the setting of its task
/// locals included (`task_locals.scope(locals, operation)`): a scope that cannot be set (no memory for its
/// entry) fails the body, and so reaches the job as its outcome. Wrapped the other way round, the failed
/// scope would drop this task before it began, the job with it, and its future would never be done.
template <class T, class Job>
rt::Task<void> run_then_post(std::shared_ptr<AsyncioLoop> loop, std::unique_ptr<Job> job, rt::Task<T> body) {
  PostOnExit<Job> post(std::move(loop), std::move(job));
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      post.job().set_value(std::monostate{});
    } else {
      post.job().set_value(co_await std::move(body));
    }
  } PLOVEN_CATCH_ALL {
    post.job().set_error(std::current_exception());
  }
}

/// A done-callback that aborts an engine task when its future was cancelled.
class AbortOnCancel {
 public:
  AbortOnCancel();
  /// The Python callable.
  const Ref& callback() const { return callback_; }
  /// Spawns `task` on the shared runtime, arms the callback with its abort handle and adds the
  /// callback to `future`.
  void spawn_and_arm(PyObject* future, rt::Task<void> task);
  /// Arms the callback with `abort` and adds it to `future`; when that fails, aborts the task and throws.
  void arm(PyObject* future, rt::AbortHandle abort);

 private:
  Ref callback_;
  rt::AbortHandle* abort_;  // inside the callback object, which `callback_` keeps alive
};

/// The scheduler of the engine tasks that go on on the thread of the asyncio loop they answer to (the
/// loop of their `task_locals`), made by `into_future_on_loop`: a wake-up posts such a task to its loop,
/// whose thread runs it (the lock released) and then the jobs it posted there meanwhile (its outcome),
/// rather than waking a worker that would in turn wake the loop. A task woken while it runs (it yielded,
/// say), one without a loop, and one whose loop has closed go to the shared runtime's workers.
rt::detail::Scheduler& loop_task_scheduler() noexcept;

/// A join handle that aborts its task, unless finished, when it goes.
template <class T>
struct AbortingJoin {
  rt::JoinHandle<T> handle;
  AbortingJoin(rt::JoinHandle<T> joined) noexcept : handle(std::move(joined)) {}
  AbortingJoin(AbortingJoin&&) noexcept = default;
  AbortingJoin& operator=(AbortingJoin&&) = delete;
  ~AbortingJoin() {
    if (handle.valid() && !handle.is_finished()) handle.abort();
  }
};

/// Awaits a spawned task; destroyed before it finished (its own awaiter gave up, or was aborted before
/// it first ran), it aborts the task. The handle is a parameter, so that the frame owns the abort from
/// its creation on.
template <class T>
rt::Task<T> join_owned(AbortingJoin<T> join) {
  if constexpr (std::is_void_v<T>) {
    co_await join.handle;
  } else {
    co_return co_await join.handle;
  }
}
template <class T>
rt::Task<T> join_or_abort(rt::JoinHandle<T> handle) {
  return join_owned(AbortingJoin<T>(std::move(handle)));
}

/// The asyncio loop an awaitable method answers for (borrowed): that of the road's call on this thread,
/// else the running one; nullptr when there is none. Lock held.
PyObject* awaitable_loop();

/// An already-complete awaitable of `make()`'s result, or of the failure it throws, raised when it is
/// awaited (KeyboardInterrupt and SystemExit are thrown on at once). Lock held.
template <class Make>
Ref ready_from(Make make) {
  try {
    return ready_value(make());
  } PLOVEN_CATCH_ALL {
    set_python_error_from_current();
  }
  PythonError error = PythonError::fetch();
  if (stops_the_program(reinterpret_cast<PyObject*>(Py_TYPE(error.value())))) throw error;
  return ready_error(error, awaitable_loop());
}

/// `to_python(value)`, or `to_python()` for void.
template <class T, class ToPython>
Ref value_to_python(Value<T>&& value, ToPython& to_python) {
  if constexpr (std::is_void_v<T>) {
    return to_python();
  } else {
    return to_python(std::move(value));
  }
}

/// Raises (as PythonError) the KeyboardInterrupt or SystemExit that a job run on this thread by
/// `AsyncioLoop::run_posted` left pending, so that it reaches the caller's loop as the job's own raise
/// would have. Lock held.
inline void raise_what_stops_the_program() {
  if (PyErr_Occurred() != nullptr) throw_python_error();
}

/// `to_python` of a finished task's value (`to_python()` for void); throws what the task threw.
template <class T, class ToPython>
Ref finished_to_python(rt::JoinHandle<T>& finished, ToPython& to_python) {
  if constexpr (std::is_void_v<T>) {
    finished.take_finished();
    return to_python();
  } else {
    return to_python(finished.take_finished());
  }
}

/// A new future on the caller's loop (see `capture_locals`), handed with those locals to
/// `complete(future, locals)`, which sees that it is completed. Lock held.
template <class Complete>
Ref new_future(Complete complete) {
  Locals locals = capture_locals();
  Ref future = create_future(*locals);
  complete(future.clone(), std::move(locals));
  return future;
}

/// The awaitable of a finished task's outcome.
template <class T, class ToPython>
Ref ready_outcome(rt::JoinHandle<T>& finished, ToPython& to_python) {
  return ready_from([&] { return finished_to_python(finished, to_python); });
}

}  // namespace detail

template <class T, class ToPython>
void complete_future_with(Ref future, Locals locals, rt::Task<T> body, ToPython to_python);

/// For an asynchronous method: captures the running asyncio loop and context variables (see
/// `capture_locals`), spawns `body` on the shared runtime under those locals, and returns a future on
/// the loop that completes with `to_python(result)` (run on the loop's thread with the lock held;
/// `to_python()` for void) or with the exception `body` threw. Cancelling the future aborts the task.
/// Interpreter lock held.
template <class T, class ToPython>
Ref into_future(rt::Task<T> body, ToPython to_python) {
  return detail::new_future([&](Ref future, Locals locals) {
    complete_future_with(std::move(future), std::move(locals), std::move(body), std::move(to_python));
  });
}

/// The start of every awaitable method, once its arguments are converted: raises RuntimeError "no
/// running event loop" (thrown as PythonError) unless the method can answer on an asyncio loop (see
/// `capture_locals`). Lock held.
inline void require_awaitable_loop() {
  if (!call_locals_of_this_thread()) require_running_asyncio_loop();
}

/// For an awaitable method whose operation usually finishes without waiting: runs `body` on the
/// calling thread (lock held) until it first has to wait. When it finished, returns an already-complete
/// awaitable of `to_python(result)` (run here) whose awaiting raises the operation's failure, if any;
/// otherwise the operation continues on the runtime and a future is returned as by `into_future`.
/// Raises at once when `require_awaitable_loop` does. Interpreter lock held.
template <class T, class ToPython>
Ref into_awaitable(rt::Task<T> body, ToPython to_python) {
  require_awaitable_loop();
  rt::JoinHandle<T> handle = rt::Runtime::shared().spawn_here(std::move(body));
  if (handle.is_finished()) return detail::ready_outcome(handle, to_python);
  Locals locals = capture_locals();
  Ref future = create_future(*locals);
  complete_future_with(future.clone(), std::move(locals), detail::join_or_abort(std::move(handle)),
                       std::move(to_python));
  return future;
}

/// An operation made on the calling thread as far as it could go without waiting: its result when it
/// finished, else the task that finishes it.
template <class T>
using Progress = std::variant<detail::Value<T>, rt::Task<T>>;

/// Waits for what is left of `progress` (with `py::block_on`) and gives the result. Lock held.
template <class T>
T finish_blocking(Progress<T> progress);

/// `into_awaitable` for an operation made as far as it went on the calling thread: an already-complete
/// awaitable when it finished, else the remaining task's. Call `require_awaitable_loop` before making
/// the progress. Lock held.
template <class T, class ToPython>
Ref into_awaitable(Progress<T> progress, ToPython to_python) {
  if (auto* done = std::get_if<0>(&progress)) {
    return detail::ready_from([&] { return detail::value_to_python<T>(std::move(*done), to_python); });
  }
  return into_awaitable(std::move(std::get<1>(progress)), std::move(to_python));
}

/// `into_future` for a future that already exists (made on the running loop of `locals`): spawns
/// `body` and completes `future` with its outcome; cancelling the future aborts the task.
template <class T, class ToPython>
void complete_future_with(Ref future, Locals locals, rt::Task<T> body, ToPython to_python) {
  auto job = std::make_unique<detail::FutureCompletion<T, ToPython>>(locals, future.clone(), std::move(to_python));
  std::shared_ptr<AsyncioLoop> loop = locals->asyncio_loop;
  // From the loop's own thread (not a Python thread of the pool making a call for a run), before the task
  // starts, so that what asking raises leaves nothing started.
  if (!call_locals_of_this_thread() && !locals->sync_wait) loop->wait_for_lone_outcome_soon();
  detail::AbortOnCancel abort_on_cancel;
  job->set_cancel_callback(abort_on_cancel.callback().clone());
  // The job can run only on this thread, which holds the lock until the callback is armed.
  abort_on_cancel.spawn_and_arm(
      future.get(),
      detail::run_then_post(std::move(loop), std::move(job), task_locals.scope(std::move(locals), std::move(body))));
}

/// `complete_future_with` for an operation that begins with a call back into Python on the loop of
/// `locals` (`CallOn::Loop`), from that loop's thread: the operation starts here, and its call is
/// made here at once, sparing a hop to a worker and straight back; from its first wait on it runs as
/// `complete_future_with`'s does. A call answered without waiting runs the operation on to its end here
/// (an answer sent on the loop's thread runs the task it woke), so that the future is done when this
/// returns. Lock held.
template <class T, class ToPython>
void complete_future_here(Ref future, Locals locals, rt::Task<T> body, ToPython to_python) {
  auto job = std::make_unique<detail::FutureCompletion<T, ToPython>>(locals, future.clone(), std::move(to_python));
  detail::FutureCompletion<T, ToPython>& completion = *job;
  std::shared_ptr<AsyncioLoop> loop = locals->asyncio_loop;
  rt::JoinHandle<void> handle;
  {
    AsyncioLoop::OwnThreadPosts posts(*loop);
    handle = rt::Runtime::shared().spawn_here(
        detail::run_then_post(loop, std::move(job), task_locals.scope(std::move(locals), std::move(body))));
  }
  loop->run_posted();  // the call it made, and the operation's outcome when that call was answered at once
  detail::raise_what_stops_the_program();
  if (!handle.is_finished()) {
    // It goes on: cancelling the future must abort it, armed before anyone has the future. Its
    // completion job is still alive: only this thread runs it, and not before this returns.
    detail::AbortOnCancel abort_on_cancel;
    abort_on_cancel.arm(future.get(), handle.abort_handle());
    completion.set_cancel_callback(abort_on_cancel.callback().clone());
  }
}

/// `into_future` for an operation that begins with a call back into Python on the caller's loop: see
/// `complete_future_here`. Lock held.
template <class T, class ToPython>
Ref into_future_here(rt::Task<T> body, ToPython to_python) {
  return detail::new_future([&](Ref future, Locals locals) {
    complete_future_here(std::move(future), std::move(locals), std::move(body), std::move(to_python));
  });
}

/// `into_future` for an engine operation started from Python code on the loop's own thread while `hint`
/// says so: it runs here, the interpreter lock released, until it first waits, sparing the wake-up of a
/// worker for an operation that is answered at once. When it finished, the future is returned done with
/// its outcome; otherwise it goes on on the runtime as `into_future`'s does (cancelling the future aborts
/// it) and `hint` learns that it waits. Only for operations whose steps never block the thread before
/// they suspend (blocking work goes to the blocking pool). Elsewhere, and from a Python thread of the
/// pool, it is `into_future`. Lock held.
template <class T, class ToPython>
Ref into_future_started(rt::Task<T> body, ToPython to_python, StartHint& hint) {
  if (!hint.starts_here() || call_locals_of_this_thread()) return into_future(std::move(body), std::move(to_python));
  Locals locals = capture_locals();
  Ref future = create_future(*locals);
  std::shared_ptr<AsyncioLoop> loop = locals->asyncio_loop;
  rt::JoinHandle<T> handle;
  {
    AsyncioLoop::OwnThreadPosts posts(*loop);  // what its first steps post here runs below
    GilRelease unlocked;
    handle = rt::Runtime::shared().spawn_here(task_locals.scope(locals, std::move(body)));
  }
  if (!handle.is_finished()) {
    hint.saw_a_wait();
    complete_future_here(future.clone(), std::move(locals), detail::join_or_abort(std::move(handle)),
                         std::move(to_python));
    detail::raise_what_stops_the_program();
    return future;
  }
  try {
    future_set_result(future.get(), detail::finished_to_python(handle, to_python));
  } PLOVEN_CATCH_ALL {
    future_set_error(future.get(), std::current_exception());
  }
  loop->run_posted();
  detail::raise_what_stops_the_program();
  return future;
}

/// `into_future` for an operation started from Python code on the loop's own thread that this thread has
/// nothing better to do than wait for (the one operation of its source in flight): it runs here, the
/// interpreter lock released, until it first waits, and every wake-up after that runs it on here too, on
/// the loop's thread (`loop_task_scheduler`), so that its answer (a reply from the network, say) reaches
/// the loop with one wake-up instead of waking a worker first. The future is done when this returns if
/// the operation finished without waiting; cancelling it aborts the operation. Only for operations whose
/// steps never block the thread (blocking work goes to the blocking pool) and that spawn what they run
/// beside them. From a Python thread of the pool it is `into_future`. Lock held.
template <class T, class ToPython>
Ref into_future_on_loop(rt::Task<T> body, ToPython to_python) {
  if (call_locals_of_this_thread()) return into_future(std::move(body), std::move(to_python));
  Locals locals = capture_locals();
  Ref future = create_future(*locals);
  auto job = std::make_unique<detail::FutureCompletion<T, ToPython>>(locals, future.clone(), std::move(to_python));
  detail::FutureCompletion<T, ToPython>& completion = *job;
  std::shared_ptr<AsyncioLoop> loop = locals->asyncio_loop;
  rt::Runtime& runtime = rt::Runtime::shared();
  rt::detail::TaskRef task = rt::detail::TaskCell<void>::create(
      detail::run_then_post(loop, std::move(job), task_locals.scope(std::move(locals), std::move(body))),
      detail::loop_task_scheduler());
  {
    AsyncioLoop::OwnThreadPosts posts(*loop);  // its outcome, when it finishes here, runs below
    GilRelease unlocked;
    runtime.launch_here(task);
  }
  rt::JoinHandle<void> handle(std::move(task));
  loop->run_posted();
  detail::raise_what_stops_the_program();
  if (!handle.is_finished()) {
    // It goes on: cancelling the future must abort it, armed before anyone has the future. Its
    // completion job is still alive: only this thread runs it, and not before this returns.
    detail::AbortOnCancel abort_on_cancel;
    abort_on_cancel.arm(future.get(), handle.abort_handle());
    completion.set_cancel_callback(abort_on_cancel.callback().clone());
  }
  return future;
}

/// For synchronous methods: gives up the interpreter lock, drives `task` to completion on the
/// runtime and takes the lock back. On a thread that runs an asyncio loop, the task runs with that
/// loop's locals marked `sync_wait`, so that a call of the road that needs the blocked loop raises
/// instead of deadlocking. Interpreter lock held on entry and exit. Call it as `py::block_on`:
/// argument-dependent lookup also finds `rt::block_on`.
template <class T>
T block_on(rt::Task<T> task) {
  Locals locals = capture_sync_locals();
  GilRelease unlocked;
  if (locals) return rt::block_on(task_locals.scope(std::move(locals), std::move(task)));
  return rt::block_on(std::move(task));
}

template <class T>
T finish_blocking(Progress<T> progress) {
  if (auto* done = std::get_if<0>(&progress)) {
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return std::move(*done);
    }
  }
  return py::block_on(std::move(std::get<1>(progress)));
}

// ---- engine -> Python: the road ----

/// Where the road makes a call.
enum class CallOn : bool {
  Loop,    // on the captured asyncio loop's thread: the call must not block (it only makes a coroutine)
  Thread,  // on a Python thread of the bounded pool: the call may block
};

/// Whether `await object` would take it: a coroutine, or an object whose type defines `__await__` (an
/// asyncio future or task, an awaitable class). Lock held.
bool is_awaitable(PyObject* object);

/// One call of the engine into Python, as its client describes it. Every method runs with the
/// interpreter lock held, on the thread the road chose; the object is destroyed with the lock held
/// once its outcome is delivered (one abandoned before it was called may be destroyed anywhere).
template <class T>
class PythonCall {
 public:
  virtual ~PythonCall() = default;
  /// The context variables the call runs in, and the asyncio task that awaits what it returns. By
  /// default a new copy of the captured ones.
  virtual Ref context_vars(const AsyncioLocals& locals) { return copy_context_vars(locals); }
  /// Makes the call and returns what the callable returned.
  virtual Ref call() = 0;
  /// Whether the road awaits `returned` on the loop before converting. By default when it is a
  /// coroutine; anything awaited that is not awaitable fails as `await` would.
  virtual bool awaits(PyObject* returned) { return PyCoro_CheckExact(returned); }
  /// The name (a str) of the asyncio task that awaits it, or nullptr.
  virtual PyObject* task_name() { return nullptr; }
  /// Whether the asyncio task that awaits it, made on the loop's thread, takes its first step at once
  /// (`run_first_step_now`): a call that usually finishes without waiting then answers within the call
  /// that made it, sparing two turns of the loop.
  virtual bool starts_at_once() { return false; }
  /// The outcome from the final value: what the call returned, or what awaiting it gave. A
  /// PythonError it throws becomes a `PythonCallError` of the stage Convert; anything else reaches
  /// the engine task unchanged.
  virtual T convert(PyObject* value) = 0;
};

/// A Python call that raised: where, the one-line text of the exception (its qualified type name,
/// ": " and its `str()`), and the exception itself, which becomes the `__cause__` of the Python
/// exception this error (or one that carries it on) turns into. Copyable without the lock; `what()` is
/// the text.
class PythonCallError : public Error, public CarriesPythonCause {
 public:
  /// Making the call; turning what it returned into a task on the loop; awaiting that task; converting
  /// the result.
  enum class Stage { Call, Schedule, Await, Convert };

  /// Lock held.
  PythonCallError(Stage stage, PythonError exception);

  Stage stage() const noexcept { return stage_; }
  /// Whether the exception is asyncio's CancelledError: the call was cancelled, it did not fail.
  bool cancelled() const noexcept { return cancelled_; }
  /// The user's exception, for the `__cause__` of what the failure becomes.
  const PythonCause& exception() const noexcept { return exception_; }
  const PythonCause& python_cause() const noexcept override { return exception_; }

 private:
  Stage stage_;
  bool cancelled_;
  PythonCause exception_;
};

namespace detail {

/// What the waiting engine frame and the Python side of one call share.
struct CallFlight {
  std::shared_ptr<AsyncioLoop> asyncio_loop;
  HopState* hops;                      // the destination's
  Ref task;                            // the asyncio task awaiting the call's result; loop thread only
  std::atomic<bool> abandoned{false};  // the engine gave up
};

template <class T>
using CallOutcome = std::variant<T, std::exception_ptr>;

/// Cancels the asyncio task of an abandoned call, on the loop's thread.
class CancelCallTask final : public PythonJob {
 public:
  explicit CancelCallTask(std::shared_ptr<CallFlight> flight) : flight_(std::move(flight)) {}
  void run() override;

 private:
  std::shared_ptr<CallFlight> flight_;
};

/// Marks the call abandoned and cancels its asyncio task unless disarmed: the engine frame that
/// waits for it was destroyed.
class AbandonUnlessAnswered {
 public:
  explicit AbandonUnlessAnswered(std::shared_ptr<CallFlight> flight) : flight_(std::move(flight)) {}
  AbandonUnlessAnswered(const AbandonUnlessAnswered&) = delete;
  AbandonUnlessAnswered& operator=(const AbandonUnlessAnswered&) = delete;
  ~AbandonUnlessAnswered();
  void disarm() { flight_.reset(); }

 private:
  std::shared_ptr<CallFlight> flight_;
};

/// The Python side of one call, shared by the job that makes it and the asyncio task that awaits
/// what it returned. Lock held for everything but construction and `abandoned`.
class CallSideBase {
 public:
  CallSideBase(Locals locals, std::shared_ptr<CallFlight> flight)
      : locals_(std::move(locals)), flight_(std::move(flight)) {}
  virtual ~CallSideBase() = default;

  bool abandoned() const { return flight_->abandoned.load(std::memory_order_acquire); }
  const Locals& locals() const { return locals_; }
  CallFlight& flight() { return *flight_; }

  /// The context variables and the name of the asyncio task that awaits the call's result.
  virtual PyObject* task_context_vars() = 0;
  virtual PyObject* task_name() = 0;
  /// Whether that task takes its first step at once (see `PythonCall::starts_at_once`).
  virtual bool starts_at_once() = 0;
  /// Converts and sends what awaiting (or the call) gave.
  virtual void awaited(PyObject* value) = 0;
  /// Sends the failure of a stage; KeyboardInterrupt and SystemExit also stop the asyncio loop.
  virtual void failed(PythonCallError::Stage stage, PythonError error) = 0;
  /// Sends a failure of the bridge.
  virtual void failed(std::exception_ptr error) = 0;

  /// For the asyncio task that sent the answer, on the loop's thread: runs the engine task the answer
  /// woke (`run_woken`); then, when no call is left in flight, lets the loop wait briefly for the
  /// engine's next job (hop.h).
  void after_answer();
  /// On the loop's thread once the answer is sent: runs the engine task it woke here, until that next
  /// waits, with the lock released, then the jobs it posted to the loop meanwhile (hop.h). Returns
  /// whether there was one. Lock held.
  bool run_woken();
  /// For the asyncio task that awaited the call: what it reports next is sent on the loop's thread.
  void answering_on_loop() { on_loop_thread_ = true; }

 protected:
  Locals locals_;
  std::shared_ptr<CallFlight> flight_;
  bool idle_after_answer_ = false;
  bool on_loop_thread_ = false;  // an answer now would be sent on the loop's thread
  rt::WokenTask woken_;  // the waiting engine task, woken by an answer sent on the loop's thread
};

/// Awaits `returned` as an asyncio task on the call's loop and hands the outcome to `side`. On the
/// loop's thread it starts at once; from a Python thread it is posted there. Lock held.
void await_on_loop(std::shared_ptr<CallSideBase> side, Ref returned, bool on_loop_thread);

/// Stops the call's asyncio loop with `error` (KeyboardInterrupt or SystemExit a call raised on a
/// Python thread), as it would have stopped had the function run on it. Lock held.
void stop_loop_with(const AsyncioLocals& locals, const PythonError& error);

/// The Python side of a call yielding T: the client's call and the sending end of its outcome. The
/// first outcome sent is the one.
template <class T>
class CallSide final : public CallSideBase, public std::enable_shared_from_this<CallSide<T>> {
 public:
  CallSide(Locals locals, std::shared_ptr<CallFlight> flight, std::unique_ptr<PythonCall<T>> call,
           rt::oneshot::Sender<CallOutcome<T>> sender)
      : CallSideBase(std::move(locals), std::move(flight)), call_(std::move(call)), sender_(std::move(sender)) {}
  ~CallSide() override {
    if (sender_) flight_->hops->end();  // never answered: the engine gave up, or the loop closed
  }

  /// Makes the call on this thread, then converts its result or awaits it on the loop. Lock held.
  void run(bool on_loop_thread) {
    on_loop_thread_ = on_loop_thread;
    Ref returned;
    try {
      context_vars_ = call_->context_vars(*locals_);
      // On a Python thread, awaitable methods the call uses reach the run's asyncio loop.
      std::optional<CallLocalsScope> call_locals;
      if (!on_loop_thread) call_locals.emplace(locals_);
      EnteredContextVars entered(context_vars_.clone());
      returned = call_->call();
    } catch (PythonError& error) {
      return failed(PythonCallError::Stage::Call, std::move(error));
    } PLOVEN_CATCH_ALL {  // a shutdown's unwinding of this thread goes on: only the pool's thread loop stops it
      return failed(std::current_exception());
    }
    if (call_->awaits(returned.get())) {
      return await_on_loop(this->shared_from_this(), std::move(returned), on_loop_thread);
    }
    awaited(returned.get());
  }

  PyObject* task_context_vars() override { return context_vars_.get(); }
  PyObject* task_name() override { return call_->task_name(); }
  bool starts_at_once() override { return call_ && call_->starts_at_once(); }

  void awaited(PyObject* value) override {
    // Answered already: a task whose making failed part-way (no memory to register it) may still run
    // the awaitable it was scheduled with, after its failure to start was sent.
    if (!call_) return;
    try {
      send(call_->convert(value));
    } catch (PythonError& error) {
      failed(PythonCallError::Stage::Convert, std::move(error));
    } PLOVEN_CATCH_ALL {
      failed(std::current_exception());
    }
  }

  void failed(PythonCallError::Stage stage, PythonError error) override {
    // The task that awaited passes such an exception on to the loop itself. Otherwise the loop is told
    // first, which puts that ahead of whatever the failure makes the engine post to it.
    if (stage != PythonCallError::Stage::Await &&
        stops_the_program(reinterpret_cast<PyObject*>(Py_TYPE(error.value())))) {
      stop_loop_with(*locals_, error);
    }
    send(std::make_exception_ptr(PythonCallError(stage, std::move(error))));
  }

  void failed(std::exception_ptr error) override { send(std::move(error)); }

 private:
  void send(CallOutcome<T> outcome) {
    if (!sender_) return;
    rt::oneshot::Sender<CallOutcome<T>> sender = *std::exchange(sender_, std::nullopt);
    if (on_loop_thread_) {
      // Sent on the loop's thread: the engine task it wakes is kept, to run here (`run_woken`).
      woken_ = rt::take_woken([&] { sender.send(std::move(outcome)); });
    } else {
      sender.send(std::move(outcome));
    }
    call_.reset();  // here, with the lock
    idle_after_answer_ = flight_->hops->end();
  }

  std::unique_ptr<PythonCall<T>> call_;
  std::optional<rt::oneshot::Sender<CallOutcome<T>>> sender_;
  Ref context_vars_;
};

/// Runs a call's Python side on the thread that takes the job, unless the engine gave up first.
template <class T>
class CallJob final : public PythonJob {
 public:
  CallJob(std::shared_ptr<CallSide<T>> side, bool on_loop_thread)
      : side_(std::move(side)), on_loop_thread_(on_loop_thread) {}
  void run() override {
    if (side_->abandoned()) return;
    side_->run(on_loop_thread_);
    if (on_loop_thread_) side_->run_woken();  // answered at once (a failure, or a result not awaited)
  }

 private:
  std::shared_ptr<CallSide<T>> side_;
  bool on_loop_thread_;
};

/// Posts a call job; false when the loop has closed.
bool post_call(CallOn where, AsyncioLoop& loop, std::unique_ptr<PythonJob> job);
/// The hop state of a destination.
HopState& hops_of(CallOn where, AsyncioLoop& loop);

}  // namespace detail

/// The road (see the top of this file): makes `call` with the `locals` of the run it belongs to, on
/// the thread `where` says, awaits what it returns when it asks for that, and yields its converted
/// outcome. Throws `PythonCallError` when the Python side raised, `BridgeError` when no loop was
/// captured, the loop closed, or the call needs a loop whose thread a synchronous call blocks.
/// Destroying the awaiting frame abandons the call: a call not yet made is not made, and the asyncio
/// task awaiting its result is cancelled. Holds no thread while it waits.
template <class T>
rt::Task<T> call_python(Locals locals, CallOn where, std::unique_ptr<PythonCall<T>> call) {
  if (!locals || !locals->asyncio_loop) throw BridgeError::no_loop();
  const Locals* waiting = task_locals.get();
  if (locals->sync_wait ||
      (waiting && *waiting && (*waiting)->sync_wait && (*waiting)->asyncio_loop == locals->asyncio_loop)) {
    throw BridgeError::would_deadlock();
  }
  AsyncioLoop& loop = *locals->asyncio_loop;
  HopState& hops = detail::hops_of(where, loop);
  auto flight = std::make_shared<detail::CallFlight>();
  flight->asyncio_loop = locals->asyncio_loop;
  flight->hops = &hops;
  auto [sender, receiver] = rt::oneshot::channel<detail::CallOutcome<T>>();
  detail::AbandonUnlessAnswered abandon(flight);
  const bool only_one = hops.begin();
  auto side =
      std::make_shared<detail::CallSide<T>>(std::move(locals), std::move(flight), std::move(call), std::move(sender));
  if (!detail::post_call(where, loop, std::make_unique<detail::CallJob<T>>(std::move(side), where == CallOn::Loop))) {
    abandon.disarm();
    throw BridgeError::loop_closed();
  }
  // The only call in flight to a Python thread of the pool, as in a chain: the answer is usually back
  // within microseconds, and waiting for it here beats parking this worker and being woken (hop.h). Not
  // for a call to the loop: the loop's thread keeps the task its answer wakes and runs it there, with the
  // tasks that it wakes in turn, so a chain of calls stays on that thread; a task that waited here instead
  // would take the answer back to a worker, and the chain would cross between threads at every call.
  if (only_one && where == CallOn::Thread) {
    co_await stay_ready_until([&receiver] { return receiver.is_terminated(); }, hops.answer_budget());
  }
  std::optional<detail::CallOutcome<T>> outcome = co_await receiver.recv();
  abandon.disarm();
  if (!outcome) throw BridgeError::loop_closed();
  if (auto* error = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*error);
  co_return std::move(std::get<T>(*outcome));
}

}  // namespace ploven::py
