/*
 * Loads a tokenizer.json into one pipeline and runs texts through it. A text is cut at the added
 * tokens matched in the input, the other pieces are normalized and cut again at the tokens matched
 * in normalized text, and what is left goes through the pre-tokenizer and the model; truncation
 * comes next, then the post-processor. Padding follows outside the pipeline, because its length
 * can depend on a whole batch. The lists of an encoding are parallel and change length together.
 * Encoding only reads the pipeline, so loading has to finish its tables, matchers and
 * post-processor in order first.
 */
#include "local/tokenizer/tokenizer.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "local/tokenizer/stages.h"
#include "platform/core/file_read.h"
#include "platform/core/thread_owned.h"
#include "platform/codec/text.h"

namespace ploven::local::tokenizer {

TokenizerError TokenizerError::io(const std::filesystem::path& path, std::string_view reason) {
  return {Kind::Io, "failed to read tokenizer file " + codec::caller_text(path.string()) + ": " + std::string(reason)};
}
TokenizerError TokenizerError::format(std::string_view detail) {
  return {Kind::Format, "invalid tokenizer.json: " + std::string(detail)};
}
TokenizerError TokenizerError::encode(std::string_view detail) {
  return {Kind::Encode, "tokenization failed: " + std::string(detail)};
}

namespace detail {

// Null is returned for an absent key only; a key holding JSON null gives a pointer to that value,
// so callers check `is_null` themselves.
const codec::Json* optional_field(const codec::JsonObject& object, std::string_view key) { return object.find(key); }

const codec::Json& field(const codec::JsonObject& object, std::string_view key, std::string_view where) {
  const auto* value = object.find(key);
  if (value == nullptr) throw TokenizerError::format(std::string(where) + ": missing field " + std::string(key));
  return *value;
}

const codec::JsonObject& as_object(const codec::Json& value, std::string_view where) {
  if (!value.is_object()) throw TokenizerError::format(std::string(where) + " must be an object");
  return value.as_object();
}

const codec::Json::Array& as_array(const codec::Json& value, std::string_view where) {
  if (!value.is_array()) throw TokenizerError::format(std::string(where) + " must be an array");
  return value.as_array();
}

// With a fallback, JSON null counts as absent. Without one, null is refused as not being a string
// and only a missing key is reported as missing.
std::string string_field(const codec::JsonObject& object, std::string_view key, std::string_view where,
                         std::optional<std::string_view> fallback) {
  const auto* value = object.find(key);
  if (value == nullptr || (value->is_null() && fallback)) {
    if (fallback) return std::string(*fallback);
    throw TokenizerError::format(std::string(where) + ": missing field " + std::string(key));
  }
  if (!value->is_string())
    throw TokenizerError::format(std::string(where) + ": " + std::string(key) + " must be a string");
  return value->as_string();
}

bool bool_field(const codec::JsonObject& object, std::string_view key, std::string_view where, bool fallback) {
  const auto* value = object.find(key);
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_bool())
    throw TokenizerError::format(std::string(where) + ": " + std::string(key) + " must be a boolean");
  return value->as_bool();
}

// `max` is inclusive, and callers that narrow the result rely on it: `read_padding` bounds
// `pad_id` by `kMaxTokenId` before casting to 32 bits.
std::uint64_t unsigned_field(const codec::JsonObject& object, std::string_view key, std::string_view where,
                             std::optional<std::uint64_t> fallback, std::uint64_t max) {
  const auto* value = object.find(key);
  if (value == nullptr || value->is_null()) {
    if (fallback) return *fallback;
    throw TokenizerError::format(std::string(where) + ": missing field " + std::string(key));
  }
  if (!value->is_u64()) {
    throw TokenizerError::format(std::string(where) + ": " + std::string(key) + " must be a non-negative integer");
  }
  if (value->as_u64() > max) {
    throw TokenizerError::format(std::string(where) + ": " + std::string(key) + " is larger than " +
                                 std::to_string(max));
  }
  return value->as_u64();
}

std::uint32_t token_id(const codec::Json& value, std::string_view where) {
  if (!value.is_u64()) throw TokenizerError::format(std::string(where) + ": a token id must be a non-negative integer");
  // The check has to come before the cast, which would turn 4294967296 into 0 and let it pass as
  // another token's id.
  if (value.as_u64() > kMaxTokenId) {
    throw TokenizerError::format(std::string(where) + ": token id " + std::to_string(value.as_u64()) + " is too large");
  }
  return static_cast<std::uint32_t>(value.as_u64());
}

char32_t char_field(const codec::JsonObject& object, std::string_view key, std::string_view where, char32_t fallback) {
  const auto* value = object.find(key);
  if (value == nullptr || value->is_null()) return fallback;
  const std::string text = string_field(object, key, where);
  std::size_t length = 0;
  // The test for empty text comes first, so nothing is decoded from it. One decoded character must
  // use up the string: "é" is 2 bytes of 2 and passes, "ab" is 1 of 2 and fails.
  if (text.empty() || (decode_utf8(text, 0, length), length != text.size())) {
    throw TokenizerError::format(std::string(where) + ": " + std::string(key) + " must be one character");
  }
  return decode_utf8(text, 0, length);
}

namespace {

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  std::string match;  // the text matched: the content, normalized for a normalized token
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
};

bool is_word_char(char32_t c) {
  if (c == '_') return true;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return !is_whitespace(c) && !is_punctuation(c) && !is_control(c);
}

/// Finds added tokens in a text, leftmost and then longest first, without overlaps.
class AddedMatcher {
 public:
  /// Takes the tokens in file order; `seal` orders them once they are all in.
  void add(const AddedToken* token) {
    // An empty match has no first byte to file it under, and finding it would not move `split`
    // forward.
    if (token->match.empty()) return;
    // Keeps the pointer, so the token must stay where it is for as long as the matcher is used.
    by_first_byte_[static_cast<unsigned char>(token->match[0])].push_back(token);
    any_ = true;
  }
  /// Longest first within each bucket, file order among tokens of one length.
  void seal() {
    for (auto& bucket : by_first_byte_) {
      std::stable_sort(bucket.begin(), bucket.end(),
                       [](const AddedToken* a, const AddedToken* b) { return a->match.size() > b->match.size(); });
    }
  }
  bool empty() const { return !any_; }

