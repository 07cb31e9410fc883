/*
 * Lets Python code describe pipeline stages and turns those descriptions into engine stages.
 * Constructors check their arguments and keep references to the given Python objects; nothing is
 * built for the engine at that point. The `*_to_engine` functions do that later: loops convert
 * their inner stage, parallel stages their branches, and both end in `stage_to_engine`, which
 * builds the workflow and wraps the callables. They rely on the type checks of the constructors
 * and cast without repeating them. `LoopDecision` goes the other way, carrying a predicate's
 * verdict from Python back to the engine.
 */
#include "python/pipeline/stage_classes.h"

#include <memory>
#include <utility>

#include "platform/codec/text.h"
#include "python/class_methods.h"
#include "python/pipeline/callbacks.h"
#include "python/registry.h"
#include "python/workflow/compile.h"
#include "python/workflow/join_strategy.h"
#include "python/workflow/workflow.h"

namespace ploven::py {

namespace {

// An unchecked cast: the caller must know that `self` is an instance of the class made for `T`.
// Slots and getters get that from Python, and the conversion functions from checks made when the
// stage was constructed. The reference lives only as long as the instance.
template <class T>
const T& value_of(PyObject* self) {
  return *reinterpret_cast<Instance<T>*>(self)->value;
}

// An omitted argument arrives as null and an explicit `None` as the `None` object. Both become an
// empty `Ref`, so later code needs just one truth test to see whether a callable was given.
Ref optional_ref(PyObject* value) { return value == nullptr || value == Py_None ? Ref() : Ref::borrow(value); }

/// The class spec of an immutable holder of Python references, which the cycle collector may visit.
template <class T>
ClassSpec holder_spec(const char* name, const char* doc, traverseproc traverse, reprfunc repr) {
  ClassSpec s = instance_spec<T>(name, doc);
  // These classes can take part in reference cycles, for example when a stage's `condition` is a
  // closure that refers to the stage. The flag makes the collector track instances, and it
  // requires the traverse slot added below.
  s.flags = Py_TPFLAGS_HAVE_GC;
  s.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(traverse)});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});
  return s;
}

// Lower-case words for the repr texts, not Python's `True` and `False`.
const char* bool_text(bool flag) { return flag ? "true" : "false"; }

// ---- Stage ----

constexpr Param kStageParams[] = {{"name"}, {"workflow"}, {"input_mapper", false}, {"condition", false}};
// A `false` in the table marks a parameter that may be left out. Positions in the table are the
// indexes used on `bound` below, so reordering the parameters means changing those indexes too.
constexpr Signature kStageSignature("Stage", kStageParams);

// Fills a local `PyStage` first and wraps it only once every argument has passed. If a check
// throws, the local drops the references it has taken and no half-made stage reaches Python.
Ref stage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<4> bound = bind_tuple<4>(kStageSignature, args, kwargs);
  PyStage stage;
  stage.name = extract_string(bound[0], {"Stage", "name"});
  // Called for its check alone. `stage_to_engine` later casts this object to a workflow instance
  // without looking at its type again.
  expect_instance<PyWorkflow>(bound[1], workflow_type.get(), {"Stage", "workflow"});
  // Keeps the workflow object itself, not a copy, so the engine workflow is built from the state
  // the object has when the stage is converted.
  stage.workflow = Ref::borrow(bound[1]);
  stage.input_mapper = optional_ref(bound[2]);
  stage.condition = optional_ref(bound[3]);
  return wrap(type, std::make_shared<PyStage>(std::move(stage)));
}

// Reports each Python reference the stage owns, along with its type, as instances of heap types
// must. A reference field added to `PyStage` has to be visited here as well, or the collector
// cannot account for it. `Py_VISIT` skips null, so absent callables need no test.
int stage_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const auto& value = reinterpret_cast<Instance<PyStage>*>(self)->value;
  // The collector may reach an instance that holds no value yet; there is nothing to report then
  // beyond the type.
  if (!value) return 0;
  Py_VISIT(value->workflow.get());
  Py_VISIT(value->input_mapper.get());
  Py_VISIT(value->condition.get());
  return 0;
}

// The interpreter calls this slot directly, so no C++ exception may leave it. `guarded` runs the
// body and returns the null given as its second argument on failure, which is how a repr slot
// signals an error.
PyObject* stage_repr(PyObject* self) {
  return guarded(
      [&] {
        const PyStage& stage = value_of<PyStage>(self);
        std::string text = "Stage(name=";
        codec::append_debug_quoted(text, stage.name);
        text += ", has_input_mapper=";
        text += bool_text(static_cast<bool>(stage.input_mapper));
        text += ", has_condition=";
        text += bool_text(static_cast<bool>(stage.condition));
        text += ")";
        return to_python(std::string_view(text)).release();
      },
      static_cast<PyObject*>(nullptr));
}

