// Post-processors: the special tokens around an encoded text (TemplateProcessing, Bert, Roberta), and the
// byte-level offset trimming.

#include <unordered_map>

#include "local/tokenizer/stages.h"

namespace ploven::local::tokenizer::detail {

// Shrinks each token's offsets so that spaces at its ends are not covered; the token text and ids
// stay as they are. Spaces are counted in characters of the token, so Ġ moves an offset by 1
// although it takes two bytes of UTF-8. A token "Ġhello" at (5, 11) ends up at (6, 11).
void trim_byte_level_offsets(Encoding& encoding, bool add_prefix_space) {
  // U+0120 is the byte-level spelling of the space; the other test covers tokens that hold real
  // whitespace.
  auto is_space = [](char32_t c) { return c == 0x120 || is_whitespace(c); };
  for (std::size_t i = 0; i < encoding.size(); ++i) {
    const std::string& token = encoding.tokens[i];
    // A reference into the encoding, so the assignments below change the stored offsets directly.
    auto& [begin, end] = encoding.offsets[i];
    std::size_t leading = 0;
    // Decoding into a list lets the spaces be counted from both ends without stepping backwards
    // through UTF-8.
    std::vector<char32_t> chars;
    for (std::size_t at = 0; at < token.size();) {
      std::size_t length = 0;
      chars.push_back(decode_utf8(token, at, length));
      at += length;
    }
    while (leading < chars.size() && is_space(chars[leading])) ++leading;
    std::size_t trailing = 0;
    while (trailing < chars.size() && is_space(chars[chars.size() - 1 - trailing])) ++trailing;
    if (leading > 0) {
      // Testing begin as well as the index also catches the first real token when special tokens
      // already stand before it.
      const bool first = i == 0 || begin == 0;
      // A single space on the first token is taken to be the one the byte-level stage put there,
      // which has no width in the input. For input "hi" the token "Ġhi" has offsets (0, 2); moving
      // begin to 1 would lose the h. Two or more spaces are trimmed in full.
      if (first && add_prefix_space && leading == 1) leading = 0;
      // The limit keeps the range from turning inside out. A token "ĠĠ" at (3, 5) counts two
      // spaces from each end and becomes the empty range (5, 5).
      begin = std::min(begin + leading, end);
    }
    // Offsets are reduced only when end is large enough, so the subtraction cannot drop below
    // zero, and the result does not pass the new begin.
    if (trailing > 0 && end >= trailing) end = std::max(end - trailing, begin);
  }
}

namespace {

/// Special tokens to put around the sequence: each with its ids and texts and a type id.
struct SpecialPart {
  // Runs in parallel with `tokens`: entry k of both describes the same token, so they must have
  // equal length.
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
  // Applies to all ids of the part. The template sets it per use, so one special token can appear
  // with different type ids.
  std::uint32_t type_id = 0;
};

/// `before` + the sequence (its type ids set to `sequence_type`) + `after`.
void surround(Encoding& encoding, const std::vector<SpecialPart>& before, std::uint32_t sequence_type,
              const std::vector<SpecialPart>& after, bool add_special_tokens) {
  // This happens even when no special tokens are wanted. It covers every entry present, so in a
  // chain of processors it also resets the type ids of special tokens an earlier stage added.
  for (auto& type : encoding.type_ids) type = sequence_type;
  if (!add_special_tokens) return;
  Encoding out;
  // The final length is worked out before anything is moved, while the encoding is still complete.
  const std::size_t total = encoding.size() + [&] {
    std::size_t n = 0;
    for (const auto& p : before) n += p.ids.size();
    for (const auto& p : after) n += p.ids.size();
    return n;
  }();
  out.ids.reserve(total);
  // Every parallel list grows by one entry per special token, so they stay in step. Special tokens
  // are attended to, are marked in the special mask and get the empty offset (0, 0), since they
  // match no input.
  auto put_special = [&](const SpecialPart& part) {
    for (std::size_t k = 0; k < part.ids.size(); ++k) {
      out.ids.push_back(part.ids[k]);
      out.tokens.push_back(part.tokens[k]);
      out.type_ids.push_back(part.type_id);
      out.attention_mask.push_back(1);
      out.special_tokens_mask.push_back(1);
      out.offsets.emplace_back(0, 0);
    }
  };
  for (const auto& part : before) put_special(part);
  out.ids.insert(out.ids.end(), encoding.ids.begin(), encoding.ids.end());
  out.type_ids.insert(out.type_ids.end(), encoding.type_ids.begin(), encoding.type_ids.end());
  out.attention_mask.insert(out.attention_mask.end(), encoding.attention_mask.begin(), encoding.attention_mask.end());
  out.special_tokens_mask.insert(out.special_tokens_mask.end(), encoding.special_tokens_mask.begin(),
                                 encoding.special_tokens_mask.end());
  // Token strings are moved, not copied, which leaves the old encoding unusable until it is
  // replaced below.
  for (auto& token : encoding.tokens) out.tokens.push_back(std::move(token));
  out.offsets.insert(out.offsets.end(), encoding.offsets.begin(), encoding.offsets.end());
  for (const auto& part : after) put_special(part);
  encoding = std::move(out);
}

// Counts ids, not parts, because one special token may expand to several ids.
std::size_t count(const std::vector<SpecialPart>& parts) {
  std::size_t n = 0;
  for (const auto& p : parts) n += p.ids.size();
  return n;
}

// Puts the special tokens of the `single` template around the text. The constructor checks the
// whole template, so processing has no error cases of its own to handle. A template [CLS], A,
// [SEP] with one id each gives one part before, one after, and a count of 2.
class Template final : public PostProcessor {
 public:
  explicit Template(const codec::JsonObject& object) {
    constexpr std::string_view where = "post_processor TemplateProcessing";
    // Needed only while the template is read; the parts used are copied out, so unused definitions
    // are dropped with it.
    std::unordered_map<std::string, SpecialPart> specials;
    if (const auto* table = optional_field(object, "special_tokens"); table != nullptr && !table->is_null()) {
      for (const auto& [name, value] : as_object(*table, where)) {
        const auto& entry = as_object(value, where);
        SpecialPart part;
        for (const auto& id : as_array(field(entry, "ids", where), where)) part.ids.push_back(token_id(id, where));
        for (const auto& token : as_array(field(entry, "tokens", where), where)) {
          if (!token.is_string()) throw TokenizerError::format(std::string(where) + ": tokens must be strings");
          part.tokens.push_back(token.as_string());
        }
        // Checked here because the merge step reads both lists with one index.
        if (part.ids.size() != part.tokens.size()) {
          throw TokenizerError::format(std::string(where) + ": special token " + name + " has unequal ids and tokens");
        }
        specials.emplace(name, std::move(part));
      }
    }
    // Marks which side of the text a special token belongs to: those read before the sequence go
    // in front, later ones go behind, both in template order.
    bool seen_sequence = false;
    for (const auto& item : as_array(field(object, "single", where), where)) {
      const auto& entry = as_object(item, where);
      if (const auto* special = optional_field(entry, "SpecialToken")) {
        const auto& s = as_object(*special, where);
        const std::string id = string_field(s, "id", where);
        const auto found = specials.find(id);
        if (found == specials.end()) throw TokenizerError::format(std::string(where) + ": missing special token " + id);
        // A copy, since the same special token may be named again with another type id.
        SpecialPart part = found->second;
        part.type_id = static_cast<std::uint32_t>(unsigned_field(s, "type_id", where, 0, UINT32_MAX));
        (seen_sequence ? after_ : before_).push_back(std::move(part));
      } else if (const auto* sequence = optional_field(entry, "Sequence")) {
        const auto& s = as_object(*sequence, where);
        // The text can be placed just once, so a second sequence or an id other than A is refused.
        if (string_field(s, "id", where) != "A" || seen_sequence) {
          throw TokenizerError::format(std::string(where) + ": the single template must hold sequence A once");
        }
        sequence_type_ = static_cast<std::uint32_t>(unsigned_field(s, "type_id", where, 0, UINT32_MAX));
        seen_sequence = true;
      } else {
        throw TokenizerError::format(std::string(where) + ": a template piece is SpecialToken or Sequence");
      }
    }
    if (!seen_sequence)
      throw TokenizerError::format(std::string(where) + ": the single template must hold sequence A once");
  }
  // Gives the number of tokens added when special tokens are requested; it does not depend on the
  // text.
  std::size_t added_tokens() const override { return count(before_) + count(after_); }
  void process(Encoding& encoding, bool add_special_tokens) const override {
    surround(encoding, before_, sequence_type_, after_, add_special_tokens);
  }

