#pragma once
// The OpenAI chat-completions wire format, as pure functions of records to bytes and back: the request
// body (with the variants of the Azure and OpenAI-compatible writers), the content, tool-result and
// tool-choice conversions other writers reuse, the reply records and their conversion into a
// `ModelResponse`, the stream-chunk records and the reader that turns a streamed body into `StreamChunk`
// items, and the embeddings body and reply. Nothing here sends anything.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/providers/hosted/sse.h"
#include "platform/error/error.h"
#include "llm/types/request.h"
#include "llm/types/response.h"
#include "platform/codec/json.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

/// The tracing target of the content that the chat writers drop.
inline constexpr std::string_view kOpenAiFormatTarget = "ploven_llm::providers::openai_format";
/// The tracing target of the stream reader.
inline constexpr std::string_view kSseTarget = "ploven_llm::providers::sse";

// ---- request body ----

/// What sets one writer of the chat body apart from another.
struct ChatBodyFlavour {
  /// Whose provider_raw tool-result overrides are sent raw.
  ProviderId tool_result_provider = ProviderId::OpenAi;
  /// The key of the output limit.
  std::string_view max_tokens_key = "max_completion_tokens";
  /// Whether "model" is written (Azure selects the model by its deployment).
  bool with_model = true;
  /// Whether "modalities", "image_config" and "audio" are written.
  bool with_media_options = true;
};

/// The chat body of any flavour: members in ascending key order, never fails; content that the format
/// cannot carry is dropped with a warning.
codec::Json build_chat_body(std::string_view default_model, const ModelRequest& request, bool stream,
                            const ChatBodyFlavour& flavour);
/// The OpenAI provider's body.
codec::Json openai_build_chat_body(std::string_view default_model, const ModelRequest& request, bool stream);
/// The Azure OpenAI body: no "model", no media options, provider_raw overrides for azure.
codec::Json azure_chat_body(const ModelRequest& request, bool stream);
/// The OpenAI-compatible body: "max_tokens", provider_raw overrides for openai_compat.
codec::Json openai_chat_request_body(std::string_view default_model, const ModelRequest& request, bool stream);

/// A message's "content" value: a string for a text, an array of parts otherwise (dropped parts left out).
codec::Json openai_chat_message_part(const MessageContent& content);
/// One chat content part, or nothing when the format cannot carry it (with a warning).
std::optional<codec::Json> openai_chat_content(const ContentPart& part);
/// An "image_url" part, or nothing when the image's source cannot be sent (with a warning).
std::optional<codec::Json> openai_image_part(const ImageContent& image);

/// The text of a tool message and the parts that a tool message cannot carry.
struct ToolResultContent {
  std::string text;
  std::vector<ContentPart> extra_parts;
};
/// For a tool message, the text that renders its result (a provider_raw override only when it names
/// `provider`); for any other message an empty text and no parts.
ToolResultContent openai_tool_result_content(const ChatMessage& message, ProviderId provider);
/// The text of a JSON string, or the compact JSON text of any other value.
std::string payload_value_text(const codec::Json& value);
/// The texts of the text parts joined with "\n", and the other parts in order.
ToolResultContent split_text_parts(const std::vector<ContentPart>& parts);
/// The "tool_choice" value of a request's tool choice, or nothing.
std::optional<codec::Json> openai_tool_choice(const codec::Json& choice);
/// The "response_format" value: a json_schema object as it is, anything else wrapped as a strict schema
/// named "structured_output".
codec::Json openai_response_format(const codec::Json& format);

// ---- reply ----

struct OaiFunction {
  std::string name;
  std::string arguments;
};
struct OaiToolCall {
  std::string id;
  OaiFunction function;
};
struct OaiMessage {
  std::optional<std::string> content;
  std::vector<OaiToolCall> tool_calls;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::vector<codec::Json> citations;
};
struct OaiChoice {
  OaiMessage message;
  std::optional<std::string> finish_reason;
};
struct OaiCompletionTokensDetails {
  std::uint32_t reasoning_tokens = 0;
};
struct OaiUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<OaiCompletionTokensDetails> completion_tokens_details;
};
struct OaiResponse {
  std::vector<OaiChoice> choices;
  std::string model;
  std::optional<OaiUsage> usage;
};

/// Which conversion a provider applies: the plain one (OpenAI, Azure) or the extended one (OpenAI-
/// compatible services), which also takes the reasoning text, the citations and the reasoning tokens.
enum class ReplyForm : std::uint8_t { Plain, Extended };

