/*
 * Collects workflow settings in a C++ state behind a Python object and copies them into a new
 * `Workflow` on request. A fluent call that takes an argument binds and converts it first, then
 * changes the state under exclusive use and hands back the same object, so a refused argument
 * leaves the builder as it was. `build` reads the state under shared use and compiles nothing: the
 * steps and the run timeout become engine values only when a run is compiled. One class spec ties
 * the functions to their Python names, and the garbage collector hooks cover the Python objects
 * that the state holds.
 */
#include "python/workflow/builder.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/codec/float_text.h"
#include "platform/codec/text.h"
#include "python/config/retry_config.h"
#include "python/method_forms.h"
#include "python/registry.h"
#include "python/workflow/compile.h"
#include "python/workflow/step.h"
#include "python/workflow/subpipeline.h"
#include "python/workflow/subworkflow.h"
#include "python/workflow/workflow.h"

namespace ploven::py {

namespace {

/// The engine's run limit, which a new builder starts from.
constexpr double kDefaultTimeoutSeconds = 300.0;

/// What a builder holds: the workflow it builds, and the persistence settings it records without passing
/// them on (a `Workflow` has no place for them).
struct BuilderState {
  // Filled in place by the fluent methods and never handed out itself: `build` copies from it, so
  // the builder stays usable afterwards.
  PyWorkflow workflow;
  // Empty until `checkpoint_store` is called. Passing Python's None stores the None object, which
  // is not the same as an empty reference. As a Python object it has to appear in both
  // `builder_traverse` and `builder_clear`.
  Ref checkpoint_store;
  bool checkpoint_after_step = false;
  bool history = false;
};

// Requires `self` to be a builder whose value is set, since the pointer is dereferenced unchecked.
// The collector hooks read the pointer themselves, because they have to cope with an empty one.
BuilderState& state_of(PyObject* self) { return *reinterpret_cast<Instance<BuilderState>*>(self)->value; }
// The flag sits in the Python instance beside the state, not inside it, and arbitrates between
// `change_builder` (exclusive) and `build` (shared).
BorrowFlag& borrow_of(PyObject* self) { return reinterpret_cast<Instance<BuilderState>*>(self)->borrow; }

// Shared end of both ways to get a builder: the constructor passes the type Python is
// instantiating, while `Workflow.builder` passes the registered class. The timeout is set
// explicitly, so a new builder holds 300.0 and not an empty value; the other settings keep the
// defaults of `PyWorkflow`.
Ref new_builder(PyTypeObject* type, std::string name) {
  BuilderState state;
  state.workflow.name = std::move(name);
  state.workflow.timeout = kDefaultTimeoutSeconds;
  return wrap(type, std::make_shared<BuilderState>(std::move(state)));
}

/// Binds the one argument of a method named `method` whose parameter is `param`.
PyObject* single_argument(const char* method, const char* param, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  // The array and the signature live only for this call, which is enough because binding finishes
  // before the return. The result is a borrowed pointer, kept alive by the caller's arguments: a
  // method that stores it must take its own reference, as the step methods do with `Ref::borrow`.
  const Param params[] = {{param}};
  return bind<1>(Signature(method, params), args, nargs, kwnames)[0];
}

/// Applies `change` to the builder under its exclusive use and returns the builder.
template <class Change>
Ref change_builder(PyObject* self, Change change) {
  // Callers convert their arguments before they get here. A conversion can run Python code, such
  // as an object's `__float__`, and that code may use this same builder, so it must not run while
  // the exclusive use is held. The guard ends with the scope, also when `change` throws.
  BorrowFlag::Guard writing(borrow_of(self), true);
  change(state_of(self));
  // A new reference to the same object, which is what lets calls be chained without creating a
  // second builder.
  return Ref::borrow(self);
}

// ---- construction ----

constexpr Param kNameParam[] = {{"name"}};
constexpr Signature kConstructorSignature("WorkflowBuilder", kNameParam);

// The name is extracted before any object is allocated, so an argument of the wrong type creates
// no builder. An empty name is not refused here.
Ref builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<1> bound = bind_tuple<1>(kConstructorSignature, args, kwargs);
  return new_builder(type, extract_string(bound[0], {"WorkflowBuilder", "name"}));
}

constexpr Signature kBuilderMethodSignature("builder", kNameParam);

// The unnamed first parameter is the `self` slot, unused because this is registered as a static
// method of `Workflow`. It differs from the constructor in the signature name given for the call
// and in the fixed type.
Ref workflow_builder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kBuilderMethodSignature, args, nargs, kwnames);
  return new_builder(workflow_builder_type.get(), extract_string(bound[0], {"builder", "name"}));
}

