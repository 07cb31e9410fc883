/*
 * Collects a pipeline's name, stages, limits, retry default and callbacks from chained Python
 * calls and turns them into a `Pipeline`. All of it lives in one `PipelineDefinition` inside the
 * Python instance. The setters go through `change_builder`, which borrows that definition
 * exclusively and returns the same builder. `build` moves the stages and callbacks out and copies
 * the rest, so each build needs at least one newly added stage. The traverse and clear functions
 * let Python's cycle collector deal with the references held here.
 */
#include "python/pipeline/builder.h"

#include <memory>
#include <string>
#include <utility>

#include "pipeline/error.h"
#include "platform/codec/text.h"
#include "python/config/retry_config.h"
#include "python/pipeline/definition.h"
#include "python/pipeline/pipeline_class.h"
#include "python/pipeline/stage_classes.h"
#include "python/registry.h"
#include "python/workflow/compile.h"

namespace ploven::py {

namespace {

// The cast is unchecked: `self` must be an instance of the builder type, as it is when Python
// calls through this type's own methods and slots.
Instance<PipelineDefinition>& instance_of_builder(PyObject* self) {
  return *reinterpret_cast<Instance<PipelineDefinition>*>(self);
}

/// Runs `change` on the builder's definition under an exclusive borrow and returns the builder.
template <class Change>
Ref change_builder(PyObject* self, Change change) {
  Instance<PipelineDefinition>& builder = instance_of_builder(self);
  // Held until the function returns, so it also covers the argument checks and conversions that
  // the setters run inside `change`. If `change` throws, the guard's destructor still ends the
  // borrow.
  BorrowFlag::Guard writing(builder.borrow, true);
  change(*builder.value);
  // A new reference to the same object, not a copy, which is what lets calls be chained.
  return Ref::borrow(self);
}


constexpr Param kNameParams[] = {{"name"}};
constexpr Signature kNewSignature("PipelineBuilder", kNameParams);

Ref builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<1> bound = bind_tuple<1>(kNewSignature, args, kwargs);
  PipelineDefinition definition;
  definition.name = extract_string(bound[0], {"PipelineBuilder", "name"});
  return wrap(type, std::make_shared<PipelineDefinition>(std::move(definition)));
}

/// A method that appends one stage of the class `type` as an entry of `kind`.
template <const Signature& S, StageEntry::Kind K, TypeSlot& T, class Value>
Ref add_stage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Arguments are bound before the builder is borrowed, so a call with the wrong arguments never
  // reaches the definition.
  Bound<1> bound = bind<1>(S, args, nargs, kwnames);
  return change_builder(self, [&](PipelineDefinition& d) {
    // Checked before the append, so a refused object leaves the list of stages as it was.
    expect_instance<Value>(bound[0], T.get(), {S.function(), S.params()[0].name});
    // The entry holds its own reference to the Python stage object, which keeps it alive after the
    // call. Entries stay in call order, whatever their kind.
    d.stages.push_back(StageEntry{K, Ref::borrow(bound[0])});
  });
}

constexpr Param kStageParams[] = {{"stage"}};
constexpr Signature kStageSignature("stage", kStageParams);
constexpr Param kParallelParams[] = {{"parallel"}};
constexpr Signature kParallelSignature("parallel", kParallelParams);
constexpr Param kLoopParams[] = {{"loop_stage"}};
constexpr Signature kLoopSignature("loop_stage", kLoopParams);

// Both time limits name their parameter `seconds`, so one list serves two signatures.
constexpr Param kSecondsParams[] = {{"seconds"}};
constexpr Signature kPerStageSignature("timeout_per_stage", kSecondsParams);
constexpr Signature kTotalSignature("total_timeout", kSecondsParams);

Ref timeout_per_stage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kPerStageSignature, args, nargs, kwnames);
  return change_builder(self, [&](PipelineDefinition& d) {
    // When the conversion throws, the assignment does not happen and the earlier limit remains.
    d.timeout_per_stage = extract_duration(bound[0], {"timeout_per_stage", "seconds"});
  });
}

Ref total_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kTotalSignature, args, nargs, kwnames);
  return change_builder(self, [&](PipelineDefinition& d) {
    d.total_timeout = extract_duration(bound[0], {"total_timeout", "seconds"});
    // The flag records that the caller made a choice about the total limit, which the optional
    // value alone cannot show once it is empty.
    d.total_timeout_set = true;
  });
}

// Leaves an empty limit with the flag set, meaning a deliberate absence of a limit. After
// `total_timeout(60.0)` the value is 60 seconds and the flag is true; after this call the value is
// empty and the flag is still true.
Ref no_total_timeout(PyObject* self) {
  return change_builder(self, [](PipelineDefinition& d) {
    d.total_timeout.reset();
    d.total_timeout_set = true;
  });
}