/// Reads a reply body. Throws ServiceError::Serialization with the reader's message and position.
OaiResponse read_oai_response(std::string_view body);
/// Converts a reply: the first choice, tool calls with parsed arguments (null when not JSON), usage,
/// cost from the pricing registry for the reply's model, and the span fields duration_ms, the token
/// counts and finish_reason. Throws ServiceError::Completion ("empty choices array") for no choices.
ModelResponse into_model_response(OaiResponse reply, ReplyForm form, std::chrono::steady_clock::time_point started,
                                  const tracing::Span& span);
/// Both steps, with a body that does not read reported as CompletionError::InvalidResponse carrying the
/// reading error's display text.
ModelResponse read_chat_reply(std::string_view body, ReplyForm form, std::chrono::steady_clock::time_point started,
                              const tracing::Span& span);

/// The citation of one reply element: a text is its url; an object gives its text "url", "title" and
/// "snippet"; any other value's compact text is the url. The element is kept as metadata.
Citation citation_from_json(const codec::Json& element);
/// Whole milliseconds since `started`, saturating.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started);
/// The arguments of a tool call read as one JSON document; null when empty or not JSON.
codec::Json openai_tool_arguments(std::string_view text);
/// The reasoning text of a message or delta: "reasoning_content", else "reasoning" (moved out).
std::optional<std::string> openai_reasoning_text(std::optional<std::string>& reasoning_content,
                                                 std::optional<std::string>& reasoning);

// ---- stream ----

struct OaiStreamFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};
struct OaiStreamToolCall {
  std::optional<std::uint32_t> index;
  std::optional<std::string> id;
  std::optional<OaiStreamFunction> function;
};
struct OaiStreamDelta {
  std::optional<std::string> content;
  std::vector<OaiStreamToolCall> tool_calls;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::vector<codec::Json> citations;
};
struct OaiStreamChoice {
  OaiStreamDelta delta;
  std::optional<std::string> finish_reason;
};
struct OaiStreamChunk {
  std::vector<OaiStreamChoice> choices;
  std::optional<std::string> model;
};

/// Turns the body of an OpenAI-format streaming response into `StreamChunk` items, one per data line
/// that carries a choice:
///  - text deltas, reasoning deltas ("reasoning_content", else "reasoning") and citations pass through;
///  - tool-call fragments are joined by their "index" and each call is handed out once, whole (its id,
///    name and all its arguments, parsed), in the chunk that carries the finish reason, at "[DONE]", or
///    when the body ends;
///  - "[DONE]" gives a chunk with finish reason "stop" unless a finish reason was already given, in
///    which case it gives nothing (a truncated answer keeps its "length");
///  - a data line that does not read is a ServiceError (CompletionError::Stream, "failed to parse SSE
///    chunk: ..."), thrown by `next`, after which reading goes on with the next line.
/// Not thread-safe; one consumer.
class OaiStreamReader {
 public:
  /// Appends one chunk of the body (split anywhere).
  void feed(std::string_view bytes);
  /// The next item from what has arrived, or nothing until more does. Throws ServiceError for a line
  /// that does not read.
  std::optional<StreamChunk> next();
  /// The end of the body: a last chunk holding the tool calls still open, if any.
  std::optional<StreamChunk> finish();

 private:
  struct PendingCall {
    std::string id;
    std::optional<std::string> name;
    std::string arguments;
  };
  void join_fragment(OaiStreamToolCall& fragment);
  std::vector<ToolCall> take_calls();
  std::optional<StreamChunk> from_payload(std::string_view payload);

  SseReader sse_;
  std::map<std::uint64_t, PendingCall> calls_;  // by index, in index order
  std::uint64_t next_unindexed_ = std::uint64_t{1} << 32;  // slots for fragments without an index
  std::optional<std::uint64_t> last_slot_;
  bool finished_ = false;  // a finish reason was given
};

/// The error item of a stream line that does not read (also logged at warn level).
ServiceError stream_parse_error(std::string_view reader_error, std::string_view payload);

// ---- embeddings ----

struct OaiEmbeddingData {
  std::vector<float> embedding;
  std::uint64_t index = 0;
};
struct OaiEmbeddingUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t total_tokens = 0;
};
struct OaiEmbeddingResponse {
  std::vector<OaiEmbeddingData> data;
  std::string model;
  std::optional<OaiEmbeddingUsage> usage;
};

/// {"input": [texts], "model": model}.
codec::Json openai_embedding_body(std::string_view model, const std::vector<std::string>& texts);
/// The vectors in "index" order (stable), the reply's model and its usage. A body that does not read is
/// CompletionError::InvalidResponse carrying the serialization error's display text.
EmbeddingResponse read_embedding_reply(std::string_view body);

}  // namespace ploven::llm::providers
