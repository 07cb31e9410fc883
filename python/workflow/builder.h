#pragma once
// `WorkflowBuilder`: assembles a `Workflow` fluently (steps of the four kinds, time limits, retry policy,
// session-pause policy, lifecycle publishing) and builds any number of workflows from what it holds.
// Every method but `build` changes the builder in place and returns it. Interpreter lock held throughout.

#include <vector>

#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot workflow_builder_type;

/// `Workflow.builder`, for the `Workflow` class table.
PyMethodDef workflow_builder_method();

/// Adds `WorkflowBuilder` to the module.
void add_workflow_builder_class(PyObject* module);

}  // namespace ploven::py
