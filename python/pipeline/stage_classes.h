#pragma once
// The Python stage descriptions of a pipeline — `Stage` (one workflow), `ParallelStage` (branches
// joined by a `JoinStrategy`), `LoopStage` (an inner stage re-run until its predicate stops it) — with
// `LoopDecision`, the `StageKind` enumeration, and their conversion into engine stages at each run
// start. Stage objects never change after construction. Interpreter lock held throughout.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/stage.h"
#include "python/bind/class.h"
#include "python/bind/loop.h"

namespace ploven::py {

/// What a `Stage` holds: shared references to the workflow and the callables (absent ones empty).
struct PyStage {
  std::string name;
  Ref workflow;
  Ref input_mapper;
  Ref condition;
};

/// What a `ParallelStage` holds: its `Stage` branches in order.
struct PyParallelStage {
  std::string name;
  std::vector<Ref> branches;
  engine::JoinStrategy join_strategy = engine::JoinStrategy::WaitAll;
};

/// What a `LoopStage` holds: the inner `Stage` or `ParallelStage` and the predicate.
struct PyLoopStage {
  std::string name;
  std::uint32_t max_iterations = 0;
  Ref inner;
  bool inner_is_parallel = false;
  Ref until;
};

extern TypeSlot stage_type;
extern TypeSlot parallel_stage_type;
extern TypeSlot loop_stage_type;
extern TypeSlot loop_decision_type;
extern EnumSlot stage_kind_type;

/// The engine stages of the Python ones, made afresh for one run: each workflow compiled with
/// `locals`, each callable wrapped so that it runs (and its coroutine is awaited) under `locals`.
/// Throw PythonError when a workflow does not compile. The argument must be of the named class.
pipeline::Stage stage_to_engine(PyObject* stage, const Locals& locals);
pipeline::ParallelStage parallel_stage_to_engine(PyObject* parallel, const Locals& locals);
pipeline::LoopStage loop_stage_to_engine(PyObject* loop, const Locals& locals);

/// The stage's name, for an object of any of the three classes.
const std::string& py_stage_name(PyObject* stage);

/// The decision a `LoopDecision` (or subclass) holds; nullopt for any other object.
std::optional<pipeline::LoopDecision> loop_decision_of(PyObject* object);

/// Adds `Stage`, `ParallelStage`, `JoinStrategy`, `StageKind`, `LoopStage` and `LoopDecision`, in that order.
void add_stage_classes(PyObject* module);

}  // namespace ploven::py
