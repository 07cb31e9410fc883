/*
 * Turns what the Gemini service sends back into the library's own response, chunk and error types.
 * A whole reply goes from JSON text through the reply records to a response. A streamed reply
 * takes the same reader one event at a time and yields chunks. Both conversions look at the first
 * candidate only and take the records by value, so strings are moved out of them rather than
 * copied. Statuses are mapped separately, and a reader failure becomes a completion error whose
 * kind depends on the path.
 */
#include "llm/providers/gemini/gemini_format.h"

#include "llm/providers/hosted/sse.h"
#include "platform/codec/text.h"
#include "platform/error/error.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

using codec::Json;
using codec::JsonObject;

// ---- reply ----

GeminiResponse read_gemini_response(std::string_view text) { return codec::read_json_text<GeminiResponse>(text); }

GeminiFile gemini_file_resource(codec::JsonReader& in) {
  GeminiFile file;
  codec::read_into(in, file);
  return file;
}

GeminiResponse read_gemini_reply_body(std::string_view body) {
  try {
    return read_gemini_response(body);
  } catch (const codec::JsonError& e) {
    // Building a serialization error just for its text gives the message the same prefix as other
    // serialization failures. Exceptions other than JsonError pass through unchanged.
    throw ServiceError::completion(CompletionErrorKind::invalid_response(ServiceError::serialization(e.what()).what()));
  }
}

namespace {

constexpr std::string_view kCallIdPrefix = "gemini_call_";

// The id is made up from the part's index in its content, not from a count of calls: parts [text,
// call, call] give "gemini_call_1" and "gemini_call_2". Moves the name and arguments out of
// `call`; absent arguments become a default Json value.
ToolCall tool_call(std::size_t position, GeminiFunctionCall& call) {
  return ToolCall{std::string(kCallIdPrefix) + std::to_string(position), std::move(call.name),
                  call.args ? std::move(*call.args) : Json()};
}

// Makes one citation per chunk that has a web source, in order, and skips the others. The search
// queries belong to the grounding as a whole, so every citation gets its own copy of the same
// list.
std::vector<Citation> grounding_citations(GroundingMetadata& grounding) {
  std::vector<Citation> citations;
  Json::Array queries(grounding.web_search_queries.begin(), grounding.web_search_queries.end());
  const Json metadata = JsonObject{{"web_search_queries", std::move(queries)}};
  for (GroundingChunk& chunk : grounding.grounding_chunks) {
    if (!chunk.web) continue;
    Citation citation;
    citation.url = std::move(chunk.web->uri);
    citation.title = std::move(chunk.web->title);
    citation.metadata = metadata;
    citations.push_back(std::move(citation));
  }
  return citations;
}

}  // namespace

ModelResponse gemini_model_response(GeminiResponse reply) {
  if (!reply.candidates) {
    throw ServiceError::completion(CompletionErrorKind::invalid_response("no candidates in response"));
  }
  // Must come before front(), which is undefined on an empty vector.
  if (reply.candidates->empty()) {
    throw ServiceError::completion(CompletionErrorKind::invalid_response("empty candidates array"));
  }
  GeminiCandidate& candidate = reply.candidates->front();
  ModelResponse response;
  std::optional<std::string> reasoning;
  std::optional<std::string> signature;
  if (candidate.content && candidate.content->parts) {
    std::vector<GeminiPart>& parts = *candidate.content->parts;
    for (std::size_t position = 0; position < parts.size(); ++position) {
      GeminiPart& part = parts[position];
      // Thought texts are joined with a newline and answer texts with nothing: thoughts "a", "b"
      // give "a\nb", while answers "a", "b" give "ab".
      if (part.text && part.thought) {
        if (reasoning) {
          *reasoning += '\n';
          *reasoning += *part.text;
        } else {
          reasoning = std::move(part.text);
        }
        // A later signature replaces an earlier one, so the last one seen is kept.
        if (part.thought_signature) signature = std::move(part.thought_signature);
      } else if (part.text) {
        if (response.content) {
          *response.content += *part.text;
        } else {
          response.content = std::move(part.text);
        }
      } else if (part.thought && part.thought_signature) {
        signature = std::move(part.thought_signature);
      }
      // Stands outside the text chain, so a part holding both text and a call contributes both.
      if (part.function_call) response.tool_calls.push_back(tool_call(position, *part.function_call));
    }
  }
  // The signature travels inside the trace, so it reaches the response only when some part gave
  // thought text.
  if (reasoning) response.reasoning = ReasoningTrace{std::move(*reasoning), std::move(signature), false, std::nullopt};
  if (reply.usage_metadata) {
    TokenUsage usage{};
    // A count missing from the reply reads as 0; the total is the reply's own figure, not a sum of
    // the other two.
    usage.prompt_tokens = reply.usage_metadata->prompt_token_count.value_or(0);
    usage.completion_tokens = reply.usage_metadata->candidates_token_count.value_or(0);
    usage.total_tokens = reply.usage_metadata->total_token_count.value_or(0);
    response.usage = usage;
  }
  // finish_completion looks up the price by this name, so the fallback matters beyond display.
  response.model = reply.model_version ? std::move(*reply.model_version) : std::string("gemini");
  response.finish_reason = std::move(candidate.finish_reason);
  if (candidate.grounding_metadata) response.citations = grounding_citations(*candidate.grounding_metadata);
  return response;
}

