#pragma once
// The language-model endpoints of fal: the endpoint variants with their paths, the transport that goes
// with each family, and the enterprise promotion. Plain values and pure functions.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "llm/options/provider_options.h"

namespace ploven::llm::providers {

/// The tracing target of the fal provider.
inline constexpr std::string_view kFalTarget = "ploven_llm::providers::fal";

using llm::FalLlmEndpointKind;

/// One language-model endpoint. `enterprise` is read by OpenRouter, AnyLlm and the three modality
/// variants; `any_llm` by the modality variants only (which router they were routed from). A plain value.
struct FalLlmEndpoint {
  enum class Kind : std::uint8_t { OpenAiChat, OpenAiResponses, OpenAiEmbeddings, OpenRouter, AnyLlm, Vision, Audio, Video };
  Kind kind = Kind::OpenAiChat;
  bool any_llm = false;
  bool enterprise = false;

  static FalLlmEndpoint of(FalLlmEndpointKind kind, bool enterprise = false);
  /// The OpenAI-format endpoints: chat, Responses and embeddings.
  bool openai_format() const noexcept { return kind <= Kind::OpenAiEmbeddings; }
  friend bool operator==(const FalLlmEndpoint&, const FalLlmEndpoint&) = default;
};

/// How a completion travels: one direct-run POST, or a queue job polled at `poll_interval`.
struct FalLlmTransport {
  enum class Kind : std::uint8_t { Sync, Queue };
  Kind kind = Kind::Sync;
  std::chrono::nanoseconds poll_interval{0};

  static FalLlmTransport sync() { return {}; }
  static FalLlmTransport queue(std::chrono::nanoseconds interval) { return {Kind::Queue, interval}; }
  friend bool operator==(const FalLlmTransport&, const FalLlmTransport&) = default;
};

/// The poll interval of every queue transport the provider sets.
inline constexpr std::chrono::seconds kFalQueuePollInterval{1};

/// The endpoint's path below the fal base URL (no leading slash). A constant string.
std::string_view fal_llm_endpoint_path(const FalLlmEndpoint& endpoint) noexcept;

/// The transport of an endpoint's family: Sync for the OpenAI-format endpoints, else Queue at 1 s.
FalLlmTransport fal_transport_for(const FalLlmEndpoint& endpoint) noexcept;

struct FalPromotion {
  FalLlmEndpoint endpoint;
  FalLlmTransport transport;
};
/// The enterprise variant of an endpoint and its transport. OpenAI chat and Responses have none: they
/// become AnyLlm {enterprise} with one warning; embeddings stay as they are.
FalPromotion fal_enterprise_promotion(const FalLlmEndpoint& endpoint);

}  // namespace ploven::llm::providers
