// `_PipelineEventStream` (`async for` over a run's stage-tagged events) and `PipelineEvent` (one such
// event). Every stream of a handler reads the handler's one subscription, one reader at a time, so each
// event goes to exactly one of them; the stream ends once the run has ended and its events are read.

#include <string>
#include <utility>

#include "platform/codec/text.h"
#include "python/bind/asyncio.h"
#include "python/pipeline/handler_classes.h"
#include "python/registry.h"
#include "python/workflow/event.h"

namespace ploven::py {

namespace {

/// What a `PipelineEvent` holds. A plain value.
struct PipelineEventValue {
  std::string stage_name;
  std::optional<std::string> branch_name;
  std::string workflow_run_id;
  EventRecord event;
};

const PipelineEventValue& event_value_of(PyObject* self) {
  return *reinterpret_cast<Instance<PipelineEventValue>*>(self)->value;
}

Ref stage_name(PyObject* self) { return to_python(std::string_view(event_value_of(self).stage_name)); }
Ref branch_name(PyObject* self) {
  const auto& branch = event_value_of(self).branch_name;
  return branch ? to_python(std::string_view(*branch)) : none();
}
Ref workflow_run_id(PyObject* self) { return to_python(std::string_view(event_value_of(self).workflow_run_id)); }
Ref event(PyObject* self) { return new_event(event_value_of(self).event); }

PyObject* event_repr(PyObject* self) {
  const PipelineEventValue& value = event_value_of(self);
  std::string text = "PipelineEvent(stage_name=";
  codec::append_debug_quoted(text, value.stage_name);
  text += ", branch_name=";
  if (value.branch_name) {
    text += "Some(";
    codec::append_debug_quoted(text, *value.branch_name);
    text += ")";
  } else {
    text += "None";
  }
  text += ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

const ClassSpec& event_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PipelineEventValue>(
        "PipelineEvent", "An event emitted by a pipeline stage, tagged with stage/branch\nprovenance.");
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&event_repr)});
    s.properties = {
        property<stage_name>("stage_name", "The name of the stage that produced this event."),
        property<branch_name>("branch_name",
                              "For parallel stages, the name of the specific branch.\n`None` for sequential stages."),
        property<workflow_run_id>("workflow_run_id", "The workflow run ID that produced this event."),
        property<event>("event", "The underlying workflow event."),
    };
    using namespace stub;
    s.stub = {attr("stage_name", str()), attr("branch_name", optional(str())), attr("workflow_run_id", str()),
              attr("event", own("Event"))};
    return s;
  }();
  return spec;
}

// ---- _PipelineEventStream ----

using Cell = std::shared_ptr<PipelineEventCell>;

const Cell& cell_of(PyObject* self) { return reinterpret_cast<Instance<PipelineEventCell>*>(self)->value; }

/// A waiting reader's turn at the stream with the event it drew (nullptr at the end), on its way to the
/// reader's loop. The turn (the stream's lock) is held until the reader takes the event there: should
/// the reader be gone by then (its `__anext__` was cancelled), the event is kept for the next reader
/// before the turn passes on, so it is neither lost nor overtaken by a later one. Move-only.
class Turn {
 public:
  Turn(Cell cell, rt::MutexGuard<pipeline::PipelineEventStream> guard, pipeline::PipelineEventPtr event)
      : cell_(std::move(cell)), guard_(std::move(guard)), event_(std::move(event)) {}
  Turn(Turn&&) noexcept = default;
  Turn& operator=(Turn&&) = delete;
  ~Turn() {
    if (event_) cell_->held = std::move(event_);  // the guard is released after this
  }
  pipeline::PipelineEventPtr take() { return std::exchange(event_, nullptr); }
  const Cell& cell() const { return cell_; }

 private:
  Cell cell_;
  rt::MutexGuard<pipeline::PipelineEventStream> guard_;
  pipeline::PipelineEventPtr event_;
};

rt::Task<Turn> next_event(Cell cell) {
  rt::MutexGuard<pipeline::PipelineEventStream> stream = co_await cell->stream.lock();
  pipeline::PipelineEventPtr event = std::exchange(cell->held, nullptr);
  if (!event) {
    rt::Task<std::optional<pipeline::PipelineEventPtr>> receiving = stream->next();
    std::optional<pipeline::PipelineEventPtr> received = co_await std::move(receiving);
    if (received) event = std::move(*received);
  }
  co_return Turn(std::move(cell), std::move(stream), std::move(event));
}

Ref to_pipeline_event(Turn turn) {
  const pipeline::PipelineEventPtr record = turn.take();
  if (!record) {
    PyErr_SetString(PyExc_StopAsyncIteration, "stream exhausted");
    throw_python_error();
  }
  PipelineEventValue value{record->stage_name, record->branch_name, record->workflow_run_id.to_string(),
                           event_to_py_event(*record->event, turn.cell()->registry, /*with_emitted=*/false).record};
  return wrap(pipeline_event_type.get(), std::make_shared<PipelineEventValue>(std::move(value)));
}

Ref anext(PyObject* self) { return into_future(next_event(cell_of(self)), &to_pipeline_event); }

PyObject* aiter(PyObject* self) { return Py_NewRef(self); }

const ClassSpec& stream_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PipelineEventCell>("_PipelineEventStream", "Async iterator over streamed pipeline events.");
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_am_aiter, reinterpret_cast<void*>(&aiter)});
    s.slots.push_back({Py_am_anext, reinterpret_cast<void*>(&unary_entry<anext>)});
    using namespace stub;
    s.stub = {method("__aiter__", {}, own("_PipelineEventStream")),
              method("__anext__", {}, awaitable(own("PipelineEvent")))};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot pipeline_event_type(&event_spec);
TypeSlot pipeline_event_stream_type(&stream_spec);

Ref new_pipeline_event_stream(std::shared_ptr<PipelineEventCell> events) {
  return wrap(pipeline_event_stream_type.get(), std::move(events));
}

}  // namespace ploven::py