Ref stage_name_getter(PyObject* self) { return to_python(std::string_view(value_of<PyStage>(self).name)); }

const ClassSpec& stage_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = holder_spec<PyStage>(
        "Stage",
        "Stage(name, workflow, input_mapper=None, condition=None)\n--\n\n"
        "A single sequential stage in a pipeline.\n\n"
        "Runs `workflow`. `input_mapper(state)` computes the workflow's input from the `PipelineState`\n"
        "(default: the previous stage's output, or the pipeline input); the stage runs only when\n"
        "`condition(state)` returns True. Either callable may be an `async def`.",
        &stage_traverse, &stage_repr);
    s.slots.push_back(constructor<stage_new>());
    s.properties = {property<stage_name_getter>("name", "The stage's name.")};
    using namespace stub;
    // The callables may be `async def`: their results are awaited.
    s.stub = {constructor({{"name", str()},
                           {"workflow", own("Workflow")},
                           {"input_mapper", optional(callable({own("PipelineState")}, any()))},
                           {"condition", optional(callable({own("PipelineState")}, object()))}}),
              attr("name", str())};
    return s;
  }();
  return spec;
}

// ---- ParallelStage ----

constexpr Param kParallelParams[] = {{"name"}, {"branches"}, {"join_strategy", false}};
constexpr Signature kParallelSignature("ParallelStage", kParallelParams);

// Takes branches as finished `Stage` objects, so a parallel stage or a loop cannot be nested
// inside a branch.
Ref parallel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<3> bound = bind_tuple<3>(kParallelSignature, args, kwargs);
  PyParallelStage parallel;
  parallel.name = extract_string(bound[0], {"ParallelStage", "name"});
  for (Ref& branch : extract_sequence(bound[1], {"ParallelStage", "branches"})) {
    // Each element is checked before it is moved into the list. This is what allows
    // `parallel_stage_to_engine` to pass every branch to `stage_to_engine` unchecked. A wrong
    // element is reported under the argument name `branches`.
    expect_instance<PyStage>(branch.get(), stage_type.get(), {"ParallelStage", "branches"});
    parallel.branches.push_back(std::move(branch));
  }
  // When omitted or `None`, the strategy keeps the value `PyParallelStage` starts with.
  if (bound[2] != nullptr && bound[2] != Py_None) {
    parallel.join_strategy = extract_join_strategy(bound[2], {"ParallelStage", "join_strategy"});
  }
  return wrap(type, std::make_shared<PyParallelStage>(std::move(parallel)));
}

// Visits every branch, since the vector owns one reference for each. The same `Stage` listed twice
// is held twice and must therefore be visited twice.
int parallel_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const auto& value = reinterpret_cast<Instance<PyParallelStage>*>(self)->value;
  if (!value) return 0;
  for (const Ref& branch : value->branches) Py_VISIT(branch.get());
  return 0;
}

// Gives the number of branches instead of listing them: a group of three shows `branches=3`.
PyObject* parallel_repr(PyObject* self) {
  return guarded(
      [&] {
        const PyParallelStage& parallel = value_of<PyParallelStage>(self);
        std::string text = "ParallelStage(name=";
        codec::append_debug_quoted(text, parallel.name);
        text += ", branches=" + std::to_string(parallel.branches.size());
        text += ", join_strategy=";
        text += engine::join_strategy_name(parallel.join_strategy);
        text += ")";
        return to_python(std::string_view(text)).release();
      },
      static_cast<PyObject*>(nullptr));
}

Ref parallel_name(PyObject* self) { return to_python(std::string_view(value_of<PyParallelStage>(self).name)); }
Ref parallel_join_strategy(PyObject* self) { return join_strategy_member(value_of<PyParallelStage>(self).join_strategy); }

const ClassSpec& parallel_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = holder_spec<PyParallelStage>(
        "ParallelStage",
        "ParallelStage(name, branches, join_strategy=None)\n--\n\n"
        "A parallel stage running multiple branches concurrently.\n\n"
        "Each branch is a `Stage`. With `JoinStrategy.WaitAll` (the default) the output maps each\n"
        "branch name to its output; with `JoinStrategy.FirstCompletes` the first branch to finish\n"
        "decides and the others are cancelled.",
        &parallel_traverse, &parallel_repr);
    s.slots.push_back(constructor<parallel_new>());
    s.properties = {property<parallel_name>("name", "The parallel group's name."),
                    property<parallel_join_strategy>("join_strategy", "The configured join strategy.")};
    using namespace stub;
    s.stub = {constructor({{"name", str()},
                           {"branches", sequence(own("Stage"))},
                           {"join_strategy", optional(own("JoinStrategy"))}}),
              attr("name", str()), attr("join_strategy", own("JoinStrategy"))};
    return s;
  }();
  return spec;
}

