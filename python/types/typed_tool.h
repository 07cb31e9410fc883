#pragma once
// TypedTool: a tool whose parameter schema comes from a Pydantic model class and whose handler receives a
// parsed instance of that model. Interpreter lock held.

#include <string>

#include "platform/codec/json.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot typed_tool_type;

/// Makes the agent's `ToolDef` of a tool's five fields. The agent area, which sits above this one, sets
/// it when the module is set up; `as_tool_def` and `typed_tool_simple` use it.
using ToolDefMaker = Ref (*)(std::string name, std::string description, codec::Json parameters, Ref handler,
                             bool is_exit);
void set_tool_def_maker(ToolDefMaker maker);

/// Adds TypedTool and typed_tool_simple.
void add_typed_tool_entries(PyObject* module);

}  // namespace ploven::py