 private:
  std::vector<SpecialPart> before_;
  std::vector<SpecialPart> after_;
  std::uint32_t sequence_type_ = 0;
};

// Reads a [token, id] pair, or uses the fallback when the key is absent. Both paths yield exactly
// one token with one id, which the fixed count of 2 in Surround relies on.
SpecialPart token_pair(const codec::JsonObject& object, std::string_view key, std::string_view where,
                       std::string_view fallback_token, std::uint32_t fallback_id) {
  SpecialPart part;
  const auto* value = optional_field(object, key);
  if (value == nullptr) {
    part.tokens.emplace_back(fallback_token);
    part.ids.push_back(fallback_id);
    return part;
  }
  const auto& pair = as_array(*value, where);
  if (pair.size() != 2 || !pair[0].is_string()) {
    throw TokenizerError::format(std::string(where) + ": " + std::string(key) + " must be [token, id]");
  }
  part.tokens.push_back(pair[0].as_string());
  part.ids.push_back(token_id(pair[1], where));
  return part;
}

/// [CLS] A [SEP] (Bert), <s> A </s> (Roberta, with byte-level offset trimming).
class Surround final : public PostProcessor {
 public:
  Surround(SpecialPart cls, SpecialPart sep, bool trim_offsets, bool add_prefix_space)
      : before_{std::move(cls)},
        after_{std::move(sep)},
        trim_offsets_(trim_offsets),
        add_prefix_space_(add_prefix_space) {}
  // One token before and one after, as each part comes from a single pair.
  std::size_t added_tokens() const override { return 2; }
  void process(Encoding& encoding, bool add_special_tokens) const override {
    // Trimming comes first, while the first token of the text is still at index 0 and no special
    // tokens are in the list.
    if (trim_offsets_) trim_byte_level_offsets(encoding, add_prefix_space_);
    surround(encoding, before_, 0, after_, add_special_tokens);
  }

