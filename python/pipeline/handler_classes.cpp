/*
 * Exposes a running pipeline to Python as a handler whose methods mostly return awaitables. The
 * methods share one state object: most lock its slot to reach the engine handle, while progress
 * and event streaming go around the slot and so never wait for a pause or snapshot in flight.
 * Taking the result, or pausing successfully, empties the slot and sets the consumed flag; later
 * calls that need the handle then fail. Engine work runs in coroutines that own a share of the
 * state, and small converters turn their C++ results into Python objects at the end.
 */
#include "python/pipeline/handler_classes.h"

#include <string>
#include <utility>

#include "python/add_classes.h"
#include "python/bind/asyncio.h"
#include "python/convert.h"
#include "python/handler_slot.h"
#include "python/error.h"
#include "python/pipeline/exception_class.h"
#include "python/pipeline/record_classes.h"
#include "python/registry.h"
#include "python/types/progress_snapshot.h"
#include "python/types/token_usage.h"
#include "python/workflow/event_mirrors.h"

namespace ploven::py {

// Members are initialised in declaration order, which puts the slot last. The event stream,
// session registry and progress reader must be drawn from the handler before it is moved into the
// slot; declaring the slot earlier would read a moved-from handler.
PipelineHandlerState::PipelineHandlerState(pipeline::PipelineHandler handler)
    : events(std::make_shared<PipelineEventCell>(handler.take_first_stream(), handler.session_refs())),
      progress(handler.progress_reader()),
      slot(std::move(handler)) {}

std::shared_ptr<PipelineHandlerState> make_pipeline_handler_state(pipeline::PipelineHandler handler) {
  return std::make_shared<PipelineHandlerState>(std::move(handler));
}

namespace {

using State = std::shared_ptr<PipelineHandlerState>;
using EngineHandler = pipeline::PipelineHandler;

// The reference points into the Python object. Coroutines take the state by value, so their copy
// keeps it alive even if the handler object is released while they are suspended.
const State& state_of(PyObject* self) { return reinterpret_cast<Instance<PipelineHandlerState>*>(self)->value; }


Ref to_none() { return none(); }
Ref to_snapshot(pipeline::PipelineSnapshot snapshot) { return wrap_pipeline_snapshot(std::move(snapshot)); }

// ---- result ----

rt::Task<pipeline::PipelineResult> take_result(State state) {
  // From here the handle is a local of this coroutine, so the slot is not held while the run
  // finishes. A second `result` or a `pause` made meanwhile fails at once instead of waiting for
  // the end of the run.
  EngineHandler handler = co_await take_handle<EngineHandler>(state, HandlerConsumed());
  // Relaxed order is enough: the flag publishes no other data, and the progress reader stays
  // usable on its own.
  state->consumed.store(true, std::memory_order_relaxed);
  rt::Task<pipeline::PipelineResult> finishing = std::move(handler).result();
  co_return co_await std::move(finishing);
}

Ref result(PyObject* self) {
  return into_future(take_result(state_of(self)),
                     [](pipeline::PipelineResult result) { return wrap_pipeline_result(std::move(result)); });
}

/// Runs `use(handler)` on the engine handle while holding the slot; fails once it is consumed.
template <class T, class Use>
rt::Task<T> with_handler(State state, Use use) {
  // The callable gets the handle by reference and returns without awaiting, so the slot is held
  // only briefly. Operations that must wait for the run while holding it, such as `pause_run`,
  // lock the slot themselves.
  return with_handle<T>(std::move(state), std::move(use), HandlerConsumed());
}

// Needs the handle, so once the handler is consumed this fails, whereas `progress` answers None.
Ref usage_total(PyObject* self) {
  return into_awaitable(
      with_handler<engine::TokenUsage>(state_of(self), [](EngineHandler& h) { return h.usage_total(); }),
      [](engine::TokenUsage usage) { return wrap_token_usage(usage); });
}

Ref cost_total_usd(PyObject* self) {
  return into_awaitable(with_handler<double>(state_of(self), [](EngineHandler& h) { return h.cost_total_usd(); }),
                        [](double cost) { return to_python(cost); });
}

// ---- steering ----

// The slot stays locked until the run has answered, so a concurrent `pause` or `result` waits and then
// finds the handler consumed. A pause that fails (the run had already ended) leaves the handle where it
// is, so `result` still yields the finished run's outcome.
rt::Task<pipeline::PipelineSnapshot> pause_run(State state) {
  auto slot = co_await state->slot.lock();
  // Tested after the lock is won, since an earlier holder may have emptied the slot while this
  // call was queued.
  if (!*slot) throw HandlerConsumed();
  rt::Task<pipeline::PipelineSnapshot> pausing = (*slot)->pause();
  pipeline::PipelineSnapshot snapshot = co_await std::move(pausing);
  slot->reset();  // the run has stopped: nothing more to collect
  // Reached only when the pause succeeded. Until this store `progress` keeps giving readings, even
  // while the pause is pending.
  state->consumed.store(true, std::memory_order_relaxed);
  co_return snapshot;
}

Ref pause(PyObject* self) { return into_future(pause_run(state_of(self)), &to_snapshot); }

// Unlike `pause_run` this leaves the handle in the slot and the flag unset, so it can be called
// repeatedly, and a failed capture does not consume the handler.
rt::Task<pipeline::PipelineSnapshot> take_snapshot(State state) {
  // Held across the wait, so the other methods queue behind it.
  auto slot = co_await state->slot.lock();
  if (!*slot) throw HandlerConsumed();
  rt::Task<pipeline::PipelineSnapshot> capturing = (*slot)->snapshot();
  co_return co_await std::move(capturing);
}

Ref snapshot(PyObject* self) { return into_future(take_snapshot(state_of(self)), &to_snapshot); }

Ref resume_in_place(PyObject* self) {
  return into_awaitable(with_handler<void>(state_of(self), [](EngineHandler& h) { h.resume_in_place(); }), &to_none);
}

// Does not consume the handler: the handle stays in the slot, so `result` can still be awaited
// afterwards. The call queues behind a `pause` or `snapshot` that holds the slot.
Ref abort(PyObject* self) {
  return into_awaitable(with_handler<void>(state_of(self), [](EngineHandler& h) { h.abort(); }), &to_none);
}

// The response is optional for binding because an `InputResponseEvent` carries its own; the method
// itself insists on it for the string form.
constexpr Param kRespondParams[] = {{"request_id"}, {"response", false}};
constexpr Signature kRespondSignature("respond_to_input", kRespondParams);

// Accepts either an event or a request id with a response. Everything is converted to C++ values
// before the awaitable is made, so a bad argument raises from the call itself, not from the await.
Ref respond_to_input(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<2> bound = bind<2>(kRespondSignature, args, nargs, kwnames);
  std::string request_id;
  codec::Json response;
  if (std::optional<engine::InputResponseEvent> event = input_response_of(bound[0])) {
    request_id = event->request_id;
    response = event->response;
  } else {
    request_id = extract_string(bound[0], {"respond_to_input", "request_id"});
    // An explicit None counts as missing. With "r1" as the id, omitting the response and passing
    // None both raise TypeError, while passing 0 goes on to be converted and sent.
    if (bound[1] == nullptr || bound[1] == Py_None) {
      PyErr_SetString(PyExc_TypeError, "respond_to_input: 'response' is required when 'request_id' is a string");
      throw_python_error();
    }
    response = py_to_json(bound[1]);
  }
  // Owns plain C++ values and no Python references, so it can run on an engine thread without the
  // interpreter lock.
  auto send = [request_id = std::move(request_id), response = std::move(response)](EngineHandler& h) {
    h.respond_to_input(request_id, response);
  };
  return into_awaitable(with_handler<void>(state_of(self), std::move(send)), &to_none);
}

// ---- progress and events ----

// Read without the slot: waiting for it here could block the event loop behind a `pause` or `snapshot`
// whose run is itself waiting for that loop (an `async def` persistence callback or loop predicate).
Ref progress(PyObject* self) {
  const State& state = state_of(self);
  // A `result` or `pause` finishing at the same moment may or may not be seen here; the caller
  // gets None or one last reading, and both are valid.
  if (state->consumed.load(std::memory_order_relaxed)) return none();
  const pipeline::PipelineProgress reading = state->progress.read();
  return wrap_progress_snapshot(
      ProgressReading{reading.current_stage_index, reading.total_stages, reading.percent, std::nullopt});
}

// Each call wraps the same event cell, so two streams divide the events between them instead of
// each seeing them all. The slot is not consulted, so this also works after the handler is
// consumed.
Ref stream_events(PyObject* self) { return new_pipeline_event_stream(state_of(self)->events); }

PyObject* handler_repr(PyObject*) { return PyUnicode_FromString("PipelineHandler(...)"); }

// The text before the "--" line in each docstring is the signature CPython shows through
// `__text_signature__`, so it must keep that exact layout and match the real parameters.
std::vector<PyMethodDef> handler_methods() {
  return {
      noargs_method<result>("result", "result($self)\n--\n\nAwait the final pipeline result."),
      noargs_method<usage_total>("usage_total",
                                 "usage_total($self)\n--\n\n"
                                 "Snapshot the running aggregate `TokenUsage` for this pipeline run."),
      noargs_method<cost_total_usd>("cost_total_usd",
                                    "cost_total_usd($self)\n--\n\n"
                                    "Snapshot the running aggregate cost in USD for this pipeline run."),
      method<respond_to_input>("respond_to_input",
                               "respond_to_input($self, request_id, response=None)\n--\n\n"
                               "Deliver a human-in-the-loop response to the active stage's inner\n"
                               "workflow(s)."),
      noargs_method<progress>("progress",
                              "progress($self)\n--\n\n"
                              "Snapshot the pipeline's current progress without affecting execution.\n\n"
                              "`None` once the handler is consumed."),
      noargs_method<stream_events>(
          "stream_events",
          "stream_events($self)\n--\n\nCreate an async iterator over intermediate events from pipeline stages."),
      noargs_method<pause>("pause",
                           "pause($self)\n--\n\n"
                           "Pause the running pipeline and return a snapshot.\n\n"
                           "Consumes the handler since the pipeline is no longer running after\n"
                           "a pause. The returned `PipelineSnapshot` can be passed to\n"
                           "`Pipeline.resume(...)`."),
      noargs_method<snapshot>("snapshot",
                              "snapshot($self)\n--\n\n"
                              "Capture a snapshot of the pipeline's current state without stopping it.\n\n"
                              "Live and non-destructive: the pipeline keeps running. The returned\n"
                              "`PipelineSnapshot` can be passed to `Pipeline.resume(...)`. Mirrors\n"
                              "`WorkflowHandler.snapshot()`."),
      noargs_method<resume_in_place>("resume_in_place",
                                     "resume_in_place($self)\n--\n\n"
                                     "Resume a paused pipeline in place.\n\n"
                                     "Forwards to the active stage's inner workflow(s) so a workflow parked\n"
                                     "on an `InputRequestEvent` (or paused) unparks and continues. A no-op\n"
                                     "between stages, where nothing is parked."),
      noargs_method<abort>("abort", "abort($self)\n--\n\nAbort the running pipeline."),
  };
}

// Typing stubs, kept by hand in step with `handler_methods`. `respond_to_input` appears twice, as
// one overload for each call form.
stub::Records handler_stubs() {
  using namespace stub;
  return {method("result", {}, awaitable(own("PipelineResult"))),
          method("usage_total", {}, awaitable(own("TokenUsage"))),
          method("cost_total_usd", {}, awaitable(floating())),
          // Either an `InputResponseEvent` alone, or a request id with the response value.
          method("respond_to_input", {{"request_id", own("InputResponseEvent")}, {"response", none_type()}},
                 awaitable(none_type())),
          method("respond_to_input", {{"request_id", str()}, {"response", object(), true}}, awaitable(none_type())),
          method("progress", {}, optional(own("ProgressSnapshot"))),
          method("stream_events", {}, own("_PipelineEventStream")),
          method("pause", {}, awaitable(own("PipelineSnapshot"))),
          method("snapshot", {}, awaitable(own("PipelineSnapshot"))),
          method("resume_in_place", {}, awaitable(none_type())),
          method("abort", {}, awaitable(none_type()))};
}

const ClassSpec& handler_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PipelineHandlerState>(
        "PipelineHandler",
        "Handle to a running pipeline.\n\n"
        "Use `result()` to await the final `PipelineResult`, `stream_events()`\n"
        "to iterate over intermediate events, `pause()` to capture a snapshot,\n"
        "`resume_in_place()` to continue a paused pipeline, `snapshot()` to\n"
        "capture state without stopping, or `abort()` to terminate.");
    // Python code cannot construct a handler. Instances come from `new_pipeline_handler`, which
    // supplies the state that `state_of` dereferences without a check.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&handler_repr)});
    s.methods = handler_methods();
    s.stub = handler_stubs();
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot pipeline_handler_type(&handler_spec);

Ref new_pipeline_handler(std::shared_ptr<PipelineHandlerState> state) {
  return wrap(pipeline_handler_type.get(), std::move(state));
}

void add_pipeline_handler_classes(PyObject* module) {
  module_add_classes(module, {&pipeline_handler_type, &pipeline_event_stream_type, &pipeline_event_type});
}

}  // namespace ploven::py
