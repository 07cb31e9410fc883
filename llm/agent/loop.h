#pragma once
// The agent loop: asks the model, runs the tool calls it asks for (together within a round, under an
// optional limit), feeds the results back and asks again, until the model answers without calls, ends
// the run through a finishing tool, or the round limit forces one last request without tools.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/agent/tool.h"
#include "llm/types/model.h"

namespace ploven::llm::agent {

/// The most tool calls one model reply may ask for. A reply's calls are outside data: a reply asking
/// for more is refused, so that no reply can start an unbounded number of tool executions at once.
inline constexpr std::size_t kMaxToolCallsPerRound = 256;

/// How a run goes. A plain value.
struct AgentConfig {
  std::vector<ToolPtr> tools;
  std::uint32_t max_iterations = 10;
  bool add_finish_tool = false;
  bool no_finish_tool = false;
  /// Absent: "finish_workflow".
  std::optional<std::string> finish_tool_name;
  std::optional<std::string> system_prompt;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  /// Most tool executions running at once within a round; 0 means no limit.
  std::size_t tool_concurrency = 0;
};

/// The events of a run, one per observable step; `iteration` is the 0-based round.
namespace agent_event {
struct ToolCalled {
  std::uint32_t iteration = 0;
  ToolCall tool_call;
  friend bool operator==(const ToolCalled&, const ToolCalled&) = default;
};
struct ToolResult {
  std::uint32_t iteration = 0;
  std::string tool_name;
  codec::Json result;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct ToolError {
  std::uint32_t iteration = 0;
  std::string tool_name;
  /// The object fed back to the model: {"error": error}.
  codec::Json result;
  std::string error;
  friend bool operator==(const ToolError&, const ToolError&) = default;
};
struct IterationComplete {
  std::uint32_t iteration = 0;
  bool had_tool_calls = false;
  friend bool operator==(const IterationComplete&, const IterationComplete&) = default;
};
}  // namespace agent_event

using AgentEvent = std::variant<agent_event::ToolCalled, agent_event::ToolResult, agent_event::ToolError,
                                agent_event::IterationComplete>;

/// Receives each event; the run awaits it before its next step. Its failures are its own: whatever it
/// throws ends the run, so an observer that must not stop the run catches them.
using AgentObserver = std::function<rt::Task<void>(AgentEvent)>;

/// Runs the loop. Fails with the model's error, with a tool failure that carries a caller's source
/// error, with an invalid-response error for a reply asking for more than `kMaxToolCallsPerRound` tool
/// calls (before any of them runs), or with a validation error for a `tool_concurrency` no semaphore can
/// hold.
rt::Task<AgentResult> run_loop(CompletionModelPtr model, std::vector<ChatMessage> messages, AgentConfig config,
                               AgentObserver observer = {});

}  // namespace ploven::llm::agent