  /// Cuts `piece` into text runs and added-token pieces.
  void split(Piece& piece, std::vector<Piece>& out) const {
    const std::string_view text = piece.text;
    std::size_t last = 0;
    for (std::size_t i = 0; i < text.size();) {
      const AddedToken* found = nullptr;
      // Buckets are sorted longest first, so the first candidate that matches is the longest.
      // `compare` cuts its range at the end of the text, where a longer candidate is simply
      // unequal.
      for (const AddedToken* candidate : by_first_byte_[static_cast<unsigned char>(text[i])]) {
        if (text.compare(i, candidate->match.size(), candidate->match) == 0) {
          found = candidate;
          break;
        }
      }
      if (found == nullptr) {
        ++i;
        continue;
      }
      std::size_t begin = i;
      std::size_t end = i + found->match.size();
      // A whole-word token found inside a longer word is passed over in full: for "cat" in "cats"
      // the search goes on at "s", and no shorter candidate is tried at "c".
      if (found->single_word && !(word_boundary_before(text, begin) && word_boundary_after(text, end))) {
        i = end;
        continue;
      }
      if (found->lstrip) {
        // Stops at `last`, so whitespace already taken by the token before is not taken twice. The
        // step back passes UTF-8 continuation bytes to reach the start of a character.
        while (begin > last) {
          std::size_t start = begin - 1;
          while (start > last && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
          std::size_t length = 0;
          if (!is_whitespace(decode_utf8(text, start, length))) break;
          begin = start;
        }
      }
      if (found->rstrip) {
        while (end < text.size()) {
          std::size_t length = 0;
          if (!is_whitespace(decode_utf8(text, end, length))) break;
          end += length;
        }
      }
      if (begin > last) out.push_back(piece.slice(last, begin));
      Piece token = piece.slice(begin, end);
      token.added = found->id;
      out.push_back(std::move(token));
      last = end;
      i = end;
    }
    // A match is never empty, so `last` is 0 only if no token was cut; the piece then moves on
    // whole, without slicing.
    if (last == 0) {
      out.push_back(std::move(piece));
    } else if (last < text.size()) {
      out.push_back(piece.slice(last, text.size()));
    }
  }

 private:
  static bool word_boundary_before(std::string_view text, std::size_t at) {
    // The edges of the text count as boundaries. `text` is one piece, so the edge may also be
    // where another added token was cut out.
    if (at == 0) return true;
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    return !is_word_char(decode_utf8(text, start, length));
  }
  static bool word_boundary_after(std::string_view text, std::size_t at) {
    if (at >= text.size()) return true;
    std::size_t length = 0;
    return !is_word_char(decode_utf8(text, at, length));
  }

  // Indexed by the first byte, so a position in the text is compared only with tokens that can
  // start there.
  std::array<std::vector<const AddedToken*>, 256> by_first_byte_;
  bool any_ = false;
};

struct Truncation {
  std::size_t max_length = 0;
  bool left = false;
};

struct Padding {
  std::optional<std::size_t> fixed;  // none: the longest of the batch
  bool left = false;
  std::size_t multiple_of = 0;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

// Together with `std::equal_to<>` it lets the map be searched with a `string_view` without
// building a string for each lookup.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace

struct Pipeline final : Vocabulary {
  // The matchers hold pointers to these elements, so the vector must not grow or be replaced once
  // they are filled.
  std::vector<AddedToken> added;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> added_by_content;
  // Maps an id to its index in `added`; when an id is given twice the later entry is the one
  // found.
  std::unordered_map<std::uint32_t, std::size_t> added_by_id;
  AddedMatcher raw_matcher;         // tokens matched in the input text
  AddedMatcher normalized_matcher;  // tokens matched in the normalized text
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
  // An id used by both the model and an added token counts once.
  std::size_t distinct_ids = 0;

