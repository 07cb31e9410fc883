/*
 * Exposes four engine records to Python as read-only classes. A record arrives by value, is moved
 * into a shared pointer inside a Python instance, and each getter then converts one field per
 * read. Nested stage results and workflow snapshots are copied into instances of their own, so
 * they can outlive the object they were read from. Conversion takes two paths: a result's final
 * output and shared state may be unpickled, while stage outputs and the contents of a snapshot
 * come back as plain data. Snapshots leave as JSON text and return through `from_json`, or are
 * copied back out for the engine by `extract_pipeline_snapshot`.
 */
#include "python/pipeline/record_classes.h"

#include <memory>
#include <string>
#include <utility>

#include "engine/core/error.h"
#include "engine/snapshot/snapshot_codec.h"
#include "pipeline/snapshot_json.h"
#include "platform/codec/text.h"
#include "python/add_classes.h"
#include "python/argument_checks.h"
#include "python/convert.h"
#include "python/registry.h"
#include "python/types/record.h"
#include "python/types/token_usage.h"

namespace ploven::py {

namespace {

// The cast is unchecked: `self` must be an instance of the class whose spec was made for `T`, with
// its value already set. Getters, methods and reprs meet this because Python checks the receiver's
// type before calling them. Listing a getter in another record's spec would read the value as the
// wrong type. The reference points into the instance and is good only while `self` lives.
template <class T>
const T& record_of(PyObject* self) {
  return *reinterpret_cast<Instance<T>*>(self)->value;
}

// A run's result is this process's own data: the pickled values in it were sealed here.
Ref to_py(const codec::Json& value) { return json_to_py(value, Trust::Trusted); }
// Snapshots and stage records are views for inspection, whoever made them: data only, never unpickled.
Ref view_to_py(const codec::Json& value) { return json_to_py(value, Trust::Untrusted); }

Ref text(std::string_view value) { return to_python(value); }

// Collects the entries into one JSON object so that the whole state is converted in a single call
// and under one trust level, which the caller chooses: a snapshot asks for data only, a result
// allows unpickling. Values are copied, so the record stays as it was. An empty map still makes an
// empty object, not a null.
Ref shared_state_to_py(const std::map<std::string, codec::Json>& shared_state, Trust trust) {
  codec::Json::Object object;
  for (const auto& [key, value] : shared_state) object.insert_or_assign(key, value);
  return json_to_py(codec::Json(std::move(object)), trust);
}

// Each record is copied into its own shared pointer, so an element the caller keeps stays usable
// after the snapshot or result it came from is gone. Two reads of the same attribute give
// different lists with different elements.
template <class T>
Ref list_of(const std::vector<T>& records, TypeSlot& type) {
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(records.size())));
  for (size_t i = 0; i < records.size(); ++i) {
    // `PyList_SET_ITEM` takes over the reference, hence the `release()`; keeping it in the `Ref`
    // as well would drop it twice. If wrapping a later record throws, the slots not yet filled are
    // still null, which list deallocation accepts, so `list` can be dropped half built.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), wrap(type.get(), std::make_shared<T>(records[i])).release());
  }
  return list;
}

// Returns a new reference, or null with the Python error set when the bytes are not valid UTF-8,
// which is the contract of a repr slot. Passing the size keeps any embedded zero bytes.
PyObject* repr_text(const std::string& value) { return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())); }

// Shared base of the four record classes. The caller adds properties, methods and stub entries to
// the spec it gets back.
template <class Spec>
ClassSpec sealed_spec(const char* name, const char* doc, reprfunc repr) {
  ClassSpec s = instance_spec<Spec>(name, doc);
  // Calling the class from Python raises TypeError, so instances come only from `wrap` on a filled
  // record and `record_of` has a value to read.
  s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});
  return s;
}

// ---- StageResult ----

using pipeline::StageResult;

