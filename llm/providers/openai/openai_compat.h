#pragma once
// What the OpenAI-compatible services share beyond their configuration (openai_compat_config.h): the
// header that carries the key, and the presets of the hosted services built on it (ten chat services,
// three embedding services).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/providers/openai/openai_compat_config.h"

namespace ploven::llm::providers {

/// The header that carries `key` for `method`: "Authorization: Bearer <key>", "<header_name>: <key>",
/// "api-key: <key>" or "Authorization: Key <key>". The key is sent as it is, also when empty.
std::pair<std::string, std::string> key_header(const AuthMethod& method, std::string_view key);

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