// ---- LoopStage ----

constexpr Param kLoopParams[] = {{"name"}, {"max_iterations"}, {"inner"}, {"until"}};
constexpr Signature kLoopSignature("LoopStage", kLoopParams);

// All four arguments are required. Like the other constructors, it fills a local value and wraps
// it last, so a failed check leaves no instance behind.
Ref loop_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<4> bound = bind_tuple<4>(kLoopSignature, args, kwargs);
  PyLoopStage loop;
  loop.name = extract_string(bound[0], {"LoopStage", "name"});
  loop.max_iterations = extract_u32(bound[1], {"LoopStage", "max_iterations"});
  // Records which of the two accepted types `inner` has. The flag picks the converter in
  // `loop_stage_to_engine`, so it must agree with the object stored below; as neither changes
  // after construction, one check is enough. Another `LoopStage` is refused, which keeps loops
  // from nesting.
  if (PyObject_TypeCheck(bound[2], stage_type.get())) {
    loop.inner_is_parallel = false;
  } else if (PyObject_TypeCheck(bound[2], parallel_stage_type.get())) {
    loop.inner_is_parallel = true;
  } else {
    PyErr_SetString(PyExc_TypeError, "LoopStage `inner` must be a Stage or ParallelStage");
    throw_python_error();
  }
  loop.inner = Ref::borrow(bound[2]);
  loop.until = Ref::borrow(bound[3]);
  return wrap(type, std::make_shared<PyLoopStage>(std::move(loop)));
}

// Both references are set by the constructor, so only the empty-value case needs a test of its
// own.
int loop_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const auto& value = reinterpret_cast<Instance<PyLoopStage>*>(self)->value;
  if (!value) return 0;
  Py_VISIT(value->inner.get());
  Py_VISIT(value->until.get());
  return 0;
}

PyObject* loop_repr(PyObject* self) {
  return guarded(
      [&] {
        const PyLoopStage& loop = value_of<PyLoopStage>(self);
        std::string text = "LoopStage(name=";
        codec::append_debug_quoted(text, loop.name);
        text += ", max_iterations=" + std::to_string(loop.max_iterations) + ")";
        return to_python(std::string_view(text)).release();
      },
      static_cast<PyObject*>(nullptr));
}

Ref loop_name(PyObject* self) { return to_python(std::string_view(value_of<PyLoopStage>(self).name)); }
Ref loop_max_iterations(PyObject* self) {
  // Widens the 32-bit count to an integer type `to_python` takes; the number itself does not
  // change.
  return to_python(static_cast<std::uint64_t>(value_of<PyLoopStage>(self).max_iterations));
}

const ClassSpec& loop_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = holder_spec<PyLoopStage>(
        "LoopStage",
        "LoopStage(name, max_iterations, inner, until)\n--\n\n"
        "A loop stage that re-runs an inner stage until a predicate signals\n"
        "it to stop, or until `max_iterations` rounds have run.\n\n"
        "After each round `until(state, rounds)` is called with the `PipelineState` and the number of\n"
        "rounds finished so far, and returns a `LoopDecision`. `inner` is a `Stage` or a `ParallelStage`.",
        &loop_traverse, &loop_repr);
    s.slots.push_back(constructor<loop_new>());
    s.properties = {property<loop_name>("name", "The loop stage's name."),
                    property<loop_max_iterations>("max_iterations", "The hard cap on the number of rounds.")};
    using namespace stub;
    // Named once because `until` may return a decision directly or, when it is an `async def`, an
    // awaitable of one; the stub allows both.
    const Type decision = own("LoopDecision");
    s.stub = {constructor({{"name", str()},
                           {"max_iterations", integer()},
                           {"inner", union_of({own("Stage"), own("ParallelStage")})},
                           {"until", callable({own("PipelineState"), integer()},
                                              union_of({decision, awaitable(decision)}))}}),
              attr("name", str()), attr("max_iterations", integer())};
    return s;
  }();
  return spec;
}

// ---- LoopDecision ----

using pipeline::LoopDecision;

