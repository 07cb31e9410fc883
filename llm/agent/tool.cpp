/*
 * Supplies the parts the agent loop calls: the two finishing tools, lookup and execution of a tool
 * call, the message that returns a tool's output, and the results for runs ended by a finishing
 * call. A call is matched by definition name, run under an optional permit, and its failure
 * becomes a value instead of an exception. The finishing paths share helpers that strip the
 * model's reply and attach history, totals and timing.
 */
#include "llm/agent/tool.h"

#include <limits>

#include "platform/core/error.h"

namespace ploven::llm::agent {

using codec::Json;
using codec::JsonObject;

ToolDefinition FinishTool::definition() const {
  return ToolDefinition{
      std::string(kFinishToolName),
      "Call this tool when you have the final answer and want to stop using tools. Pass the final answer as the "
      "'answer' argument.",
      Json(JsonObject{
          {"type", "object"},
          {"properties",
           Json(JsonObject{{"answer", Json(JsonObject{{"type", "string"},
                                                      {"description", "The final answer to return to the user."}})}})},
          {"required", Json(Json::Array{Json("answer")})},
      })};
}

// Echoes the arguments. With add_finish_tool set, the loop ends the run on a call of this name
// before it would reach this.
rt::Task<ToolOutput> FinishTool::execute(Json arguments) { co_return ToolOutput{std::move(arguments), std::nullopt}; }

ToolDefinition FinalResultTool::definition() const {
  // The name comes from the instance, so the loop can offer the tool under a configured name.
  // "result" has no "type" in the schema, which is what lets it be any JSON value.
  return ToolDefinition{
      name_,
      "Call this tool to terminate the agent loop and return a final structured result. The `result` argument can "
      "be any JSON value (object, array, string, number, etc.); `summary` is an optional human-readable "
      "description of what was accomplished.",
      Json(JsonObject{
          {"type", "object"},
          {"properties",
           Json(JsonObject{
               {"result", Json(JsonObject{{"description", "The final structured result of the workflow."}})},
               {"summary", Json(JsonObject{{"type", "string"},
                                           {"description", "Optional human-readable summary of the result."}})},
           })},
          {"required", Json(Json::Array{Json("result")})},
      })};
}

// Needed because the interface demands it; the loop answers an exit call from its arguments
// without coming here.
rt::Task<ToolOutput> FinalResultTool::execute(Json arguments) {
  co_return ToolOutput{std::move(arguments), std::nullopt};
}

std::string join_tool_names(const std::vector<ToolPtr>& tools) {
  std::string out;
  for (const ToolPtr& tool : tools) {
    if (!out.empty()) out += ", ";
    out += tool->definition().name;
  }
  return out;
}

ToolPtr find_tool(const std::vector<ToolPtr>& tools, std::string_view name) {
  for (const ToolPtr& tool : tools) {
    // Builds a full definition for each tool tried, so a lookup costs more than a string
    // comparison. With duplicate names the earlier tool hides the later one. The returned pointer
    // shares ownership.
    if (tool->definition().name == name) return tool;
  }
  return nullptr;
}

rt::Task<ToolOutcome> execute_tool_call(ToolCall call, ToolPtr tool, const std::vector<ToolPtr>& tools,
                                        rt::Semaphore* semaphore) {
  // The call and tool are taken by value and live in the coroutine frame, but the tool list and
  // the semaphore are borrowed and must outlive the task. Returning here, before the acquire,
  // means an unknown name never waits for a permit.
  if (!tool) {
    co_return ServiceError::tool("unknown tool '" + call.name + "'; available tools: [" + join_tool_names(tools) + "]");
  }
  // Declared outside the try block so that the permit is held for the tool's whole execution and
  // given up when this coroutine finishes, whether by success or failure.
  std::optional<rt::Permit> permit;
  if (semaphore != nullptr) {
    permit = co_await semaphore->acquire();
    if (!permit) fatal("semaphore closed");
  }
  try {
    // The await has to stay inside the try block, as that is where the tool's exception surfaces.
    co_return co_await tool->execute(std::move(call.arguments));
  } catch (const ServiceError& error) {
    // Only a ServiceError becomes an outcome; any other exception passes on to the awaiting
    // caller.
    co_return error;
  }
}

ChatMessage tool_result_message(std::string call_id, std::string tool_name, ToolOutput output) {
  ChatMessage message = ChatMessage::text(Role::Tool, std::string());
  message.tool_call_id = std::move(call_id);
  message.name = std::move(tool_name);
  // Null output leaves the empty text set above, so the model still gets a reply to its call id.
  if (!output.llm_override && output.data.is_null()) return message;
  if (!output.llm_override && output.data.is_string()) {
    // A string goes out as plain text, without JSON quotes around it.
    message.content = MessageContent{std::move(output.data.as_string())};
    return message;
  }
  // Reached by objects, arrays, numbers and booleans, and by any output with an override, even if
  // its data is null or a string.
  message.tool_result = std::move(output);
  return message;
}

RequestTiming elapsed_timing(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  RequestTiming timing;
  // The cast truncates, so 1999 microseconds give 1 ms. A start later than now would give a
  // negative count, which would wrap to a huge value as unsigned, hence the clamp to 0.
  timing.total_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return timing;
}

namespace {

/// The iteration's response emptied of calls, citations, artifacts and reasoning, with `reason`.
ModelResponse final_response(const ModelResponse& response, std::optional<std::string> content, std::string reason) {
  // Starts from a full copy, so whatever is not reset below carries over from the model's reply.
  ModelResponse out = response;
  out.content = std::move(content);
  out.finish_reason = std::move(reason);
  out.tool_calls.clear();
  out.reasoning.reset();
  out.citations.clear();
  out.artifacts.clear();
  return out;
}

/// The string under `key` when `arguments` is an object holding one there.
std::optional<std::string> string_argument(const Json& arguments, std::string_view key) {
  // A non-object, a missing key and a non-string value all give nothing: {"answer": 42} counts as
  // no answer.
  if (!arguments.is_object()) return std::nullopt;
  const Json* value = arguments.as_object().find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

AgentResult build_result(ModelResponse response, const std::vector<ChatMessage>& history, std::uint32_t iteration,
                         const std::optional<TokenUsage>& total_usage, std::optional<double> total_cost,
                         std::chrono::steady_clock::time_point start) {
  // Copies the history, leaving the caller's intact.
  return AgentResult{std::move(response), history, iteration, total_usage, total_cost, elapsed_timing(start)};
}

}  // namespace

std::optional<AgentResult> finish_result(const ModelResponse& response, const std::vector<ChatMessage>& history,
                                         std::uint32_t iteration, const std::optional<TokenUsage>& total_usage,
                                         std::optional<double> total_cost,
                                         std::chrono::steady_clock::time_point start) {
  for (const ToolCall& call : response.tool_calls) {
    if (call.name != kFinishToolName) continue;
    // The first finish call decides and later ones are ignored. A missing or non-string answer
    // still ends the run, with empty text as the content.
    std::string answer = string_argument(call.arguments, "answer").value_or(std::string());
    return build_result(final_response(response, std::move(answer), "finish_tool"), history, iteration, total_usage,
                        total_cost, start);
  }
  return std::nullopt;
}

AgentResult exit_result(const ToolCall& call, const ModelResponse& response, const std::vector<ChatMessage>& history,
                        std::uint32_t iteration, std::optional<double> total_cost,
                        const std::optional<TokenUsage>& total_usage, std::chrono::steady_clock::time_point start) {
  // Unlike the finish path, a missing summary leaves the content absent, not empty. For {"result":
  // 3, "summary": "done"} the content is "done" and the metadata holds the whole object, which is
  // where the caller finds the result.
  ModelResponse out = final_response(response, string_argument(call.arguments, "summary"), "exit_tool");
  out.metadata = call.arguments;
  // Cost and usage arrive here in the opposite order to finish_result, so take care when changing
  // either signature.
  return build_result(std::move(out), history, iteration, total_usage, total_cost, start);
}

}  // namespace ploven::llm::agent
