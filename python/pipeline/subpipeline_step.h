#pragma once
// `SubPipelineStep`: a workflow step that runs a child `Pipeline` (or any object with an `execute`
// method, through `from_executable`) as one step; the child's result comes back as the event
// "<name>::output". Immutable after construction. Interpreter lock held throughout.

#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot subpipeline_step_type;

/// Adds `SubPipelineStep` to the module and installs it as the workflow's sub-pipeline step class.
void add_subpipeline_step_class(PyObject* module);

}  // namespace ploven::py