  // Added tokens come before the model in both directions, so an added token that reuses a model
  // id or string hides the model's entry.
  std::optional<std::uint32_t> find(std::string_view token) const override {
    if (const auto it = added_by_content.find(token); it != added_by_content.end()) return it->second;
    return model->token_to_id(token);
  }
  const std::string* token_of(std::uint32_t id) const {
    if (const auto it = added_by_id.find(id); it != added_by_id.end()) return &added[it->second].content;
    return model->id_to_token(id);
  }

  Encoding encode(std::string_view text, bool add_special_tokens) const;
  std::vector<Piece> split_added(std::string_view text) const;
  void tokenize_pieces(std::vector<Piece>& pieces, Encoding& encoding) const;
  void truncate(Encoding& encoding, bool add_special_tokens) const;
  void append_tokens(const Piece& piece, Encoding& encoding, std::vector<Token>& tokens) const;
  void pad(Encoding& encoding, std::size_t length) const;
};

namespace {}  // namespace

// The model gives ranges within the piece; `original` maps them back to the input, across anything
// the normalizer changed. `tokens` is the caller's scratch space and is emptied first.
void Pipeline::append_tokens(const Piece& piece, Encoding& encoding, std::vector<Token>& tokens) const {
  tokens.clear();
  model->tokenize(piece.text, tokens);
  for (const auto& token : tokens) {
    const Span span = piece.original(token.begin, token.end);
    encoding.ids.push_back(token.id);
    const std::string* value = model->id_to_token(token.id);
    // An id without a string still gets an entry, as the lists must stay the same length.
    encoding.tokens.push_back(value != nullptr ? *value : std::string());
    encoding.offsets.emplace_back(span.begin, span.end);
  }
}

// The text as pieces: the added tokens matched in the input, the rest normalized, then the added
// tokens matched in the normalized text.
std::vector<Piece> Pipeline::split_added(std::string_view text) const {
  std::vector<Piece> pieces;
  {
    Piece whole = Piece::of_input(text, 0, text.size());
    if (raw_matcher.empty()) {
      pieces.push_back(std::move(whole));
    } else {
      raw_matcher.split(whole, pieces);
    }
  }
  if (normalizer) {
    // One bound, sized by the whole text, covers the loop, and each normalized piece is spent from
    // it. With a bound per piece, many small pieces could together grow far past the limit.
    NormalizedBound bound(text.size());
    for (auto& piece : pieces) {
      // `added` is 0 or more on a piece that is already a token; its text must stay as it was
      // matched.
      if (piece.added >= 0) continue;
      normalizer->normalize(piece);
      NormalizedBound::spend(piece.text.size());
    }
  }
  if (!normalized_matcher.empty()) {
    std::vector<Piece> split;
    for (auto& piece : pieces) {
      if (piece.added >= 0) {
        split.push_back(std::move(piece));
      } else {
        normalized_matcher.split(piece, split);
      }
    }
    pieces = std::move(split);
  }
  return pieces;
}

void Pipeline::tokenize_pieces(std::vector<Piece>& pieces, Encoding& encoding) const {
  // Each thread has its own buffer, so one pipeline can encode on several threads at once without
  // their tokens mixing.
  constinit thread_local threads::ThreadOwned<std::vector<Token>> owned_tokens;
  std::vector<Token>& tokens = owned_tokens.get();  // one word's tokens, reused
  auto tokenize = [&](Piece&& piece) {
    if (piece.text.empty()) return;
    if (piece.kind == Piece::Kind::ByteMapped && piece.text.size() > 256) {
      // Long byte-level runs: per-byte origins, so that each token's range is found without a rescan.
      piece.make_explicit();
    }
    append_tokens(piece, encoding, tokens);
  };
  for (auto& piece : pieces) {
    if (piece.added >= 0) {
      const auto id = static_cast<std::uint32_t>(piece.added);
      const Span span = piece.original(0, piece.text.size());
      encoding.ids.push_back(id);
      // The id came from `added`, so `token_of` finds it and the pointer is not null.
      encoding.tokens.push_back(*token_of(id));
      encoding.offsets.emplace_back(span.begin, span.end);
    } else if (pre_tokenizer) {
      pre_tokenizer->split(std::move(piece), tokenize);
    } else {
      tokenize(std::move(piece));
    }
  }
}

// Cuts the encoding to the configured length, leaving room for the special tokens still to be added.
void Pipeline::truncate(Encoding& encoding, bool add_special_tokens) const {
  const std::size_t added_count = add_special_tokens && post_processor ? post_processor->added_tokens() : 0;
  // `max_length` includes the special tokens: 4 with two of them leaves 2. The comparison keeps
  // the unsigned subtraction from wrapping, so a limit of 1 with two special tokens leaves 0.
  const std::size_t limit = truncation->max_length > added_count ? truncation->max_length - added_count : 0;
  if (encoding.size() <= limit) return;
  auto keep = [&](auto& values) {
    if (truncation->left) {
      values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(limit));
    } else {
      values.resize(limit);
    }
  };
  keep(encoding.ids);
  keep(encoding.type_ids);
  keep(encoding.attention_mask);
  keep(encoding.special_tokens_mask);
  keep(encoding.tokens);
  keep(encoding.offsets);
}

Encoding Pipeline::encode(std::string_view text, bool add_special_tokens) const {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) throw TokenizerError::encode("the text is too long");
  // Checked once here, since later steps walk the text character by character; the matcher, for
  // one, steps back over continuation bytes to find a start.
  if (!codec::is_valid_utf8(text)) throw TokenizerError::encode("the text is not valid UTF-8");
  std::vector<Piece> pieces = split_added(text);
  Encoding encoding;
  const std::size_t expected = text.size() / 3 + 8;  // about four bytes a token in prose; CJK runs denser
  encoding.ids.reserve(expected);
  encoding.tokens.reserve(expected);
  encoding.offsets.reserve(expected);
  tokenize_pieces(pieces, encoding);
  const std::size_t n = encoding.ids.size();
  encoding.type_ids.assign(n, 0);
  encoding.attention_mask.assign(n, 1);
  encoding.special_tokens_mask.assign(n, 0);
  // Truncation has to run before the post-processor; done after it, the cut would take off the
  // special tokens just added. It has already left room for them.
  if (truncation) truncate(encoding, add_special_tokens);
  if (post_processor) post_processor->process(encoding, add_special_tokens);
  return encoding;
}

void Pipeline::pad(Encoding& encoding, std::size_t length) const {
  // Rounds up: 3 with a multiple of 2 becomes 4, and 4 stays. The rounding comes before the size
  // test, so an encoding already at the asked length can still be padded.
  if (padding->multiple_of > 0 && length % padding->multiple_of != 0) {
    length += padding->multiple_of - length % padding->multiple_of;
  }
  if (encoding.size() >= length) return;
  const std::size_t extra = length - encoding.size();
  auto grow = [&](auto& values, const auto& value) {
    if (padding->left) {
      values.insert(values.begin(), extra, value);
    } else {
      values.insert(values.end(), extra, value);
    }
  };
  grow(encoding.ids, padding->pad_id);
  grow(encoding.type_ids, padding->pad_type_id);
  grow(encoding.attention_mask, 0u);
  grow(encoding.special_tokens_mask, 1u);
  grow(encoding.tokens, padding->pad_token);
  grow(encoding.offsets, std::pair<std::size_t, std::size_t>(0, 0));
}

namespace {

std::vector<AddedToken> read_added_tokens(const codec::Json* json) {
  std::vector<AddedToken> out;
  if (json == nullptr || json->is_null()) return out;
  constexpr std::string_view where = "added_tokens";
  for (const auto& item : as_array(*json, where)) {
    const auto& object = as_object(item, where);
    AddedToken token;
    token.id = token_id(field(object, "id", where), where);
    token.content = string_field(object, "content", where);
    token.single_word = bool_field(object, "single_word", where, false);
    token.lstrip = bool_field(object, "lstrip", where, false);
    token.rstrip = bool_field(object, "rstrip", where, false);
    token.special = bool_field(object, "special", where, false);
    // The default depends on `special`, which is why that is read first: a special token is by
    // default matched in the input as written, others in normalized text.
    token.normalized = bool_field(object, "normalized", where, !token.special);
    out.push_back(std::move(token));
  }
  return out;
}

Truncation read_truncation(const codec::Json& json) {
  constexpr std::string_view where = "truncation";
  const auto& object = as_object(json, where);
  Truncation truncation;
  truncation.max_length = unsigned_field(object, "max_length", where, 512, kMaxLength);
  const std::string direction = string_field(object, "direction", where, "Right");
  if (direction != "Left" && direction != "Right")
    throw TokenizerError::format("truncation: unknown direction " + direction);
  truncation.left = direction == "Left";
  return truncation;
}

Padding read_padding(const codec::Json& json) {
  constexpr std::string_view where = "padding";
  const auto& object = as_object(json, where);
  Padding padding;
  // An absent or null strategy and "BatchLongest" all leave `fixed` empty. An object must hold
  // `Fixed`, as no fallback is given.
  if (const auto* strategy = optional_field(object, "strategy"); strategy != nullptr && !strategy->is_null()) {
    if (strategy->is_string()) {
      if (strategy->as_string() != "BatchLongest") {
        throw TokenizerError::format("padding: unknown strategy " + strategy->as_string());
      }
    } else {
      padding.fixed = unsigned_field(as_object(*strategy, where), "Fixed", where, std::nullopt, kMaxSequenceLength);
    }
  }
  const std::string direction = string_field(object, "direction", where, "Right");
  if (direction != "Left" && direction != "Right")
    throw TokenizerError::format("padding: unknown direction " + direction);
  padding.left = direction == "Left";
  padding.multiple_of = unsigned_field(object, "pad_to_multiple_of", where, 0, kMaxSequenceLength);
  padding.pad_id = static_cast<std::uint32_t>(unsigned_field(object, "pad_id", where, 0, kMaxTokenId));
  padding.pad_type_id = static_cast<std::uint32_t>(unsigned_field(object, "pad_type_id", where, 0, UINT32_MAX));
  padding.pad_token = string_field(object, "pad_token", where, "[PAD]");
  return padding;
}

// A section set to null counts as absent, so `"normalizer": null` means no normalizer.
bool present(const codec::JsonObject& root, std::string_view key) {
  const auto* value = root.find(key);
  return value != nullptr && !value->is_null();
}

}  // namespace

}  // namespace detail