// ---- steps ----

Ref add_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Only the kind of object is checked. The wrapper is kept by reference and its values are read
  // when a run is compiled, so a later change to it still counts. Adding the same wrapper twice
  // stores two entries, since nothing looks for duplicates.
  PyObject* registration = single_argument("step", "registration", args, nargs, kwnames);
  if (as_step_wrapper(registration) == nullptr) throw_wrong_type({"step", "registration"}, "_StepWrapper", registration);
  return change_builder(self, [&](BuilderState& s) { s.workflow.steps.push_back(Ref::borrow(registration)); });
}

// Each kind of step goes to a list of its own, so the order of calls is kept within a kind but not
// between kinds. Adding a sub-workflow step and then a plain one still compiles the plain one
// first.
Ref add_subworkflow_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* step = single_argument("add_subworkflow_step", "step", args, nargs, kwnames);
  if (!PyObject_TypeCheck(step, subworkflow_step_type.get())) {
    throw_wrong_type({"add_subworkflow_step", "step"}, "SubWorkflowStep", step);
  }
  return change_builder(self, [&](BuilderState& s) { s.workflow.subworkflow_steps.push_back(Ref::borrow(step)); });
}

Ref add_parallel_subworkflows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* step = single_argument("add_parallel_subworkflows", "step", args, nargs, kwnames);
  if (!PyObject_TypeCheck(step, parallel_subworkflows_step_type.get())) {
    throw_wrong_type({"add_parallel_subworkflows", "step"}, "ParallelSubWorkflowsStep", step);
  }
  return change_builder(self, [&](BuilderState& s) { s.workflow.parallel_steps.push_back(Ref::borrow(step)); });
}

Ref add_subpipeline_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* step = single_argument("add_subpipeline_step", "step", args, nargs, kwnames);
  // The class is looked up on each call and may be null. That case has to be tested first, because
  // `PyObject_TypeCheck` needs a real type; with no class, every argument is refused with the same
  // error as one of the wrong type.
  PyTypeObject* step_class = subpipeline_step_class();
  if (step_class == nullptr || !PyObject_TypeCheck(step, step_class)) {
    throw_wrong_type({"add_subpipeline_step", "step"}, "SubPipelineStep", step);
  }
  return change_builder(self, [&](BuilderState& s) { s.workflow.subpipeline_steps.push_back(Ref::borrow(step)); });
}

// ---- time limits ----

Ref set_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Kept as a number of seconds, without the range check of `seconds_to_duration`. That check runs
  // when `build_engine_workflow` converts the value, so its ValueError comes from compiling a run
  // and not from this call.
  const double seconds = extract_seconds(single_argument("timeout", "seconds", args, nargs, kwnames),
                                         {"timeout", "seconds"});
  return change_builder(self, [&](BuilderState& s) { s.workflow.timeout = seconds; });
}

// Empties the optional instead of storing a special number. `build_engine_workflow` takes an empty
// value to mean that the workflow sets no limit, and the repr shows it as None.
Ref no_timeout(PyObject* self) {
  return change_builder(self, [](BuilderState& s) { s.workflow.timeout.reset(); });
}

Ref set_step_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const double seconds =
      extract_seconds(single_argument("step_timeout", "seconds", args, nargs, kwnames), {"step_timeout", "seconds"});
  // Converted at once, unlike the run timeout, so a negative, non-finite or too large value raises
  // ValueError from this call. For example, 2.5 is stored as 2,500,000,000 nanoseconds, and 0 is
  // accepted.
  const std::chrono::nanoseconds limit = seconds_to_duration(seconds, "step_timeout");
  return change_builder(self, [&](BuilderState& s) { s.workflow.step_timeout = limit; });
}

// Steps are not touched by this or by `step_timeout`: the limit is applied during compilation, so
// the value in force at `build` counts for all plain steps, whether they were added before or
// after the call.
Ref no_step_timeout(PyObject* self) {
  return change_builder(self, [](BuilderState& s) { s.workflow.step_timeout.reset(); });
}

// ---- retry policy ----

Ref set_retry_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The values are copied into a new constant object. Built workflows share that object with the
  // builder, so a new configuration must replace the pointer and never edit the object behind it;
  // workflows built earlier then keep theirs.
  auto config = std::make_shared<const engine::RetryConfig>(
      extract_retry_config(single_argument("retry_config", "config", args, nargs, kwnames), {"retry_config", "config"}));
  return change_builder(self, [&](BuilderState& s) { s.workflow.retry_config = std::move(config); });
}

