/*
 * Turns a child workflow into a step of a parent workflow, in two stages. Construction from Python
 * validates the arguments into a definition held by the step object. Each later compile reads that
 * definition, builds a new engine workflow from the child and attaches the input and output
 * mappers, timeout and retry policy. The parallel kind holds single-child steps as its branches
 * and compiles them one after another through the same function, so nesting, mapping and error
 * behaviour are shared. Definitions are reached by unchecked casts, so the type checks made in the
 * constructors are what the compile relies on.
 */
#include "python/workflow/subworkflow.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/definition/workflow.h"
#include "python/config/retry_config.h"
#include "python/core_types/names.h"
#include "python/registry.h"
#include "python/workflow/compile.h"
#include "python/workflow/join_strategy.h"
#include "python/workflow/workflow.h"

namespace ploven::py {

namespace {

/// What a `SubWorkflowStep` holds. Never changes after construction.
struct SubWorkflowDefinition {
  // Also seeds the output mapper: a step named "enrich" yields events of type "enrich::output".
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  // Held as a Python object and not as a compiled workflow, because each compile needs the locals
  // of its own run.
  Ref workflow;  // the child `Workflow`, shared
  // Stays empty when the argument is omitted or None.
  std::optional<std::chrono::nanoseconds> timeout;  // of one child run
  // Null when no configuration was given, which leaves the choice to the fallbacks described in
  // the class docstring.
  engine::RetryConfigRef retry_config;  // a copy taken at construction
};

/// What a `ParallelSubWorkflowsStep` holds. Never changes after construction.
struct ParallelDefinition {
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  // Order matters: it is kept through the compile, and under WaitAll it is the order of the output
  // events.
  std::vector<Ref> branches;  // `SubWorkflowStep` objects, shared
  engine::JoinStrategy join_strategy = engine::JoinStrategy::WaitAll;
};

// Casts without checking the type, so `self` must already be known to be a `SubWorkflowStep` with
// its value set. The reference points into the object and is good only while that object is alive.
const SubWorkflowDefinition& definition_of(PyObject* self) {
  return *reinterpret_cast<Instance<SubWorkflowDefinition>*>(self)->value;
}
// The same unchecked access for the parallel kind, with the same precondition and lifetime.
const ParallelDefinition& parallel_of(PyObject* self) {
  return *reinterpret_cast<Instance<ParallelDefinition>*>(self)->value;
}

/// Keeps a chain of nested workflows from exhausting the native stack: RecursionError instead.
class CompileDepth {
 public:
  // When the limit is reached, CPython has set RecursionError and the throw leaves the
  // constructor. The destructor then does not run, which is right because a failed enter must not
  // be paired with a leave.
  CompileDepth() {
    if (Py_EnterRecursiveCall(" while compiling a sub-workflow") != 0) throw_python_error();
  }
  ~CompileDepth() { Py_LeaveRecursiveCall(); }
  // A copy would leave twice for one enter and upset the interpreter's recursion count.
  CompileDepth(const CompileDepth&) = delete;
  CompileDepth& operator=(const CompileDepth&) = delete;
};

// ---- SubWorkflowStep ----

constexpr Param kStepParams[] = {{"name"},           {"accepts"},           {"emits"},
                                 {"workflow"},       {"timeout", false},    {"retry_config", false}};
// The order of the parameters fixes the indexes used in `subworkflow_new`: bound[3] is `workflow`,
// bound[5] is `retry_config`. Adding or moving a parameter means changing those indexes, the
// `Bound` size and the stub together.
constexpr Signature kStepSignature("SubWorkflowStep", kStepParams);

// Fills a local definition and wraps it only at the end, so an argument that fails to convert
// leaves no half-built Python object behind.
Ref subworkflow_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<6> bound = bind_tuple<6>(kStepSignature, args, kwargs);
  SubWorkflowDefinition definition;
  definition.name = extract_string(bound[0], {"SubWorkflowStep", "name"});
  definition.accepts = extract_string_list(bound[1], {"SubWorkflowStep", "accepts"});
  definition.emits = extract_string_list(bound[2], {"SubWorkflowStep", "emits"});
  // `compile_subworkflow_step` later unwraps this object as a `PyWorkflow`, so a wrong type has to
  // be refused here, where the error can still name the argument.
  expect_instance<PyWorkflow>(bound[3], workflow_type.get(), {"SubWorkflowStep", "workflow"});
  definition.workflow = Ref::borrow(bound[3]);
  // An omitted argument arrives as a null pointer and an explicit None as `Py_None`. Both must be
  // tested, and both leave the field at its default.
  if (bound[4] != nullptr && bound[4] != Py_None) {
    definition.timeout = extract_duration(bound[4], {"SubWorkflowStep", "timeout"});
  }
  if (bound[5] != nullptr && bound[5] != Py_None) {
    // Converted once into an immutable engine object, which the compiled steps can then share by
    // pointer.
    definition.retry_config =
        std::make_shared<const engine::RetryConfig>(extract_retry_config(bound[5], {"SubWorkflowStep", "retry_config"}));
  }
  return wrap(type, std::make_shared<SubWorkflowDefinition>(std::move(definition)));
}

Ref subworkflow_name(PyObject* self) { return to_python(std::string_view(definition_of(self).name)); }
Ref subworkflow_accepts(PyObject* self) { return name_list(definition_of(self).accepts); }
Ref subworkflow_emits(PyObject* self) { return name_list(definition_of(self).emits); }

// Leaves out the child workflow, timeout and retry configuration, so printing a step does not
// descend into nested workflows.
Ref subworkflow_repr(PyObject* self) {
  const SubWorkflowDefinition& d = definition_of(self);
  return to_python("SubWorkflowStep(name='" + d.name + "', accepts=" + debug_name_list(d.accepts) +
                   ", emits=" + debug_name_list(d.emits) + ")");
}

// Reports to the garbage collector what this object refers to. The type is visited because
// instances of heap types own a reference to it. `Py_VISIT` returns from the function as soon as a
// visit gives a nonzero result. A reference cycle through the child can be broken at the child,
// since `Workflow` has a clear slot that empties its step lists.
int subworkflow_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const auto& value = reinterpret_cast<Instance<SubWorkflowDefinition>*>(self)->value;
  // The value may be null if the collector sees the object while it holds no definition.
  if (value) Py_VISIT(value->workflow.get());
  return 0;
}

