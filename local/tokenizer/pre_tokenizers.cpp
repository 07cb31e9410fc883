// Pre-tokenizers: they cut the normalized text into words, which the model then tokenizes one by one.

#include <algorithm>
#include <functional>
#include <optional>

#include "local/tokenizer/stages.h"

namespace ploven::local::tokenizer::detail {

namespace {

// What becomes of a delimiter. Cutting "a-b--c" at the hyphens gives: Removed a, b, c; Isolated a,
// -, b, -, -, c; MergedWithPrevious a-, b-, -, c; MergedWithNext a, -b, -, -c; Contiguous a, -, b,
// --, c.
enum class Behavior : std::uint8_t { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// The fallback applies when the key is absent; a name that is not known throws.
Behavior behavior_field(const codec::JsonObject& object, std::string_view where, Behavior fallback) {
  const auto* value = optional_field(object, "behavior");
  if (value == nullptr) return fallback;
  const std::string name = string_field(object, "behavior", where);
  if (name == "Removed") return Behavior::Removed;
  if (name == "Isolated") return Behavior::Isolated;
  if (name == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::MergedWithNext;
  if (name == "Contiguous") return Behavior::Contiguous;
  throw TokenizerError::format(std::string(where) + ": unknown behavior " + name);
}

/// A byte range of a piece, and whether it is a match of the delimiter.
struct Segment {
  std::size_t begin;
  std::size_t end;
  bool match;
};

/// Cuts a piece as `behavior` says, from its delimiter matches given left to right; empty words are
/// dropped. Words go to the sink as they are decided, so a long text never holds all its cuts at once.
class Cutter {
 public:
  // Only a reference to the piece is kept, so the piece must live until `finish` has run and its
  // text must not change in between.
  Cutter(Piece& piece, Behavior behavior, bool invert, PieceSink out)
      : piece_(piece), behavior_(behavior), invert_(invert), out_(out) {
    // Slicing a byte-level run by its own origins would rescan it for every cut.
    if (piece_.kind == Piece::Kind::ByteMapped) piece_.make_explicit();
  }

  /// The next match [b, e) (after the previous one).
  void match(std::size_t b, std::size_t e) {
    // The text between two matches becomes a segment with the opposite flag. With `invert_` set
    // the roles swap: the gaps are the delimiters and the matches are the words.
    if (b > last_) segment({last_, b, invert_});
    segment({b, e, !invert_});
    last_ = e;
  }

  /// After the last match.
  void finish() {
    // Without this call the text after the last match, and a word still held back for merging,
    // would be lost.
    if (last_ < piece_.text.size()) segment({last_, piece_.text.size(), invert_});
    if (held_) emit(*held_);
  }

 private:
  struct Segment {
    std::size_t begin;
    std::size_t end;
    bool match;
  };

  void segment(Segment s) {
    switch (behavior_) {
      case Behavior::Removed:
        if (!s.match) emit(s);
        return;
      case Behavior::Isolated:
        emit(s);
        return;
      case Behavior::MergedWithPrevious:
        // A match joins the word before it, unless that word ended with a match.
        if (s.match && held_ && !previous_match_) {
          // The held word is extended instead of sent out, so nothing is copied until its end is
          // certain.
          held_->end = s.end;
        } else {
          if (held_) emit(*held_);
          held_ = s;
        }
        // Remembered separately because a held word that has absorbed a match still carries the
        // flag of its first segment.
        previous_match_ = s.match;
        return;
      case Behavior::MergedWithNext:
        // A match joins the word after it, when that word is not a match.
        if (held_) {
          if (!s.match) {
            // The delimiter and the word were neighbours, so one range from the start of the first
            // to the end of the second covers both.
            emit({held_->begin, s.end, false});
            held_.reset();
            return;
          }
          // Two delimiters in a row: the earlier one goes out alone and the new one waits for a
          // word.
          emit(*held_);
          held_.reset();
        }
        if (s.match) {
          held_ = s;
        } else {
          emit(s);
        }
        return;
      case Behavior::Contiguous:
        // Neighbouring segments of the same sort grow into one, so the hyphens of "b--c" come out
        // as a single "--".
        if (held_ && held_->match == s.match) {
          held_->end = s.end;
        } else {
          if (held_) emit(*held_);
          held_ = s;
        }
        return;
    }
  }

  void emit(const Segment& s) {
    // Empty matches reach this point too: they separate the text on either side but produce no
    // word.
    if (s.end > s.begin) out_(piece_.slice(s.begin, s.end));
  }

  Piece& piece_;
  Behavior behavior_;
  bool invert_;
  PieceSink out_;
  // The end of the previous match, where the next gap begins. Matches must therefore arrive in
  // order and without overlap.
  std::size_t last_ = 0;
  // A word that may still grow; the Removed and Isolated behaviors do not use it.
  std::optional<Segment> held_;
  bool previous_match_ = false;
};

/// Cuts at every character for which `is_delimiter` holds.
template <typename Predicate>
void split_chars(Piece& piece, Predicate&& is_delimiter, Behavior behavior, PieceSink out) {
  // Looks for the first delimiter before setting up any cutting. Many pieces have none, and those
  // are passed on whole, without a copy or a change in how their origins are kept.
  std::size_t first = 0;
  while (first < piece.text.size()) {
    std::size_t length = 0;
    if (is_delimiter(decode_utf8(piece.text, first, length))) break;
    first += length;
  }
  if (first == piece.text.size()) {
    // An empty piece also takes this path and reaches the sink, whereas the cutter drops empty
    // words.
    out(std::move(piece));
    return;
  }
  Cutter cutter(piece, behavior, false, out);
  // Starting at the first delimiter loses nothing: the cutter still counts from 0, so the text
  // before it becomes the first gap.
  for (std::size_t i = first; i < piece.text.size();) {
    std::size_t length = 0;
    const char32_t c = decode_utf8(piece.text, i, length);
    if (is_delimiter(c)) cutter.match(i, i + length);
    i += length;
  }
  cutter.finish();
}

void split_pattern(Piece& piece, const Pattern& pattern, Behavior behavior, bool invert, PieceSink out) {
  Cutter cutter(piece, behavior, invert, out);
  // The matches are handed over as they are found. Setting up the cutter may have changed how
  // origins are kept, but not the text being searched.
  pattern.each(piece.text, [&](std::size_t b, std::size_t e) { cutter.match(b, e); });
  cutter.finish();
}

// Cuts by a pattern from the configuration, which is prepared once at construction and reused for
// each piece.
class Split final : public PreTokenizer {
 public:
  Split(const codec::Json& pattern, Behavior behavior, bool invert)
      : pattern_(pattern, "pre_tokenizer Split.pattern"), behavior_(behavior), invert_(invert) {}
  void split(Piece&& piece, PieceSink out) const override { split_pattern(piece, pattern_, behavior_, invert_, out); }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

// Wraps a built-in regex in the same JSON shape a configuration uses, so both go through one
// Pattern constructor.
codec::Json regex_pattern(std::string_view regex) {
  codec::JsonObject object;
  object.insert_or_assign("Regex", codec::Json(regex));
  return codec::Json(std::move(object));
}

// The order of the alternatives matters, since the first that fits wins. A word takes one space
// before it, and the lookahead makes a longer run of whitespace leave its last space to the next
// word: "a  b" gives "a", " " and " b".
constexpr std::string_view kByteLevelRegex =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space),
        use_regex_(use_regex),
        pattern_(regex_pattern(kByteLevelRegex), "ByteLevel") {}
  void split(Piece&& piece, PieceSink out) const override {
    {
      if (add_prefix_space_ && !piece.text.empty() && piece.text[0] != ' ') {
        // The added space exists nowhere in the input, so the run can no longer be a plain cut and
        // needs stored origins first.
        piece.make_explicit();
        // An empty range at the start of the piece, so the added space claims no input. Text and
        // origins grow by one together and stay the same length.
        const Span at = piece.original(0, 0);
        piece.text.insert(0, 1, ' ');
        piece.origin.insert(piece.origin.begin(), at);
      }
      // Words are spelled in the byte alphabet only after the cut, because the regex has to see
      // real letters, digits and spaces.
      auto mapped = [&](Piece&& word) {
        to_alphabet(word);
        out(std::move(word));
      };
      if (use_regex_) {
        split_pattern(piece, pattern_, Behavior::Isolated, false, mapped);
      } else {
        mapped(std::move(piece));
      }
    }
  }

  static void to_alphabet(Piece& piece) {
    // An exact cut of the input needs no stored origins: `base` and `input` stay valid, and the
    // new kind says to count characters. The text "a b" becomes "aĠb", and its third character
    // still leads back to the third byte.
    if (piece.kind == Piece::Kind::Input) {
      std::size_t size = 0;
      // The exact size is added up first so the loop below can write into one buffer without
      // growing it.
      for (const char b : piece.text) size += byte_to_char(static_cast<unsigned char>(b)).size();
      std::string mapped(size, '\0');
      char* at = mapped.data();
      for (const char b : piece.text) {
        const std::string& c = byte_to_char(static_cast<unsigned char>(b));
        at[0] = c[0];
        // Alphabet characters take one or two bytes, so no longer case is needed.
        if (c.size() == 2) at[1] = c[1];
        at += c.size();
      }
      piece.text = std::move(mapped);
      piece.kind = Piece::Kind::ByteMapped;
      return;
    }
    piece.make_explicit();
    Piece mapped;
    // Twice the size is the upper limit, for the same reason.
    mapped.text.reserve(piece.text.size() * 2);
    mapped.origin.reserve(piece.text.size() * 2);
    for (std::size_t i = 0; i < piece.text.size(); ++i) {
      // Every byte of the alphabet character gets the origin of the byte it spells.
      append(mapped, byte_to_char(static_cast<unsigned char>(piece.text[i])), piece.origin[i]);
    }
    // Only text and origins are replaced, so the piece keeps its `added` id and its explicit kind.
    piece.text = std::move(mapped.text);
    piece.origin = std::move(mapped.origin);
  }

 private:
  bool add_prefix_space_;
  bool use_regex_;
  Pattern pattern_;
};

enum class PrependScheme : std::uint8_t { Always, First, Never };

// Replaces each space with a visible mark, may put one in front, and can cut so that each word
// starts with its mark. With U+2581 and Always, "hi you" becomes "▁hi▁you" with marks at bytes 0
// and 5, cut into "▁hi" and "▁you".
class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t replacement, PrependScheme scheme, bool split) : scheme_(scheme), split_(split) {
    // The encoded mark has at least one byte, which the search loop in `split` needs in order to
    // move forward.
    encode_utf8(replacement, replacement_);
  }
  void split(Piece&& piece, PieceSink out) const override {
    {
      piece.make_explicit();
      Piece replaced;
      replaced.text.reserve(piece.text.size() + replacement_.size());
      bool prepend = false;
      if (scheme_ == PrependScheme::Always) prepend = true;
      // First applies to the piece that starts at the beginning of the input; later pieces, for
      // example those after an added token, get no mark.
      if (scheme_ == PrependScheme::First) prepend = piece.original(0, 0).begin == 0;
      // A leading space will turn into a mark by itself, so adding another would give two.
      if (prepend && !piece.text.empty() && !piece.text.starts_with(replacement_) && !piece.text.starts_with(' ')) {
        // The added mark gets an empty range, while a mark that replaces a space below carries the
        // range of that space.
        append(replaced, replacement_, piece.original(0, 0));
      }
      for (std::size_t i = 0; i < piece.text.size(); ++i) {
        if (piece.text[i] == ' ') {
          append(replaced, replacement_, piece.origin[i]);
        } else {
          replaced.text.push_back(piece.text[i]);
          replaced.origin.push_back(piece.origin[i]);
        }
      }
      if (!split_) {
        out(std::move(replaced));
        return;
      }
      // Merging with the next word is what puts the mark at the front of it. Marks in a row come
      // out one by one, except the last, which joins the word.
      Cutter cutter(replaced, Behavior::MergedWithNext, false, out);
      for (std::size_t at = replaced.text.find(replacement_); at != std::string::npos;
           at = replaced.text.find(replacement_, at + replacement_.size())) {
        cutter.match(at, at + replacement_.size());
      }
      cutter.finish();
    }
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
};

class Whitespace final : public PreTokenizer {
 public:
  // The pattern describes the words, not the gaps, so it is used inverted with Removed: the
  // whitespace between matches is dropped. "hi, you" gives "hi", "," and "you".
  Whitespace() : pattern_(regex_pattern(R"(\w+|[^\w\s]+)"), "Whitespace") {}
  void split(Piece&& piece, PieceSink out) const override {
    split_pattern(piece, pattern_, Behavior::Removed, true, out);
  }