// Stores a real configuration with zero retries, which differs from having none:
// `clear_retry_config` leaves the pointer empty, so the workflow states no policy of its own. The
// other fields keep the engine's defaults.
Ref no_retry(PyObject* self) {
  engine::RetryConfig none;
  none.max_retries = 0;
  auto config = std::make_shared<const engine::RetryConfig>(none);
  return change_builder(self, [&](BuilderState& s) { s.workflow.retry_config = std::move(config); });
}

Ref clear_retry_config(PyObject* self) {
  return change_builder(self, [](BuilderState& s) { s.workflow.retry_config.reset(); });
}

// ---- run settings ----

Ref set_session_pause_policy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The cast checks nothing, so the numbers behind the Python enum must match those of
  // `engine::SessionPausePolicy`. An argument that is not a policy has to be caught by `value_of`,
  // before the builder is changed.
  const auto policy = static_cast<engine::SessionPausePolicy>(session_pause_policy_type.value_of(
      single_argument("session_pause_policy", "policy", args, nargs, kwnames), {"session_pause_policy", "policy"}));
  return change_builder(self, [&](BuilderState& s) { s.workflow.session_pause_policy = policy; });
}

Ref set_auto_publish_events(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const bool enabled = extract_bool(single_argument("auto_publish_events", "enabled", args, nargs, kwnames),
                                    {"auto_publish_events", "enabled"});
  return change_builder(self, [&](BuilderState& s) { s.workflow.auto_publish_events = enabled; });
}

Ref set_checkpoint_store(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Takes any object without checking its type. The reference is taken before the exclusive use
  // begins and then moved into the state, where it replaces a store set earlier.
  Ref store = Ref::borrow(single_argument("checkpoint_store", "store", args, nargs, kwnames));
  return change_builder(self, [&](BuilderState& s) { s.checkpoint_store = std::move(store); });
}

Ref set_checkpoint_after_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const bool enabled = extract_bool(single_argument("checkpoint_after_step", "enabled", args, nargs, kwnames),
                                    {"checkpoint_after_step", "enabled"});
  return change_builder(self, [&](BuilderState& s) { s.checkpoint_after_step = enabled; });
}

// One way only: no method of the builder sets the flag back to false.
Ref with_history(PyObject* self) {
  return change_builder(self, [](BuilderState& s) { s.history = true; });
}

// ---- build, name, repr ----

std::vector<Ref> clone_all(const std::vector<Ref>& refs) {
  // New lists with their own references to the same step objects. Steps added to the builder later
  // therefore do not reach a workflow already built, while a change to a step object is seen by
  // both.
  std::vector<Ref> out;
  out.reserve(refs.size());
  for (const Ref& ref : refs) out.push_back(ref.clone());
  return out;
}

Ref build(PyObject* self) {
  // Shared use is enough because nothing in the builder changes. The guard covers the copying as
  // well as the check, so the lists cannot be altered by a fluent call halfway through.
  BorrowFlag::Guard reading(borrow_of(self), false);
  const PyWorkflow& from = state_of(self).workflow;
  // One step of any kind is enough: a builder that holds a single sub-pipeline step and no plain
  // step passes.
  if (from.steps.empty() && from.subworkflow_steps.empty() && from.parallel_steps.empty() &&
      from.subpipeline_steps.empty()) {
    raise(PyExc_ValueError, "workflow must have at least one step");
    throw_python_error();
  }
  // Copied field by field, so a setting added to `PyWorkflow` must be added here too, or built
  // workflows would silently get its default.
  PyWorkflow workflow;
  workflow.name = from.name;
  workflow.steps = clone_all(from.steps);
  workflow.subworkflow_steps = clone_all(from.subworkflow_steps);
  workflow.parallel_steps = clone_all(from.parallel_steps);
  workflow.subpipeline_steps = clone_all(from.subpipeline_steps);
  workflow.timeout = from.timeout;
  workflow.step_timeout = from.step_timeout;
  workflow.retry_config = from.retry_config;  // shared: built workflows see the same configuration
  workflow.auto_publish_events = from.auto_publish_events;
  workflow.session_pause_policy = from.session_pause_policy;
  return wrap_workflow(std::move(workflow));
}

Ref builder_name(PyObject* self) { return to_python(std::string_view(state_of(self).workflow.name)); }