// The function-local static builds the specification on the first call, and later calls return the
// same object.
const ClassSpec& subworkflow_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<SubWorkflowDefinition>(
        "SubWorkflowStep",
        "SubWorkflowStep(name, accepts, emits, workflow, timeout=None, retry_config=None)\n--\n\n"
        "A workflow step that delegates to a child `Workflow`.\n\n"
        "Each event whose type is in `accepts` starts one run of the child with the event's JSON form\n"
        "as its input. The child's `StopEvent` result comes back to the parent as an event of type\n"
        "\"<step_name>::output\" whose data is that result. `timeout` (seconds) bounds one child run;\n"
        "a failed or timed-out run is retried under `retry_config` (else the workflow's, else at\n"
        "most 3 retries), and a child run the parent gives up on is aborted.\n\n"
        "Example:\n"
        "    enrich = SubWorkflowStep(\"enrich\", [\"ploven::StartEvent\"], [\"enrich::output\"], child)\n"
        "    parent = Workflow.builder(\"parent\").add_subworkflow_step(enrich).step(done).build()");
    // The collector flag and the traverse slot below belong together: CPython requires a traverse
    // function on a type that carries this flag.
    s.flags = Py_TPFLAGS_HAVE_GC;
    s.slots.push_back(constructor<subworkflow_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<subworkflow_repr>)});
    s.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&subworkflow_traverse)});
    s.properties = {
        property<subworkflow_name>("name", "The step name; also the prefix of its output event type."),
        property<subworkflow_accepts>("accepts", "Event type identifiers that start the child workflow."),
        property<subworkflow_emits>("emits", "Event type identifiers this step may emit (informational only)."),
    };
    using namespace stub;
    // Written by hand alongside `kStepParams` and the properties above, so a change to either has
    // to be repeated here for the type stub to stay true.
    s.stub = {constructor({{"name", str()},
                           {"accepts", sequence(str())},
                           {"emits", sequence(str())},
                           {"workflow", own("Workflow")},
                           {"timeout", optional(floating())},
                           {"retry_config", optional(own("RetryConfig"))}}),
              attr("name", str()), attr("accepts", list(str())), attr("emits", list(str()))};
    return s;
  }();
  return spec;
}

