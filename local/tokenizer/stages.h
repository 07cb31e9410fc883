#pragma once
// The stages of a tokenizer, each read from its `tokenizer.json` object: normalizers, pre-tokenizers,
// models, post-processors and decoders. Every stage is immutable after construction and safe to use from
// several threads at once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/regex/regex.h"
#include "local/tokenizer/pieces.h"
#include "local/tokenizer/tokenizer.h"
#include "platform/regex/unicode_classes.h"
#include "platform/codec/json.h"

namespace ploven::local::tokenizer::detail {

/// Bounds on what a file may ask for, so that a hostile file cannot make us reserve without limit.
inline constexpr std::uint64_t kMaxTokenId = (1u << 24) - 1;
inline constexpr std::uint64_t kMaxLength = 1u << 24;  // truncation and word lengths, decoder ranges
/// Padding lengths: of the order of the longest context a model has, so that a file cannot make every
/// encoding millions of tokens long (truncation only ever shortens one, and keeps kMaxLength).
inline constexpr std::uint64_t kMaxSequenceLength = 1u << 20;
/// Normalized text may be this many times the text that came in, or kMinNormalizedBound bytes when that
/// is more.
inline constexpr std::uint64_t kMaxNormalizedGrowth = 16;
inline constexpr std::uint64_t kMinNormalizedBound = 1u << 20;
inline constexpr std::uint64_t kRegexRetryLimit = 10'000'000;

// Readers of the JSON fields, with errors that name the field.
const codec::Json& field(const codec::JsonObject& object, std::string_view key, std::string_view where);
const codec::Json* optional_field(const codec::JsonObject& object, std::string_view key);
std::string string_field(const codec::JsonObject& object, std::string_view key, std::string_view where,
                         std::optional<std::string_view> fallback = std::nullopt);
bool bool_field(const codec::JsonObject& object, std::string_view key, std::string_view where, bool fallback);
std::uint64_t unsigned_field(const codec::JsonObject& object, std::string_view key, std::string_view where,
                             std::optional<std::uint64_t> fallback, std::uint64_t max);
const codec::JsonObject& as_object(const codec::Json& value, std::string_view where);
const codec::Json::Array& as_array(const codec::Json& value, std::string_view where);
std::uint32_t token_id(const codec::Json& value, std::string_view where);
/// The one character of a field such as Metaspace's "replacement".
char32_t char_field(const codec::JsonObject& object, std::string_view key, std::string_view where, char32_t fallback);

/// Finds the non-overlapping matches of a literal or an expression, left to right.
class Pattern {
 public:
  /// A `{"String": ...}` or `{"Regex": ...}` object.
  Pattern(const codec::Json& json, std::string_view where) {
    const auto& object = as_object(json, where);
    if (const auto* literal = optional_field(object, "String")) {
      if (!literal->is_string()) throw TokenizerError::format(std::string(where) + ": String must be a string");
      literal_ = literal->as_string();
    } else if (const auto* regex = optional_field(object, "Regex")) {
      if (!regex->is_string()) throw TokenizerError::format(std::string(where) + ": Regex must be a string");
      try {
        // The classes at the token counter's Unicode version, not the regular expression library's.
        regex_ = std::make_shared<regex::Regex>(regex::with_explicit_classes(regex->as_string()),
                                                kRegexRetryLimit);
      } catch (const std::invalid_argument& error) {
        throw TokenizerError::format(std::string(where) + ": invalid regex: " + error.what());
      }
    } else {
      throw TokenizerError::format(std::string(where) + ": pattern must be String or Regex");
    }
  }

  /// Calls `on_match(begin, end)` for each non-empty match.
  template <typename OnMatch>
  void each(std::string_view text, OnMatch&& on_match) const {
    if (!regex_) {
      if (literal_.empty()) return;
      for (std::size_t at = text.find(literal_); at != std::string_view::npos; at = text.find(literal_, at)) {
        on_match(at, at + literal_.size());
        at += literal_.size();
      }
      return;
    }
    std::size_t from = 0;
    while (from <= text.size()) {
      std::optional<regex::Regex::Match> match;
      try {
        match = regex_->search(text, from);
      } catch (const regex::Regex::RetryLimitExceeded&) {
        throw TokenizerError::encode("a pattern of the tokenizer passed its match limit");
      } catch (const std::runtime_error& error) {
        throw TokenizerError::encode(error.what());
      }
      if (!match) return;
      if (match->end == match->begin) {
        if (match->begin >= text.size()) return;
        from = match->begin + utf8_length(static_cast<unsigned char>(text[match->begin]));
        continue;
      }
      on_match(match->begin, match->end);
      from = match->end;
    }
  }

