/*
 * Holds a workflow's description in a Python object and starts engine runs from it. A run method
 * first does its work under the interpreter lock: it converts the keywords to a JSON payload,
 * captures the caller's loop and context, and compiles the engine workflow. The result moves into
 * a coroutine that starts the run, and Python gets a future for it. One run method waits for the
 * final result, the other delivers a handler as soon as the run has started. Nothing of a run is
 * stored in the description, so runs do not disturb one another.
 */
#include "python/workflow/workflow.h"

#include "python/bind/asyncio.h"
#include "python/config/retry_config.h"
#include "python/convert.h"
#include "python/registry.h"
#include "python/workflow/builder.h"
#include "python/workflow/compile.h"
#include "python/workflow/handler.h"
#include "python/workflow/resume.h"
#include "python/workflow/step.h"

namespace ploven::py {

namespace {

// Unchecked cast: `self` must be a `Workflow` whose value is set.
const PyWorkflow& workflow_of(PyObject* self) { return *reinterpret_cast<Instance<PyWorkflow>*>(self)->value; }
BorrowFlag& borrow_of(PyObject* self) { return reinterpret_cast<Instance<PyWorkflow>*>(self)->borrow; }

// ---- construction ----

constexpr Param kParams[] = {{"name"},
                             {"steps"},
                             {"timeout", false},
                             {"session_pause_policy", false},
                             {"auto_publish_events", false},
                             {"retry_config", false}};
// The parameter order fixes the indexes in `workflow_new`, from bound[0] for `name` to bound[5]
// for `retry_config`.
constexpr Signature kSignature("Workflow", kParams);

// Builds the description locally and wraps it last, so a failed conversion yields no object. The
// lists for sub-workflow, parallel and sub-pipeline steps and the step timeout stay empty on this
// path.
Ref workflow_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<6> bound = bind_tuple<6>(kSignature, args, kwargs);
  PyWorkflow workflow;
  workflow.name = extract_string(bound[0], {"Workflow", "name"});
  workflow.steps = extract_step_wrappers(bound[1], {"Workflow", "steps"});
  // Null stands for an omitted argument, and None counts as omitted too, here and for the options
  // below; the defaults of `PyWorkflow` then remain.
  if (bound[2] != nullptr && bound[2] != Py_None) workflow.timeout = extract_seconds(bound[2], {"Workflow", "timeout"});
  if (bound[3] != nullptr && bound[3] != Py_None) {
    // The member's number is cast directly to the engine enumeration, so the numbers in
    // `policy_spec` must agree with it.
    workflow.session_pause_policy = static_cast<engine::SessionPausePolicy>(
        session_pause_policy_type.value_of(bound[3], {"Workflow", "session_pause_policy"}));
  }
  if (bound[4] != nullptr && bound[4] != Py_None) {
    workflow.auto_publish_events = extract_bool(bound[4], {"Workflow", "auto_publish_events"});
  }
  if (bound[5] != nullptr && bound[5] != Py_None) {
    workflow.retry_config =
        std::make_shared<const engine::RetryConfig>(extract_retry_config(bound[5], {"Workflow", "retry_config"}));
  }
  return wrap(type, std::make_shared<PyWorkflow>(std::move(workflow)));
}

// ---- runs ----

/// What both run methods do during the call: the start payload, the caller's loop and context, the
/// compiled workflow, and the current registry (present inside a running step: a nested run).
struct PreparedRun {
  // Owned here by value, so each run has its own compiled workflow.
  engine::Workflow workflow;
  codec::Json payload;
  std::shared_ptr<engine::SessionRefRegistry> registry;
};

// Shared by both run methods; `method_name` is the name given to the signature. Failures in here
// throw during the Python call itself, before a future exists.
PreparedRun prepare_run(PyObject* self, const char* method_name, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  // No named parameters, but free keywords: run(question="why?") gives the payload {"question":
  // "why?"}.
  const Signature signature(method_name, {}, /*var_keywords=*/true);
  Bound<0> bound = bind<0>(signature, args, nargs, kwnames);
  // The guard lasts until this function returns, not for the whole run, so a long run does not
  // keep the object borrowed.
  BorrowFlag::Guard reading(borrow_of(self), false);
  // Without keywords there is no dictionary to convert, and the payload is an empty JSON object,
  // not null.
  codec::Json payload = bound.extra_keywords ? py_dict_to_json_object(bound.extra_keywords.get())
                                             : codec::Json(codec::Json::Object{});
  // Must come before the compile, which binds the Python steps to these locals.
  Locals locals = capture_locals();
  engine::Workflow workflow = build_engine_workflow(workflow_of(self), locals);
  return PreparedRun{std::move(workflow), std::move(payload), current_session_registry()};
}

// Takes the prepared run by value so that the coroutine frame owns the engine workflow until the
// result is in.
rt::Task<RunResultContents> run_to_result(PreparedRun run, std::shared_ptr<StopOnCancel> stop_on_cancel) {
  engine::WorkflowHandler handler = co_await run.workflow.start(std::move(run.payload), std::move(run.registry));
  // Should this task be cancelled, the guard ends the run with it.
  RunGuard guard(handler.stopper());
  // Both stoppers have to be taken before the handler is moved into `finish_run`.
  stop_on_cancel->arm(handler.stopper());
  co_return co_await finish_run(std::move(handler));
}

// The StopOnCancel object is shared between the coroutine, which arms it once a handler exists,
// and the future, which is watched for cancellation. It is therefore created before either of
// them.
Ref run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto stop_on_cancel = std::make_shared<StopOnCancel>();
  Ref future = into_future(run_to_result(prepare_run(self, "run", args, nargs, kwnames), stop_on_cancel),
                           &run_result_to_python);
  StopOnCancel::watch(stop_on_cancel, future.get());
  return future;
}

