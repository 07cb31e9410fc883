#pragma once
// The workflow's side of sub-pipeline steps. Their Python class, `SubPipelineStep`, belongs to the
// pipeline API, which installs here how its objects are recognised and turned into engine steps; the
// builder and the workflow compile reach them only through this seam. Until it is installed no object is
// a sub-pipeline step. Interpreter lock held throughout.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/run/retry.h"
#include "engine/definition/step.h"
#include "engine/definition/sub_executable.h"
#include "python/bind/loop.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// What the workflow needs of the sub-pipeline step class.
struct SubPipelineStepAccess {
  /// The class (borrowed; lives for the process); instances of it are sub-pipeline steps.
  PyTypeObject* (*step_class)() = nullptr;
  /// The engine step of one such object for one run, whose Python code runs under `locals`. Throws
  /// PythonError.
  engine::SubPipelineStep (*to_entry)(PyObject* step, const Locals& locals) = nullptr;
};

/// Installs the access (a later call replaces it).
void install_subpipeline_step_access(SubPipelineStepAccess access);
/// Whether any access is installed.
bool subpipeline_step_access_installed();
/// The class of sub-pipeline steps, or nullptr while none is installed.
PyTypeObject* subpipeline_step_class();
/// The engine step of `step`, an instance of that class.
engine::SubPipelineStep subpipeline_step_entry(PyObject* step, const Locals& locals);

/// The definition every sub-pipeline step shares, whatever its child.
struct SubPipelineDefinition {
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  std::optional<std::chrono::nanoseconds> timeout;  // of one call; the workflow's step timeout never applies
  engine::RetryConfigRef retry_config;
};

/// The engine step that runs `executable` for `definition`: interned names, the triggering event's JSON
/// form as input, the result as the event "<name>::output", the step's own limit and retry policy.
engine::SubPipelineStep make_subpipeline_entry(const SubPipelineDefinition& definition,
                                               std::shared_ptr<const engine::SubExecutable> executable);

}  // namespace ploven::py
