#include "llm/providers/fal/fal_reply.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "llm/providers/hosted/http_errors.h"
#include "platform/error/error.h"
#include "platform/codec/record.h"

namespace ploven::llm::providers {

// The wire records, read from the result value with the codec's rules: unknown keys ignored, null as
// absent for optional members.
namespace fal_wire {

struct Function {
  std::string name;
  std::string arguments;
};
struct ToolCall {
  std::string id;
  Function function;
};
struct CompletionDetails {
  std::uint32_t reasoning_tokens = 0;
};
// "input_tokens" and "output_tokens" are second names of the first two counts (see `usage_of`).
struct Usage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  std::optional<CompletionDetails> completion_tokens_details;
};
struct ChatMessage {
  std::optional<std::string> content;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
};
struct ChatChoice {
  ChatMessage message;
  std::optional<std::string> finish_reason;
};
struct ChatResponse {
  std::optional<std::string> id;
  std::vector<ChatChoice> choices;
  std::optional<std::string> model;
  std::optional<codec::Json> usage;
};
struct ResponsesResponse {
  std::optional<std::vector<codec::Json>> output;
  std::optional<codec::Json> usage;
};
struct LlmResponse {
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<bool> partial;
};

inline const auto& record_spec(std::type_identity<Function>) {
  static const auto spec = codec::record<Function>("struct OaiFunction", codec::field("name", &Function::name),
                                                   codec::field("arguments", &Function::arguments));
  return spec;
}
inline const auto& record_spec(std::type_identity<ToolCall>) {
  static const auto spec = codec::record<ToolCall>("struct OaiToolCall", codec::field("id", &ToolCall::id),
                                                   codec::field("function", &ToolCall::function));
  return spec;
}
inline const auto& record_spec(std::type_identity<CompletionDetails>) {
  static const auto spec = codec::record<CompletionDetails>(
      "struct FalOpenAiCompletionDetails",
      codec::field("reasoning_tokens", &CompletionDetails::reasoning_tokens, codec::Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<Usage>) {
  static const auto spec = codec::record<Usage>(
      "struct FalOpenAiUsage", codec::field("prompt_tokens", &Usage::prompt_tokens),
      codec::field("completion_tokens", &Usage::completion_tokens), codec::field("total_tokens", &Usage::total_tokens),
      codec::field("completion_tokens_details", &Usage::completion_tokens_details));
  return spec;
}
inline const auto& record_spec(std::type_identity<ChatMessage>) {
  static const auto spec = codec::record<ChatMessage>(
      "struct FalOpenAiChatMessage", codec::field("content", &ChatMessage::content),
      codec::field("tool_calls", &ChatMessage::tool_calls, codec::Presence::Defaulted),
      codec::field("reasoning_content", &ChatMessage::reasoning_content),
      codec::field("reasoning", &ChatMessage::reasoning));
  return spec;
}
inline const auto& record_spec(std::type_identity<ChatChoice>) {
  static const auto spec = codec::record<ChatChoice>("struct FalOpenAiChatChoice",
                                                     codec::field("message", &ChatChoice::message),
                                                     codec::field("finish_reason", &ChatChoice::finish_reason));
  return spec;
}
inline const auto& record_spec(std::type_identity<ChatResponse>) {
  static const auto spec = codec::record<ChatResponse>(
      "struct FalOpenAiChatResponse", codec::field("id", &ChatResponse::id),
      codec::field("choices", &ChatResponse::choices), codec::field("model", &ChatResponse::model),
      codec::field("usage", &ChatResponse::usage));
  return spec;
}
inline const auto& record_spec(std::type_identity<ResponsesResponse>) {
  static const auto spec = codec::record<ResponsesResponse>("struct FalOpenAiResponsesResponse",
                                                            codec::field("output", &ResponsesResponse::output),
                                                            codec::field("usage", &ResponsesResponse::usage));
  return spec;
}
inline const auto& record_spec(std::type_identity<LlmResponse>) {
  static const auto spec = codec::record<LlmResponse>(
      "struct FalLlmResponse", codec::field("output", &LlmResponse::output),
      codec::field("error", &LlmResponse::error), codec::field("partial", &LlmResponse::partial));
  return spec;
}

}  // namespace fal_wire

namespace {

using codec::Json;

template <class T>
T read_reply(const Json& result, std::string_view prefix) {
  try {
    return codec::read_json_value<T>(result);
  } catch (const codec::JsonError& e) {
    throw ServiceError::serialization(std::string(prefix) + e.what());
  }
}

// The usage record of a reply, read with its second names: "input_tokens" is "prompt_tokens" and
// "output_tokens" is "completion_tokens", so an object carrying both names of a count fails as a
// duplicated field. Null is no usage.
std::optional<TokenUsage> usage_of(const std::optional<Json>& given, std::string_view prefix) {
  if (!given || given->is_null()) return std::nullopt;
  Json renamed = *given;
  if (renamed.is_object()) {
    codec::JsonObject& members = renamed.as_object();
    for (const auto& [name, second] : {std::pair{"prompt_tokens", "input_tokens"}, {"completion_tokens", "output_tokens"}}) {
      Json* value = members.find(second);
      if (value == nullptr) continue;
      if (members.contains(name)) {
        throw ServiceError::serialization(std::string(prefix) + codec::duplicate_field(name));
      }
      Json moved = std::move(*value);
      members.erase(second);
      members.insert_or_assign(name, std::move(moved));
    }
  }
  const auto usage = read_reply<fal_wire::Usage>(renamed, prefix);
  TokenUsage out;
  out.prompt_tokens = usage.prompt_tokens.value_or(0);
  out.completion_tokens = usage.completion_tokens.value_or(0);
  const std::uint64_t sum = std::uint64_t{out.prompt_tokens} + out.completion_tokens;
  out.total_tokens = usage.total_tokens.value_or(static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX)));
  if (usage.completion_tokens_details) out.reasoning_tokens = usage.completion_tokens_details->reasoning_tokens;
  return out;
}

ReasoningTrace trace(std::string text) {
  ReasoningTrace out;
  out.text = std::move(text);
  return out;
}

Json arguments_of(const std::string& text) {
  try {
    return codec::parse_json(text);
  } catch (const codec::JsonError&) {
    return Json();
  }
}

ModelResponse chat_reply(std::string_view model, const Json& result) {
  auto reply = read_reply<fal_wire::ChatResponse>(result, "fal openai chat parse: ");
  if (reply.choices.empty()) throw ServiceError::serialization("fal openai chat: no choices");
  auto& choice = reply.choices.front();
  ModelResponse response;
  response.content = std::move(choice.message.content);
  for (auto& call : choice.message.tool_calls) {
    response.tool_calls.push_back({std::move(call.id), std::move(call.function.name), arguments_of(call.function.arguments)});
  }
  if (choice.message.reasoning_content) {
    response.reasoning = trace(std::move(*choice.message.reasoning_content));
  } else if (choice.message.reasoning) {
    response.reasoning = trace(std::move(*choice.message.reasoning));
  }
  response.finish_reason = std::move(choice.finish_reason);
  response.usage = usage_of(reply.usage, "fal openai chat parse: ");
  response.model = reply.model ? std::move(*reply.model) : std::string(model);
  return response;
}

void append_line(std::string& text, const std::string& piece) {
  if (!text.empty()) text.push_back('\n');
  text.append(piece);
}

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* member = object.as_object().find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

ModelResponse responses_reply(std::string_view model, const Json& result) {
  auto reply = read_reply<fal_wire::ResponsesResponse>(result, "fal openai responses parse: ");
  std::string content;
  std::string reasoning;
  for (const Json& entry : reply.output.value_or(std::vector<Json>{})) {
    if (!entry.is_object()) continue;
    const std::string* type = string_member(entry, "type");
    if (type == nullptr) continue;
    const bool message = *type == "message";
    if (!message && *type != "reasoning") continue;
    const Json* parts = entry.as_object().find("content");
    if (parts == nullptr || !parts->is_array()) continue;
    for (const Json& part : parts->as_array()) {
      if (!part.is_object()) continue;
      const std::string* text = string_member(part, "text");
      if (text == nullptr) continue;
      if (!message) {
        append_line(reasoning, *text);
        continue;
      }
      const std::string* part_type = string_member(part, "type");
      if (part_type != nullptr && *part_type == "output_text") append_line(content, *text);
    }
  }
  ModelResponse response;
  if (!content.empty()) response.content = std::move(content);
  if (!reasoning.empty()) response.reasoning = trace(std::move(reasoning));
  response.usage = usage_of(reply.usage, "fal openai responses parse: ");
  response.model = std::string(model);
  return response;
}

ModelResponse prompt_string_reply(std::string_view model, const Json& result) {
  auto reply = read_reply<fal_wire::LlmResponse>(result, "fal prompt-string parse: ");
  if (reply.error) throw ServiceError::request("fal: " + cut_raw_body(*reply.error));
  ModelResponse response;
  response.content = std::move(reply.output);
  response.finish_reason = "stop";
  response.model = std::string(model);
  return response;
}

}  // namespace

FalReplyFormat fal_reply_format(const FalLlmEndpoint& endpoint) noexcept {
  switch (endpoint.kind) {
    case FalLlmEndpoint::Kind::OpenAiChat:
    case FalLlmEndpoint::Kind::OpenAiEmbeddings:
      return FalReplyFormat::OpenAiChat;
    case FalLlmEndpoint::Kind::OpenAiResponses:
      return FalReplyFormat::OpenAiResponses;
    default:
      return FalReplyFormat::PromptString;
  }
}

ModelResponse fal_llm_reply_to_response(std::string_view model, FalReplyFormat format, codec::Json result) {
  switch (format) {
    case FalReplyFormat::OpenAiChat:
      return chat_reply(model, result);
    case FalReplyFormat::OpenAiResponses:
      return responses_reply(model, result);
    case FalReplyFormat::PromptString:
      break;
  }
  return prompt_string_reply(model, result);
}

ModelResponse fal_reply_to_response(std::string_view model, const FalLlmEndpoint& endpoint, codec::Json result) {
  return fal_llm_reply_to_response(model, fal_reply_format(endpoint), std::move(result));
}

}  // namespace ploven::llm::providers
