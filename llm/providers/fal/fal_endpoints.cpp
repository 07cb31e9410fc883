/*
 * Maps each language-model endpoint to its URL path and its transport, and turns an endpoint into
 * its enterprise variant. An endpoint usually starts in FalLlmEndpoint::of, may be promoted, and
 * is then used to look up the path. The functions share no mutable state, but two of them depend
 * on the order of the enumerators in FalLlmEndpoint::Kind.
 */
#include "llm/providers/fal/fal_endpoints.h"

#include <array>

#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

// The OpenAI kinds drop `enterprise`, as their paths have no such variant. A value outside the
// enumerators gives the default endpoint, chat.
FalLlmEndpoint FalLlmEndpoint::of(FalLlmEndpointKind kind, bool enterprise) {
  switch (kind) {
    case FalLlmEndpointKind::OpenAiChat:
      return {Kind::OpenAiChat};
    case FalLlmEndpointKind::OpenAiResponses:
      return {Kind::OpenAiResponses};
    case FalLlmEndpointKind::OpenAiEmbeddings:
      return {Kind::OpenAiEmbeddings};
    case FalLlmEndpointKind::OpenRouter:
      return {Kind::OpenRouter, false, enterprise};
    case FalLlmEndpointKind::AnyLlm:
      return {Kind::AnyLlm, false, enterprise};
  }
  return {};
}

std::string_view fal_llm_endpoint_path(const FalLlmEndpoint& endpoint) noexcept {
  using K = FalLlmEndpoint::Kind;
  // The modality variants, by [modality][any_llm][enterprise].
  static constexpr std::array<std::array<std::array<std::string_view, 2>, 2>, 3> kModality = {{
      {{{"openrouter/router/vision", "openrouter/router/vision/enterprise"},
        {"fal-ai/any-llm/vision", "fal-ai/any-llm/vision/enterprise"}}},
      {{{"openrouter/router/audio", "openrouter/router/audio/enterprise"},
        {"fal-ai/any-llm/audio", "fal-ai/any-llm/audio/enterprise"}}},
      {{{"openrouter/router/video", "openrouter/router/video/enterprise"},
        {"fal-ai/any-llm/video", "fal-ai/any-llm/video/enterprise"}}},
  }};
  switch (endpoint.kind) {
    case K::OpenAiChat:
      return "openrouter/router/openai/v1/chat/completions";
    case K::OpenAiResponses:
      return "openrouter/router/openai/v1/responses";
    case K::OpenAiEmbeddings:
      return "openrouter/router/openai/v1/embeddings";
    case K::OpenRouter:
      return endpoint.enterprise ? "openrouter/router/enterprise" : "openrouter/router";
    case K::AnyLlm:
      return endpoint.enterprise ? "fal-ai/any-llm/enterprise" : "fal-ai/any-llm";
    case K::Vision:
    case K::Audio:
    case K::Video: {
      // Works only while Vision, Audio and Video are consecutive in Kind and the table rows follow
      // that order. Audio gives row 1; with any_llm and enterprise set the result is
      // "fal-ai/any-llm/audio/enterprise".
      const auto modality = static_cast<std::size_t>(endpoint.kind) - static_cast<std::size_t>(K::Vision);
      return kModality[modality][endpoint.any_llm ? 1 : 0][endpoint.enterprise ? 1 : 0];
    }
  }
  return {};
}

FalLlmTransport fal_transport_for(const FalLlmEndpoint& endpoint) noexcept {
  // openai_format compares by enumerator order, so a new kind placed before OpenAiEmbeddings would
  // be sent synchronously.
  return endpoint.openai_format() ? FalLlmTransport::sync() : FalLlmTransport::queue(kFalQueuePollInterval);
}

FalPromotion fal_enterprise_promotion(const FalLlmEndpoint& endpoint) {
  using K = FalLlmEndpoint::Kind;
  FalLlmEndpoint promoted = endpoint;
  switch (endpoint.kind) {
    case K::OpenAiChat:
    case K::OpenAiResponses:
      PLOVEN_EVENT(tracing::Level::Warn, kFalTarget,
                   "fal: OpenAI-compat endpoints have no enterprise variant; promoting to AnyLlm{enterprise:true}, "
                   "body format will switch to prompt+system_prompt");
      // any_llm stays false because the kind already names the router; the flag matters only for
      // modality kinds. Promoting the result again changes nothing and raises no second warning.
      promoted = {K::AnyLlm, false, true};
      break;
    case K::OpenAiEmbeddings:
      break;
    default:
      promoted.enterprise = true;
      break;
  }
  // Computed from the promoted endpoint, not the original: chat moves from a synchronous call to a
  // queue polled every second.
  return {promoted, fal_transport_for(promoted)};
}

}  // namespace ploven::llm::providers
