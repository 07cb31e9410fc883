#pragma once
// The Python `Workflow`: a ready-to-run description (name, steps, settings) from which every run
// compiles a fresh engine workflow, and `SessionPausePolicy`. Interpreter lock held throughout.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/run/retry.h"
#include "engine/snapshot/snapshot.h"
#include "python/bind/class.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// What a `Workflow` holds. Never changes after construction; the step lists hold the Python step
/// objects themselves (shared with every other workflow that holds them).
struct PyWorkflow {
  std::string name;
  std::vector<Ref> steps;               // `_StepWrapper` objects
  std::vector<Ref> subworkflow_steps;   // `SubWorkflowStep` objects (made by the builder)
  std::vector<Ref> parallel_steps;      // `ParallelSubWorkflowsStep` objects (made by the builder)
  std::vector<Ref> subpipeline_steps;   // `SubPipelineStep` objects (made by the builder)
  std::optional<double> timeout;        // seconds; none: the engine's 300 seconds
  std::optional<std::chrono::nanoseconds> step_timeout;  // default of plain steps without their own
  engine::RetryConfigRef retry_config;  // a copy taken at construction
  bool auto_publish_events = true;
  engine::SessionPausePolicy session_pause_policy = engine::SessionPausePolicy::PickleOrError;
};

extern TypeSlot workflow_type;
extern EnumSlot session_pause_policy_type;

/// The items of a sequence (not a str) of `_StepWrapper` objects; TypeError naming `where` otherwise.
std::vector<Ref> extract_step_wrappers(PyObject* value, ArgName where);
/// Seconds: anything Python converts to a float; TypeError naming `where` otherwise.
double extract_seconds(PyObject* value, ArgName where);

/// A new `Workflow` holding `workflow` (for the builder).
Ref wrap_workflow(PyWorkflow workflow);

/// Adds `Workflow` and `SessionPausePolicy` to the module, in that order.
void add_workflow_class(PyObject* module);

}  // namespace ploven::py