Tokenizer Tokenizer::from_json(std::string_view json) {
  using namespace detail;
  codec::Json document;
  try {
    document = codec::parse_json(json);
  } catch (const TokenizerError&) {
    // Errors that already have a kind pass through; all else the parser throws becomes a format
    // error.
    throw;
  } catch (const std::exception& error) {
    throw TokenizerError::format(error.what());
  }
  const auto& root = as_object(document, "the tokenizer");
  auto pipeline = std::make_shared<Pipeline>();
  pipeline->model = make_model(field(root, "model", "the tokenizer"));
  if (present(root, "normalizer")) pipeline->normalizer = make_normalizer(*root.find("normalizer"));
  if (present(root, "pre_tokenizer")) pipeline->pre_tokenizer = make_pre_tokenizer(*root.find("pre_tokenizer"));
  if (present(root, "decoder")) pipeline->decoder = make_decoder(*root.find("decoder"));
  if (present(root, "truncation")) pipeline->truncation = read_truncation(*root.find("truncation"));
  if (present(root, "padding")) pipeline->padding = read_padding(*root.find("padding"));

  pipeline->added = read_added_tokens(root.find("added_tokens"));
  for (std::size_t k = 0; k < pipeline->added.size(); ++k) {
    AddedToken& token = pipeline->added[k];
    pipeline->added_by_content.insert_or_assign(token.content, token.id);
    pipeline->added_by_id.insert_or_assign(token.id, k);
    token.match = token.content;
    // The token is matched in normalized text, so its content goes through the same normalizer;
    // otherwise "Cat" would never be found in lower-cased text.
    if (token.normalized && pipeline->normalizer && !token.content.empty()) {
      Piece piece;
      append(piece, token.content, {});
      NormalizedBound bound(token.content.size());
      try {
        pipeline->normalizer->normalize(piece);
      } catch (const TokenizerError& error) {
        // The fault lies in the file here, so the normalizer's error is turned into a format error
        // that names the token.
        throw TokenizerError::format("added token " + std::to_string(token.id) + ": " + error.what());
      }
      token.match = piece.text;
    }
  }
  // A second loop, since a token is filed by the first byte of `match`, which has to be final.
  // Without a normalizer all tokens go to the raw matcher, and the second pass of `split_added` is
  // skipped.
  for (const auto& token : pipeline->added) {
    (token.normalized && pipeline->normalizer ? pipeline->normalized_matcher : pipeline->raw_matcher).add(&token);
  }
  pipeline->raw_matcher.seal();
  pipeline->normalized_matcher.seal();
  // The post-processor is given the pipeline as its vocabulary, so it comes after the model and
  // the added tokens that `find` searches.
  if (present(root, "post_processor")) {
    pipeline->post_processor = make_post_processor(*root.find("post_processor"), *pipeline);
  }
  std::unordered_set<std::uint32_t> ids;
  for (const auto id : pipeline->model->ids()) ids.insert(id);
  for (const auto& token : pipeline->added) ids.insert(token.id);
  pipeline->distinct_ids = ids.size();
  return Tokenizer(std::move(pipeline));
}

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
  std::string text;
  try {
    text = files::read_regular_file(path);
  } catch (const files::FileReadError& e) {
    throw TokenizerError::io(path, e.reason());
  }
  return from_json(text);
}

