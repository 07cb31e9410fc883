#pragma once
// The asyncio bridge, both ways, and the synchronous wait.
//
// Python -> engine: `into_future` runs an engine task for an asynchronous method and returns a
// future on the caller's running loop; results become Python objects on the loop's thread, and
// cancelling the future aborts the task.
// Engine -> Python: `await_python` starts a coroutine as an asyncio task on a captured loop and
// waits for it through a one-shot channel, holding no thread; giving up cancels the asyncio task.
// Synchronous methods wait with `block_on`, the interpreter lock released.

#include <cxxabi.h>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "python/bind/callback.h"
#include "python/bind/error.h"
#include "python/bind/gil.h"
#include "python/bind/loop.h"

namespace ploven::py {

namespace detail {

/// Future operations on the loop's thread; interpreter lock held.
bool future_done(PyObject* future);
bool future_cancelled(PyObject* future);
void future_set_result(PyObject* future, Ref value);
void future_set_error(PyObject* future, std::exception_ptr error);
void future_cancel(PyObject* future);
void add_done_callback(PyObject* future, Ref callback);
void remove_done_callback(PyObject* future, PyObject* callback);
/// loop.create_future() on `loop` (made directly when the loop is asyncio's own).
Ref new_future(PyObject* loop);
/// `new_future` on the locals' loop.
Ref create_future(const LoopLocals& locals);
/// loop.create_task(awaitable, context=<a copy of locals.context>), named `name` when given (a str;
/// naming a task also spares asyncio from formatting a name for it).
Ref create_task(const LoopLocals& locals, PyObject* awaitable, PyObject* name = nullptr);
/// A new copy of the captured context, for a task that should start with more set in it.
Ref copy_task_context(const LoopLocals& locals);
/// loop.create_task(awaitable, context=context, name=name): the task runs in `context` itself.
Ref create_task_in(const LoopLocals& locals, PyObject* awaitable, PyObject* context, PyObject* name = nullptr);
/// task.result(): the result, or throws the task's exception (CancelledError when cancelled).
Ref task_result(PyObject* task);

/// The outcome of a task for the loop: a value (monostate for void) or an exception.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

/// Delivers an engine task's outcome to its future on the loop's thread. Without an outcome (the
/// task was aborted) it cancels the future; a future that is already done is left alone.
template <class T, class ToPython>
class FutureCompletion final : public LoopJob {
 public:
  FutureCompletion(Locals locals, Ref future, ToPython to_python)
      : locals_(std::move(locals)), future_(std::move(future)), to_python_(std::move(to_python)) {}

  void set_value(Value<T> value) { value_.emplace(std::move(value)); }
  void set_error(std::exception_ptr error) { error_ = std::move(error); }
  /// The future's done-callback that aborts the task on cancellation; taken off before delivery so
  /// that a normal completion does not schedule it.
  void set_cancel_callback(Ref callback) { cancel_callback_ = std::move(callback); }

  void run_on_loop() override {
    if (future_done(future_.get())) return;  // cancelled from Python meanwhile: nothing to deliver
    if (cancel_callback_) remove_done_callback(future_.get(), cancel_callback_.get());
    if (value_) {
      Ref result;
      try {
        if constexpr (std::is_void_v<T>) {
          result = to_python_();
        } else {
          result = to_python_(std::move(*value_));
        }
      } catch (...) {
        future_set_error(future_.get(), std::current_exception());
        return;
      }
      future_set_result(future_.get(), std::move(result));
    } else if (error_) {
      future_set_error(future_.get(), error_);
    } else {
      future_cancel(future_.get());
    }
  }

 private:
  Locals locals_;  // released here, on the loop's thread
  Ref future_;
  Ref cancel_callback_;
  ToPython to_python_;
  std::optional<Value<T>> value_;
  std::exception_ptr error_;
};

/// Posts the completion when the engine task ends, however it ends: returned, threw, or was
/// aborted (its frame destroyed at a suspension point).
template <class Job>
class PostOnExit {
 public:
  PostOnExit(std::shared_ptr<LoopBridge> loop, std::unique_ptr<Job> job) : loop_(std::move(loop)), job_(std::move(job)) {}
  PostOnExit(const PostOnExit&) = delete;
  PostOnExit& operator=(const PostOnExit&) = delete;
  ~PostOnExit() { loop_->post(std::move(job_)); }
  Job& job() { return *job_; }

