#include "llm/agent/loop.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/runtime/join.h"

namespace ploven::llm::agent {

namespace {

/// A tool failure that ends the run instead of going back to the model: a caller's own error.
bool ends_run(const ServiceError& error) {
  const auto* caller = error.get_if<service_error::Caller>();
  return caller != nullptr && caller->source != nullptr;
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
    history.insert(history.begin(), ChatMessage::text(Role::System, *config.system_prompt));
  }
  std::vector<ToolPtr> tools = std::move(config.tools);
  if (config.add_finish_tool) tools.push_back(std::make_shared<FinishTool>());
  if (!config.no_finish_tool) {
    std::string name = config.finish_tool_name.value_or(std::string(kFinishWorkflowToolName));
    if (!find_tool(tools, name)) tools.push_back(std::make_shared<FinalResultTool>(std::move(name)));
  }
  std::vector<ToolDefinition> definitions;
  definitions.reserve(tools.size());
  for (const ToolPtr& tool : tools) definitions.push_back(tool->definition());

  const auto start = std::chrono::steady_clock::now();
  std::optional<TokenUsage> total_usage;
  std::optional<double> total_cost;

  for (std::uint32_t i = 0; i < config.max_iterations; ++i) {
    ModelRequest request;
    request.messages = history;
    request.tools = definitions;
    request.temperature = config.temperature;
    request.max_tokens = config.max_tokens;
    ModelResponse response = co_await model->complete(std::move(request));
    add_usage(total_usage, total_cost, response);

    if (response.tool_calls.empty()) {
      if (observer) {
        AgentEvent event = agent_event::IterationComplete{i, false};
        co_await observer(std::move(event));
      }
      co_return AgentResult{std::move(response), std::move(history), i, total_usage, total_cost, elapsed_timing(start)};
    }
    if (config.add_finish_tool) {
      if (auto finished = finish_result(response, history, i, total_usage, total_cost, start)) co_return std::move(*finished);
    }

    ChatMessage assistant = ChatMessage::text(Role::Assistant, response.content.value_or(std::string()));
    assistant.tool_calls = response.tool_calls;
    history.push_back(std::move(assistant));

    for (const ToolCall& call : response.tool_calls) {
      ToolPtr tool = find_tool(tools, call.name);
      if (!tool || !tool->is_exit()) continue;
      if (observer) {
        AgentEvent event = agent_event::ToolCalled{i, call};
        co_await observer(std::move(event));
      }
      if (observer) {
        AgentEvent event = agent_event::ToolResult{i, call.name, call.arguments};
        co_await observer(std::move(event));
      }
      if (observer) {
        AgentEvent event = agent_event::IterationComplete{i, true};
        co_await observer(std::move(event));
      }
      co_return exit_result(call, response, history, i, total_cost, total_usage, start);
    }

    if (response.tool_calls.size() > kMaxToolCallsPerRound) {
      throw ServiceError::completion(CompletionErrorKind::invalid_response(
          "the model asked for " + std::to_string(response.tool_calls.size()) + " tool calls in one round; at most " +
          std::to_string(kMaxToolCallsPerRound) + " are run"));
    }
    for (const ToolCall& call : response.tool_calls) {
      if (observer) {
        AgentEvent event = agent_event::ToolCalled{i, call};
        co_await observer(std::move(event));
      }
    }
    std::unique_ptr<rt::Semaphore> semaphore;
    if (config.tool_concurrency > 0) semaphore = std::make_unique<rt::Semaphore>(config.tool_concurrency);
    std::vector<rt::Task<ToolOutcome>> calls;
    calls.reserve(response.tool_calls.size());
    for (const ToolCall& call : response.tool_calls) {
      calls.push_back(execute_tool_call(call, find_tool(tools, call.name), tools, semaphore.get()));
    }
    std::vector<ToolOutcome> outcomes = co_await rt::join_all(std::move(calls));

    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      const ToolCall& call = response.tool_calls[k];
      if (auto* output = std::get_if<ToolOutput>(&outcomes[k])) {
        if (observer) {
          AgentEvent event = agent_event::ToolResult{i, call.name, output->data};
          co_await observer(std::move(event));
        }
        history.push_back(tool_result_message(call.id, call.name, std::move(*output)));
        continue;
      }
      ServiceError& error = std::get<ServiceError>(outcomes[k]);
      std::string text = error.what();
      codec::Json payload(codec::JsonObject{{"error", codec::Json(text)}});
      if (observer) {
        AgentEvent event = agent_event::ToolError{i, call.name, payload, text};
        co_await observer(std::move(event));
      }
      if (ends_run(error)) throw std::move(error);
      history.push_back(tool_result_message(call.id, call.name, ToolOutput{std::move(payload), std::nullopt}));
    }
    if (observer) {
      AgentEvent event = agent_event::IterationComplete{i, true};
      co_await observer(std::move(event));
    }
  }

  ModelResponse response =
      co_await model->complete(final_answer_request(history, config.temperature, config.max_tokens));
  add_usage(total_usage, total_cost, response);
  co_return AgentResult{std::move(response), std::move(history), config.max_iterations, total_usage, total_cost,
                        elapsed_timing(start)};
}

}  // namespace ploven::llm::agent
