#pragma once
// The module functions that act on event types as such (`register_event_deserializer`,
// `try_deserialize_event`, `intern_event_type`, `register_native_serializer`), the engine-facing
// deserializer behind the first, and the event types a step accepts by its type hints.

#include <string>
#include <vector>

#include "python/bind/python.h"

namespace ploven::py {

/// The accepted event types of a step function, from the annotation of its parameter `ev` (else
/// `event`): the name of an `Event` subclass ("StartEvent" and "StopEvent" mapped to the built-in
/// names); ["ploven::StartEvent"] for anything else. Never fails. Interpreter lock held.
std::vector<std::string> accepted_event_types_from_hints(PyObject* callable);

/// Installs the native-serializer hook of Python events in the engine (the first installation in
/// the process wins). Any thread.
void install_native_serializer();

/// Adds the four functions to the module, in the order above. Interpreter lock held.
void add_event_type_functions(PyObject* module);

}  // namespace ploven::py