 private:
  std::shared_ptr<LoopBridge> loop_;
  std::unique_ptr<Job> job_;
};

template <class T, class Job>
rt::Task<void> run_then_post(std::shared_ptr<LoopBridge> loop, std::unique_ptr<Job> job, rt::Task<T> body) {
  PostOnExit<Job> post(std::move(loop), std::move(job));
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      post.job().set_value(std::monostate{});
    } else {
      post.job().set_value(co_await std::move(body));
    }
  } catch (...) {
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

 private:
  Ref callback_;
  rt::AbortHandle* abort_;  // inside the callback object, which `callback_` keeps alive
};

}  // namespace detail

template <class T, class ToPython>
void complete_future_with(Ref future, Locals locals, rt::Task<T> body, ToPython to_python);

/// For an asynchronous method: captures the running loop and context, spawns `body` on the shared
/// runtime under those locals, and returns a future on the loop that completes with
/// `to_python(result)` (run on the loop's thread with the lock held; `to_python()` for void) or
/// with the exception `body` threw. Cancelling the future aborts the task. Interpreter lock held.
template <class T, class ToPython>
Ref into_future(rt::Task<T> body, ToPython to_python) {
  Locals locals = capture_locals();
  Ref future = detail::create_future(*locals);
  complete_future_with(future.clone(), std::move(locals), std::move(body), std::move(to_python));
  return future;
}

/// `into_future` for a future that already exists (made on the running loop of `locals`): spawns
/// `body` and completes `future` with its outcome; cancelling the future aborts the task.
template <class T, class ToPython>
void complete_future_with(Ref future, Locals locals, rt::Task<T> body, ToPython to_python) {
  auto job = std::make_unique<detail::FutureCompletion<T, ToPython>>(locals, future.clone(), std::move(to_python));
  detail::AbortOnCancel abort_on_cancel;
  job->set_cancel_callback(abort_on_cancel.callback().clone());
  std::shared_ptr<LoopBridge> loop = locals->loop;
  // The job can run only on this thread, which holds the lock until the callback is armed.
  abort_on_cancel.spawn_and_arm(future.get(),
                                task_locals.scope(std::move(locals), detail::run_then_post(std::move(loop), std::move(job),
                                                                                           std::move(body))));
}

/// For engine code: runs `start()` on the locals' loop thread (lock held) to get an awaitable,
/// runs it as an asyncio task in the captured context, and yields `convert(result)` (also on the
/// loop's thread). The Python exception of the task is thrown as PythonError. Destroying the
/// awaiting frame (the engine gave up) cancels the asyncio task. Holds no thread while waiting.
template <class T, class Start, class Convert>
rt::Task<T> await_python(Locals locals, Start start, Convert convert);

/// `await_python` with the current task's locals.
template <class T, class Start, class Convert>
rt::Task<T> await_python(Start start, Convert convert) {
  return await_python<T>(current_locals(), std::move(start), std::move(convert));
}

/// For synchronous methods: gives up the interpreter lock, drives `task` to completion on the
/// runtime and takes the lock back. On a thread that runs an event loop, the task runs with that
/// loop's locals marked `sync_wait`, so that waiting for a coroutine on the blocked loop raises
/// instead of deadlocking. Interpreter lock held on entry and exit. Call it as `py::block_on`:
/// argument-dependent lookup also finds `rt::block_on`.
template <class T>
T block_on(rt::Task<T> task) {
  Locals locals = capture_sync_locals();
  GilRelease unlocked;
  if (locals) return rt::block_on(task_locals.scope(std::move(locals), std::move(task)));
  return rt::block_on(std::move(task));
}

/// For engine code that must call Python synchronously on a runtime thread: hands the worker's
/// queue to another thread first, then takes the interpreter lock for `f`.
template <class F>
std::invoke_result_t<F> call_python_blocking(F&& f) {
  return rt::block_in_place([&] {
    try {
      GilGuard gil;
      return std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
      // The interpreter shut down while `f` ran and ended this thread as it asked for the lock
      // back. The unwinding cannot cross the runtime's frames, and the thread has no further use.
      park_forever();
    }
  });
}

// ---- engine -> Python ----

