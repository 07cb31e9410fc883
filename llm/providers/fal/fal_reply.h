#pragma once
// The replies of fal's language-model endpoints turned into a `ModelResponse`: the OpenAI chat reply,
// the OpenAI Responses reply and the prompt-string reply of fal's own routers. Pure functions of a JSON
// value; a reply that does not read is a ServiceError naming the format that failed.

#include <cstdint>
#include <string>
#include <string_view>

#include "llm/providers/fal/fal_endpoints.h"
#include "llm/types/response.h"
#include "platform/codec/json.h"

namespace ploven::llm::providers {

/// The reply format an endpoint answers in.
enum class FalReplyFormat : std::uint8_t { OpenAiChat, OpenAiResponses, PromptString };

/// Chat for OpenAiChat and OpenAiEmbeddings, Responses for OpenAiResponses, prompt string for the rest.
FalReplyFormat fal_reply_format(const FalLlmEndpoint& endpoint) noexcept;

/// The response of one finished completion; `model` is reported unless a chat reply names its own.
/// Throws ServiceError: Serialization ("fal openai chat parse: ...", "fal openai chat: no choices",
/// "fal openai responses parse: ...", "fal prompt-string parse: ..."), or Request ("fal: {error}").
ModelResponse fal_llm_reply_to_response(std::string_view model, FalReplyFormat format, codec::Json result);
/// The same with the format of `endpoint`.
ModelResponse fal_reply_to_response(std::string_view model, const FalLlmEndpoint& endpoint, codec::Json result);

}  // namespace ploven::llm::providers