Ref stage_name(PyObject* self) { return text(record_of<StageResult>(self).name); }
// Stays plain data even when the stage was read from a `PipelineResult`: `final_output` may
// rebuild pickled objects, while the same value seen through `stage_results` does not.
Ref stage_output(PyObject* self) { return view_to_py(record_of<StageResult>(self).output); }
Ref stage_skipped(PyObject* self) { return to_python_bool(record_of<StageResult>(self).skipped); }
Ref stage_duration(PyObject* self) { return to_python(record_of<StageResult>(self).duration_ms); }
// An absent total becomes `None` rather than a zero count, so Python code can tell "nothing was
// reported" from "zero was reported". `stage_cost` keeps the same distinction.
Ref stage_usage(PyObject* self) {
  const auto& usage = record_of<StageResult>(self).usage;
  return usage ? wrap_token_usage(*usage) : none();
}
Ref stage_cost(PyObject* self) {
  const auto& cost = record_of<StageResult>(self).cost_usd;
  return cost ? to_python(*cost) : none();
}

// Booleans are written in lower case, unlike Python's own. A stage `draft` that ran for 12 ms ends
// in `skipped=false, duration_ms=12)`.
PyObject* stage_repr(PyObject* self) {
  const StageResult& stage = record_of<StageResult>(self);
  std::string out = "StageResult(name=";
  codec::append_debug_quoted(out, stage.name);
  out += stage.skipped ? ", skipped=true" : ", skipped=false";
  out += ", duration_ms=" + std::to_string(stage.duration_ms) + ")";
  return repr_text(out);
}

// The spec is a function-local static: it is built once, on the first call, and the returned
// reference stays valid afterwards. The other spec functions here follow the same pattern.
const ClassSpec& stage_result_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = sealed_spec<StageResult>("StageResult", "The outcome of a single completed stage.", &stage_repr);
    s.properties = {
        property<stage_name>("name", "The name of the stage."),
        property<stage_output>("output", "The output produced by the stage's workflow."),
        property<stage_skipped>("skipped", "Whether the stage was skipped due to its condition returning `False`."),
        property<stage_duration>("duration_ms", "How long the stage took to execute, in milliseconds."),
        property<stage_usage>("usage",
                              "Token usage attributed to this stage (summed from `UsageEvent`s\n"
                              "emitted while the stage was running). `None` when no usage events\n"
                              "were observed for this stage."),
        property<stage_cost>("cost_usd",
                             "USD cost attributed to this stage, summed from `UsageEvent::cost_usd`\n"
                             "values. `None` when no usage events reported a cost."),
    };
    using namespace stub;
    // The stub entries give the Python types of the properties above and are written separately
    // from them, so a property that is added, renamed or made optional needs the same change here.
    s.stub = {attr("name", str()), attr("output", any()), attr("skipped", boolean()), attr("duration_ms", integer()),
              attr("usage", optional(own("TokenUsage"))), attr("cost_usd", optional(floating()))};
    return s;
  }();
  return spec;
}

// ---- ActiveWorkflowSnapshot ----

using pipeline::ActiveWorkflowSnapshot;

Ref active_stage_name(PyObject* self) { return text(record_of<ActiveWorkflowSnapshot>(self).stage_name); }
Ref active_branch_name(PyObject* self) {
  const auto& branch = record_of<ActiveWorkflowSnapshot>(self).branch_name;
  return branch ? text(*branch) : none();
}
// The workflow snapshot is offered as JSON text instead of as nested Python objects, and the text
// is made anew on each call.
Ref active_workflow_json(PyObject* self) {
  try {
    return text(engine::to_json(record_of<ActiveWorkflowSnapshot>(self).workflow_snapshot));
  } catch (const engine::WorkflowError& error) {
    // An engine failure while serializing surfaces as ValueError. The Python error has to be set
    // first, since `throw_python_error` only carries an error that is already pending.
    set_error_text(PyExc_ValueError, error_message(error));
    throw_python_error();
  }
}

