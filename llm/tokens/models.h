#pragma once
// Which BPE encoding a model name uses (the published model table), the context window of a model name,
// and the character-ratio estimate of a token count. Pure functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ploven::llm::tokens {

/// The encoding of `model`: a name beginning "ft:" is first reduced to the base model between "ft:" and
/// the next ":" (or the end); the name is then looked up among the published model names, then among the
/// published name prefixes. nullopt when neither knows it.
std::optional<std::string_view> encoding_for_model(std::string_view model);

/// The context size of a model name, by the first of these substrings it contains (case-sensitive):
/// "gpt-4.1" 1048576, "gpt-4o" 128000, "o3" and "o4" 200000, "claude" 200000, "gemini-2.5" and
/// "gemini-2.0" 1048576; any other name 128000.
std::uint64_t context_window(std::string_view model) noexcept;

/// The estimate of a text of `bytes` UTF-8 bytes: bytes / chars_per_token rounded up, saturated into 64
/// bits (NaN and negative quotients give 0).
std::uint64_t estimate_tokens(std::size_t bytes, double chars_per_token) noexcept;

}  // namespace ploven::llm::tokens