// ---- ParallelSubWorkflowsStep ----

constexpr Param kParallelParams[] = {{"name"}, {"accepts"}, {"emits"}, {"branches"}, {"join_strategy", false}};
// As with the single step, positions matter: bound[3] is `branches` and bound[4] is
// `join_strategy`.
constexpr Signature kParallelSignature("ParallelSubWorkflowsStep", kParallelParams);

// Works like `subworkflow_new`, with a check of each branch in place of the child check. Timeout
// and retry settings are not parameters here because they belong to the branches.
Ref parallel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<5> bound = bind_tuple<5>(kParallelSignature, args, kwargs);
  ParallelDefinition definition;
  definition.name = extract_string(bound[0], {"ParallelSubWorkflowsStep", "name"});
  definition.accepts = extract_string_list(bound[1], {"ParallelSubWorkflowsStep", "accepts"});
  definition.emits = extract_string_list(bound[2], {"ParallelSubWorkflowsStep", "emits"});
  definition.branches = extract_sequence(bound[3], {"ParallelSubWorkflowsStep", "branches"});
  // The compile passes each branch to `compile_subworkflow_step`, which casts without checking, so
  // one object of another type must fail the constructor. This also means a parallel step cannot
  // itself be a branch.
  for (const Ref& branch : definition.branches) {
    expect_instance<SubWorkflowDefinition>(branch.get(), subworkflow_step_type.get(),
                                           {"ParallelSubWorkflowsStep", "branches"});
  }
  // Without a strategy the definition keeps its default, WaitAll.
  if (bound[4] != nullptr && bound[4] != Py_None) {
    definition.join_strategy = extract_join_strategy(bound[4], {"ParallelSubWorkflowsStep", "join_strategy"});
  }
  return wrap(type, std::make_shared<ParallelDefinition>(std::move(definition)));
}

Ref parallel_name(PyObject* self) { return to_python(std::string_view(parallel_of(self).name)); }
Ref parallel_accepts(PyObject* self) { return name_list(parallel_of(self).accepts); }
Ref parallel_emits(PyObject* self) { return name_list(parallel_of(self).emits); }
Ref parallel_join_strategy(PyObject* self) { return join_strategy_member(parallel_of(self).join_strategy); }

// Shows the number of branches and not their contents: a step with two branches prints branches=2.
Ref parallel_repr(PyObject* self) {
  const ParallelDefinition& d = parallel_of(self);
  return to_python("ParallelSubWorkflowsStep(name='" + d.name + "', branches=" + std::to_string(d.branches.size()) +
                   ", join_strategy=" + std::string(engine::join_strategy_name(d.join_strategy)) + ")");
}

// Visits each branch, since the vector owns a reference to each of them. Missing one would hide a
// cycle through that branch from the collector.
int parallel_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const auto& value = reinterpret_cast<Instance<ParallelDefinition>*>(self)->value;
  if (value) {
    for (const Ref& branch : value->branches) Py_VISIT(branch.get());
  }
  return 0;
}

