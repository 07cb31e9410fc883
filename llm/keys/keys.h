#pragma once
// API keys of the hosted providers: the environment variable each one reads, the process-wide chain of
// key resolvers (filled by a managed worker from its control plane), the current place handed to them,
// and the lookup every provider makes when it is built. A key found here is handed to the caller only:
// it never reaches an error text, a log line or a printed form.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ploven::llm {

/// One row of the provider key-variable table.
struct ProviderEnvVar {
  std::string_view provider;
  std::string_view variable;
};

/// The environment variable of every hosted provider that resolves its key by name, in a fixed order.
inline constexpr std::array<ProviderEnvVar, 15> kProviderEnvVars{{
    {"openai", "OPENAI_API_KEY"},
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"gemini", "GEMINI_API_KEY"},
    {"azure", "AZURE_OPENAI_API_KEY"},
    {"fal", "FAL_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
    {"groq", "GROQ_API_KEY"},
    {"together", "TOGETHER_API_KEY"},
    {"mistral", "MISTRAL_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
    {"fireworks", "FIREWORKS_API_KEY"},
    {"perplexity", "PERPLEXITY_API_KEY"},
    {"xai", "XAI_API_KEY"},
    {"cohere", "COHERE_API_KEY"},
    {"bedrock", "AWS_ACCESS_KEY_ID"},
}};

/// The key variable of `provider`, matched byte for byte (no case folding, no trimming); nullopt for any
/// other name. Reads no environment.
std::optional<std::string_view> env_var_for_provider(std::string_view provider) noexcept;

/// The API key of `provider`, from the first of: `explicit_key` when present and not empty; the first
/// resolver of the chain (in the order added) that answers with a non-empty key; the provider's
/// environment variable when it is set, valid UTF-8 and not empty. Throws `ServiceError::Auth` when none
/// gives a key. Resolvers run on the calling thread, with no lock held.
std::string resolve_api_key(std::string_view provider, const std::optional<std::string>& explicit_key);

namespace keys {

/// A source of API keys. Called synchronously from any thread, possibly at once from several: an
/// implementation must be thread-safe and must not block for long.
class KeyResolver {
 public:
  virtual ~KeyResolver() = default;
  /// The key of `provider` for the work at `place` (when one is set), or nullopt; an empty key counts
  /// as no answer.
  virtual std::optional<std::string> resolve(std::string_view provider,
                                             const std::optional<std::string>& place) const = 0;
};

/// Appends `resolver` to the process-wide chain; nothing removes it.
void add_key_resolver(std::shared_ptr<const KeyResolver> resolver);

/// Replaces the current place handed to the resolvers; nullopt clears it.
void set_current_place(std::optional<std::string> place);

}  // namespace keys
}  // namespace ploven::llm
