#pragma once
// The Gemini generate-content wire format: the request body written from a `ModelRequest`, the reply
// records (`GeminiResponse` and the records inside it) read from JSON, their conversion into a
// `ModelResponse` and into stream chunks, and the file service's `GeminiFile` (gemini_file.h). Pure
// functions of records to JSON and back; the provider adds transport, status mapping, spans and cost.
// Content the API cannot take is dropped with a warning (target kGeminiTarget); building a body never
// fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/providers/gemini/gemini_file.h"
#include "llm/providers/hosted/http_errors.h"
#include "platform/error/error.h"
#include "llm/types/request.h"
#include "llm/types/response.h"
#include "platform/codec/json.h"
#include "platform/codec/json_reader.h"
#include "platform/codec/record.h"

namespace ploven::llm::providers {

inline constexpr std::string_view kGeminiTarget = "ploven_llm::providers::gemini";
/// The name a function response carries when its tool message names no function.
inline constexpr std::string_view kGeminiUnknownFunction = "unknown";

// ---- request ----

/// The body of a generateContent (or streamGenerateContent) call; the model travels in the URL.
codec::Json build_gemini_body(const ModelRequest& request);
/// The parts of one message content (an empty array when every part is dropped).
codec::Json gemini_content_parts(const MessageContent& content);
/// One Gemini part, or nothing when the part is dropped (with its warning).
std::optional<codec::Json> gemini_part(const ContentPart& part);
std::optional<codec::Json> gemini_image_part(const ImageContent& image);
/// The response object of a tool result given as parts ({"result": the texts joined by "\n"}, or {} when
/// there is no text) and its non-text parts, in order.
std::pair<codec::Json, std::vector<ContentPart>> gemini_tool_result_parts(const std::vector<ContentPart>& parts);
/// An object stays itself; any other value becomes {"result": value}.
codec::Json gemini_response_object(const codec::Json& value);

// ---- reply records ----

struct GeminiFunctionCall {
  std::string name;
  std::optional<codec::Json> args;
};

struct GeminiPart {
  std::optional<std::string> text;
  std::optional<GeminiFunctionCall> function_call;
  bool thought = false;
  std::optional<std::string> thought_signature;
};

struct GeminiContent {
  std::optional<std::vector<GeminiPart>> parts;
  std::optional<std::string> role;
};

struct GroundingWeb {
  std::string uri;
  std::optional<std::string> title;
};

struct GroundingChunk {
  std::optional<GroundingWeb> web;
};

struct GroundingMetadata {
  std::vector<std::string> web_search_queries;
  std::vector<GroundingChunk> grounding_chunks;
};

struct GeminiCandidate {
  std::optional<GeminiContent> content;
  std::optional<std::string> finish_reason;
  std::optional<GroundingMetadata> grounding_metadata;
};

struct GeminiUsageMetadata {
  std::optional<std::uint32_t> prompt_token_count;
  std::optional<std::uint32_t> candidates_token_count;
  std::optional<std::uint32_t> total_token_count;
};

/// One reply, or one streamed piece of a reply. An absent (or null) "candidates" is none; [] is an
/// empty list.
struct GeminiResponse {
  std::optional<std::vector<GeminiCandidate>> candidates;
  std::optional<GeminiUsageMetadata> usage_metadata;
  std::optional<std::string> model_version;
};

/// Reads one reply document (only white space around it; strings must be valid UTF-8). Throws
/// codec::JsonError.
GeminiResponse read_gemini_response(std::string_view text);
/// Reads one `GeminiFile` at the reader's position. Throws codec::JsonError.
GeminiFile gemini_file_resource(codec::JsonReader& in);

// ---- conversions ----

/// Reads a reply body; a body that does not read throws `ServiceError::Completion` / InvalidResponse
/// carrying "serialization error: " and the reader's message.
GeminiResponse read_gemini_reply_body(std::string_view body);
/// The response of a reply's first candidate. Throws `ServiceError::Completion` / InvalidResponse for a
/// reply without candidates. Cost and timing are left to the provider.
ModelResponse gemini_model_response(GeminiResponse reply);
/// The chunk of one streamed piece, or nothing when it has no candidate.
std::optional<StreamChunk> gemini_stream_chunk(GeminiResponse piece);

/// The failure a completion reply's status stands for, or nothing for 200 to 299: 401 and 403 are an
/// authentication failure, 404 a missing model carrying the body's text, 429 a rate limit with the
/// "retry-after" delay, any other the provider HTTP error of `endpoint` with the body.
std::optional<ServiceError> gemini_status_error(std::string_view endpoint, std::uint16_t status, HeaderSpan headers,
                                               std::string_view body);
/// The same for a streaming reply, whose body is not read: 404 carries "model not found".
std::optional<ServiceError> gemini_stream_status_error(std::string_view endpoint, std::uint16_t status,
                                                      HeaderSpan headers);

/// Turns the events of one streamed reply into chunks; each event gives at most one chunk. Holds no
/// state between events; used by one reader at a time.
class GeminiStreamDecoder {
 public:
  /// The chunk for one event's data ("[DONE]" gives a finish reason "stop"), or nothing. Throws
  /// `ServiceError::Completion` / Stream ("failed to parse Gemini SSE chunk: ...") for data that does not
  /// read; the decoder stays usable.
  std::optional<StreamChunk> on_event(std::string_view event, std::string_view data);
};

// ---- record descriptions ----

inline const auto& record_spec(std::type_identity<GeminiFunctionCall>) {
  static const auto spec = codec::record<GeminiFunctionCall>(
      "struct GeminiFunctionCall", codec::field("name", &GeminiFunctionCall::name),
      codec::field("args", &GeminiFunctionCall::args));
  return spec;
}
inline const auto& record_spec(std::type_identity<GeminiPart>) {
  using codec::Presence;
  static const auto spec = codec::record<GeminiPart>(
      "struct GeminiPart", codec::field("text", &GeminiPart::text),
      codec::field("functionCall", &GeminiPart::function_call),
      codec::field("thought", &GeminiPart::thought, Presence::Defaulted),
      codec::field("thoughtSignature", &GeminiPart::thought_signature, Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<GeminiContent>) {
  static const auto spec = codec::record<GeminiContent>(
      "struct GeminiContent", codec::field("parts", &GeminiContent::parts), codec::field("role", &GeminiContent::role));
  return spec;
}
inline const auto& record_spec(std::type_identity<GroundingWeb>) {
  static const auto spec =
      codec::record<GroundingWeb>("struct GroundingWeb", codec::field("uri", &GroundingWeb::uri),
                                  codec::field("title", &GroundingWeb::title, codec::Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<GroundingChunk>) {
  static const auto spec = codec::record<GroundingChunk>(
      "struct GroundingChunk", codec::field("web", &GroundingChunk::web, codec::Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<GroundingMetadata>) {
  using codec::Presence;
  static const auto spec = codec::record<GroundingMetadata>(
      "struct GroundingMetadata",
      codec::field("webSearchQueries", &GroundingMetadata::web_search_queries, Presence::Defaulted),
      codec::field("groundingChunks", &GroundingMetadata::grounding_chunks, Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<GeminiCandidate>) {
  static const auto spec = codec::record<GeminiCandidate>(
      "struct GeminiCandidate", codec::field("content", &GeminiCandidate::content),
      codec::field("finishReason", &GeminiCandidate::finish_reason),
      codec::field("groundingMetadata", &GeminiCandidate::grounding_metadata, codec::Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<GeminiUsageMetadata>) {
  using M = GeminiUsageMetadata;
  static const auto spec = codec::record<M>(
      "struct GeminiUsageMetadata", codec::field("promptTokenCount", &M::prompt_token_count),
      codec::field("candidatesTokenCount", &M::candidates_token_count),
      codec::field("totalTokenCount", &M::total_token_count));
  return spec;
}
inline const auto& record_spec(std::type_identity<GeminiResponse>) {
  static const auto spec = codec::record<GeminiResponse>(
      "struct GeminiResponse", codec::field("candidates", &GeminiResponse::candidates),
      codec::field("usageMetadata", &GeminiResponse::usage_metadata),
      codec::field("modelVersion", &GeminiResponse::model_version));
  return spec;
}

}  // namespace ploven::llm::providers