// The handler's state owns the run from the start: should the awaitable be cancelled before the
// handler reaches Python, dropping the state ends the run.
rt::Task<std::shared_ptr<HandlerState>> start_run(PreparedRun run) {
  co_return make_handler_state(co_await run.workflow.start(std::move(run.payload), std::move(run.registry)));
}

// The future resolves when the run has started, not when it ends. The converter then turns the
// handler state into the Python `WorkflowHandler`.
Ref run_with_handler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return into_future(start_run(prepare_run(self, "run_with_handler", args, nargs, kwnames)),
                     [](std::shared_ptr<HandlerState> state) { return new_workflow_handler(std::move(state)); });
}

// Installed as a slot without the wrapper used for throwing functions, so it follows the C
// convention: a new reference, or null with a Python error set.
PyObject* workflow_repr(PyObject*) { return PyUnicode_FromString("Workflow(...)"); }

// Visits the owned references in all four step lists. A new list of Python objects in `PyWorkflow`
// has to be added both here and in `workflow_clear`.
int workflow_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const auto& value = reinterpret_cast<Instance<PyWorkflow>*>(self)->value;
  if (!value) return 0;
  for (const auto* list : {&value->steps, &value->subworkflow_steps, &value->parallel_steps, &value->subpipeline_steps}) {
    for (const Ref& step : *list) Py_VISIT(step.get());
  }
  return 0;
}

// Breaks cycles by dropping the step references. The value itself stays in place, so a later
// traverse or clear finds empty lists, not a null pointer.
int workflow_clear(PyObject* self) {
  auto& value = reinterpret_cast<Instance<PyWorkflow>*>(self)->value;
  if (value) {
    for (auto* list : {&value->steps, &value->subworkflow_steps, &value->parallel_steps, &value->subpipeline_steps}) {
      list->clear();
    }
  }
  return 0;
}

