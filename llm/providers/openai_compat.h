#pragma once
// The configuration of a service that speaks the OpenAI chat and embeddings formats: where it is, its
// key and how the key is sent, static headers and query parameters; and the presets of the hosted
// services built on it (ten chat services, three embedding services).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ploven::llm::providers {

/// How the key travels. A plain value.
struct AuthMethod {
  enum class Kind : std::uint8_t { Bearer, ApiKeyHeader, AzureApiKey, KeyPrefix };
  Kind kind = Kind::Bearer;
  /// The header's name for ApiKeyHeader; empty for the others.
  std::string header_name;

  static AuthMethod api_key_header(std::string name) { return {Kind::ApiKeyHeader, std::move(name)}; }
  /// The header that carries `key`: "Authorization: Bearer <key>", "<header_name>: <key>",
  /// "api-key: <key>" or "Authorization: Key <key>". The key is sent as it is, also when empty.
  std::pair<std::string, std::string> key_header(std::string_view key) const;
  friend bool operator==(const AuthMethod&, const AuthMethod&) = default;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// An OpenAI-compatible endpoint. A plain value, copied whole by every holder.
struct OpenAiCompatConfig {
  /// The service's label: span and event field `provider`, and the provider of every HTTP error.
  std::string provider_name;
  /// The API root; request paths are appended to it as they stand.
  std::string base_url;
  std::string api_key;
  /// The model sent when a request names none; also the provider's model id.
  std::string default_model;
  AuthMethod auth_method;
  HeaderList extra_headers;
  HeaderList query_params;
  bool supports_model_listing = false;
  friend bool operator==(const OpenAiCompatConfig&, const OpenAiCompatConfig&) = default;
};

/// A hosted chat service on the OpenAI-compatible client.
struct HostedPreset {
  std::string_view provider_name;
  /// The service root; Bedrock's holds "{region}" where the region goes.
  std::string_view base_url;
  std::string_view default_model;
};

/// The preset of "xai", "groq", "cohere", "bedrock", "mistral", "deepseek", "together", "fireworks",
/// "openrouter" or "perplexity" (exact names), or nullptr.
const HostedPreset* hosted_preset(std::string_view provider_name);
/// Bedrock's service root for `region` (percent-encoded, so that it stays one host label's worth).
std::string bedrock_base_url(std::string_view region);

/// A hosted embedding service on the OpenAI-compatible client.
struct EmbeddingPreset {
  std::string_view name;
  std::string_view base_url;
  std::string_view default_model;
  std::uint32_t dimensions;
};

/// The preset of "together", "cohere" or "fireworks" (exact names), or nullptr.
const EmbeddingPreset* embedding_preset(std::string_view name);

/// `text` with every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX.
std::string percent_encode(std::string_view text);

}  // namespace ploven::llm::providers
