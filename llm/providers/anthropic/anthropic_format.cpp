#include "llm/providers/anthropic/anthropic_format.h"

#include <utility>

#include "llm/content/warnings.h"
#include "llm/providers/hosted/sse.h"
#include "llm/providers/hosted/response_schema.h"
#include "llm/types/content_codec.h"
#include "platform/error/error.h"
#include "platform/codec/record_write.h"
#include "platform/codec/text.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

using codec::Json;
using codec::JsonObject;

namespace {

constexpr std::string_view kLocalImageDropped =
    "anthropic: local file source is not supported — use a URL or base64 source instead; image content dropped.";
constexpr std::string_view kLocalFileDropped =
    "anthropic: local file source is not supported — use a URL or base64 source instead; file content dropped.";
constexpr std::string_view kAudioDropped = "anthropic: audio chat input is not supported; audio content dropped.";
constexpr std::string_view kVideoDropped = "anthropic: video chat input is not supported; video content dropped.";

void warn(std::string_view message) { PLOVEN_EVENT(tracing::Level::Warn, kAnthropicTarget, message); }

Json text_block(std::string text) { return JsonObject{{"text", std::move(text)}, {"type", "text"}}; }

Json typed_block(std::string_view type, Json source) { return JsonObject{{"source", std::move(source)}, {"type", type}}; }

// The source object of a media part, or nothing when the part is dropped (warned here, except for a
// local file, which the caller names).
std::optional<Json> media_source(const ImageSource& source, std::string_view media_type, std::string_view kind_word,
                                 bool& local_file) {
  switch (source.kind()) {
    case ImageSource::Kind::Url:
      return JsonObject{{"type", "url"}, {"url", source.get_if<source::Url>()->url}};
    case ImageSource::Kind::Base64:
      return JsonObject{{"data", source.get_if<source::Base64>()->data}, {"media_type", media_type}, {"type", "base64"}};
    case ImageSource::Kind::ProviderFile: {
      const auto& file = *source.get_if<source::ProviderFile>();
      if (file.provider == ProviderId::Anthropic) return JsonObject{{"file_id", file.id}, {"type", "file"}};
      content::warn_foreign_provider_file(ProviderId::Anthropic, file.provider, file.id, kind_word);
      return std::nullopt;
    }
    case ImageSource::Kind::Handle:
      content::warn_unresolved_handle(ProviderId::Anthropic, source.get_if<source::Handle>()->handle, kind_word);
      return std::nullopt;
    case ImageSource::Kind::File:
      local_file = true;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Json> document_block(const FileContent& file) {
  bool local_file = false;
  std::optional<Json> source = media_source(file.source, file.media_type, "document", local_file);
  if (local_file) warn(kLocalFileDropped);
  if (!source) return std::nullopt;
  return typed_block("document", std::move(*source));
}

// The parts of a tool result's override in their own serialised form; "" when one cannot be written.
Json serialized_parts(const std::vector<ContentPart>& parts) {
  try {
    Json::Array out;
    out.reserve(parts.size());
    for (const ContentPart& part : parts) out.push_back(codec::to_json_value(part));
    return out;
  } catch (const codec::JsonError&) {
    return "";
  }
}

Json tool_result_content(const ChatMessage& message) {
  const std::optional<ToolResultView> view = message.tool_result_value();
  if (!view) return "";
  if (const LlmPayload* payload = view->llm_override) {
    switch (payload->kind()) {
      case LlmPayload::Kind::Text: return payload->get_if<payload::Text>()->text;
      case LlmPayload::Kind::Json: return anthropic_tool_result_content(payload->get_if<payload::Json>()->value);
      case LlmPayload::Kind::Parts: return serialized_parts(payload->get_if<payload::Parts>()->parts);
      case LlmPayload::Kind::ProviderRaw: {
        const auto& raw = *payload->get_if<payload::ProviderRaw>();
        if (raw.provider == ProviderId::Anthropic) return raw.value;
        break;
      }
    }
  }
  return anthropic_tool_result_content(view->data);
}

Json assistant_tool_use_content(const ChatMessage& message) {
  Json::Array blocks;
  blocks.reserve(message.tool_calls.size() + 1);
  if (std::optional<std::string> text = message.text(); text && !text->empty()) blocks.push_back(text_block(std::move(*text)));
  for (const ToolCall& call : message.tool_calls) {
    blocks.push_back(
        JsonObject{{"id", call.id}, {"input", call.arguments}, {"name", call.name}, {"type", "tool_use"}});
  }
  return blocks;
}

Json message_object(std::string_view role, Json content) {
  return JsonObject{{"content", std::move(content)}, {"role", role}};
}

}  // namespace

// ---- request ----

std::optional<Json> anthropic_image_block(const ImageContent& image) {
  bool local_file = false;
  std::optional<Json> source =
      media_source(image.source, image.media_type ? std::string_view(*image.media_type) : "image/png", "image", local_file);
  if (local_file) warn(kLocalImageDropped);
  if (!source) return std::nullopt;
  return typed_block("image", std::move(*source));
}

Json anthropic_content_blocks(const std::vector<ContentPart>& parts) {
  Json::Array blocks;
  blocks.reserve(parts.size());
  for (const ContentPart& part : parts) {
    std::optional<Json> block;
    switch (part.kind()) {
      case ContentPart::Kind::Text: block = text_block(part.get_if<TextPart>()->text); break;
      case ContentPart::Kind::Image: block = anthropic_image_block(*part.get_if<ImageContent>()); break;
      case ContentPart::Kind::File: block = document_block(*part.get_if<FileContent>()); break;
      case ContentPart::Kind::Audio: warn(kAudioDropped); break;
      case ContentPart::Kind::Video: warn(kVideoDropped); break;
    }
    if (block) blocks.push_back(std::move(*block));
  }
  return blocks;
}

Json anthropic_message_content(const ChatMessage& message) {
  const MessageContent& content = message.content;
  if (const auto* text = content.get_if<std::string>()) return *text;
  if (const auto* image = content.get_if<ImageContent>()) {
    Json::Array blocks;
    if (std::optional<Json> block = anthropic_image_block(*image)) blocks.push_back(std::move(*block));
    return blocks;
  }
  return anthropic_content_blocks(*content.get_if<std::vector<ContentPart>>());
}

Json anthropic_tool_result_content(const Json& value) {
  if (value.is_string()) return value;
  return Json::Array{text_block(codec::to_json_string(value))};
}

std::string anthropic_schema_instruction(const Json& response_format) {
  return "You must respond with a JSON object that matches this exact JSON Schema:\n\n" +
         codec::to_json_pretty(response_schema_of(response_format)) +
         "\n\nRespond with ONLY the JSON object — no other text, no markdown, no code fences.";
}

std::optional<Json> anthropic_tool_choice(const Json& tool_choice) {
  if (tool_choice.is_string()) {
    const std::string& choice = tool_choice.as_string();
    // "none" is the API's own form: the caller forbade tools, so the model is not invited to call one.
    if (choice == "auto" || choice == "none") return JsonObject{{"type", choice}};
    if (choice == "required" || choice == "any") return JsonObject{{"type", "any"}};
    return std::nullopt;
  }
  if (!tool_choice.is_object()) return std::nullopt;
  const JsonObject& object = tool_choice.as_object();
  if (object.contains("type")) return tool_choice;
  const Json* name = object.find("name");
  if (name != nullptr && name->is_string()) return JsonObject{{"name", *name}, {"type", "tool"}};
  return std::nullopt;
}

namespace {

// The conversation as Anthropic's messages; the system messages' texts go to `system_texts` instead, since
// Anthropic takes the system prompt beside the messages.
Json::Array anthropic_messages(const ModelRequest& request, std::vector<std::string>& system_texts) {
  Json::Array messages;
  messages.reserve(request.messages.size());
  for (const ChatMessage& message : request.messages) {
    switch (message.role) {
      case Role::System:
        if (std::optional<std::string> text = message.text()) system_texts.push_back(std::move(*text));
        break;
      case Role::User: messages.push_back(message_object("user", anthropic_message_content(message))); break;
      case Role::Assistant:
        messages.push_back(message_object("assistant", message.tool_calls.empty() ? anthropic_message_content(message)
                                                                                  : assistant_tool_use_content(message)));
        break;
      case Role::Tool:
        if (message.tool_call_id) {
          messages.push_back(message_object(
              "user", Json::Array{JsonObject{{"content", tool_result_content(message)},
                                             {"tool_use_id", *message.tool_call_id},
                                             {"type", "tool_result"}}}));
        } else {
          messages.push_back(message_object("user", anthropic_message_content(message)));
        }
        break;
    }
  }
  return messages;
}

// The system prompt: the system messages' texts joined by blank lines, after the structured-output
// instruction when the request asks for a response format.
std::optional<std::string> anthropic_system(std::vector<std::string>& system_texts, const ModelRequest& request) {
  std::optional<std::string> system;
  for (std::string& text : system_texts) {
    if (system) {
      *system += "\n\n";
      *system += text;
    } else {
      system = std::move(text);
    }
  }
  if (request.response_format) {
    std::string instruction = anthropic_schema_instruction(*request.response_format);
    system = system ? instruction + "\n\n" + *system : std::move(instruction);
  }
  return system;
}

Json::Array anthropic_tools(const std::vector<ToolDefinition>& definitions) {
  Json::Array tools;
  tools.reserve(definitions.size());
  for (const ToolDefinition& tool : definitions) {
    tools.push_back(
        JsonObject{{"description", tool.description}, {"input_schema", tool.parameters}, {"name", tool.name}});
  }
  return tools;
}

}  // namespace

Json anthropic_request_body(std::string_view model, const ModelRequest& request, bool stream) {
  std::vector<std::string> system_texts;
  Json::Array messages = anthropic_messages(request, system_texts);

  JsonObject body;
  body.insert_or_assign("model", request.model ? *request.model : std::string(model));
  body.insert_or_assign("messages", std::move(messages));
  body.insert_or_assign("max_tokens", request.max_tokens.value_or(kAnthropicDefaultMaxTokens));
  body.insert_or_assign("stream", stream);
  if (std::optional<std::string> system = anthropic_system(system_texts, request)) {
    body.insert_or_assign("system", std::move(*system));
  }
  if (request.temperature) body.insert_or_assign("temperature", Json(*request.temperature));
  if (request.top_p) body.insert_or_assign("top_p", Json(*request.top_p));
  if (!request.tools.empty()) body.insert_or_assign("tools", anthropic_tools(request.tools));
  if (request.tool_choice) {
    if (std::optional<Json> choice = anthropic_tool_choice(*request.tool_choice)) {
      body.insert_or_assign("tool_choice", std::move(*choice));
    }
  }
  return body;
}

// ---- reply ----

AnthropicResponse read_anthropic_response(std::string_view body) {
  try {
    return codec::read_json_text<AnthropicResponse>(body);
  } catch (const codec::JsonError& e) {
    throw ServiceError::completion(
        CompletionErrorKind::invalid_response(ServiceError::serialization(e.what()).what()));
  }
}

ModelResponse anthropic_model_response(AnthropicResponse reply) {
  ModelResponse response;
  std::string reasoning_text;
  std::optional<std::string> signature;
  bool redacted = false;
  for (AnthropicContentBlock& block : reply.content) {
    std::visit(
        [&](auto& b) {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, anthropic::TextBlock>) {
            if (response.content) {
              *response.content += b.text;
            } else {
              response.content = std::move(b.text);
            }
          } else if constexpr (std::is_same_v<B, anthropic::ToolUseBlock>) {
            response.tool_calls.push_back(ToolCall{std::move(b.id), std::move(b.name), std::move(b.input)});
          } else if constexpr (std::is_same_v<B, anthropic::ThinkingBlock>) {
            reasoning_text += b.thinking;
            if (b.signature) signature = std::move(b.signature);
          } else {
            redacted = true;
          }
        },
        block.value);
  }
  if (!reasoning_text.empty() || redacted) {
    response.reasoning = ReasoningTrace{std::move(reasoning_text), std::move(signature), redacted, std::nullopt};
  }
  if (reply.usage) {
    TokenUsage usage{};
    usage.prompt_tokens = reply.usage->input_tokens;
    usage.completion_tokens = reply.usage->output_tokens;
    usage.total_tokens = std::uint64_t{reply.usage->input_tokens} + reply.usage->output_tokens;
    response.usage = usage;
  }
  response.model = std::move(reply.model);
  response.finish_reason = std::move(reply.stop_reason);
  return response;
}

// ---- statuses ----

std::optional<ServiceError> anthropic_status_error(std::string_view endpoint, std::uint16_t status, HeaderSpan headers,
                                                  std::string_view body) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 404) return ServiceError::completion(CompletionErrorKind::model_not_found(reply_text_for_error(body)));
  if (status == 401 || status == 429) return anthropic_stream_status_error(endpoint, status, headers);
  return provider_http_error("anthropic", endpoint, status, headers, body);
}

