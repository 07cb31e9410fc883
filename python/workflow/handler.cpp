/*
 * Presents a running engine workflow to Python as an object whose calls mostly return awaitables.
 * The shared state keeps the engine handler in a lockable slot: control calls and totals use it in
 * place, while awaiting the result moves it out for good. Later calls that need the slot then
 * raise the run's failure or a consumed error. The event stream, session registry, failure record
 * and run guard are taken from the handler beforehand, so they stay usable once the slot is empty.
 * Helpers here also stop a run when a Python future is cancelled and turn a finished run into its
 * Python result.
 */
#include "python/workflow/handler.h"

#include <string>

#include "engine/snapshot/snapshot_codec.h"
#include "python/bind/asyncio.h"
#include "python/bind/callback.h"
#include "python/convert.h"
#include "python/error.h"
#include "python/handler_slot.h"
#include "python/registry.h"
#include "python/types/token_usage.h"
#include "python/workflow/event_mirrors.h"
#include "python/workflow/workflow_result.h"

namespace ploven::py {

// The callback shares ownership of `stop`, so the caller need not keep it. Done callbacks run on
// every kind of completion, so a future that finished normally or with an error is filtered out
// here.
void StopOnCancel::watch(const std::shared_ptr<StopOnCancel>& stop, PyObject* future) {
  Ref callback = make_callback([stop](PyObject* done) {
    if (future_cancelled(done)) stop->cancelled();
  });
  Ref added = checked(PyObject_CallMethod(future, "add_done_callback", "O", callback.get()));
}

// Cancellation and the stopper may arrive in either order, possibly from different threads. If the
// future was cancelled first, the run is stopped here at once; otherwise the stopper is kept for
// `cancelled`. The lock makes check and store one step, so a cancellation cannot slip between them
// unseen.
void StopOnCancel::arm(engine::RunStopper stopper) {
  std::lock_guard held(lock_);
  if (cancelled_) {
    stopper.stop();
  } else {
    stopper_ = std::move(stopper);
  }
}

void StopOnCancel::cancelled() {
  std::lock_guard held(lock_);
  // Recorded even when no stopper is there yet, since `arm` looks at it later.
  cancelled_ = true;
  if (stopper_) stopper_->stop();
}

// Uses up the engine handler and waits for the run to end. Building the Python event and result
// objects is left to `run_result_to_python`.
rt::Task<RunResultContents> finish_run(engine::WorkflowHandler handler) {
  engine::WorkflowResult result = co_await std::move(handler).result();
  // Must come before the `co_return`, which moves `session_refs` out of `result`.
  EventContents event = event_to_py_event(*result.event, result.session_refs, /*with_emitted=*/false);
  co_return RunResultContents{std::move(event.record), std::move(result.session_refs), result.usage_total,
                              result.cost_total_usd};
}

Ref run_result_to_python(RunResultContents contents) {
  // The two structs order their totals differently: `RunResultContents` has usage before cost,
  // `WorkflowResultValue` takes cost before usage.
  return new_workflow_result(WorkflowResultValue{new_event(std::move(contents.event)), std::move(contents.session_refs),
                                                 contents.cost_total_usd, contents.usage_total});
}

using Slot = HandleSlot<engine::WorkflowHandler>;

// Members are initialized in the order they are declared, whatever the constructor's list says.
// `slot` must stay last, because it moves the handler from which the four members above it are
// read.
struct HandlerState {
  explicit HandlerState(engine::WorkflowHandler handler)
      : guard(std::make_shared<RunGuard>(handler.stopper())),
        stream(std::make_shared<EventStreamState>(take_stream(handler))),
        registry(handler.session_refs()),
        failure(handler.failure()),
        slot(std::move(handler)) {}

  // Takes the receiver that all streams of this handler will share. A handler whose initial stream
  // was already taken breaks a precondition, hence `fatal` and not a Python error.
  static engine::EventStreamReceiver take_stream(engine::WorkflowHandler& handler) {
    std::optional<engine::EventStreamReceiver> receiver = handler.take_stream();
    if (!receiver) fatal("WorkflowHandler must expose a pre-subscribed initial stream");
    return std::move(*receiver);
  }

