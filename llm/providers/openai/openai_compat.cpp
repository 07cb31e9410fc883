/*
 * Holds the fixed presets of the hosted services and builds the small strings their requests need.
 * Lookups scan constant tables and return pointers into them, so a result stays valid for the
 * whole run and nobody owns or frees it. The Bedrock root is a pattern, completed by encoding the
 * region and splicing it in.
 */
#include "llm/providers/openai/openai_compat.h"

#include <array>

namespace ploven::llm::providers {
namespace {

// The array size has to equal the number of rows: a larger size would add blank rows, and a lookup
// of an empty name would then match one.
constexpr std::array<HostedPreset, 10> kHostedPresets = {{
    {"xai", "https://api.x.ai/v1", "grok-3"},
    {"groq", "https://api.groq.com/openai/v1", "llama-3.3-70b-versatile"},
    {"cohere", "https://api.cohere.ai/compatibility/v1", "command-a-08-2025"},
    {"bedrock", "https://bedrock-mantle.{region}.api.aws/v1", "anthropic.claude-sonnet-4-5-20250929-v1:0"},
    {"mistral", "https://api.mistral.ai/v1", "mistral-large-latest"},
    {"deepseek", "https://api.deepseek.com", "deepseek-chat"},
    {"together", "https://api.together.xyz/v1", "meta-llama/Llama-3.3-70B-Instruct-Turbo"},
    {"fireworks", "https://api.fireworks.ai/inference/v1", "accounts/fireworks/models/llama-v3p3-70b-instruct"},
    {"openrouter", "https://openrouter.ai/api/v1", "openai/gpt-4.1"},
    {"perplexity", "https://api.perplexity.ai", "sonar-pro"},
}};

constexpr std::array<EmbeddingPreset, 3> kEmbeddingPresets = {{
    {"together", "https://api.together.xyz/v1", "togethercomputer/m2-bert-80M-8k-retrieval", 768},
    {"cohere", "https://api.cohere.ai/compatibility/v1", "embed-v4.0", 1024},
    {"fireworks", "https://api.fireworks.ai/inference/v1", "nomic-ai/nomic-embed-text-v1.5", 768},
}};

}  // namespace

std::pair<std::string, std::string> key_header(const AuthMethod& method, std::string_view key) {
  using Kind = AuthMethod::Kind;
  switch (method.kind) {
    case Kind::Bearer: return {"Authorization", "Bearer " + std::string(key)};
    case Kind::ApiKeyHeader: return {method.header_name, std::string(key)};
    case Kind::AzureApiKey: return {"api-key", std::string(key)};
    case Kind::KeyPrefix: return {"Authorization", "Key " + std::string(key)};
  }
  // Reached only when kind holds a value outside the enumerators; it is then treated as Bearer.
  return {"Authorization", "Bearer " + std::string(key)};
}

const HostedPreset* hosted_preset(std::string_view provider_name) {
  for (const HostedPreset& preset : kHostedPresets) {
    if (preset.provider_name == provider_name) return &preset;
  }
  return nullptr;
}

std::string bedrock_base_url(std::string_view region) {
  // Dereferenced without a null check, so the "bedrock" row must stay in the table and its root
  // must keep the "{region}" marker.
  const std::string_view pattern = hosted_preset("bedrock")->base_url;
  const std::size_t at = pattern.find("{region}");
  std::string url(pattern.substr(0, at));
  url += percent_encode(region);
  // 8 is the length of "{region}". With us-east-1 the host reads "bedrock-mantle." + "us-east-1" +
  // ".api.aws".
  url += pattern.substr(at + 8);
  return url;
}

const EmbeddingPreset* embedding_preset(std::string_view name) {
  for (const EmbeddingPreset& preset : kEmbeddingPresets) {
    if (preset.name == name) return &preset;
  }
  return nullptr;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and index kHex out
    // of range. As unsigned it splits into 12 and 3 and gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                            byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace ploven::llm::providers
