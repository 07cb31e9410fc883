#pragma once
// What the embedding backends need of a tokenizer: a batch of texts in, per text its token ids, type ids
// and attention mask out, as the tokenizer file configures truncation and padding. The backends hold a
// `TextEncoder` and never see the tokenizer library itself.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ploven::local::embed {

/// One text's tokens; the three sequences have the same length.
struct TokenEncoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
};

/// A loaded tokenizer. Thread-safe: `encode_batch` only reads it. Failures are thrown as std::exception
/// whose text the backends put after their own prefix.
class TextEncoder {
 public:
  virtual ~TextEncoder() = default;
  /// One encoding per text, in order, with the special tokens added.
  virtual std::vector<TokenEncoding> encode_batch(std::span<const std::string> texts) const = 0;
};

using TextEncoderPtr = std::shared_ptr<const TextEncoder>;

/// Loads a tokenizer from a "tokenizer.json" file; throws std::exception on an unreadable file or an
/// invalid document.
using TextEncoderLoader = std::function<TextEncoderPtr(const std::filesystem::path& tokenizer_json)>;

/// The loader over the module's tokenizer.json library: the file's truncation and padding as it configures
/// them. Throws local::tokenizer::TokenizerError ("failed to read tokenizer file ...", "invalid
/// tokenizer.json: ..."); encoding throws it too ("tokenization failed: ...").
TextEncoderPtr load_tokenizer_json(const std::filesystem::path& tokenizer_json);
/// The same with every encoding truncated to at most `max_length` tokens, its special tokens included (the
/// closing separator is kept): the file's own truncation stays when it is no longer, otherwise its length
/// becomes `max_length`.
TextEncoderPtr load_tokenizer_json_within(const std::filesystem::path& tokenizer_json, std::size_t max_length);

}  // namespace ploven::local::embed
