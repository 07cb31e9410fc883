#pragma once
// Python views of the engine's step vocabulary: `StepOutput` (a step body's terminal result: one
// event, several, or none) and `StepRegistration` (a read-only view of a registration). Immutable;
// interpreter lock held.

#include "engine/definition/step.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot step_output_type;
extern TypeSlot step_registration_type;

/// Adds `StepOutput` and `StepRegistration`, in that order.
void add_step_output_classes(PyObject* module);

}  // namespace ploven::py