constexpr Param kConfigParams[] = {{"config"}};
constexpr Signature kRetrySignature("retry_config", kConfigParams);

Ref retry_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kRetrySignature, args, nargs, kwnames);
  return change_builder(self, [&](PipelineDefinition& d) {
    // Replaces the pointer and never writes through it. Pipelines built earlier may share the old
    // configuration and must not see the change.
    d.retry_config = std::make_shared<const engine::RetryConfig>(extract_retry_config(bound[0], {"retry_config", "config"}));
    d.retry_config_set = true;
  });
}

// Stores a real configuration with zero retries. This differs from `clear_retry_config`, which
// stores none at all, so here there is still a pipeline-level default.
Ref no_retry(PyObject* self) {
  return change_builder(self, [](PipelineDefinition& d) {
    d.retry_config = std::make_shared<const engine::RetryConfig>(engine::RetryConfig{.max_retries = 0});
    d.retry_config_set = true;
  });
}

// Leaves a null pointer with the flag set, so a removed default can be told apart from one that
// was never touched.
Ref clear_retry_config(PyObject* self) {
  return change_builder(self, [](PipelineDefinition& d) {
    d.retry_config.reset();
    d.retry_config_set = true;
  });
}

constexpr Param kCallbackParams[] = {{"callback"}};
constexpr Signature kOnPersistSignature("on_persist", kCallbackParams);
constexpr Signature kOnPersistJsonSignature("on_persist_json", kCallbackParams);

Ref on_persist(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kOnPersistSignature, args, nargs, kwnames);
  // A second call replaces the first callback. The JSON callback has a field of its own, so
  // setting one kind does not remove the other.
  return change_builder(self, [&](PipelineDefinition& d) { d.on_persist = Ref::borrow(bound[0]); });
}

Ref on_persist_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kOnPersistJsonSignature, args, nargs, kwnames);
  return change_builder(self, [&](PipelineDefinition& d) { d.on_persist_json = Ref::borrow(bound[0]); });
}

// Hands the stages and persistence callbacks collected so far to a new pipeline; the name, time limits
// and retry configuration stay for the next one.
Ref build(PyObject* self) {
  Instance<PipelineDefinition>& builder = instance_of_builder(self);
  // Exclusive, because building also empties parts of the definition.
  BorrowFlag::Guard writing(builder.borrow, true);
  PipelineDefinition& collected = *builder.value;
  // Thrown before anything is moved out, so a failed check leaves the callbacks and settings in
  // the builder.
  if (collected.stages.empty()) throw pipeline::PipelineError::validation_failed("pipeline must have at least one stage");
  // The initialisers are positional and must follow the field order of `PipelineDefinition`.
  // `std::exchange` leaves an empty list or reference behind: after two stages and a `build()`,
  // the new definition has both and the builder has none, so calling `build()` again at once fails
  // the check above.
  PipelineDefinition definition{collected.name,
                                std::exchange(collected.stages, {}),
                                collected.timeout_per_stage,
                                collected.total_timeout,
                                collected.total_timeout_set,
                                std::exchange(collected.on_persist, Ref()),
                                std::exchange(collected.on_persist_json, Ref()),
                                collected.retry_config,  // immutable, so shared
                                collected.retry_config_set};
  return new_pipeline(std::move(definition));
}

// CPython calls this slot directly and expects a null result on failure, which is the fallback
// value passed to `guarded` at the end.
PyObject* builder_repr(PyObject* self) {
  return guarded(
      [&] {
        Instance<PipelineDefinition>& builder = instance_of_builder(self);
        // A shared borrow is enough, since the name and the stage count are only read.
        BorrowFlag::Guard reading(builder.borrow, false);
        std::string text = "PipelineBuilder(name=";
        codec::append_debug_quoted(text, builder.value->name);
        text += ", stages=" + std::to_string(builder.value->stages.size()) + ")";
        // `release` gives up the owned reference to the interpreter; otherwise the string would be
        // freed on return.
        return to_python(std::string_view(text)).release();
      },
      static_cast<PyObject*>(nullptr));
}

// Reports references to the cycle collector. It takes no borrow, because a collection can begin
// while a method holds one and a traversal has no way to raise an error.
int builder_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, so the type has to be visited as
  // well.
  Py_VISIT(Py_TYPE(self));
  const auto& value = instance_of_builder(self).value;
  return value ? traverse_definition(*value, visit, arg) : 0;
}

