#pragma once
// The pipeline API's entry in the module's registration table. Interpreter lock held.

#include "python/bind/python.h"

namespace ploven::py {

/// Adds the pipeline classes, the `JoinStrategy` and `StageKind` enumerations and `PipelineError`, in
/// table order, and installs `SubPipelineStep` as the workflow's sub-pipeline step class.
void add_pipeline_entries(PyObject* module);

}  // namespace ploven::py
