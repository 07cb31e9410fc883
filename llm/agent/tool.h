#pragma once
// The pieces the agent loop is built from: the Tool interface, the two built-in finishing tools, the
// dispatch of one tool call under the round's concurrency limit, the tool message that carries a result
// back to the model, and the results built when a run ends through a finishing tool.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "llm/types/message.h"
#include "llm/types/response.h"
#include "llm/types/tool.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task.h"

namespace ploven::llm::agent {

/// The name of the built-in exit tool the loop offers unless told not to.
inline constexpr std::string_view kFinishWorkflowToolName = "finish_workflow";
/// The name of the built-in finish tool (offered when `add_finish_tool` is set).
inline constexpr std::string_view kFinishToolName = "finish";

/// A tool the model may call. Shared and thread-safe: calls of one tool may run concurrently.
class Tool {
 public:
  virtual ~Tool() = default;
  /// A fresh copy of the definition; its name is the key calls find the tool by and never changes.
  virtual ToolDefinition definition() const = 0;
  /// Runs the tool on the call's arguments; failures are thrown as `ServiceError`.
  virtual rt::Task<ToolOutput> execute(codec::Json arguments) = 0;
  /// An exit tool is never executed: a call of it ends the run.
  virtual bool is_exit() const { return false; }
};

using ToolPtr = std::shared_ptr<Tool>;

/// The built-in "finish" tool: its one required argument "answer" is the run's final answer.
class FinishTool final : public Tool {
 public:
  ToolDefinition definition() const override;
  rt::Task<ToolOutput> execute(codec::Json arguments) override;
};

/// The built-in final-result tool (an exit tool): "result" is any JSON value, "summary" optional text.
class FinalResultTool final : public Tool {
 public:
  explicit FinalResultTool(std::string name = std::string(kFinishWorkflowToolName)) : name_(std::move(name)) {}
  ToolDefinition definition() const override;
  rt::Task<ToolOutput> execute(codec::Json arguments) override;
  bool is_exit() const override { return true; }

 private:
  std::string name_;
};

/// The outcome of a run: the final response, the history, the index of the round in which the run
/// ended (the round limit when it ran out), the summed usage and cost, and the run's wall time.
struct AgentResult {
  ModelResponse response;
  std::vector<ChatMessage> messages;
  std::uint32_t iterations = 0;
  std::optional<TokenUsage> total_usage;
  std::optional<double> total_cost;
  RequestTiming timing;
  friend bool operator==(const AgentResult&, const AgentResult&) = default;
};

/// A tool's output or its failure.
using ToolOutcome = std::variant<ToolOutput, ServiceError>;

/// The definition names of `tools` in order, joined by ", ".
std::string join_tool_names(const std::vector<ToolPtr>& tools);

/// The first tool whose definition name equals `name`, or nullptr.
ToolPtr find_tool(const std::vector<ToolPtr>& tools, std::string_view name);

/// Dispatches one call: an unknown tool fails with the tool error naming every tool of the run (and
/// takes no permit); otherwise the tool runs holding one permit of `semaphore` when there is one.
rt::Task<ToolOutcome> execute_tool_call(ToolCall call, ToolPtr tool, const std::vector<ToolPtr>& tools,
                                        rt::Semaphore* semaphore);

/// The tool message for `output`: role tool, the call id and tool name; a null or string `data` without
/// an override becomes the text, anything else the empty text with the whole output as tool_result.
ChatMessage tool_result_message(std::string call_id, std::string tool_name, ToolOutput output);

/// The run's timing: whole milliseconds since `start` (saturating); queue and execution absent.
RequestTiming elapsed_timing(std::chrono::steady_clock::time_point start);

/// The result of a run ended by a call named "finish" in `response`, or nothing when there is none.
std::optional<AgentResult> finish_result(const ModelResponse& response, const std::vector<ChatMessage>& history,
                                         std::uint32_t iteration, const std::optional<TokenUsage>& total_usage,
                                         std::optional<double> total_cost,
                                         std::chrono::steady_clock::time_point start);

/// The result of a run ended by the exit call `call`: its "summary" is the content and its whole
/// arguments the metadata.
AgentResult exit_result(const ToolCall& call, const ModelResponse& response, const std::vector<ChatMessage>& history,
                        std::uint32_t iteration, std::optional<double> total_cost,
                        const std::optional<TokenUsage>& total_usage, std::chrono::steady_clock::time_point start);

}  // namespace ploven::llm::agent
