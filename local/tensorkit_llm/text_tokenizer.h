#pragma once
// What the language models need of a tokenizer: encode, decode and look up one token. "tokenizer.json"
// files are read by the tokenizer library (local/tokenizer/); tests may install a loader of their own in
// front of it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ploven::local::tensorkit_llm {

/// A loaded tokenizer. Immutable; thread-safe. Failures throw any std::exception whose `what()` says why.
class TextTokenizer {
 public:
  virtual ~TextTokenizer() = default;
  /// The ids of `text`, with the tokenizer's post-processing (such as a beginning-of-sequence token)
  /// when `add_special_tokens`.
  virtual std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens) const = 0;
  virtual std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const = 0;
  /// The id of a token text (added tokens and vocabulary), or none.
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
};

using TokenizerPtr = std::shared_ptr<const TextTokenizer>;
/// Reads a "tokenizer.json" file; throws std::exception.
using TokenizerLoader = std::function<TokenizerPtr(const std::filesystem::path&)>;

/// Reads a "tokenizer.json" file with the tokenizer library; throws its TokenizerError.
TokenizerPtr read_tokenizer_json(const std::filesystem::path& path);
/// Installs the loader every later load uses instead of the library (replacing an earlier one). Thread-safe.
void set_tokenizer_loader(TokenizerLoader loader);
/// The installed loader (empty when none).
TokenizerLoader tokenizer_loader();
/// Reads `path` with the installed loader, or with the library when none is installed; throws what the
/// reader throws.
TokenizerPtr load_tokenizer(const std::filesystem::path& path);

}  // namespace ploven::local::tensorkit_llm
