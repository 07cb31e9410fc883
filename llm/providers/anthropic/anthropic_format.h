#pragma once
// The Anthropic messages wire format: the request body written from a `ModelRequest`, the reply read
// into a `ModelResponse`, and the stream events turned into `StreamChunk`s. Pure functions of records to
// JSON and back; the provider adds transport, status mapping, spans and cost. Content the API cannot take
// is dropped with a warning (target kAnthropicTarget); building a body never fails.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/providers/hosted/http_errors.h"
#include "platform/error/error.h"
#include "llm/types/request.h"
#include "llm/types/response.h"
#include "platform/codec/json.h"
#include "platform/codec/record.h"
#include "platform/codec/tagged.h"

namespace ploven::llm::providers {

inline constexpr std::string_view kAnthropicTarget = "ploven_llm::providers::anthropic";
/// "max_tokens" when the request sets none.
inline constexpr std::uint32_t kAnthropicDefaultMaxTokens = 4096;

// ---- request ----

/// The body of a messages request: `model` is the provider's default, used when the request names none.
codec::Json anthropic_request_body(std::string_view model, const ModelRequest& request, bool stream);
/// The "content" of a user or assistant message: a string for plain text, else an array of blocks.
codec::Json anthropic_message_content(const ChatMessage& message);
/// The blocks of `parts`, in order, without the dropped ones.
codec::Json anthropic_content_blocks(const std::vector<ContentPart>& parts);
/// The "image" block, or nothing when the image is dropped (with its warning).
std::optional<codec::Json> anthropic_image_block(const ImageContent& image);
/// A string stays the string; any other value becomes one text block holding its compact JSON.
codec::Json anthropic_tool_result_content(const codec::Json& value);
/// The system instruction asking for JSON that matches the schema of `response_format`.
std::string anthropic_schema_instruction(const codec::Json& response_format);
/// The "tool_choice" object for a request's `tool_choice`, or nothing when it maps to no form.
std::optional<codec::Json> anthropic_tool_choice(const codec::Json& tool_choice);

// ---- reply ----

struct AnthropicUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

namespace anthropic {
struct TextBlock {
  std::string text;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  codec::Json input;
};
struct ThinkingBlock {
  std::string thinking;
  std::optional<std::string> signature;
};
struct RedactedThinkingBlock {
  std::string data;
};
}  // namespace anthropic

/// One block of a reply's "content", tagged by "type".
struct AnthropicContentBlock {
  using Variant =
      std::variant<anthropic::TextBlock, anthropic::ToolUseBlock, anthropic::ThinkingBlock, anthropic::RedactedThinkingBlock>;
  Variant value;
};

/// A messages reply as the client reads it; other keys are ignored.
struct AnthropicResponse {
  std::vector<AnthropicContentBlock> content;
  std::string model;
  std::optional<std::string> stop_reason;
  std::optional<AnthropicUsage> usage;
};

/// Reads a reply body (one JSON document, only white space after it). Throws `ServiceError::Completion`
/// / InvalidResponse carrying "serialization error: " and the reader's message.
AnthropicResponse read_anthropic_response(std::string_view body);
/// The response of a reply: texts concatenated, tool calls in block order, thinking as reasoning. Cost
/// and timing are left to the provider.
ModelResponse anthropic_model_response(AnthropicResponse reply);

// ---- statuses ----

/// The failure a completion reply's status stands for, or nothing for 200 to 299: 401 is an
/// authentication failure, 404 a missing model carrying the body's text, 429 a rate limit with the
/// "retry-after" delay, any other the provider HTTP error of `endpoint` with the body.
std::optional<ServiceError> anthropic_status_error(std::string_view endpoint, std::uint16_t status, HeaderSpan headers,
                                                  std::string_view body);
/// The same for a streaming reply, whose body is not read: 404 carries "streaming error".
std::optional<ServiceError> anthropic_stream_status_error(std::string_view endpoint, std::uint16_t status,
                                                         HeaderSpan headers);

// ---- stream ----

/// One tool_use block of a stream whose input is still arriving.
struct PendingToolUse {
  std::string id;
  std::string name;
  std::string arguments;
};

/// Turns the events of one streamed messages reply into chunks. Each event gives at most one chunk;
/// events are fed in arrival order by one reader at a time.
class AnthropicStreamDecoder {
 public:
  /// The chunk for one event (`data` is the event's data; its name is not consulted: the JSON's "type"
  /// says what it is), or nothing. Throws `ServiceError::Completion` / Stream for an event that does not
  /// read ("failed to parse SSE event: ..."), or with the service's message for an error event; the
  /// decoder stays usable.
  std::optional<StreamChunk> on_event(std::string_view event, std::string_view data);

  /// The tool_use blocks opened and not yet stopped, oldest first.
  const std::vector<PendingToolUse>& open_tool_uses() const noexcept { return open_; }

 private:
  std::vector<PendingToolUse> open_;
  // Whether a message_delta gave the message's stop reason: message_stop then adds none of its own.
  bool stop_reason_given_ = false;
};

// ---- record descriptions ----

inline const auto& record_spec(std::type_identity<AnthropicUsage>) {
  static const auto spec =
      codec::record<AnthropicUsage>("struct AnthropicUsage", codec::field("input_tokens", &AnthropicUsage::input_tokens),
                                    codec::field("output_tokens", &AnthropicUsage::output_tokens));
  return spec;
}

namespace anthropic {
inline const auto& record_spec(std::type_identity<TextBlock>) {
  static const auto spec =
      codec::record<TextBlock>("struct variant ContentBlock::Text", codec::field("text", &TextBlock::text));
  return spec;
}
inline const auto& record_spec(std::type_identity<ToolUseBlock>) {
  static const auto spec = codec::record<ToolUseBlock>(
      "struct variant ContentBlock::ToolUse", codec::field("id", &ToolUseBlock::id),
      codec::field("name", &ToolUseBlock::name), codec::field("input", &ToolUseBlock::input));
  return spec;
}
inline const auto& record_spec(std::type_identity<ThinkingBlock>) {
  static const auto spec = codec::record<ThinkingBlock>("struct variant ContentBlock::Thinking",
                                                        codec::field("thinking", &ThinkingBlock::thinking),
                                                        codec::field("signature", &ThinkingBlock::signature,
                                                                     codec::Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<RedactedThinkingBlock>) {
  static const auto spec = codec::record<RedactedThinkingBlock>("struct variant ContentBlock::RedactedThinking",
                                                                codec::field("data", &RedactedThinkingBlock::data));
  return spec;
}
}  // namespace anthropic

inline constexpr std::array<std::string_view, 4> kAnthropicBlockNames = {"text", "tool_use", "thinking",
                                                                         "redacted_thinking"};
inline constexpr codec::TagSpec kAnthropicBlockTag{"internally tagged enum ContentBlock", "type", kAnthropicBlockNames};

template <class Source>
void read_into(Source& in, AnthropicContentBlock& out) {
  codec::read_union(in, out.value, kAnthropicBlockTag);
}

inline const auto& record_spec(std::type_identity<AnthropicResponse>) {
  using R = AnthropicResponse;
  static const auto spec = codec::record<R>("struct AnthropicResponse", codec::field("content", &R::content),
                                            codec::field("model", &R::model),
                                            codec::field("stop_reason", &R::stop_reason, codec::Presence::Defaulted),
                                            codec::field("usage", &R::usage, codec::Presence::Defaulted));
  return spec;
}

}  // namespace ploven::llm::providers