PyObject* active_repr(PyObject* self) {
  const ActiveWorkflowSnapshot& active = record_of<ActiveWorkflowSnapshot>(self);
  std::string out = "ActiveWorkflowSnapshot(stage_name=";
  codec::append_debug_quoted(out, active.stage_name);
  out += ", branch_name=";
  append_repr(out, active.branch_name);
  out += ")";
  return repr_text(out);
}

const ClassSpec& active_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = sealed_spec<ActiveWorkflowSnapshot>(
        "ActiveWorkflowSnapshot",
        "A snapshot of an in-progress workflow within a stage, captured when\na pipeline is paused mid-stage.",
        &active_repr);
    s.properties = {
        property<active_stage_name>("stage_name", "The name of the stage that owns this workflow."),
        property<active_branch_name>("branch_name",
                                     "For parallel stages, the name of the specific branch.\n"
                                     "`None` for sequential stages."),
    };
    s.methods = {noargs_method<active_workflow_json>(
        "workflow_snapshot_json", "workflow_snapshot_json($self)\n--\n\nWorkflow snapshot serialized as a JSON string.")};
    using namespace stub;
    s.stub = {attr("stage_name", str()), attr("branch_name", optional(str())),
              method("workflow_snapshot_json", {}, str())};
    return s;
  }();
  return spec;
}

// ---- PipelineSnapshot ----

using pipeline::PipelineSnapshot;

Ref snapshot_name(PyObject* self) { return text(record_of<PipelineSnapshot>(self).pipeline_name); }
// Run id and timestamp are read as text, not as `uuid` or `datetime` objects, which matches their
// `str` entries in the stub.
Ref snapshot_run_id(PyObject* self) { return text(record_of<PipelineSnapshot>(self).run_id.to_string()); }
Ref snapshot_timestamp(PyObject* self) { return text(record_of<PipelineSnapshot>(self).timestamp.to_rfc3339()); }
Ref snapshot_index(PyObject* self) { return to_python(record_of<PipelineSnapshot>(self).current_stage_index); }
Ref snapshot_completed(PyObject* self) {
  return list_of(record_of<PipelineSnapshot>(self).completed_stages, stage_result_type);
}
Ref snapshot_active(PyObject* self) {
  return list_of(record_of<PipelineSnapshot>(self).active_snapshots, active_workflow_snapshot_type);
}
Ref snapshot_input(PyObject* self) { return view_to_py(record_of<PipelineSnapshot>(self).input); }
Ref snapshot_shared_state(PyObject* self) { return shared_state_to_py(record_of<PipelineSnapshot>(self).shared_state, Trust::Untrusted); }

// Differs from `to_json_pretty` only in the layout argument; both go through the same serializer,
// so the two texts carry the same snapshot.
Ref snapshot_to_json(PyObject* self) {
  return text(pipeline::pipeline_snapshot_serialize(record_of<PipelineSnapshot>(self), pipeline::SnapshotLayout::Compact));
}
Ref snapshot_to_json_pretty(PyObject* self) {
  return text(pipeline::pipeline_snapshot_serialize(record_of<PipelineSnapshot>(self), pipeline::SnapshotLayout::Pretty));
}

constexpr Param kFromJsonParams[] = {{"json"}};
constexpr Signature kFromJsonSignature("from_json", kFromJsonParams);

// The first parameter is the unused `self` of a static method. The argument is bound, turned into
// a C++ string and restored to a record, which is then wrapped as a new instance; an error at any
// of these steps leaves before an instance exists.
Ref snapshot_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kFromJsonSignature, args, nargs, kwnames);
  const std::string json = text_to_parse(bound[0], {"from_json", "json"});
  return wrap_pipeline_snapshot(pipeline::pipeline_snapshot_restore(json));
}