std::optional<StreamChunk> gemini_stream_chunk(GeminiResponse piece) {
  // A piece carrying only usage or a model version ends here. A candidate without content still
  // gives a chunk, which is how a bare finish reason gets through.
  if (!piece.candidates || piece.candidates->empty()) return std::nullopt;
  GeminiCandidate& candidate = piece.candidates->front();
  StreamChunk chunk;
  if (candidate.content && candidate.content->parts) {
    std::vector<GeminiPart>& parts = *candidate.content->parts;
    for (std::size_t position = 0; position < parts.size(); ++position) {
      GeminiPart& part = parts[position];
      if (part.text) {
        // Every text of the piece, in order: thought text as reasoning, the rest as answer text.
        std::optional<std::string>& into = part.thought ? chunk.reasoning_delta : chunk.delta;
        // The first text creates the delta and later ones append without a separator, for thoughts
        // too, unlike the whole reply.
        if (into) {
          *into += *part.text;
        } else {
          into = std::move(part.text);
        }
      }
      if (part.function_call) chunk.tool_calls.push_back(tool_call(position, *part.function_call));
    }
  }
  chunk.finish_reason = std::move(candidate.finish_reason);
  return chunk;
}

std::optional<ServiceError> gemini_status_error(std::string_view endpoint, std::uint16_t status, HeaderSpan headers,
                                               std::string_view body) {
  if (status >= 200 && status <= 299) return std::nullopt;
  // Handled before the shared mapping below because only here is a body available to describe the
  // missing model.
  if (status == 404) return ServiceError::completion(CompletionErrorKind::model_not_found(reply_text_for_error(body)));
  // These statuses need nothing from the body, so both kinds of reply share one mapping.
  if (status == 401 || status == 403 || status == 429) return gemini_stream_status_error(endpoint, status, headers);
  return provider_http_error("gemini", endpoint, status, headers, body);
}

std::optional<ServiceError> gemini_stream_status_error(std::string_view endpoint, std::uint16_t status,
                                                      HeaderSpan headers) {
  if (status >= 200 && status <= 299) return std::nullopt;
  switch (status) {
    case 401:
    case 403: return ServiceError::auth("authentication failed");
    case 404: return ServiceError::completion(CompletionErrorKind::model_not_found("model not found"));
    case 429: return ServiceError::rate_limited(parse_retry_after(headers));
    default: return provider_status_error("gemini", endpoint, status, headers);
  }
}

std::optional<StreamChunk> GeminiStreamDecoder::on_event(std::string_view /*event*/, std::string_view data) {
  const std::string_view payload = codec::trim_unicode_whitespace(data);
  // Blank data is skipped here; the JSON reader would reject it as an error.
  if (payload.empty()) return std::nullopt;
  // The marker is not valid JSON, so it has to be recognised before parsing.
  if (payload == "[DONE]") {
    StreamChunk done;
    done.finish_reason = "stop";
    return done;
  }
  GeminiResponse piece;
  try {
    piece = read_gemini_response(payload);
  } catch (const codec::JsonError& e) {
    PLOVEN_EVENT(tracing::Level::Warn, kGeminiTarget, "failed to parse Gemini SSE chunk", {"error", e.what()},
                 {"data", payload});
    throw ServiceError::completion(
        CompletionErrorKind::stream(std::string("failed to parse Gemini SSE chunk: ") + e.what()));
  }
  // Conversion runs outside the try block, so only reading failures are reported as parse errors.
  return gemini_stream_chunk(std::move(piece));
}

}  // namespace ploven::llm::providers