namespace detail {

/// The asyncio task of one `await_python`, shared by the waiting engine frame and the loop.
struct PythonTaskState {
  Ref task;                          // loop thread only; empty once the task finished
  std::atomic<bool> abandoned{false};  // the engine gave up
};

template <class T>
using PythonOutcome = std::variant<Value<T>, std::exception_ptr>;

template <class T, class Start, class Convert>
class StartPythonTask final : public LoopJob {
 public:
  StartPythonTask(Locals locals, std::shared_ptr<PythonTaskState> state, Start start, Convert convert,
                  rt::oneshot::Sender<PythonOutcome<T>> sender)
      : locals_(std::move(locals)),
        state_(std::move(state)),
        start_(std::move(start)),
        convert_(std::move(convert)),
        sender_(std::move(sender)) {}

  void run_on_loop() override {
    if (state_->abandoned.load(std::memory_order_acquire)) return;
    try {
      Ref awaitable = start_();
      Ref task = create_task(*locals_, awaitable.get());
      state_->task = task.clone();
      add_done_callback(task.get(), make_callback([state = state_, convert = std::move(convert_),
                                                   sender = std::move(sender_)](PyObject* finished) mutable {
                          state->task.reset();
                          sender.send(outcome(finished, convert));
                        }));
    } catch (...) {
      sender_.send(PythonOutcome<T>(std::current_exception()));
    }
  }

 private:
  static PythonOutcome<T> outcome(PyObject* task, Convert& convert) {
    try {
      Ref result = task_result(task);
      if constexpr (std::is_void_v<T>) {
        convert(result.get());
        return PythonOutcome<T>(std::monostate{});
      } else {
        return PythonOutcome<T>(convert(result.get()));
      }
    } catch (...) {
      return PythonOutcome<T>(std::current_exception());
    }
  }

  Locals locals_;
  std::shared_ptr<PythonTaskState> state_;
  Start start_;
  Convert convert_;
  rt::oneshot::Sender<PythonOutcome<T>> sender_;
};

/// Cancels the asyncio task of an abandoned `await_python`.
class CancelPythonTask final : public LoopJob {
 public:
  explicit CancelPythonTask(std::shared_ptr<PythonTaskState> state) : state_(std::move(state)) {}
  void run_on_loop() override;

 private:
  std::shared_ptr<PythonTaskState> state_;
};

/// Cancels the asyncio task unless disarmed: the engine frame that waits was destroyed.
class CancelUnlessFinished {
 public:
  CancelUnlessFinished(std::shared_ptr<LoopBridge> loop, std::shared_ptr<PythonTaskState> state)
      : loop_(std::move(loop)), state_(std::move(state)) {}
  CancelUnlessFinished(const CancelUnlessFinished&) = delete;
  CancelUnlessFinished& operator=(const CancelUnlessFinished&) = delete;
  ~CancelUnlessFinished() {
    if (!state_) return;
    state_->abandoned.store(true, std::memory_order_release);
    loop_->post(std::make_unique<CancelPythonTask>(std::move(state_)));
  }
  void disarm() { state_.reset(); }

 private:
  std::shared_ptr<LoopBridge> loop_;
  std::shared_ptr<PythonTaskState> state_;
};

}  // namespace detail

template <class T, class Start, class Convert>
rt::Task<T> await_python(Locals locals, Start start, Convert convert) {
  if (!locals || !locals->loop) throw BridgeError::no_loop();
  if (locals->sync_wait) throw BridgeError::would_deadlock();
  auto [sender, receiver] = rt::oneshot::channel<detail::PythonOutcome<T>>();
  auto state = std::make_shared<detail::PythonTaskState>();
  const std::shared_ptr<LoopBridge>& loop = locals->loop;
  detail::CancelUnlessFinished cancel_on_exit(loop, state);
  auto job = std::make_unique<detail::StartPythonTask<T, Start, Convert>>(locals, state, std::move(start),
                                                                          std::move(convert), std::move(sender));
  if (!loop->post(std::move(job))) {
    cancel_on_exit.disarm();
    throw BridgeError::loop_closed();
  }
  std::optional<detail::PythonOutcome<T>> outcome = co_await receiver.recv();
  cancel_on_exit.disarm();
  if (!outcome) throw BridgeError::loop_closed();
  if (auto* error = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*error);
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(*outcome));
}

}  // namespace ploven::py