const ClassSpec& parallel_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<ParallelDefinition>(
        "ParallelSubWorkflowsStep",
        "ParallelSubWorkflowsStep(name, accepts, emits, branches, join_strategy=None)\n--\n\n"
        "A workflow step that fans each accepted event out to several `SubWorkflowStep` branches\n"
        "running at once, joined by `join_strategy`:\n\n"
        "- `JoinStrategy.WaitAll` (the default): every branch must succeed; the step emits each\n"
        "  branch's \"<branch_name>::output\" event, in branch order. The first failure cancels the\n"
        "  other branches and fails the step.\n"
        "- `JoinStrategy.FirstCompletes`: the first branch to succeed supplies the only output event\n"
        "  and the others are cancelled; the step fails only when every branch fails.\n\n"
        "Each branch keeps its own timeout and retry configuration.");
    s.flags = Py_TPFLAGS_HAVE_GC;
    s.slots.push_back(constructor<parallel_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<parallel_repr>)});
    s.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&parallel_traverse)});
    s.properties = {
        property<parallel_name>("name", "The step name."),
        property<parallel_accepts>("accepts", "Event type identifiers that start the branches."),
        property<parallel_emits>("emits", "Event type identifiers this step may emit (informational only)."),
        property<parallel_join_strategy>("join_strategy", "How the branch results are joined."),
    };
    using namespace stub;
    // Has to follow `kParallelParams` and the four properties whenever they change.
    s.stub = {constructor({{"name", str()},
                           {"accepts", sequence(str())},
                           {"emits", sequence(str())},
                           {"branches", sequence(own("SubWorkflowStep"))},
                           {"join_strategy", optional(own("JoinStrategy"))}}),
              attr("name", str()), attr("accepts", list(str())), attr("emits", list(str())),
              attr("join_strategy", own("JoinStrategy"))};
    return s;
  }();
  return spec;
}

}  // namespace

// Defined outside the unnamed namespace because the header declares both slots for use by other
// files.
TypeSlot subworkflow_step_type(&subworkflow_spec);
TypeSlot parallel_subworkflows_step_type(&parallel_spec);

// Requires `step` to be a `SubWorkflowStep`; nothing here checks it. The child is compiled on each
// call, so a step used in two branches yields two separate engine workflows.
engine::SubWorkflowStep compile_subworkflow_step(PyObject* step, const Locals& locals) {
  const SubWorkflowDefinition& definition = definition_of(step);
  engine::SubWorkflowStep compiled;
  compiled.name = definition.name;
  compiled.accepts = intern_names(definition.accepts);
  compiled.emits = intern_names(definition.emits);
  compiled.timeout = definition.timeout;
  {
    // The inner scope limits the guard to the recursive part. For a parent A with child B and
    // grandchild C, compiling A's step enters once and builds B, whose own step enters a second
    // time to build C; each level leaves when its child is built or its compile throws.
    const CompileDepth depth;
    // The reference stays valid during the build because the definition owns the child object.
    const PyWorkflow& child = *instance_of<PyWorkflow>(definition.workflow.get(), workflow_type.get())->value;
    compiled.workflow = std::make_shared<const engine::Workflow>(build_engine_workflow(child, locals));
  }
  compiled.input_mapper = engine::event_json_input_mapper();
  // The mapper is tied to this step's name, not the child's, so two steps that share one child
  // still produce distinct output event types.
  compiled.output_mapper = engine::step_output_mapper(definition.name);
  compiled.retry_config = definition.retry_config;  // immutable, so shared rather than copied
  return compiled;
}

// Requires a `ParallelSubWorkflowsStep`. If a branch throws, the branches compiled before it are
// released with the local result and no engine step is returned.
engine::ParallelSubWorkflowsStep compile_parallel_subworkflows_step(PyObject* step, const Locals& locals) {
  const ParallelDefinition& definition = parallel_of(step);
  engine::ParallelSubWorkflowsStep compiled;
  compiled.name = definition.name;
  compiled.accepts = intern_names(definition.accepts);
  compiled.emits = intern_names(definition.emits);
  compiled.branches.reserve(definition.branches.size());
  // All branches receive the same `locals`, so their Python code shares the loop and context of
  // the parent run.
  for (const Ref& branch : definition.branches) compiled.branches.push_back(compile_subworkflow_step(branch.get(), locals));
  compiled.join_strategy = definition.join_strategy;
  return compiled;
}

void add_subworkflow_classes(PyObject* module) {
  module_add_class(module, subworkflow_step_type);
  module_add_class(module, parallel_subworkflows_step_type);
}

}  // namespace ploven::py