// Breaks cycles such as a callback whose closure holds this builder. The definition object itself
// stays in place, with its name and settings, so code that reaches the builder afterwards still
// finds a valid `value`.
int builder_clear(PyObject* self) {
  auto& value = instance_of_builder(self).value;
  if (value) {
    value->stages.clear();
    value->on_persist.reset();
    value->on_persist_json.reset();
  }
  return 0;
}

const ClassSpec& builder_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PipelineDefinition>(
        "PipelineBuilder",
        "PipelineBuilder(name)\n--\n\n"
        "Fluent builder for constructing a [`Pipeline`].\n\n"
        "    pipeline = (PipelineBuilder(\"etl\")\n"
        "                .stage(Stage(\"extract\", extract))\n"
        "                .stage(Stage(\"load\", load))\n"
        "                .total_timeout(60.0)\n"
        "                .build())");
    // Marks the type as tracked by the cycle collector, which requires the traverse slot set
    // below. The assignment replaces any flags already in the spec.
    s.flags = Py_TPFLAGS_HAVE_GC;
    s.slots.push_back(constructor<builder_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&builder_repr)});
    s.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&builder_traverse)});
    s.slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&builder_clear)});
    // For `add_stage` the four template arguments have to agree: the signature supplies the names
    // used in errors, the kind is stored in the entry, and the type slot and value class both
    // describe the accepted stage. A mismatch would file a stage under the wrong kind.
    s.methods = {
        method<add_stage<kStageSignature, StageEntry::Kind::Sequential, stage_type, PyStage>>(
            "stage", "stage($self, stage)\n--\n\nAppend a sequential `Stage`."),
        method<add_stage<kParallelSignature, StageEntry::Kind::Parallel, parallel_stage_type, PyParallelStage>>(
            "parallel", "parallel($self, parallel)\n--\n\nAppend a `ParallelStage`."),
        method<add_stage<kLoopSignature, StageEntry::Kind::Loop, loop_stage_type, PyLoopStage>>(
            "loop_stage", "loop_stage($self, loop_stage)\n--\n\nAppend a `LoopStage`."),
        method<timeout_per_stage>("timeout_per_stage",
                                  "timeout_per_stage($self, seconds)\n--\n\nBound each stage's workflow run."),
        method<total_timeout>("total_timeout",
                              "total_timeout($self, seconds)\n--\n\nBound the whole run, across all stages."),
        noargs_method<no_total_timeout>("no_total_timeout",
                                        "no_total_timeout($self)\n--\n\nRun without a total time limit."),
        method<retry_config>("retry_config",
                             "retry_config($self, config)\n--\n\n"
                             "Set the pipeline-level retry default (a copy of `config` as it is now)."),
        noargs_method<no_retry>("no_retry", "no_retry($self)\n--\n\nSet a retry default that never retries."),
        noargs_method<clear_retry_config>(
            "clear_retry_config",
            "clear_retry_config($self)\n--\n\nRemove the retry default, so the next outer scope's applies."),
        method<on_persist>("on_persist",
                           "on_persist($self, callback)\n--\n\n"
                           "Call `callback(snapshot)` with a `PipelineSnapshot` after each completed stage."),
        method<on_persist_json>("on_persist_json",
                                "on_persist_json($self, callback)\n--\n\n"
                                "Call `callback(text)` with the snapshot's JSON text after each completed stage."),
        noargs_method<build>("build", "build($self)\n--\n\nBuild the `Pipeline` from the stages collected so far."),
    };
    using namespace stub;
    const Type builder = own("PipelineBuilder");
    // Written by hand beside the method table, so a method added or changed there needs the same
    // change here. The setters are typed as returning the builder; `build` ends the chain with a
    // `Pipeline`.
    s.stub = {constructor({{"name", str()}}),
              method("stage", {{"stage", own("Stage")}}, builder),
              method("parallel", {{"parallel", own("ParallelStage")}}, builder),
              method("loop_stage", {{"loop_stage", own("LoopStage")}}, builder),
              method("timeout_per_stage", {{"seconds", floating()}}, builder),
              method("total_timeout", {{"seconds", floating()}}, builder),
              method("no_total_timeout", {}, builder),
              method("retry_config", {{"config", own("RetryConfig")}}, builder),
              method("no_retry", {}, builder),
              method("clear_retry_config", {}, builder),
              method("on_persist", {{"callback", callable({own("PipelineSnapshot")}, object())}}, builder),
              method("on_persist_json", {{"callback", callable({str()}, object())}}, builder),
              method("build", {}, own("Pipeline"))};
    return s;
  }();
  return spec;
}

}  // namespace

// Takes the function rather than a finished spec; the spec is built when that function is first
// called.
TypeSlot pipeline_builder_type(&builder_spec);

void add_pipeline_builder_class(PyObject* module) { module_add_class(module, pipeline_builder_type); }

}  // namespace ploven::py