Encoding Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  Encoding encoding = pipeline_->encode(text, add_special_tokens);
  // A single text is a batch of one: without a fixed length its own size is the target, which can
  // still grow to the next multiple.
  if (pipeline_->padding) pipeline_->pad(encoding, pipeline_->padding->fixed.value_or(encoding.size()));
  return encoding;
}

std::vector<Encoding> Tokenizer::encode_batch(std::span<const std::string> texts, bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(pipeline_->encode(text, add_special_tokens));
  // All texts are encoded first, because the longest length is known only then. A fixed length
  // replaces it, even when it is shorter, and `pad` leaves longer encodings alone.
  if (pipeline_->padding) {
    std::size_t length = 0;
    for (const auto& encoding : out) length = std::max(length, encoding.size());
    if (pipeline_->padding->fixed) length = *pipeline_->padding->fixed;
    for (auto& encoding : out) pipeline_->pad(encoding, length);
  }
  return out;
}

std::string Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (const auto id : ids) {
    // Looked up before the model, because only added tokens have the `special` flag.
    if (const auto it = pipeline_->added_by_id.find(id); it != pipeline_->added_by_id.end()) {
      const auto& token = pipeline_->added[it->second];
      if (skip_special_tokens && token.special) continue;
      tokens.push_back(token.content);
      continue;
    }
    // An id unknown to both is dropped without an error.
    if (const std::string* token = pipeline_->model->id_to_token(id)) tokens.push_back(*token);
  }
  if (pipeline_->decoder) {
    // The decoder rewrites the list in place and is in charge of spacing, so its results are
    // joined with nothing between them.
    pipeline_->decoder->decode(tokens);
    std::string text;
    for (const auto& token : tokens) text += token;
    return text;
  }
  std::string text;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text += tokens[i];
  }
  return text;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const { return pipeline_->find(token); }

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  const std::string* token = pipeline_->token_of(id);
  if (token == nullptr) return std::nullopt;
  return *token;
}

std::size_t Tokenizer::vocab_size() const { return pipeline_->distinct_ids; }

}  // namespace ploven::local::tokenizer