// Wraps through the class the factory was called on. This goes around the constructor, which is
// switched off for this class.
Ref new_decision(PyObject* cls, LoopDecision decision) {
  return wrap(reinterpret_cast<PyTypeObject*>(cls), std::make_shared<LoopDecision>(std::move(decision)));
}

Ref decision_cont(PyObject* cls) { return new_decision(cls, LoopDecision::cont()); }
Ref decision_done(PyObject* cls) { return new_decision(cls, LoopDecision::done()); }

constexpr Param kAbortParams[] = {{"reason"}};
constexpr Signature kAbortSignature("abort", kAbortParams);

Ref decision_abort(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kAbortSignature, args, nargs, kwnames);
  // The reason is copied into the decision as a C++ string, so the decision holds no Python
  // reference to it.
  return new_decision(cls, LoopDecision::abort(extract_string(bound[0], {"abort", "reason"})));
}

Ref decision_is_continue(PyObject* self) {
  return to_python_bool(value_of<LoopDecision>(self).kind() == LoopDecision::Kind::Continue);
}
Ref decision_is_done(PyObject* self) {
  return to_python_bool(value_of<LoopDecision>(self).kind() == LoopDecision::Kind::Done);
}
Ref decision_abort_reason(PyObject* self) {
  const LoopDecision& decision = value_of<LoopDecision>(self);
  // Only an abort carries a reason, so the kind is tested before `reason()` is read. An abort with
  // an empty reason therefore gives an empty string, while the other two kinds give `None`.
  if (decision.kind() != LoopDecision::Kind::Abort) return none();
  return to_python(std::string_view(decision.reason()));
}

// Prints the call that would make the same decision, such as `LoopDecision.cont()`.
PyObject* decision_repr(PyObject* self) {
  return guarded(
      [&] {
        const LoopDecision& decision = value_of<LoopDecision>(self);
        std::string text;
        switch (decision.kind()) {
          case LoopDecision::Kind::Continue: text = "LoopDecision.cont()"; break;
          case LoopDecision::Kind::Done: text = "LoopDecision.done()"; break;
          case LoopDecision::Kind::Abort:
            text = "LoopDecision.abort(";
            codec::append_debug_quoted(text, decision.reason());
            text += ")";
            break;
        }
        return to_python(std::string_view(text)).release();
      },
      static_cast<PyObject*>(nullptr));
}

const ClassSpec& decision_spec() {
  static const ClassSpec spec = [] {
    // Uses the plain instance spec, not `holder_spec`: a decision is an engine value without
    // Python references, so the collector has nothing to traverse.
    ClassSpec s = instance_spec<LoopDecision>(
        "LoopDecision",
        "The verdict of a loop stage's `until` predicate after each round.\n\n"
        "    LoopDecision.cont()          # run another round (within max_iterations)\n"
        "    LoopDecision.done()          # stop; the loop stage succeeds\n"
        "    LoopDecision.abort(reason)   # stop; the pipeline fails with `reason`");
    // Makes `LoopDecision()` raise TypeError, which leaves `cont`, `done` and `abort` as the ways
    // to get one from Python, each with a definite kind.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&decision_repr)});
    PyMethodDef abort = class_method<decision_abort>(
        "abort", "abort($cls, reason)\n--\n\nStop looping with an error carrying the given reason.");
    s.methods = {
        class_noargs_method<decision_cont>("cont",
                                           "cont($cls)\n--\n\nContinue: the inner stage runs again, subject to the\n"
                                           "`max_iterations` cap. (`continue` is a Python keyword.)"),
        class_noargs_method<decision_done>("done",
                                           "done($cls)\n--\n\nStop looping cleanly; the loop stage succeeds."),
        abort,
    };
    s.properties = {
        property<decision_is_continue>("is_continue", "Whether this decision runs another round."),
        property<decision_is_done>("is_done", "Whether this decision ends the loop successfully."),
        property<decision_abort_reason>("abort_reason", "The reason of an abort, else `None`."),
    };
    using namespace stub;
    s.stub = {method("cont", {}, own("LoopDecision")), method("done", {}, own("LoopDecision")),
              method("abort", {{"reason", str()}}, own("LoopDecision")), attr("is_continue", boolean()),
              attr("is_done", boolean()), attr("abort_reason", optional(str()))};
    return s;
  }();
  return spec;
}

// The numbers are visible to Python because `equals_int` is on; renumbering a member would change
// what comparisons with plain integers give.
const EnumSpec& stage_kind_spec() {
  static const EnumSpec spec{"StageKind",
                             "A stage in a pipeline -- sequential, parallel, or a loop.",
                             {{"Sequential", 0}, {"Parallel", 1}, {"Loop", 2}},
                             /*equals_int=*/true};
  return spec;
}

}  // namespace

