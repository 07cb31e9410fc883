#pragma once
// The construction options of the hosted providers: the settings every hosted provider takes (API key,
// model, base URL) and those of Azure OpenAI, Bedrock and fal. Plain values: a provider copies them when
// it is built. An unset setting leaves the provider's own default in force; an empty text is a set value.
// The records have no printed form of their own, so an API key held here reaches no text.

#include <cstdint>
#include <optional>
#include <string>

namespace ploven::llm {

struct ProviderOptions {
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  friend bool operator==(const ProviderOptions&, const ProviderOptions&) = default;
};

struct AzureOptions {
  std::string resource_name;
  std::string deployment_name;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_version;
  friend bool operator==(const AzureOptions&, const AzureOptions&) = default;
};

struct BedrockOptions {
  std::string region;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  friend bool operator==(const BedrockOptions&, const BedrockOptions&) = default;
};

/// The endpoint family of fal's language-model calls; the provider's default is `OpenAiChat`.
enum class FalLlmEndpointKind : std::uint8_t { OpenAiChat, OpenAiResponses, OpenAiEmbeddings, OpenRouter, AnyLlm };

struct FalOptions {
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<FalLlmEndpointKind> endpoint;
  /// Promote the endpoint to its enterprise variant.
  bool enterprise = false;
  /// Send requests that carry media to the vision, audio or video variant of the endpoint.
  bool auto_route_modality = true;
  friend bool operator==(const FalOptions&, const FalOptions&) = default;
};

}  // namespace ploven::llm
