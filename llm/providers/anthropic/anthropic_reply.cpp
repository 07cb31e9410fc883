/*
 * Reads a complete Anthropic reply and maps HTTP statuses to service errors. A body is first
 * parsed into typed blocks, then folded into one `ModelResponse`; both steps are free of shared
 * state. The two status functions agree on success, 401 and 429, and differ where the body of a
 * non-streaming reply can add detail.
 */
#include "llm/providers/anthropic/anthropic_format.h"

#include <type_traits>
#include <utility>

#include "platform/error/error.h"

namespace ploven::llm::providers {

// ---- reply ----

AnthropicResponse read_anthropic_response(std::string_view body) {
  try {
    return codec::read_json_text<AnthropicResponse>(body);
  } catch (const codec::JsonError& e) {
    // The inner error is built only for its message, which supplies the "serialization error: "
    // prefix; callers see one invalid-response failure.
    throw ServiceError::completion(
        CompletionErrorKind::invalid_response(ServiceError::serialization(e.what()).what()));
  }
}

// Takes the reply by value so that strings and tool inputs can be moved out of it instead of
// copied.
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
            // The first text block creates the content and later ones append: "Hel" and "lo" give
            // "Hello". With no text block at all, the content stays unset, which differs from an
            // empty string.
            if (response.content) {
              *response.content += b.text;
            } else {
              response.content = std::move(b.text);
            }
          } else if constexpr (std::is_same_v<B, anthropic::ToolUseBlock>) {
            response.tool_calls.push_back(ToolCall{std::move(b.id), std::move(b.name), std::move(b.input)});
          } else if constexpr (std::is_same_v<B, anthropic::ThinkingBlock>) {
            reasoning_text += b.thinking;
            // Thinking texts are joined, but a single signature is kept: the last one present.
            if (b.signature) signature = std::move(b.signature);
          } else {
            // Only the fact of redaction is recorded; the block's data is not carried over.
            redacted = true;
          }
        },
        block.value);
  }
  // A reply with redacted blocks alone still gets a trace, with empty text and the flag set.
  if (!reasoning_text.empty() || redacted) {
    response.reasoning = ReasoningTrace{std::move(reasoning_text), std::move(signature), redacted, std::nullopt};
  }
  if (reply.usage) {
    TokenUsage usage{};
    usage.prompt_tokens = reply.usage->input_tokens;
    usage.completion_tokens = reply.usage->output_tokens;
    // Widened before adding, since two 32-bit counts can exceed 32 bits: 4,000,000,000 +
    // 500,000,000 = 4,500,000,000.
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
  // Neither of these needs the body, so the streaming variant decides them and the two paths
  // cannot drift apart.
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

}  // namespace ploven::llm::providers