TypeSlot stage_type(&stage_spec);
TypeSlot parallel_stage_type(&parallel_spec);
TypeSlot loop_stage_type(&loop_spec);
TypeSlot loop_decision_type(&decision_spec);
EnumSlot stage_kind_type(&stage_kind_spec);

// `stage_object` must be a `Stage`; callers ensure this, as no check is made here. Each call
// builds a fresh engine workflow, so converting one stage twice gives two that are independent.
pipeline::Stage stage_to_engine(PyObject* stage_object, const Locals& locals) {
  const PyStage& stage = value_of<PyStage>(stage_object);
  auto& workflow = *reinterpret_cast<Instance<PyWorkflow>*>(stage.workflow.get());
  // Taken before the workflow is read and held until the function returns, so the borrow covers
  // the whole build.
  BorrowFlag::Guard reading(workflow.borrow, false);
  pipeline::Stage converted{stage.name, build_engine_workflow(*workflow.value, locals)};
  // The callback gets a reference of its own through `clone()`, so the callable stays alive even
  // if the Python stage is dropped during a run. Without a mapper or condition the engine field is
  // left unset, and the engine's default applies.
  if (stage.input_mapper) converted.input_mapper = input_mapper_callback(stage.input_mapper.clone(), locals);
  if (stage.condition) converted.condition = condition_callback(stage.condition.clone(), locals);
  return converted;
}

// Converts branches in the order they were given, passing the same `locals` to each. If one
// conversion throws, those already made are discarded with `converted`.
pipeline::ParallelStage parallel_stage_to_engine(PyObject* parallel_object, const Locals& locals) {
  const PyParallelStage& parallel = value_of<PyParallelStage>(parallel_object);
  pipeline::ParallelStage converted{parallel.name, {}, parallel.join_strategy};
  converted.branches.reserve(parallel.branches.size());
  for (const Ref& branch : parallel.branches) converted.branches.push_back(stage_to_engine(branch.get(), locals));
  return converted;
}

pipeline::LoopStage loop_stage_to_engine(PyObject* loop_object, const Locals& locals) {
  const PyLoopStage& loop = value_of<PyLoopStage>(loop_object);
  // Chooses by the flag set in `loop_new`. A wrong flag would make the converter read one holder
  // type as the other, since neither converter checks its argument.
  pipeline::StageKind inner = loop.inner_is_parallel
                                  ? pipeline::StageKind(parallel_stage_to_engine(loop.inner.get(), locals))
                                  : pipeline::StageKind(stage_to_engine(loop.inner.get(), locals));
  pipeline::LoopStage converted;
  converted.name = loop.name;
  // Held through a shared pointer to const, so copies of the engine's loop stage refer to the same
  // inner stage and none of them can alter it.
  converted.inner = std::make_shared<const pipeline::StageKind>(std::move(inner));
  converted.until = until_callback(loop.until.clone(), locals);
  converted.max_iterations = loop.max_iterations;
  return converted;
}

// Accepts one of the three stage classes. Anything that is neither a `Stage` nor a `ParallelStage`
// is read as a `LoopStage` without a check, so callers must have verified the type. The name is
// returned by reference and must not be used after the stage object is gone.
const std::string& py_stage_name(PyObject* stage) {
  if (PyObject_TypeCheck(stage, stage_type.get())) return value_of<PyStage>(stage).name;
  if (PyObject_TypeCheck(stage, parallel_stage_type.get())) return value_of<PyParallelStage>(stage).name;
  return value_of<PyLoopStage>(stage).name;
}

// Returns nothing for a foreign object and sets no Python error, leaving it to the caller to
// decide how to report a wrong return value. A match is returned as a copy that does not depend on
// the Python object.
std::optional<pipeline::LoopDecision> loop_decision_of(PyObject* object) {
  if (!PyObject_TypeCheck(object, loop_decision_type.get())) return std::nullopt;
  return value_of<LoopDecision>(object);
}

// Also registers the join strategy enum, whose members `ParallelStage` accepts and returns.
void add_stage_classes(PyObject* module) {
  module_add_class(module, stage_type);
  module_add_class(module, parallel_stage_type);
  add_join_strategy_enum(module);
  module_add_enum(module, stage_kind_type);
  module_add_class(module, loop_stage_type);
  module_add_class(module, loop_decision_type);
}

}  // namespace ploven::py