 private:
  Pattern pattern_;
};

/// Cuts at characters of a class, with a fixed behavior: WhitespaceSplit, Punctuation, Digits,
/// CharDelimiterSplit.
class CharSplit final : public PreTokenizer {
 public:
  CharSplit(std::function<bool(char32_t)> is_delimiter, Behavior behavior)
      : is_delimiter_(std::move(is_delimiter)), behavior_(behavior) {}
  void split(Piece&& piece, PieceSink out) const override { split_chars(piece, is_delimiter_, behavior_, out); }

 private:
  std::function<bool(char32_t)> is_delimiter_;
  Behavior behavior_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  void run(std::size_t stage, Piece&& piece, PieceSink out) const {
    // Past the last stage the word is finished; a sequence without stages passes the piece on
    // unchanged.
    if (stage == stages_.size()) {
      out(std::move(piece));
      return;
    }
    // Goes depth first: each word runs through all later stages before the next one is cut. Words
    // therefore reach the sink in text order and no list of them is kept between stages.
    stages_[stage]->split(std::move(piece), [&](Piece&& word) { run(stage + 1, std::move(word), out); });
  }
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> stages) : stages_(std::move(stages)) {}
  void split(Piece&& piece, PieceSink out) const override { run(0, std::move(piece), out); }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> stages_;
};

bool bert_punctuation(char32_t c) { return is_punctuation(c); }

}  // namespace