const ClassSpec& workflow_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PyWorkflow>(
        "Workflow",
        "Workflow(name, steps, timeout=None, session_pause_policy=None, auto_publish_events=None, "
        "retry_config=None)\n--\n\n"
        "A validated, ready-to-run workflow.\n\n"
        "Every run compiles a fresh engine workflow from it, so one `Workflow` can run any number of\n"
        "times, also at once. Without a `timeout` a run is limited to 300 seconds.\n\n"
        "Example:\n"
        "    @step\n"
        "    async def answer(ctx, ev: StartEvent):\n"
        "        return StopEvent(result=ev.question.upper())\n\n"
        "    result = await Workflow(\"demo\", [answer]).run(question=\"why?\")");
    // Steps are arbitrary Python objects that may refer back to the workflow, for example through
    // a function's globals, so the type takes part in cycle collection.
    s.flags = Py_TPFLAGS_HAVE_GC;
    s.slots.push_back(constructor<workflow_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&workflow_repr)});
    s.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&workflow_traverse)});
    s.slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&workflow_clear)});
    s.methods = {
        method<run>("run", "run($self, **kwargs)\n--\n\nExecute the workflow with a JSON payload.\n\n"
                           "The keyword arguments become the start event's data; resolves to a `WorkflowResult`."),
        method<run_with_handler>("run_with_handler",
                                 "run_with_handler($self, **kwargs)\n--\n\n"
                                 "Execute the workflow and return a :class:`WorkflowHandler` for\n"
                                 "streaming its events, answering input requests and steering the run."),
    };
    // The builder and resume methods are defined elsewhere and only appended here, while their
    // stub entries are written out below; the two must be kept in step.
    s.methods.push_back(workflow_builder_method());
    for (const PyMethodDef& resume : resume_methods()) s.methods.push_back(resume);
    using namespace stub;
    const Type steps = sequence(own("_StepWrapper"));
    const std::vector<Parameter> resume_params{
        {"snapshot_json", str()}, {"steps", steps}, {"timeout", optional(floating())}};
    s.stub = {constructor({{"name", str()},
                           {"steps", steps},
                           {"timeout", optional(floating())},
                           {"session_pause_policy", optional(own("SessionPausePolicy"))},
                           {"auto_publish_events", optional(boolean())},
                           {"retry_config", optional(own("RetryConfig"))}}),
              method("run", {{"kwargs", object()}}, awaitable(own("WorkflowResult"))),
              method("run_with_handler", {{"kwargs", object()}}, awaitable(own("WorkflowHandler"))),
              method("builder", {{"name", str()}}, own("WorkflowBuilder")),
              method("resume", resume_params, awaitable(own("WorkflowHandler"))),
              method("resume_with_session_refs", resume_params, awaitable(own("WorkflowHandler")))};
    return s;
  }();
  return spec;
}

// The numbers double as engine values: WarnDrop is 2 here and is cast from 2 in `workflow_new`.
// Renumbering a member would silently select another policy.
const EnumSpec& policy_spec() {
  static const EnumSpec spec{"SessionPausePolicy",
                             "Policy applied to live session references when a workflow is paused\n"
                             "or snapshotted: pickle them or fail (the default), pickle or serialize them,\n"
                             "drop them with a warning, or fail.",
                             {{"PickleOrError", 0}, {"PickleOrSerialize", 1}, {"WarnDrop", 2}, {"HardError", 3}},
                             /*equals_int=*/true};
  return spec;
}

}  // namespace

// Visible to other files; the sub-workflow step uses it to check its child and to unwrap it.
TypeSlot workflow_type(&workflow_spec);

// One unsuitable item rejects the whole sequence, and the error is given that item, not the
// sequence.
std::vector<Ref> extract_step_wrappers(PyObject* value, ArgName where) {
  std::vector<Ref> steps = extract_sequence(value, where);
  for (const Ref& step : steps) {
    if (as_step_wrapper(step.get()) == nullptr) throw_wrong_type(where, "_StepWrapper", step.get());
  }
  return steps;
}

double extract_seconds(PyObject* value, ArgName where) {
  const double seconds = PyFloat_AsDouble(value);
  // `PyFloat_AsDouble` returns -1.0 on failure, but -1.0 is also a valid float. Only a pending
  // Python error tells them apart, so an argument of -1 passes through as -1.0.
  if (seconds == -1.0 && PyErr_Occurred()) {
    clear_error_for_fallback();
    throw_wrong_type(where, "float", value);
  }
  return seconds;
}
EnumSlot session_pause_policy_type(&policy_spec);

// Takes the description by value and moves it into shared storage, bypassing the argument parsing
// of `workflow_new`. This lets the builder supply the step lists that the Python constructor has
// no parameters for.
Ref wrap_workflow(PyWorkflow workflow) {
  return wrap(workflow_type.get(), std::make_shared<PyWorkflow>(std::move(workflow)));
}

void add_workflow_class(PyObject* module) {
  module_add_class(module, workflow_type);
  module_add_enum(module, session_pause_policy_type);
}

}  // namespace ploven::py