 private:
  std::vector<SpecialPart> before_;
  std::vector<SpecialPart> after_;
  bool trim_offsets_;
  bool add_prefix_space_;
};

// Adjusts offsets only, so the request for special tokens makes no difference to it.
class ByteLevelProcessor final : public PostProcessor {
 public:
  ByteLevelProcessor(bool trim_offsets, bool add_prefix_space)
      : trim_offsets_(trim_offsets), add_prefix_space_(add_prefix_space) {}
  std::size_t added_tokens() const override { return 0; }
  void process(Encoding& encoding, bool) const override {
    if (trim_offsets_) trim_byte_level_offsets(encoding, add_prefix_space_);
  }

 private:
  bool trim_offsets_;
  bool add_prefix_space_;
};

class SequenceProcessor final : public PostProcessor {
 public:
  explicit SequenceProcessor(std::vector<std::unique_ptr<PostProcessor>> stages) : stages_(std::move(stages)) {}
  std::size_t added_tokens() const override {
    std::size_t n = 0;
    // A sum is right because each stage adds its tokens on top of what the earlier ones left.
    for (const auto& stage : stages_) n += stage->added_tokens();
    return n;
  }
  void process(Encoding& encoding, bool add_special_tokens) const override {
    // Stages run in the configured order on the same encoding, so a later one wraps its tokens
    // outside those already added.
    for (const auto& stage : stages_) stage->process(encoding, add_special_tokens);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> stages_;
};

}  // namespace

// Chooses the processor by `type` and calls itself for the members of a Sequence, so sequences may
// be nested. An unknown type throws instead of being ignored.
std::unique_ptr<PostProcessor> make_post_processor(const codec::Json& json, const Vocabulary& vocabulary) {
  const auto& object = as_object(json, "post_processor");
  const std::string type = string_field(object, "type", "post_processor");
  const std::string where = "post_processor " + type;
  // The vocabulary's own id for the token wins; the number given is used when the token is not in
  // it. The result matters only when the configuration has no explicit pair.
  auto id_of = [&](std::string_view token, std::uint32_t fallback) {
    return vocabulary.find(token).value_or(fallback);
  };
  if (type == "TemplateProcessing") return std::make_unique<Template>(object);
  if (type == "BertProcessing") {
    return std::make_unique<Surround>(token_pair(object, "cls", where, "[CLS]", id_of("[CLS]", 101)),
                                      token_pair(object, "sep", where, "[SEP]", id_of("[SEP]", 102)), false, false);
  }
  if (type == "RobertaProcessing") {
    return std::make_unique<Surround>(token_pair(object, "cls", where, "<s>", id_of("<s>", 0)),
                                      token_pair(object, "sep", where, "</s>", id_of("</s>", 2)),
                                      bool_field(object, "trim_offsets", where, true),
                                      bool_field(object, "add_prefix_space", where, true));
  }
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevelProcessor>(bool_field(object, "trim_offsets", where, true),
                                                bool_field(object, "add_prefix_space", where, true));
  }
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PostProcessor>> stages;
    for (const auto& stage : as_array(field(object, "processors", where), where)) {
      stages.push_back(make_post_processor(stage, vocabulary));
    }
    return std::make_unique<SequenceProcessor>(std::move(stages));
  }
  throw TokenizerError::format("unsupported post_processor type " + type);
}

}  // namespace ploven::local::tokenizer::detail
