#pragma once
// The Python `Modality` and `UsageEvent`: the kind of a provider call, and the usage and cost of one
// call. The objects hold the engine's records by value. Interpreter lock held.

#include "python/bind/class.h"
#include "telemetry/usage_event.h"

namespace ploven::py {

extern TypeSlot modality_type;
extern TypeSlot usage_event_type;

/// A new `UsageEvent` holding `event` (how the usage emitter hands one to Python).
Ref wrap_usage_event(telemetry::UsageEvent event);

/// Adds `Modality` and `UsageEvent`, in that order.
void add_usage_event_classes(PyObject* module);

}  // namespace ploven::py
