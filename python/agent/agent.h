#pragma once
// The agent's Python face: `ToolDef`, `AgentConfig`, `AgentEvent`, `AgentResult`, the finish-workflow tool,
// and the bridge that lets the engine's agent loop call Python tool handlers and a Python observer.
// Interpreter lock held unless a function says otherwise.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/agent/loop.h"
#include "python/bind/class.h"
#include "python/bind/loop.h"
#include "python/model/options.h"
#include "python/types/record.h"

namespace ploven::py {

/// What a `ToolDef` holds.
struct ToolDefValue {
  std::string name;
  std::string description;
  codec::Json parameters;
  HeldObject handler;
  bool is_exit = false;
  friend bool operator==(const ToolDefValue&, const ToolDefValue&) = default;
};


extern TypeSlot tool_def_type;
extern TypeSlot agent_config_type;
extern TypeSlot agent_event_type;
extern TypeSlot agent_result_type;

template <>
struct PyConv<ToolDefValue> : InstanceConv<ToolDefValue, tool_def_type, "ToolDef"> {};
/// An `AgentConfig` holds the engine configuration; its tools stay empty (they come with each run).
template <>
struct PyConv<llm::agent::AgentConfig> : InstanceConv<llm::agent::AgentConfig, agent_config_type, "AgentConfig"> {};

/// A new `ToolDef` of an engine definition: no handler, not an exit tool.
Ref tool_def_from_tool_definition(const llm::ToolDefinition& definition);

/// The `ToolDef`s of `tools` (a sequence of `ToolDef`, not a str; TypeError naming it), copied.
std::vector<ToolDefValue> extract_tool_defs(PyObject* tools, ArgName where);

/// The engine tools of `tools`: each a `PyToolAdapter` calling its handler under `locals`, synchronous or
/// coroutine as `inspect.iscoroutinefunction` says at this moment (synchronous when it cannot say).
std::vector<llm::agent::ToolPtr> tool_adapters(const std::vector<ToolDefValue>& tools, const Locals& locals);

/// Starts the agent loop under `locals` (the caller's: the run is answered on its loop) and returns the
/// awaitable of its `AgentResult`.
Ref start_agent_run(llm::CompletionModelPtr model, std::vector<llm::ChatMessage> messages,
                    llm::agent::AgentConfig config, llm::agent::AgentObserver observer, Locals locals);

/// The observer that hands each event, as a new `AgentEvent`, to `callback`; a failure of the callback
/// (or a callback that cannot be called) is logged as a warning and the run goes on.
llm::agent::AgentObserver python_observer(Ref callback);

/// A new `AgentEvent` owning `event`.
Ref agent_event_into_py(llm::agent::AgentEvent event);

/// A new `AgentResult` owning `result`.
Ref agent_result_into_py(llm::agent::AgentResult result);

/// Adds `ToolDef`, `AgentConfig`, `AgentEvent`, `AgentResult`, `finish_workflow_tool` and
/// `FINISH_WORKFLOW_TOOL_NAME`.
void add_agent_value_entries(PyObject* module);
/// Adds `run_agent` and `run_agent_with_callback`.
void add_agent_run_entries(PyObject* module);

}  // namespace ploven::py