// Shows the number of completed stages, not their contents. A snapshot paused in its third stage
// after two finished reads `current_stage_index=2, completed_stages=2`, because the index counts
// from zero.
PyObject* snapshot_repr(PyObject* self) {
  const PipelineSnapshot& snapshot = record_of<PipelineSnapshot>(self);
  std::string out = "PipelineSnapshot(pipeline_name=";
  codec::append_debug_quoted(out, snapshot.pipeline_name);
  out += ", current_stage_index=" + std::to_string(snapshot.current_stage_index);
  out += ", completed_stages=" + std::to_string(snapshot.completed_stages.size()) + ")";
  return repr_text(out);
}

const ClassSpec& snapshot_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = sealed_spec<PipelineSnapshot>(
        "PipelineSnapshot",
        "Complete snapshot of a pipeline's state at the moment it was paused.\n\n"
        "Pass it to `Pipeline.resume(snapshot)` to continue the pipeline from where it left off;\n"
        "`to_json()` and `PipelineSnapshot.from_json(text)` store and restore it as JSON text.",
        &snapshot_repr);
    s.properties = {
        property<snapshot_name>("pipeline_name", "The name of the pipeline."),
        property<snapshot_run_id>("run_id", "Unique identifier for this pipeline run."),
        property<snapshot_timestamp>("timestamp", "When the snapshot was captured (ISO 8601 string)."),
        property<snapshot_index>("current_stage_index",
                                 "Index of the stage that was executing (or about to execute) when\n"
                                 "the pipeline was paused."),
        property<snapshot_completed>("completed_stages", "Results from stages that completed before the pause."),
        property<snapshot_active>("active_snapshots",
                                  "Snapshots of workflows that were actively executing when the pause\n"
                                  "signal arrived."),
        property<snapshot_input>("input", "The original pipeline input."),
        property<snapshot_shared_state>("shared_state", "The shared key/value state at pause time, as a Python dict."),
    };
    PyMethodDef from_json = method<snapshot_from_json>(
        "from_json", "from_json(json)\n--\n\nDeserialize a snapshot from a JSON string.");
    // Without this flag Python would take the text in `PipelineSnapshot.from_json(text)` for the
    // receiver and reject it as not being a snapshot. The flag is added to those `method` has set,
    // because they also fix the calling convention.
    from_json.ml_flags |= METH_STATIC;
    s.methods = {
        noargs_method<snapshot_to_json>("to_json", "to_json($self)\n--\n\nSerialize the snapshot to a JSON string."),
        noargs_method<snapshot_to_json_pretty>(
            "to_json_pretty", "to_json_pretty($self)\n--\n\nSerialize the snapshot to a pretty-printed JSON string."),
        from_json,
    };
    using namespace stub;
    s.stub = {attr("pipeline_name", str()),
              attr("run_id", str()),
              attr("timestamp", str()),
              attr("current_stage_index", integer()),
              attr("completed_stages", list(own("StageResult"))),
              attr("active_snapshots", list(own("ActiveWorkflowSnapshot"))),
              attr("input", any()),
              attr("shared_state", dict(str(), any())),
              method("to_json", {}, str()),
              method("to_json_pretty", {}, str()),
              method("from_json", {{"json", str()}}, own("PipelineSnapshot"))};
    return s;
  }();
  return spec;
}

// ---- PipelineResult ----

using pipeline::PipelineResult;

Ref result_name(PyObject* self) { return text(record_of<PipelineResult>(self).pipeline_name); }
Ref result_run_id(PyObject* self) { return text(record_of<PipelineResult>(self).run_id.to_string()); }
Ref result_output(PyObject* self) {
  const PipelineResult& result = record_of<PipelineResult>(self);
  ThreadRegistryScope registry(result.session_refs);  // markers in the output name the run's objects
  // The scope above must be open during this conversion. The return value is built before locals
  // are destroyed, so the registry is in place for the whole call and is released right after it.
  return to_py(result.final_output);
}
Ref result_stages(PyObject* self) { return list_of(record_of<PipelineResult>(self).stage_results, stage_result_type); }
Ref result_shared_state(PyObject* self) { return shared_state_to_py(record_of<PipelineResult>(self).shared_state, Trust::Trusted); }
Ref result_usage(PyObject* self) { return wrap_token_usage(record_of<PipelineResult>(self).usage_total); }
// Unlike the cost of a single stage, the total is a plain number and is never `None`.
Ref result_cost(PyObject* self) { return to_python(record_of<PipelineResult>(self).cost_total_usd); }

