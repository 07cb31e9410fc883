// `_PipelineEventStream` (`async for` over a run's stage-tagged events) and `PipelineEvent` (one such
// event). Every stream of a handler reads the handler's one subscription, one reader at a time, so each
// event goes to exactly one of them; the stream ends once the run has ended and its events are read.

#include <string>
#include <utility>

#include "platform/codec/text.h"
#include "python/bind/asyncio.h"
#include "python/pipeline/handler.h"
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

/// The next event's contents (made without the interpreter lock), or nullopt at the end.
rt::Task<std::optional<PipelineEventValue>> next_event(Cell cell) {
  auto stream = co_await cell->stream.lock();
  rt::Task<std::optional<pipeline::PipelineEventPtr>> receiving = stream->next();
  std::optional<pipeline::PipelineEventPtr> received = co_await std::move(receiving);
  if (!received) co_return std::nullopt;
  const pipeline::PipelineEvent& record = **received;
  PipelineEventValue value{record.stage_name, record.branch_name, record.workflow_run_id.to_string(),
                           event_to_py_event(*record.event, cell->registry, /*with_emitted=*/false).record};
  co_return value;
}

Ref to_pipeline_event(std::optional<PipelineEventValue> value) {
  if (!value) {
    PyErr_SetString(PyExc_StopAsyncIteration, "stream exhausted");
    throw_python_error();
  }
  return wrap(pipeline_event_type.get(), std::make_shared<PipelineEventValue>(std::move(*value)));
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
