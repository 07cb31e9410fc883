#pragma once
// The Python classes of state values: `StateValue`, an immutable view of one engine state value (JSON,
// raw bytes or binding-serialized bytes), and `BytesWrapper`, an immutable byte container.

#include "engine/state/state_value.h"
#include "python/bind/class.h"

namespace ploven::py {

/// The process-wide type objects, made on first request.
extern TypeSlot state_value_type;
extern TypeSlot bytes_wrapper_type;

/// A new Python `StateValue` holding `value`. Interpreter lock held; throws PythonError.
Ref wrap_state_value(engine::StateValue value);

/// Adds `BytesWrapper` and `StateValue` to the module, in that order.
void add_state_value_classes(PyObject* module);

}  // namespace ploven::py