// An unset timeout prints as `None` and a set one is wrapped in `Some(...)`, so the two cases stay
// distinct in the text.
Ref builder_repr(PyObject* self) {
  const PyWorkflow& w = state_of(self).workflow;
  const std::string timeout =
      w.timeout ? "Some(" + codec::format_float(*w.timeout, codec::FloatLayout::Repr) + ")" : std::string("None");
  return to_python("WorkflowBuilder(name=" + codec::debug_quoted(w.name) + ", steps=" + std::to_string(w.steps.size()) +
                   ", timeout=" + timeout + ")");
}

int builder_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type own a reference to their type, so the collector must be told about it
  // as well. `Py_VISIT` returns from this function as soon as a visit gives a nonzero result.
  Py_VISIT(Py_TYPE(self));
  const auto& state = reinterpret_cast<Instance<BuilderState>*>(self)->value;
  // The collector may reach an object whose state is not set, and there is then nothing more to
  // visit.
  if (!state) return 0;
  const PyWorkflow& w = state->workflow;
  // Must list every container of Python references in the state, and `builder_clear` must list the
  // same ones. A list left out here would hide reference cycles through its steps, for example a
  // step function whose globals hold the builder.
  for (const auto* list : {&w.steps, &w.subworkflow_steps, &w.parallel_steps, &w.subpipeline_steps}) {
    for (const Ref& step : *list) Py_VISIT(step.get());
  }
  Py_VISIT(state->checkpoint_store.get());
  return 0;
}

int builder_clear(PyObject* self) {
  auto& state = reinterpret_cast<Instance<BuilderState>*>(self)->value;
  if (!state) return 0;
  PyWorkflow& w = state->workflow;
  // Breaks cycles by dropping the references but keeps the state object, so a method called on the
  // builder afterwards still finds a valid, empty state.
  for (auto* list : {&w.steps, &w.subworkflow_steps, &w.parallel_steps, &w.subpipeline_steps}) list->clear();
  state->checkpoint_store.reset();
  return 0;
}

