#include "llm/providers/openai/openai_format.h"

#include "llm/pricing/pricing.h"
#include "platform/codec/record.h"

namespace ploven::llm::providers {

using codec::Json;
using codec::JsonObject;
using codec::Presence;

// ---- record descriptions (found by argument-dependent lookup) ----


const auto& record_spec(std::type_identity<OaiFunction>) {
  static const auto spec = codec::record<OaiFunction>("struct OaiFunction", codec::field("name", &OaiFunction::name),
                                                      codec::field("arguments", &OaiFunction::arguments));
  return spec;
}
const auto& record_spec(std::type_identity<OaiToolCall>) {
  static const auto spec = codec::record<OaiToolCall>("struct OaiToolCall", codec::field("id", &OaiToolCall::id),
                                                      codec::field("function", &OaiToolCall::function));
  return spec;
}
const auto& record_spec(std::type_identity<OaiMessage>) {
  using R = OaiMessage;
  static const auto spec = codec::record<R>(
      "struct OaiMessage", codec::field("content", &R::content),
      codec::field("tool_calls", &R::tool_calls, Presence::Defaulted),
      codec::field("reasoning_content", &R::reasoning_content, Presence::Defaulted),
      codec::field("reasoning", &R::reasoning, Presence::Defaulted),
      codec::field("citations", &R::citations, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<OaiChoice>) {
  static const auto spec = codec::record<OaiChoice>("struct OaiChoice", codec::field("message", &OaiChoice::message),
                                                    codec::field("finish_reason", &OaiChoice::finish_reason));
  return spec;
}
const auto& record_spec(std::type_identity<OaiCompletionTokensDetails>) {
  static const auto spec = codec::record<OaiCompletionTokensDetails>(
      "struct OaiCompletionTokensDetails",
      codec::field("reasoning_tokens", &OaiCompletionTokensDetails::reasoning_tokens, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<OaiUsage>) {
  using R = OaiUsage;
  static const auto spec = codec::record<R>(
      "struct OaiUsage", codec::field("prompt_tokens", &R::prompt_tokens),
      codec::field("completion_tokens", &R::completion_tokens), codec::field("total_tokens", &R::total_tokens),
      codec::field("completion_tokens_details", &R::completion_tokens_details, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<OaiResponse>) {
  static const auto spec = codec::record<OaiResponse>(
      "struct OaiResponse", codec::field("choices", &OaiResponse::choices), codec::field("model", &OaiResponse::model),
      codec::field("usage", &OaiResponse::usage));
  return spec;
}

// ---- reply ----

Json openai_tool_arguments(std::string_view text) {
  if (text.empty()) return Json();
  try {
    return codec::parse_json(text);
  } catch (const codec::JsonError&) {
    return Json();
  }
}

std::optional<std::string> openai_reasoning_text(std::optional<std::string>& reasoning_content,
                                                 std::optional<std::string>& reasoning) {
  if (reasoning_content) return std::move(reasoning_content);
  if (reasoning) return std::move(reasoning);
  return std::nullopt;
}

OaiResponse read_oai_response(std::string_view body) {
  try {
    return codec::read_json_text<OaiResponse>(body);
  } catch (const codec::JsonError& e) {
    throw ServiceError::serialization(e.what());
  }
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (nanos <= 0) return 0;
  return static_cast<std::uint64_t>(nanos) / 1000000u;  // 64-bit nanoseconds cannot overflow this
}

Citation citation_from_json(const codec::Json& element) {
  Citation citation;
  if (element.is_string()) {
    citation.url = element.as_string();
  } else if (element.is_object()) {
    const JsonObject& object = element.as_object();
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
      const Json* value = object.find(key);
      if (value != nullptr && value->is_string()) return value->as_string();
      return std::nullopt;
    };
    citation.url = text("url").value_or(std::string());
    citation.title = text("title");
    citation.snippet = text("snippet");
  } else {
    citation.url = codec::to_json_string(element);
  }
  citation.metadata = element;
  return citation;
}

ModelResponse into_model_response(OaiResponse reply, ReplyForm form, std::chrono::steady_clock::time_point started,
                                  const tracing::Span& span) {
  if (reply.choices.empty()) throw ServiceError::completion(CompletionErrorKind::invalid_response("empty choices array"));
  OaiChoice& choice = reply.choices.front();
  OaiMessage& message = choice.message;
  const bool extended = form == ReplyForm::Extended;

  ModelResponse response;
  response.tool_calls.reserve(message.tool_calls.size());
  for (OaiToolCall& call : message.tool_calls) {
    response.tool_calls.push_back(
        ToolCall{std::move(call.id), std::move(call.function.name), openai_tool_arguments(call.function.arguments)});
  }
  if (extended) {
    if (auto text = openai_reasoning_text(message.reasoning_content, message.reasoning)) {
      response.reasoning = ReasoningTrace{std::move(*text), std::nullopt, false, std::nullopt};
    }
    response.citations.reserve(message.citations.size());
    for (const Json& element : message.citations) response.citations.push_back(citation_from_json(element));
  }
  if (reply.usage) {
    TokenUsage usage;
    usage.prompt_tokens = reply.usage->prompt_tokens;
    usage.completion_tokens = reply.usage->completion_tokens;
    usage.total_tokens = reply.usage->total_tokens;
    if (extended && reply.usage->completion_tokens_details) {
      usage.reasoning_tokens = reply.usage->completion_tokens_details->reasoning_tokens;
    }
    response.usage = usage;
  }

  span.record("duration_ms", elapsed_ms(started));
  if (reply.usage) {
    span.record("prompt_tokens", reply.usage->prompt_tokens);
    span.record("completion_tokens", reply.usage->completion_tokens);
    span.record("total_tokens", reply.usage->total_tokens);
  }
  if (choice.finish_reason) span.record("finish_reason", *choice.finish_reason);

  if (reply.usage) {
    response.cost = pricing::completion_cost(reply.model, reply.usage->prompt_tokens, reply.usage->completion_tokens);
  }
  response.content = std::move(message.content);
  response.model = std::move(reply.model);
  response.finish_reason = std::move(choice.finish_reason);
  return response;
}

ModelResponse read_chat_reply(std::string_view body, ReplyForm form, std::chrono::steady_clock::time_point started,
                              const tracing::Span& span) {
  OaiResponse reply;
  try {
    reply = read_oai_response(body);
  } catch (const ServiceError& e) {
    throw ServiceError::completion(CompletionErrorKind::invalid_response(e.what()));
  }
  return into_model_response(std::move(reply), form, started, span);
}

}  // namespace ploven::llm::providers
