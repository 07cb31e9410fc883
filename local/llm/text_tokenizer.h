#pragma once
// What the language models need of a tokenizer: encode, decode and look up one token. The process reads
// "tokenizer.json" files through one loader, installed once by whoever links a tokenizer library (the
// module does); until then a load fails with a clear error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ploven::local::llm {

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

/// Installs the loader every later load uses (replacing an earlier one). Thread-safe.
void set_tokenizer_loader(TokenizerLoader loader);
/// The installed loader (empty when none).
TokenizerLoader tokenizer_loader();
/// Reads `path` with the installed loader. Throws std::runtime_error "no tokenizer.json reader is
/// installed" when there is none, or what the loader throws.
TokenizerPtr load_tokenizer(const std::filesystem::path& path);

}  // namespace ploven::local::llm
