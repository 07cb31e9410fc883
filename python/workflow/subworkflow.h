#pragma once
// `SubWorkflowStep` and `ParallelSubWorkflowsStep`: steps whose work is a whole run of a child `Workflow`
// (one per branch, all at once, for the parallel kind), and their compile into the engine steps of one
// run of the parent. The Python objects are immutable descriptions that any number of workflows, branch
// lists and runs may share. Interpreter lock held throughout; failures throw PythonError.

#include "engine/definition/step.h"
#include "python/bind/class.h"
#include "python/bind/loop.h"

namespace ploven::py {

extern TypeSlot subworkflow_step_type;
extern TypeSlot parallel_subworkflows_step_type;

/// The engine step of a `SubWorkflowStep` for one run of its parent: the child `Workflow` as it is now,
/// compiled anew with `locals` (its Python steps run on the parent's loop). Throws the child's compile
/// error.
engine::SubWorkflowStep compile_subworkflow_step(PyObject* step, const Locals& locals);

/// The engine step of a `ParallelSubWorkflowsStep`: each branch compiled as above, in order. Throws the
/// first branch's compile error.
engine::ParallelSubWorkflowsStep compile_parallel_subworkflows_step(PyObject* step, const Locals& locals);

/// Adds `SubWorkflowStep` and `ParallelSubWorkflowsStep` to the module, in that order.
void add_subworkflow_classes(PyObject* module);

}  // namespace ploven::py