 private:
  std::string literal_;
  std::shared_ptr<regex::Regex> regex_;
};

// ---- normalizers
/// The bound on what normalization makes of one text. Replacements applied in sequence multiply a text's
/// length, so the normalized pieces of a text may hold at most kMaxNormalizedGrowth times its bytes, or
/// kMinNormalizedBound bytes when that is more. One bound is in force per thread while a text is
/// normalized; the stages that grow a piece check it as they build it. Without one in force the limit is
/// kMinNormalizedBound.
class NormalizedBound {
 public:
  explicit NormalizedBound(std::size_t input_size) : previous_limit_(limit_), previous_used_(used_) {
    limit_ = std::max<std::size_t>(kMinNormalizedBound, input_size * kMaxNormalizedGrowth);
    used_ = 0;
  }
  ~NormalizedBound() {
    limit_ = previous_limit_;
    used_ = previous_used_;
  }
  NormalizedBound(const NormalizedBound&) = delete;
  NormalizedBound& operator=(const NormalizedBound&) = delete;

  /// Throws TokenizerError (Encode) when a piece of `size` bytes does not fit what is left.
  static void check(std::size_t size) {
    if (size > limit_ - used_) {
      throw TokenizerError::encode("the normalizer makes the text longer than " + std::to_string(limit_) + " bytes");
    }
  }
  /// Counts a finished piece of `size` bytes (checked) against the bound.
  static void spend(std::size_t size) {
    check(size);
    used_ += size;
  }

 private:
  static inline thread_local std::size_t limit_ = kMinNormalizedBound;
  static inline thread_local std::size_t used_ = 0;
  std::size_t previous_limit_;
  std::size_t previous_used_;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  /// Rewrites the piece; throws TokenizerError (Encode) when it would pass the NormalizedBound.
  virtual void normalize(Piece& piece) const = 0;
};
std::unique_ptr<Normalizer> make_normalizer(const codec::Json& json);

// ---- pre-tokenizers
/// Where a pre-tokenizer hands each word it cuts: a reference to a callable, valid for one call.
class PieceSink {
 public:
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, PieceSink>)
      PieceSink(F&& f)  // NOLINT: converts from any callable on purpose
      : object_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* object, Piece&& piece) {
          (*static_cast<std::remove_reference_t<F>*>(object))(std::move(piece));
        }) {}
  void operator()(Piece&& piece) const { call_(object_, std::move(piece)); }

 private:
  void* object_;
  void (*call_)(void*, Piece&&);
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  /// Cuts one piece (not an added token) into words, handed to `out` in order.
  virtual void split(Piece&& piece, PieceSink out) const = 0;
};
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const codec::Json& json);

// ---- models
struct Token {
  std::uint32_t id;
  std::size_t begin;  // bytes of the word
  std::size_t end;
};
class Model {
 public:
  virtual ~Model() = default;
  /// Appends the tokens of one word (non-empty).
  virtual void tokenize(std::string_view word, std::vector<Token>& out) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual const std::string* id_to_token(std::uint32_t id) const = 0;
  /// Every id of the vocabulary, for the count of distinct ids.
  virtual std::vector<std::uint32_t> ids() const = 0;
};
std::unique_ptr<Model> make_model(const codec::Json& json);

// ---- post-processors
/// Looks a token text up the way the tokenizer does (added tokens, then the model).
class Vocabulary {
 public:
  virtual ~Vocabulary() = default;
  virtual std::optional<std::uint32_t> find(std::string_view token) const = 0;
};
class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  /// The number of tokens `process` adds to a single sequence.
  virtual std::size_t added_tokens() const = 0;
  virtual void process(Encoding& encoding, bool add_special_tokens) const = 0;
};
std::unique_ptr<PostProcessor> make_post_processor(const codec::Json& json, const Vocabulary& vocabulary);

// ---- decoders
class Decoder {
 public:
  virtual ~Decoder() = default;
  /// Rewrites the token texts; the decoded text is their concatenation.
  virtual void decode(std::vector<std::string>& tokens) const = 0;
};
std::unique_ptr<Decoder> make_decoder(const codec::Json& json);

/// Byte-level offsets: moves each token's range past the spaces (the alphabet's U+0120) it starts or
/// ends with, as the ByteLevel post-processor's trim_offsets does.
void trim_byte_level_offsets(Encoding& encoding, bool add_prefix_space);

}  // namespace ploven::local::tokenizer::detail