std::optional<ServiceError> anthropic_stream_status_error(std::string_view endpoint, std::uint16_t status,
                                                         HeaderSpan headers) {
  if (status >= 200 && status <= 299) return std::nullopt;
  switch (status) {
    case 401: return ServiceError::auth("authentication failed");
    case 404: return ServiceError::completion(CompletionErrorKind::model_not_found("streaming error"));
    case 429: return ServiceError::rate_limited(parse_retry_after(headers));
    default: return provider_status_error("anthropic", endpoint, status, headers);
  }
}

// ---- stream events ----

namespace {

namespace event {
struct MessageStartPayload {
  std::optional<std::string> model;
  std::optional<AnthropicUsage> usage;
};
struct TextStart {
  std::string text;
};
struct ToolUseStart {
  std::string id;
  std::string name;
};
struct ThinkingStart {
  std::string thinking;
};
struct RedactedThinkingStart {
  std::string data;
};
struct BlockStart {
  std::variant<TextStart, ToolUseStart, ThinkingStart, RedactedThinkingStart> value;
};
struct TextDelta {
  std::string text;
};
struct InputJsonDelta {
  std::string partial_json;
};
struct ThinkingDelta {
  std::string thinking;
};
struct SignatureDelta {
  std::string signature;
};
struct BlockDelta {
  std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta> value;
};
struct MessageDeltaPayload {
  std::optional<std::string> stop_reason;
};
struct MessageDeltaUsage {
  std::uint32_t output_tokens = 0;
};
struct ErrorPayload {
  std::string message;
};

struct MessageStart {
  MessageStartPayload message;
};
struct ContentBlockStart {
  std::uint32_t index = 0;
  BlockStart content_block;
};
struct ContentBlockDelta {
  std::uint32_t index = 0;
  BlockDelta delta;
};
struct ContentBlockStop {
  std::uint32_t index = 0;
};
struct MessageDelta {
  MessageDeltaPayload delta;
  std::optional<MessageDeltaUsage> usage;
};
struct MessageStop {};
struct Ping {};
struct Error {
  ErrorPayload error;
};
struct StreamEvent {
  std::variant<MessageStart, ContentBlockStart, ContentBlockDelta, ContentBlockStop, MessageDelta, MessageStop, Ping, Error>
      value;
};

using codec::field;
using codec::Presence;
using codec::record;

const auto& record_spec(std::type_identity<MessageStartPayload>) {
  static const auto spec = record<MessageStartPayload>(
      "struct MessageStartPayload", field("model", &MessageStartPayload::model, Presence::Defaulted),
      field("usage", &MessageStartPayload::usage, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<TextStart>) {
  static const auto spec =
      record<TextStart>("struct variant ContentBlockStartPayload::Text", field("text", &TextStart::text));
  return spec;
}
const auto& record_spec(std::type_identity<ToolUseStart>) {
  static const auto spec = record<ToolUseStart>("struct variant ContentBlockStartPayload::ToolUse",
                                                field("id", &ToolUseStart::id), field("name", &ToolUseStart::name));
  return spec;
}
const auto& record_spec(std::type_identity<ThinkingStart>) {
  static const auto spec = record<ThinkingStart>("struct variant ContentBlockStartPayload::Thinking",
                                                 field("thinking", &ThinkingStart::thinking, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<RedactedThinkingStart>) {
  static const auto spec = record<RedactedThinkingStart>("struct variant ContentBlockStartPayload::RedactedThinking",
                                                         field("data", &RedactedThinkingStart::data, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<TextDelta>) {
  static const auto spec =
      record<TextDelta>("struct variant ContentBlockDeltaPayload::TextDelta", field("text", &TextDelta::text));
  return spec;
}
const auto& record_spec(std::type_identity<InputJsonDelta>) {
  static const auto spec = record<InputJsonDelta>("struct variant ContentBlockDeltaPayload::InputJsonDelta",
                                                  field("partial_json", &InputJsonDelta::partial_json));
  return spec;
}
const auto& record_spec(std::type_identity<ThinkingDelta>) {
  static const auto spec = record<ThinkingDelta>("struct variant ContentBlockDeltaPayload::ThinkingDelta",
                                                 field("thinking", &ThinkingDelta::thinking));
  return spec;
}
const auto& record_spec(std::type_identity<SignatureDelta>) {
  static const auto spec = record<SignatureDelta>("struct variant ContentBlockDeltaPayload::SignatureDelta",
                                                  field("signature", &SignatureDelta::signature));
  return spec;
}
const auto& record_spec(std::type_identity<MessageDeltaPayload>) {
  static const auto spec = record<MessageDeltaPayload>(
      "struct MessageDeltaPayload", field("stop_reason", &MessageDeltaPayload::stop_reason, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<MessageDeltaUsage>) {
  static const auto spec =
      record<MessageDeltaUsage>("struct MessageDeltaUsage", field("output_tokens", &MessageDeltaUsage::output_tokens));
  return spec;
}
const auto& record_spec(std::type_identity<ErrorPayload>) {
  static const auto spec = record<ErrorPayload>("struct StreamErrorPayload", field("message", &ErrorPayload::message));
  return spec;
}
const auto& record_spec(std::type_identity<MessageStart>) {
  static const auto spec =
      record<MessageStart>("struct variant StreamEvent::MessageStart", field("message", &MessageStart::message));
  return spec;
}
const auto& record_spec(std::type_identity<ContentBlockStart>) {
  static const auto spec =
      record<ContentBlockStart>("struct variant StreamEvent::ContentBlockStart", field("index", &ContentBlockStart::index),
                                field("content_block", &ContentBlockStart::content_block));
  return spec;
}
const auto& record_spec(std::type_identity<ContentBlockDelta>) {
  static const auto spec =
      record<ContentBlockDelta>("struct variant StreamEvent::ContentBlockDelta", field("index", &ContentBlockDelta::index),
                                field("delta", &ContentBlockDelta::delta));
  return spec;
}
const auto& record_spec(std::type_identity<ContentBlockStop>) {
  static const auto spec =
      record<ContentBlockStop>("struct variant StreamEvent::ContentBlockStop", field("index", &ContentBlockStop::index));
  return spec;
}
const auto& record_spec(std::type_identity<MessageDelta>) {
  static const auto spec =
      record<MessageDelta>("struct variant StreamEvent::MessageDelta", field("delta", &MessageDelta::delta),
                           field("usage", &MessageDelta::usage, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<MessageStop>) {
  static const auto spec = record<MessageStop>("struct variant StreamEvent::MessageStop");
  return spec;
}
const auto& record_spec(std::type_identity<Ping>) {
  static const auto spec = record<Ping>("struct variant StreamEvent::Ping");
  return spec;
}
const auto& record_spec(std::type_identity<Error>) {
  static const auto spec = record<Error>("struct variant StreamEvent::Error", field("error", &Error::error));
  return spec;
}

constexpr std::array<std::string_view, 4> kBlockStartNames = {"text", "tool_use", "thinking", "redacted_thinking"};
constexpr codec::TagSpec kBlockStartTag{"internally tagged enum ContentBlockStartPayload", "type", kBlockStartNames};
constexpr std::array<std::string_view, 4> kBlockDeltaNames = {"text_delta", "input_json_delta", "thinking_delta",
                                                              "signature_delta"};
constexpr codec::TagSpec kBlockDeltaTag{"internally tagged enum ContentBlockDeltaPayload", "type", kBlockDeltaNames};
constexpr std::array<std::string_view, 8> kEventNames = {"message_start",       "content_block_start",
                                                         "content_block_delta", "content_block_stop",
                                                         "message_delta",       "message_stop",
                                                         "ping",                "error"};
constexpr codec::TagSpec kEventTag{"internally tagged enum StreamEvent", "type", kEventNames};

template <class Source>
void read_into(Source& in, BlockStart& out) {
  codec::read_union(in, out.value, kBlockStartTag);
}
template <class Source>
void read_into(Source& in, BlockDelta& out) {
  codec::read_union(in, out.value, kBlockDeltaTag);
}
template <class Source>
void read_into(Source& in, StreamEvent& out) {
  codec::read_union(in, out.value, kEventTag);
}
}  // namespace event

StreamChunk finish_chunk(std::string reason) {
  StreamChunk chunk;
  chunk.finish_reason = std::move(reason);
  return chunk;
}

StreamChunk delta_chunk(std::string text) {
  StreamChunk chunk;
  chunk.delta = std::move(text);
  return chunk;
}

StreamChunk reasoning_chunk(std::string text) {
  StreamChunk chunk;
  chunk.reasoning_delta = std::move(text);
  return chunk;
}

[[noreturn]] void stream_error(std::string message) {
  throw ServiceError::completion(CompletionErrorKind::stream(std::move(message)));
}

// The arguments of a finished tool_use block: its fragments read as one JSON document, or null.
Json tool_arguments(std::string_view fragments) {
  try {
    return codec::parse_json(fragments);
  } catch (const codec::JsonError&) {
    return Json();
  }
}

}  // namespace

std::optional<StreamChunk> AnthropicStreamDecoder::on_event(std::string_view /*event*/, std::string_view data) {
  const std::string_view payload = trim_unicode_whitespace(data);
  if (payload.empty()) return std::nullopt;
  event::StreamEvent parsed;
  try {
    parsed = codec::read_json_text<event::StreamEvent>(payload);
  } catch (const codec::JsonError& e) {
    PLOVEN_EVENT(tracing::Level::Warn, kAnthropicTarget, "failed to parse Anthropic SSE event", {"error", e.what()},
                 {"data", payload});
    stream_error(std::string("failed to parse SSE event: ") + e.what());
  }

  return std::visit(
      [&](auto& ev) -> std::optional<StreamChunk> {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, event::MessageStart>) {
          stop_reason_given_ = false;
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, event::ContentBlockStart>) {
          auto& block = ev.content_block.value;
          if (auto* tool = std::get_if<event::ToolUseStart>(&block)) {
            open_.push_back(PendingToolUse{std::move(tool->id), std::move(tool->name), {}});
          } else if (auto* thinking = std::get_if<event::ThinkingStart>(&block)) {
            if (!thinking->thinking.empty()) return reasoning_chunk(std::move(thinking->thinking));
          } else if (std::holds_alternative<event::RedactedThinkingStart>(block)) {
            return reasoning_chunk("[redacted]");
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, event::ContentBlockDelta>) {
          auto& delta = ev.delta.value;
          if (auto* text = std::get_if<event::TextDelta>(&delta)) return delta_chunk(std::move(text->text));
          if (auto* thinking = std::get_if<event::ThinkingDelta>(&delta)) return reasoning_chunk(std::move(thinking->thinking));
          if (auto* fragment = std::get_if<event::InputJsonDelta>(&delta)) {
            if (!open_.empty()) open_.back().arguments += fragment->partial_json;
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, event::ContentBlockStop>) {
          if (open_.empty()) return std::nullopt;
          PendingToolUse done = std::move(open_.back());
          open_.pop_back();
          StreamChunk chunk;
          chunk.tool_calls.push_back(ToolCall{std::move(done.id), std::move(done.name), tool_arguments(done.arguments)});
          return chunk;
        } else if constexpr (std::is_same_v<E, event::MessageDelta>) {
          if (!ev.delta.stop_reason) return std::nullopt;
          stop_reason_given_ = true;
          return finish_chunk(std::move(*ev.delta.stop_reason));
        } else if constexpr (std::is_same_v<E, event::MessageStop>) {
          // The message's own stop reason ("tool_use", "max_tokens", ...) stays the last one given.
          if (stop_reason_given_) return std::nullopt;
          return finish_chunk("end_turn");
        } else if constexpr (std::is_same_v<E, event::Ping>) {
          return std::nullopt;
        } else {
          stream_error(cut_raw_body(std::move(ev.error.message)));
        }
      },
      parsed.value);
}

}  // namespace ploven::llm::providers