// The run id is appended without quotes, whereas the pipeline name goes through the quoting
// helper, which deals with special characters in a user's text.
PyObject* result_repr(PyObject* self) {
  const PipelineResult& result = record_of<PipelineResult>(self);
  std::string out = "PipelineResult(pipeline_name=";
  codec::append_debug_quoted(out, result.pipeline_name);
  out += ", run_id=" + result.run_id.to_string();
  out += ", stage_count=" + std::to_string(result.stage_results.size()) + ")";
  return repr_text(out);
}

const ClassSpec& result_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = sealed_spec<PipelineResult>(
        "PipelineResult", "The final output of a successfully completed pipeline run.", &result_repr);
    s.properties = {
        property<result_name>("pipeline_name", "The name of the pipeline."),
        property<result_run_id>("run_id", "Unique identifier for this pipeline run."),
        property<result_output>("final_output", "The output of the last stage (the pipeline's final result)."),
        property<result_stages>("stage_results", "Results from every stage, in execution order."),
        property<result_shared_state>("shared_state", "The shared key/value state at completion time, as a Python dict."),
        property<result_usage>("usage_total",
                               "Total token usage aggregated across every stage's emitted\n`UsageEvent`s."),
        property<result_cost>("cost_total_usd",
                              "Total cost in USD aggregated across every stage's emitted\n`UsageEvent::cost_usd` values."),
    };
    using namespace stub;
    s.stub = {attr("pipeline_name", str()),
              attr("run_id", str()),
              attr("final_output", any()),
              attr("stage_results", list(own("StageResult"))),
              attr("shared_state", dict(str(), any())),
              attr("usage_total", own("TokenUsage")),
              attr("cost_total_usd", floating())};
    return s;
  }();
  return spec;
}

}  // namespace

// Each slot is given the address of its spec function, not a finished spec. The header declares
// the slots, which lets getters further up, such as `snapshot_completed`, name a type that is
// defined only here.
TypeSlot pipeline_snapshot_type(&snapshot_spec);
TypeSlot pipeline_result_type(&result_spec);
TypeSlot stage_result_type(&stage_result_spec);
TypeSlot active_workflow_snapshot_type(&active_spec);

// Taking the record by value and moving it on means that a caller who passes a temporary or uses
// `std::move` pays for no deep copy, even with large stage outputs.
Ref wrap_pipeline_snapshot(pipeline::PipelineSnapshot snapshot) {
  return wrap(pipeline_snapshot_type.get(), std::make_shared<pipeline::PipelineSnapshot>(std::move(snapshot)));
}

Ref wrap_pipeline_result(pipeline::PipelineResult result) {
  return wrap(pipeline_result_type.get(), std::make_shared<pipeline::PipelineResult>(std::move(result)));
}

// The type check comes before the dereference, so a foreign object never reaches the cast.
// Returning a copy lets the caller change or consume the snapshot while the Python object stays
// intact and can be used again.
pipeline::PipelineSnapshot extract_pipeline_snapshot(PyObject* object, ArgName where) {
  return *expect_instance<pipeline::PipelineSnapshot>(object, pipeline_snapshot_type.get(), where).value;
}

void add_record_classes(PyObject* module) {
  module_add_classes(module, {&pipeline_snapshot_type, &pipeline_result_type, &stage_result_type,
                              &active_workflow_snapshot_type});
}

}  // namespace ploven::py
