// A round of the agent loop's tool calls (declared in loop_steps.h).

#include <memory>
#include <string>
#include <utility>

#include "llm/agent/loop_steps.h"
#include "platform/runtime/join.h"

namespace ploven::llm::agent {

namespace {

/// A tool failure that ends the run instead of going back to the model: a caller's own error.
bool ends_run(const ServiceError& error) {
  const auto* caller = error.get_if<service_error::Caller>();
  return caller != nullptr && caller->source != nullptr;
}

}  // namespace

/// Runs the round's tool calls together (at most `concurrency` at a time when it is set), tells the
/// observer of each call and its outcome, and appends the results to `history`. The error of a tool that
/// ends the run is thrown once it is reported; any other goes back to the model as the call's result.
rt::Task<void> run_tool_round(const ModelResponse& response, std::uint32_t iteration, const std::vector<ToolPtr>& tools,
                              std::size_t concurrency, std::vector<ChatMessage>& history,
                              const AgentObserver& observer) {
  if (response.tool_calls.size() > kMaxToolCallsPerRound) {
    throw ServiceError::completion(CompletionErrorKind::invalid_response(
        "the model asked for " + std::to_string(response.tool_calls.size()) + " tool calls in one round; at most " +
        std::to_string(kMaxToolCallsPerRound) + " are run"));
  }
  for (const ToolCall& call : response.tool_calls) {
    co_await tell<agent_event::ToolCalled>(observer, iteration, call);
  }
  std::unique_ptr<rt::Semaphore> semaphore;
  if (concurrency > 0) semaphore = std::make_unique<rt::Semaphore>(concurrency);
  std::vector<rt::Task<ToolOutcome>> calls;
  calls.reserve(response.tool_calls.size());
  for (const ToolCall& call : response.tool_calls) {
    calls.push_back(execute_tool_call(call, find_tool(tools, call.name), tools, semaphore.get()));
  }
  std::vector<ToolOutcome> outcomes = co_await rt::join_all(std::move(calls));

  for (std::size_t k = 0; k < outcomes.size(); ++k) {
    const ToolCall& call = response.tool_calls[k];
    if (auto* output = std::get_if<ToolOutput>(&outcomes[k])) {
      co_await tell<agent_event::ToolResult>(observer, iteration, call.name, output->data);
      history.push_back(tool_result_message(call.id, call.name, std::move(*output)));
      continue;
    }
    ServiceError& error = std::get<ServiceError>(outcomes[k]);
    std::string text = error.what();
    codec::Json payload(codec::JsonObject{{"error", codec::Json(text)}});
    co_await tell<agent_event::ToolError>(observer, iteration, call.name, payload, text);
    if (ends_run(error)) throw std::move(error);
    history.push_back(tool_result_message(call.id, call.name, ToolOutput{std::move(payload), std::nullopt}));
  }
}

}  // namespace ploven::llm::agent
