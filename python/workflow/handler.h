#pragma once
// The Python handle of a run: `WorkflowHandler` (result, running totals, run control) and
// `_EventStream` (the run's published events for `async for`), with `finish_run`, which `result`
// shares with `Workflow.run`.
//
// A run lives as long as something can still observe it: the handler, an awaitable of one of its
// methods, an event stream, or the task of `Workflow.run`. They share one RunGuard; when the last of
// them goes, the guard aborts the run, so nothing is left running in the background.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/run/handler.h"
#include "engine/state/session_ref.h"
#include "engine/events/usage.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"
#include "python/bind/class.h"
#include "python/workflow/event.h"

namespace ploven::py {

/// Aborts its run when destroyed (a run that has already ended ignores it). Thread-safe.
class RunGuard {
 public:
  explicit RunGuard(engine::RunStopper stopper) : stopper_(std::move(stopper)) {}
  ~RunGuard() { stopper_.stop(); }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  engine::RunStopper stopper_;
};

/// Stops a run the moment the future of its `Workflow.run` call is cancelled: the future's done-callback
/// runs on the loop's thread before the awaiting caller sees CancelledError, so no step starts after
/// the caller has seen it (aborting the run's task alone takes effect later, on a runtime thread).
/// Thread-safe.
class StopOnCancel {
 public:
  /// Adds to `future` the done-callback that stops the run of `stop` on cancellation. Interpreter lock
  /// held.
  static void watch(const std::shared_ptr<StopOnCancel>& stop, PyObject* future);
  /// The run has started: stop it now when the cancellation came first, else keep its stopper.
  void arm(engine::RunStopper stopper);

 private:
  void cancelled();

  std::mutex lock_;
  bool cancelled_ = false;
  std::optional<engine::RunStopper> stopper_;
};

/// What a finished run yields, as far as it can be made without the interpreter lock.
struct RunResultContents {
  EventRecord event;
  std::shared_ptr<engine::SessionRefRegistry> session_refs;
  engine::TokenUsage usage_total;
  double cost_total_usd = 0.0;
};

/// Waits for the run's end and yields its result, or throws its WorkflowError. Consumes `handler`.
rt::Task<RunResultContents> finish_run(engine::WorkflowHandler handler);

/// The `WorkflowResult` of finished contents. Interpreter lock held.
Ref run_result_to_python(RunResultContents contents);

/// The event stream every `_EventStream` of one handler draws from: the receiver subscribed when the
/// run started, behind an asynchronous lock so that each event goes to exactly one reader.
struct EventStreamState {
  explicit EventStreamState(engine::EventStreamReceiver receiver) : receiver(std::move(receiver)) {}

  /// Puts back an event taken for a reader that has gone (its `__anext__` was cancelled): it is the
  /// oldest event not yet handed out, so the next reader gets it first. Both run with the receiver's
  /// lock held, so that no reader draws a later event from the receiver before one put back.
  void give_back(engine::SharedEvent event);
  /// The oldest event put back, if any.
  engine::SharedEvent take_given_back();

  rt::Mutex<engine::EventStreamReceiver> receiver;
  /// A reader drew the end marker: the run has ended, so a reader that finds nothing more ends at
  /// once instead of waiting for the channel to close.
  std::atomic<bool> ended{false};

 private:
  std::mutex given_back_lock_;
  std::deque<engine::SharedEvent> given_back_;
};

/// Everything a `WorkflowHandler` shares with its awaitables and streams (defined in handler.cpp).
/// Made without the interpreter lock; dropping the last holder aborts the run.
struct HandlerState;
std::shared_ptr<HandlerState> make_handler_state(engine::WorkflowHandler handler);

/// A new `WorkflowHandler` around a started run's state. Interpreter lock held.
Ref new_workflow_handler(std::shared_ptr<HandlerState> state);

extern TypeSlot workflow_handler_type;
extern TypeSlot event_stream_type;

/// A new `_EventStream` over `stream`, keeping the run alive through `guard`. Interpreter lock held.
Ref new_event_stream(std::shared_ptr<EventStreamState> stream, std::shared_ptr<engine::SessionRefRegistry> registry,
                     std::shared_ptr<RunGuard> guard);

/// The events `object` reads when it is an `_EventStream`, else nullptr.
std::shared_ptr<EventStreamState> event_stream_state(PyObject* object);

/// Adds `WorkflowHandler` and `_EventStream` to the module, in that order.
void add_handler_classes(PyObject* module);

}  // namespace ploven::py