  // Also held by each stream and by a pending `result`, so dropping the Python handler does not by
  // itself release the guard.
  std::shared_ptr<RunGuard> guard;
  std::shared_ptr<EventStreamState> stream;
  std::shared_ptr<engine::SessionRefRegistry> registry;
  std::shared_ptr<engine::RunFailure> failure;  // what the run failed with, once it has
  Slot slot;  // empty once `result` has taken the engine handler
};

namespace {

using State = std::shared_ptr<HandlerState>;

// The reference is good only while `self` lives. The tasks below take `State` by value, so a call
// already started keeps the state even if Python drops the handler.
const State& state_of(PyObject* self) { return reinterpret_cast<Instance<HandlerState>*>(self)->value; }

BindingError handler_consumed() { return BindingError(BindingError::Kind::Workflow, "Handler already consumed"); }

// What a call after `result` took the engine handler raises: the run's failure when it failed (a later
// `result()` or `snapshot()` of a failed run says what failed), else "Handler already consumed".
auto consumed_error(const State& state) {
  // Captures the failure record, not its present content, so the choice of error is made when the
  // function is called. A run that fails while a call is waiting for the slot is therefore
  // reported with its own error.
  return [failure = state->failure] {
    if (std::optional<engine::WorkflowError> error = failure->get()) throw std::move(*error);
    throw handler_consumed();
  };
}

Ref to_none() { return none(); }

// ---- result and totals ----

// The awaitable holds its share of the run until the run has ended: a caller that keeps only the
// awaitable (`await (await wf.run_with_handler()).result()`) still gets the outcome.
rt::Task<RunResultContents> take_result(State state) {
  const std::shared_ptr<RunGuard> share = state->guard;
  // Built in a statement of its own because the next line moves `state` away. Within a single call
  // the order of evaluating arguments is not fixed, and `consumed_error` could find an empty
  // pointer.
  auto consumed = consumed_error(state);
  // From here on the slot is empty, so a second `result()` fails with the consumed error and does
  // not wait for the same run again.
  engine::WorkflowHandler handler = co_await take_handle<engine::WorkflowHandler>(std::move(state), std::move(consumed));
  co_return co_await finish_run(std::move(handler));
}

Ref result(PyObject* self) { return into_future(take_result(state_of(self)), &run_result_to_python); }

/// Runs `use(handler)` on the engine handler while holding the slot; fails once it is consumed.
template <class T, class Use>
rt::Task<T> with_handler(State state, Use use) {
  // Separate from the call below for the same reason as in `take_result`: `state` is moved there.
  auto consumed = consumed_error(state);
  return with_handle<T>(std::move(state), std::move(use), std::move(consumed));
}

Ref usage_total(PyObject* self) {
  // The total is read with the slot held; only the plain value goes on to the second function,
  // which makes the Python object.
  return into_awaitable(with_handler<engine::TokenUsage>(state_of(self), [](auto& h) { return h.usage_total(); }),
                        [](engine::TokenUsage usage) { return wrap_token_usage(usage); });
}

Ref cost_total_usd(PyObject* self) {
  return into_awaitable(with_handler<double>(state_of(self), [](auto& h) { return h.cost_total_usd(); }),
                        [](double cost) { return to_python(cost); });
}

// ---- run control ----

Ref pause(PyObject* self) {
  return into_awaitable(with_handler<void>(state_of(self), [](auto& h) { h.pause(); }), &to_none);
}

Ref resume_in_place(PyObject* self) {
  return into_awaitable(with_handler<void>(state_of(self), [](auto& h) { h.resume_in_place(); }), &to_none);
}

// Needs the engine handler like the other control calls, so it has to reach the slot before
// `result` does; after that it raises the consumed error and does not touch the run.
Ref abort(PyObject* self) {
  return into_awaitable(with_handler<void>(state_of(self), [](auto& h) { h.abort(); }), &to_none);
}

rt::Task<std::string> take_snapshot(State state) {
  // The slot is held across the wait, so `result` and the other methods queue behind it.
  auto slot = co_await state->slot.lock();
  // Checked only after the lock is won: a `result` queued ahead may have emptied the slot while
  // this call waited.
  if (!*slot) throw_consumed(consumed_error(state));
  engine::WorkflowSnapshot snapshot = co_await (*slot)->snapshot();
  co_return engine::to_json(snapshot);
}

Ref snapshot(PyObject* self) {
  return into_future(take_snapshot(state_of(self)), [](std::string text) { return to_python(std::string_view(text)); });
}

constexpr Param kRespondParams[] = {{"request_id"}, {"response", false}};
constexpr Signature kRespondSignature("respond_to_input", kRespondParams);

// Accepts two call shapes. An `InputResponseEvent` as the first argument is used as it is;
// otherwise that argument must be a string id, and the event is built from both arguments. For
// example, `respond_to_input("r1", {"ok": True})` answers request "r1" with that dictionary as
// JSON.
Ref respond_to_input(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<2> bound = bind<2>(kRespondSignature, args, nargs, kwnames);
  std::optional<engine::InputResponseEvent> response = input_response_of(bound[0]);
  if (!response) {
    std::string request_id = extract_string(bound[0], {"respond_to_input", "request_id"});
    // A null pointer means the argument was left out, `Py_None` that None was passed. Both are
    // refused, so a null answer cannot be given together with a string id.
    if (bound[1] == nullptr || bound[1] == Py_None) {
      PyErr_SetString(PyExc_TypeError, "respond_to_input: 'response' is required when 'request_id' is a string");
      throw_python_error();
    }
    // Converted during the call, so a value that cannot become JSON raises here and not from the
    // awaitable.
    response.emplace(std::move(request_id), py_to_json(bound[1]));
  }
  return into_awaitable(
      with_handler<void>(state_of(self), [response = std::move(*response)](auto& h) { h.respond_to_input(response); }),
      &to_none);
}

Ref stream_events(PyObject* self) {
  const State& state = state_of(self);
  // Uses the parts set aside at construction and never the slot, so it works while a snapshot
  // holds the slot and after `result` has taken the handler. A further stream carries on from the
  // shared receiver; it does not replay events already handed out.
  return new_event_stream(state->stream, state->registry, state->guard);
}

PyObject* handler_repr(PyObject*) { return PyUnicode_FromString("WorkflowHandler(...)"); }

const ClassSpec& handler_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<HandlerState>(
        "WorkflowHandler",
        "Handle to a running workflow.\n\n"
        "Stream its events with `async for ev in handler.stream_events()`, answer input requests with\n"
        "`respond_to_input`, pause, snapshot or abort it, and await `result()` for the final\n"
        "`WorkflowResult`.\n\n"
        "Example:\n"
        "    handler = await workflow.run_with_handler(topic=\"tea\")\n"
        "    async for ev in handler.stream_events():\n"
        "        print(ev.event_type)\n"
        "    result = await handler.result()");
    // Python code cannot construct the class, so instances come from `new_workflow_handler` with a
    // state supplied, which `state_of` relies on.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&handler_repr)});
    s.methods = {
        noargs_method<result>("result", "result($self)\n--\n\nAwait the final workflow result."),
        noargs_method<usage_total>("usage_total",
                                   "usage_total($self)\n--\n\n"
                                   "Snapshot the running aggregate `TokenUsage` for this workflow run."),
        noargs_method<cost_total_usd>("cost_total_usd",
                                      "cost_total_usd($self)\n--\n\n"
                                      "Snapshot the running aggregate cost in USD for this workflow run."),
        noargs_method<stream_events>("stream_events",
                                     "stream_events($self)\n--\n\nCreate an async iterator over intermediate events."),
        noargs_method<pause>("pause", "pause($self)\n--\n\nPause the running workflow."),
        noargs_method<resume_in_place>("resume_in_place",
                                       "resume_in_place($self)\n--\n\nResume a paused workflow in place."),
        noargs_method<snapshot>("snapshot",
                                "snapshot($self)\n--\n\nCapture a snapshot of the current workflow state."),
        noargs_method<abort>("abort", "abort($self)\n--\n\nAbort the running workflow."),
        method<respond_to_input>("respond_to_input",
                                 "respond_to_input($self, request_id, response=None)\n--\n\n"
                                 "Respond to an input request from a workflow step."),
    };
    using namespace stub;
    s.stub = {method("result", {}, awaitable(own("WorkflowResult"))),
              method("usage_total", {}, awaitable(own("TokenUsage"))),
              method("cost_total_usd", {}, awaitable(floating())),
              method("stream_events", {}, own("_EventStream")),
              method("pause", {}, awaitable(none_type())),
              method("resume_in_place", {}, awaitable(none_type())),
              method("snapshot", {}, awaitable(str())),
              method("abort", {}, awaitable(none_type())),
              // Either an `InputResponseEvent` alone, or a request id with the response value.
              method("respond_to_input", {{"request_id", own("InputResponseEvent")}, {"response", none_type()}},
                     awaitable(none_type())),
              method("respond_to_input", {{"request_id", str()}, {"response", object(), true}},
                     awaitable(none_type()))};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot workflow_handler_type(&handler_spec);

// The handler must still have its initial stream, since `take_stream` treats a missing one as
// fatal.
std::shared_ptr<HandlerState> make_handler_state(engine::WorkflowHandler handler) {
  return std::make_shared<HandlerState>(std::move(handler));
}

Ref new_workflow_handler(std::shared_ptr<HandlerState> state) { return wrap(workflow_handler_type.get(), std::move(state)); }

void add_handler_classes(PyObject* module) {
  module_add_class(module, workflow_handler_type);
  module_add_class(module, event_stream_type);
}

}  // namespace ploven::py
