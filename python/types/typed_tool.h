#pragma once
// TypedTool: a tool whose parameter schema comes from a Pydantic model class and whose handler receives a
// parsed instance of that model. Interpreter lock held.

#include <optional>
#include <string>

#include "llm/types/tool.h"
#include "platform/codec/json.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot typed_tool_type;

/// Makes the agent's `ToolDef` of a tool's five fields. The agent area, which sits above this one, sets
/// it when the module is set up; `as_tool_def` and `typed_tool_simple` use it.
using ToolDefMaker = Ref (*)(std::string name, std::string description, codec::Json parameters, Ref handler,
                             bool is_exit);
void set_tool_def_maker(ToolDefMaker maker);
/// A new `ToolDef` through the maker; RuntimeError "ToolDef is not available" before it is set.
Ref make_tool_def(std::string name, std::string description, codec::Json parameters, Ref handler, bool is_exit);

/// Reads the engine definition (name, description, parameters) of a `ToolDef`, or gives nullopt for any
/// other object. Set by the agent area with the maker, for the layers below it (`ModelOptions.tools`).
using ToolDefReader = std::optional<llm::ToolDefinition> (*)(PyObject* object);
void set_tool_def_reader(ToolDefReader reader);
/// The definition of a `ToolDef`, or nullopt (also before the reader is set).
std::optional<llm::ToolDefinition> read_tool_def(PyObject* object);

/// Adds TypedTool and typed_tool_simple.
void add_typed_tool_entries(PyObject* module);

}  // namespace ploven::py