const ClassSpec& builder_spec() {
  // Built once, on the first call, and then returned by reference, so the tables stay in place for
  // the life of the process.
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<BuilderState>(
        "WorkflowBuilder",
        "WorkflowBuilder(name)\n--\n\n"
        "Assembles a `Workflow` fluently: every method but `build` changes the builder and returns it.\n\n"
        "A new builder has a 300-second run timeout, no step timeout, no retry configuration of its\n"
        "own, publishes lifecycle events and uses `SessionPausePolicy.PickleOrError`. `build` may be\n"
        "called any number of times; each call returns a new `Workflow` from the settings in force.\n\n"
        "Example:\n"
        "    wf = (Workflow.builder(\"demo\")\n"
        "          .step(answer)\n"
        "          .add_subworkflow_step(enrich)\n"
        "          .timeout(60)\n"
        "          .build())");
    // Needed for the traverse and clear slots below: without this flag Python does not track the
    // instances for garbage collection.
    s.flags = Py_TPFLAGS_HAVE_GC;
    s.slots.push_back(constructor<builder_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<builder_repr>)});
    s.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&builder_traverse)});
    s.slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&builder_clear)});
    // These names are what Python callers see and can differ from the C++ ones, as with `add_step`
    // and `step`. The text up to the `--` line gives the signature for introspection and must
    // match the parameter name bound in the function.
    s.methods = {
        method<add_step>("step", "step($self, registration)\n--\n\nRegister a step (an `@step`-decorated function)."),
        method<add_subworkflow_step>(
            "add_subworkflow_step",
            "add_subworkflow_step($self, step)\n--\n\nRegister a `SubWorkflowStep` that delegates to a child workflow."),
        method<add_parallel_subworkflows>("add_parallel_subworkflows",
                                          "add_parallel_subworkflows($self, step)\n--\n\n"
                                          "Register a `ParallelSubWorkflowsStep` that fans out into\n"
                                          "several child workflows joined by its `JoinStrategy`."),
        method<add_subpipeline_step>(
            "add_subpipeline_step",
            "add_subpipeline_step($self, step)\n--\n\nRegister a `SubPipelineStep` that delegates to a child pipeline."),
        method<set_timeout>("timeout",
                            "timeout($self, seconds)\n--\n\nSet the maximum execution time for the workflow in seconds."),
        noargs_method<no_timeout>("no_timeout",
                                  "no_timeout($self)\n--\n\n"
                                  "Disable the execution timeout (workflow runs until `StopEvent`).\n\n"
                                  "The built workflow then has no limit of its own, so its runs get the\n"
                                  "engine's default limit of 300 seconds."),
        method<set_step_timeout>("step_timeout",
                                 "step_timeout($self, seconds)\n--\n\n"
                                 "Apply a default per-step wall-clock timeout (in seconds) to every\n"
                                 "plain step that has none of its own. Sub-workflow, parallel and\n"
                                 "sub-pipeline steps keep their own limits."),
        noargs_method<no_step_timeout>(
            "no_step_timeout",
            "no_step_timeout($self)\n--\n\nClear any default per-step timeout (subsequent steps run without one)."),
        method<set_retry_config>("retry_config",
                                 "retry_config($self, config)\n--\n\n"
                                 "Set the workflow-level default `RetryConfig`.\n\n"
                                 "The builder keeps a copy of the configuration's current values."),
        noargs_method<no_retry>("no_retry",
                                "no_retry($self)\n--\n\nDisable retries at the workflow level (`max_retries = 0`)."),
        noargs_method<clear_retry_config>(
            "clear_retry_config",
            "clear_retry_config($self)\n--\n\nClear any workflow-level retry config (defer to next-outer scope)."),
        method<set_session_pause_policy>(
            "session_pause_policy",
            "session_pause_policy($self, policy)\n--\n\nSet the session-pause policy for live session references."),
        method<set_auto_publish_events>("auto_publish_events",
                                        "auto_publish_events($self, enabled)\n--\n\n"
                                        "Enable automatic publishing of lifecycle events to the broadcast\n"
                                        "event stream."),
        method<set_checkpoint_store>("checkpoint_store",
                                     "checkpoint_store($self, store)\n--\n\n"
                                     "Configure the checkpoint store backing durable persistence.\n\n"
                                     "Recorded by the builder; built workflows do not use it yet."),
        method<set_checkpoint_after_step>("checkpoint_after_step",
                                          "checkpoint_after_step($self, enabled)\n--\n\n"
                                          "Enable or disable automatic checkpointing after each step.\n\n"
                                          "Recorded by the builder; built workflows do not use it yet."),
        noargs_method<with_history>("with_history",
                                    "with_history($self)\n--\n\n"
                                    "Enable collection of an append-only history of workflow events.\n\n"
                                    "Recorded by the builder; built workflows do not use it yet."),
        noargs_method<build>("build", "build($self)\n--\n\nBuild the [`Workflow`]."),
    };
    // Read only from Python: the name is fixed when the builder is created, and no method changes
    // it.
    s.properties = {property<builder_name>("name", "The workflow name.")};
    using namespace stub;
    const Type builder = own("WorkflowBuilder");
    // Type records for the same members as the tables above. They are written out separately, so a
    // method that is added, renamed or given another parameter must be changed in both places.
    s.stub = {constructor({{"name", str()}}),
              method("step", {{"registration", own("_StepWrapper")}}, builder),
              method("add_subworkflow_step", {{"step", own("SubWorkflowStep")}}, builder),
              method("add_parallel_subworkflows", {{"step", own("ParallelSubWorkflowsStep")}}, builder),
              method("add_subpipeline_step", {{"step", own("SubPipelineStep")}}, builder),
              method("timeout", {{"seconds", floating()}}, builder),
              method("no_timeout", {}, builder),
              method("step_timeout", {{"seconds", floating()}}, builder),
              method("no_step_timeout", {}, builder),
              method("retry_config", {{"config", own("RetryConfig")}}, builder),
              method("no_retry", {}, builder),
              method("clear_retry_config", {}, builder),
              method("session_pause_policy", {{"policy", own("SessionPausePolicy")}}, builder),
              method("auto_publish_events", {{"enabled", boolean()}}, builder),
              // Any checkpoint store: the module's own or a Python one with the same four methods.
              method("checkpoint_store", {{"store", object()}}, builder),
              method("checkpoint_after_step", {{"enabled", boolean()}}, builder),
              method("with_history", {}, builder),
              method("build", {}, own("Workflow")),
              attr("name", str())};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot workflow_builder_type(&builder_spec);

// Returned by value so that the `Workflow` class can put it in its own method table, while the
// function itself stays private to this unit.
PyMethodDef workflow_builder_method() {
  return static_method<workflow_builder>(
      "builder", "builder(name)\n--\n\nCreate a fluent [`WorkflowBuilder`] for the given workflow name.");
}

void add_workflow_builder_class(PyObject* module) { module_add_class(module, workflow_builder_type); }

}  // namespace ploven::py
