/*
 * Drives a conversation between a model and its tools until a final answer exists. Each round
 * sends the whole history with the tool definitions, adds the reply's usage to the totals, then
 * tests for an ending: no calls, a finish call, an exit call. Otherwise the assistant message goes
 * into the history, the round's tools run and add their results, and the next round begins.
 * Running out of rounds leads to one closing request.
 */
#include "llm/agent/loop.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "llm/agent/loop_steps.h"

namespace ploven::llm::agent {

namespace {

/// The run's tools (the configured ones, then the finish tools it adds) and their definitions.
struct LoopTools {
  std::vector<ToolPtr> tools;
  std::vector<ToolDefinition> definitions;
};

LoopTools loop_tools(AgentConfig& config) {
  // Moves the tools out of the configuration, so config.tools must not be read after this.
  LoopTools out{std::move(config.tools), {}};
  if (config.add_finish_tool) out.tools.push_back(std::make_shared<FinishTool>());
  if (!config.no_finish_tool) {
    std::string name = config.finish_tool_name.value_or(std::string(kFinishWorkflowToolName));
    // A tool already holding the name keeps it and no exit tool is added; a configured
    // "finish_workflow" whose is_exit() is false is then run like any other tool.
    if (!find_tool(out.tools, name)) out.tools.push_back(std::make_shared<FinalResultTool>(std::move(name)));
  }
  out.definitions.reserve(out.tools.size());
  for (const ToolPtr& tool : out.tools) out.definitions.push_back(tool->definition());
  return out;
}

/// The first call of the round to an exit tool, if any.
const ToolCall* exit_call(const ModelResponse& response, const std::vector<ToolPtr>& tools) {
  // The first match in the model's order wins. The pointer refers into the response, which must
  // outlive it.
  for (const ToolCall& call : response.tool_calls) {
    ToolPtr tool = find_tool(tools, call.name);
    if (tool && tool->is_exit()) return &call;
  }
  return nullptr;
}

}  // namespace

rt::Task<AgentResult> run_loop(CompletionModelPtr model, std::vector<ChatMessage> messages, AgentConfig config,
                               AgentObserver observer) {
  if (config.tool_concurrency > rt::Semaphore::kMaxPermits) {
    throw ServiceError::validation("tool_concurrency " + std::to_string(config.tool_concurrency) +
                                  " is above the largest permit count " + std::to_string(rt::Semaphore::kMaxPermits));
  }
  std::vector<ChatMessage> history = std::move(messages);
  if (config.system_prompt) {
    // Goes in front of whatever messages the caller passed, even if they already hold a system
    // message.
    history.insert(history.begin(), ChatMessage::text(Role::System, *config.system_prompt));
  }
  const LoopTools tools = loop_tools(config);
  const auto start = std::chrono::steady_clock::now();
  std::optional<TokenUsage> total_usage;
  std::optional<double> total_cost;

  // With a limit of 0 the body never runs and the closing request below is the only one.
  for (std::uint32_t i = 0; i < config.max_iterations; ++i) {
    ModelRequest request;
    // Copied, because the history keeps growing for later rounds.
    request.messages = history;
    request.tools = tools.definitions;
    request.temperature = config.temperature;
    request.max_tokens = config.max_tokens;
    ModelResponse response = co_await model->complete(std::move(request));
    // Must happen before any return, since the results carry the totals and may move the response
    // away.
    add_usage(total_usage, total_cost, response);

    if (response.tool_calls.empty()) {
      co_await tell<agent_event::IterationComplete>(observer, i, false);
      co_return AgentResult{std::move(response), std::move(history), i, total_usage, total_cost, elapsed_timing(start)};
    }
    // Checked ahead of exit calls, so a finish call wins when a reply holds both. The reply is not
    // in the history yet, so the returned messages end before it.
    if (config.add_finish_tool) {
      if (auto finished = finish_result(response, history, i, total_usage, total_cost, start)) co_return std::move(*finished);
    }

    ChatMessage assistant = ChatMessage::text(Role::Assistant, response.content.value_or(std::string()));
    // The message keeps the calls so that the tool messages appended after it can refer to their
    // ids. They are copied because the response is still needed below.
    assistant.tool_calls = response.tool_calls;
    history.push_back(std::move(assistant));

    if (const ToolCall* call = exit_call(response, tools.tools)) {
      co_await tell<agent_event::ToolCalled>(observer, i, *call);
      // The exit tool is not executed; its arguments are reported as its result. Other calls in
      // the same reply are not run either.
      co_await tell<agent_event::ToolResult>(observer, i, call->name, call->arguments);
      co_await tell<agent_event::IterationComplete>(observer, i, true);
      co_return exit_result(*call, response, history, i, total_cost, total_usage, start);
    }
    co_await run_tool_round(response, i, tools.tools, config.tool_concurrency, history, observer);
    co_await tell<agent_event::IterationComplete>(observer, i, true);
  }

  // With a limit of 10, rounds 0 to 9 have ended in tool calls, this is the eleventh request, and
  // the result reports 10 iterations.
  ModelResponse response =
      co_await model->complete(final_answer_request(history, config.temperature, config.max_tokens));
  add_usage(total_usage, total_cost, response);
  co_return AgentResult{std::move(response), std::move(history), config.max_iterations, total_usage, total_cost,
                        elapsed_timing(start)};
}

}  // namespace ploven::llm::agent
