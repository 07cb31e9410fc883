#pragma once
// The request bodies of fal's language-model endpoints, as pure functions of the request and the
// provider's language-model settings: the per-request modality routing of the prompt-string routers,
// the OpenAI chat body, the Responses body and the prompt-string body. None fails: content a form
// cannot carry is dropped (with the warnings named below) and the body still goes out. Every object is
// written with its keys in ascending byte order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/providers/fal/fal_endpoints.h"
#include "llm/types/request.h"
#include "platform/codec/json.h"

namespace ploven::llm::providers {

/// The provider's language-model settings the bodies read.
struct FalLlmSettings {
  std::string model;
  FalLlmEndpoint endpoint;
  bool auto_route_modality = true;
};

inline constexpr std::string_view kFalDefaultModel = "anthropic/claude-sonnet-4.5";

enum class PromptModality : std::uint8_t { Image, Audio, Video, Text };

/// The endpoint one request uses: the prompt-string routers move to their video, audio or vision
/// variant (in that precedence) when a message carries such media and routing is on.
FalLlmEndpoint resolve_llm_endpoint(const FalLlmSettings& settings, const std::vector<ChatMessage>& messages);

/// The body of `endpoint`: chat for OpenAiChat and OpenAiEmbeddings, Responses for OpenAiResponses,
/// prompt string (with the media key of a modality variant) for the rest.
codec::Json build_llm_body(const FalLlmSettings& settings, const ModelRequest& request, const FalLlmEndpoint& endpoint);
/// The OpenAI chat-completions body.
codec::Json fal_openai_chat_body(const FalLlmSettings& settings, const ModelRequest& request);
/// The Responses body: typed input items, flat tools, "max_output_tokens", no "top_p".
codec::Json fal_responses_body(const FalLlmSettings& settings, const ModelRequest& request);
/// The prompt-string body: "prompt" (labelled non-system lines joined by blank lines), "system_prompt",
/// and the modality's media key. Content handles and foreign provider files are dropped with a warning;
/// base64, local files and file parts silently.
codec::Json fal_prompt_flatten(std::string_view model, const ModelRequest& request, PromptModality modality);

/// The model every body names: the request's, else the provider's.
std::string_view fal_body_model(const FalLlmSettings& settings, const ModelRequest& request);

}  // namespace ploven::llm::providers