// Chooses the stage by `type` and throws on an unknown one. Options that are absent take the
// default given at each call, and these differ: Split removes its delimiter while Punctuation
// isolates it.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const codec::Json& json) {
  const auto& object = as_object(json, "pre_tokenizer");
  const std::string type = string_field(object, "type", "pre_tokenizer");
  const std::string where = "pre_tokenizer " + type;
  if (type == "Split") {
    return std::make_unique<Split>(field(object, "pattern", where), behavior_field(object, where, Behavior::Removed),
                                   bool_field(object, "invert", where, false));
  }
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevel>(bool_field(object, "add_prefix_space", where, true),
                                       bool_field(object, "use_regex", where, true));
  }
  if (type == "Metaspace") {
    const char32_t replacement = char_field(object, "replacement", where, U'\u2581');
    PrependScheme scheme = PrependScheme::Always;
    // `prepend_scheme` takes precedence; `add_prefix_space` is looked at only when it is absent,
    // and there false means Never.
    if (optional_field(object, "prepend_scheme") != nullptr) {
      const std::string name = string_field(object, "prepend_scheme", where);
      if (name == "always") {
        scheme = PrependScheme::Always;
      } else if (name == "first") {
        scheme = PrependScheme::First;
      } else if (name == "never") {
        scheme = PrependScheme::Never;
      } else {
        throw TokenizerError::format(where + ": unknown prepend_scheme " + name);
      }
    } else if (!bool_field(object, "add_prefix_space", where, true)) {
      scheme = PrependScheme::Never;
    }
    return std::make_unique<Metaspace>(replacement, scheme, bool_field(object, "split", where, true));
  }
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "WhitespaceSplit") return std::make_unique<CharSplit>(is_whitespace, Behavior::Removed);
  if (type == "Punctuation") {
    return std::make_unique<CharSplit>(bert_punctuation, behavior_field(object, where, Behavior::Isolated));
  }
  if (type == "Digits") {
    const bool individual = bool_field(object, "individual_digits", where, false);
    // Only the ASCII digits count. "ab12" gives "ab", "1", "2" with individual digits and "ab",
    // "12" without.
    return std::make_unique<CharSplit>([](char32_t c) { return c >= '0' && c <= '9'; },
                                       individual ? Behavior::Isolated : Behavior::Contiguous);
  }
  if (type == "CharDelimiterSplit") {
    const char32_t delimiter = char_field(object, "delimiter", where, U' ');
    return std::make_unique<CharSplit>([delimiter](char32_t c) { return c == delimiter; }, Behavior::Removed);
  }
  if (type == "BertPreTokenizer") {
    std::vector<std::unique_ptr<PreTokenizer>> stages;
    // Whitespace goes first, so the second stage sees plain words: "Hi, you" becomes "Hi," and
    // "you", then "Hi", "," and "you".
    stages.push_back(std::make_unique<CharSplit>(is_whitespace, Behavior::Removed));
    stages.push_back(std::make_unique<CharSplit>(bert_punctuation, Behavior::Isolated));
    return std::make_unique<SequencePreTokenizer>(std::move(stages));
  }
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PreTokenizer>> stages;
    for (const auto& stage : as_array(field(object, "pretokenizers", where), where)) {
      // Stages keep the order of the array, which matters because each one cuts the words the
      // previous one made. A member may itself be a Sequence.
      stages.push_back(make_pre_tokenizer(stage));
    }
    return std::make_unique<SequencePreTokenizer>(std::move(stages));
  }
  throw TokenizerError::format("unsupported pre_tokenizer type " + type);
}

}  // namespace ploven::local::tokenizer::detail
