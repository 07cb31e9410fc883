#pragma once
// TypedTool: a tool whose parameter schema comes from a Pydantic model class and whose handler receives a
// parsed instance of that model. Interpreter lock held.

#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot typed_tool_type;

/// Adds TypedTool.
void add_typed_tool_entries(PyObject* module);

}  // namespace ploven::py
