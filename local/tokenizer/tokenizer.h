#pragma once
// Tokenizers read from Hugging Face `tokenizer.json` files: normalizer, pre-tokenizer, model (BPE, WordPiece,
// Unigram, WordLevel), post-processor and decoder, with added and special tokens, truncation and padding.
// A Tokenizer is immutable once read; encoding and decoding from several threads at once is safe.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace ploven::local::tokenizer {

/// Every failure of the tokenizer library: a kind and its display text. A plain value.
///   Io      "failed to read tokenizer file {path}: {reason}"
///   Format  "invalid tokenizer.json: {what}" (malformed JSON, a missing or wrong field, a bad pattern, a bound
///           passed)
///   Encode  "tokenization failed: {what}" (a text too long, a pattern over its match limit, no unknown token)
class TokenizerError : public Error {
 public:
  enum class Kind : std::uint8_t { Io, Format, Encode };

  static TokenizerError io(const std::filesystem::path& path, std::string_view reason);
  static TokenizerError format(std::string_view detail);
  static TokenizerError encode(std::string_view detail);

  Kind kind() const noexcept { return kind_; }

 private:
  TokenizerError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

/// One encoded text. All vectors have one entry per token. `offsets` are byte ranges of the input text (a
/// special or padding token has (0, 0)); `special_tokens_mask` is 1 for tokens the post-processor or the
/// padding added; `attention_mask` is 0 for padding only.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::uint32_t> special_tokens_mask;
  std::vector<std::string> tokens;
  std::vector<std::pair<std::size_t, std::size_t>> offsets;

  std::size_t size() const noexcept { return ids.size(); }
};

namespace detail {
struct Pipeline;
}

/// A tokenizer read from a `tokenizer.json` text. Cheap to copy (the tables are shared and never change).
class Tokenizer {
 public:
  /// Reads a `tokenizer.json` text; throws TokenizerError (Format) for anything it cannot use.
  static Tokenizer from_json(std::string_view json);
  /// Reads a `tokenizer.json` file; throws TokenizerError (Io, Format).
  static Tokenizer from_file(const std::filesystem::path& path);

  /// Normalizes, splits and tokenizes `text`; with `add_special_tokens` the post-processor adds its tokens.
  /// The file's truncation and padding apply. Added tokens are matched in the text either way. Throws
  /// TokenizerError (Encode).
  Encoding encode(std::string_view text, bool add_special_tokens = true) const;
  /// `encode` of each text; the file's padding (longest of the batch, or fixed) makes them one length.
  std::vector<Encoding> encode_batch(std::span<const std::string> texts, bool add_special_tokens = true) const;
  /// The text of `ids` through the decoder; ids the tokenizer does not know are left out, and so are special
  /// tokens when `skip_special_tokens`.
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens = true) const;

  /// The id of a token text: added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  /// The text of a token id: added tokens first, then the model's vocabulary.
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  /// The number of distinct ids: the model's vocabulary together with the added tokens.
  std::size_t vocab_size() const;

 private:
  explicit Tokenizer(std::shared_ptr<const detail::Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  std::shared_ptr<const detail::Pipeline> pipeline_;
};

}  // namespace ploven::local::tokenizer
