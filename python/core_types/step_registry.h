#pragma once
// Python's read access to the process-wide step registry (step identifier -> native builder):
// `StepDeserializerRegistry` and the module functions `register_step_builder` (refused: builders are
// native), `lookup_step_builder` and `registered_step_ids`. Interpreter lock held.

#include "python/bind/python.h"

namespace ploven::py {

/// Adds `StepDeserializerRegistry`.
void add_step_registry_class(PyObject* module);
/// Adds the three functions, in the order above.
void add_step_registry_functions(PyObject* module);

}  // namespace ploven::py
