// Pre-tokenizers: they cut the normalized text into words, which the model then tokenizes one by one.

#include <functional>

#include <algorithm>
#include "local/tokenizer/stages.h"

namespace ploven::local::tokenizer::detail {

namespace {

enum class Behavior : std::uint8_t { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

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

/// Cuts `piece` at `segments` (which cover it in order) as `behavior` says; empty results are dropped.
void cut(Piece& piece, std::vector<Segment>& segments, Behavior behavior, PieceSink out) {
  // Slicing a byte-level run by its own origins would rescan it for every cut.
  if (piece.kind == Piece::Kind::ByteMapped) piece.make_explicit();
  struct Range {
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Range> ranges;
  ranges.reserve(segments.size());
  switch (behavior) {
    case Behavior::Removed:
      for (const auto& s : segments) {
        if (!s.match) ranges.push_back({s.begin, s.end});
      }
      break;
    case Behavior::Isolated:
      for (const auto& s : segments) ranges.push_back({s.begin, s.end});
      break;
    case Behavior::MergedWithPrevious: {
      bool previous_match = false;
      for (const auto& s : segments) {
        if (s.match && !previous_match && !ranges.empty()) {
          ranges.back().end = s.end;
        } else {
          ranges.push_back({s.begin, s.end});
        }
        previous_match = s.match;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      bool previous_match = false;
      for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (it->match && !previous_match && !ranges.empty()) {
          ranges.back().begin = it->begin;
        } else {
          ranges.push_back({it->begin, it->end});
        }
        previous_match = it->match;
      }
      std::reverse(ranges.begin(), ranges.end());
      break;
    }
    case Behavior::Contiguous: {
      bool previous_match = false;
      bool first = true;
      for (const auto& s : segments) {
        if (!first && s.match == previous_match) {
          ranges.back().end = s.end;
        } else {
          ranges.push_back({s.begin, s.end});
        }
        previous_match = s.match;
        first = false;
      }
      break;
    }
  }
  if (ranges.size() == 1 && ranges[0].begin == 0 && ranges[0].end == piece.text.size()) {
    out(std::move(piece));
    return;
  }
  for (const auto& r : ranges) {
    if (r.end > r.begin) out(piece.slice(r.begin, r.end));
  }
}

/// Adds the gaps between `matches` (sorted, disjoint) as non-matches.
std::vector<Segment> with_gaps(const std::vector<Segment>& matches, std::size_t size, bool invert) {
  std::vector<Segment> segments;
  segments.reserve(matches.size() * 2 + 1);
  std::size_t last = 0;
  for (const auto& m : matches) {
    if (m.begin > last) segments.push_back({last, m.begin, invert});
    segments.push_back({m.begin, m.end, !invert});
    last = m.end;
  }
  if (last < size) segments.push_back({last, size, invert});
  return segments;
}

/// Cuts at every character for which `is_delimiter` holds.
template <typename Predicate>
void split_chars(Piece& piece, Predicate&& is_delimiter, Behavior behavior, PieceSink out) {
  std::vector<Segment> matches;
  for (std::size_t i = 0; i < piece.text.size();) {
    std::size_t length = 0;
    const char32_t c = decode_utf8(piece.text, i, length);
    if (is_delimiter(c)) matches.push_back({i, i + length, true});
    i += length;
  }
  if (matches.empty()) {
    out(std::move(piece));
    return;
  }
  auto segments = with_gaps(matches, piece.text.size(), false);
  cut(piece, segments, behavior, out);
}

void split_pattern(Piece& piece, const Pattern& pattern, Behavior behavior, bool invert,
                   PieceSink out) {
  std::vector<Segment> matches;
  pattern.each(piece.text, [&](std::size_t b, std::size_t e) { matches.push_back({b, e, true}); });
  auto segments = with_gaps(matches, piece.text.size(), invert);
  cut(piece, segments, behavior, out);
}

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

codec::Json regex_pattern(std::string_view regex) {
  codec::JsonObject object;
  object.insert_or_assign("Regex", codec::Json(regex));
  return codec::Json(std::move(object));
}

constexpr std::string_view kByteLevelRegex =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space), use_regex_(use_regex), pattern_(regex_pattern(kByteLevelRegex), "ByteLevel") {}
  void split(Piece&& piece, PieceSink out) const override {
    {
      if (add_prefix_space_ && !piece.text.empty() && piece.text[0] != ' ') {
        piece.make_explicit();
        const Span at = piece.original(0, 0);
        piece.text.insert(0, 1, ' ');
        piece.origin.insert(piece.origin.begin(), at);
      }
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
    if (piece.kind == Piece::Kind::Input) {
      std::string mapped;
      mapped.reserve(piece.text.size() + piece.text.size() / 4);
      for (const char b : piece.text) mapped += byte_to_char(static_cast<unsigned char>(b));
      piece.text = std::move(mapped);
      piece.kind = Piece::Kind::ByteMapped;
      return;
    }
    piece.make_explicit();
    Piece mapped;
    mapped.text.reserve(piece.text.size() * 2);
    mapped.origin.reserve(piece.text.size() * 2);
    for (std::size_t i = 0; i < piece.text.size(); ++i) {
      append(mapped, byte_to_char(static_cast<unsigned char>(piece.text[i])), piece.origin[i]);
    }
    piece.text = std::move(mapped.text);
    piece.origin = std::move(mapped.origin);
  }

 private:
  bool add_prefix_space_;
  bool use_regex_;
  Pattern pattern_;
};

enum class PrependScheme : std::uint8_t { Always, First, Never };

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t replacement, PrependScheme scheme, bool split) : scheme_(scheme), split_(split) {
    encode_utf8(replacement, replacement_);
  }
  void split(Piece&& piece, PieceSink out) const override {
    {
      piece.make_explicit();
      Piece replaced;
      replaced.text.reserve(piece.text.size() + replacement_.size());
      bool prepend = false;
      if (scheme_ == PrependScheme::Always) prepend = true;
      if (scheme_ == PrependScheme::First) prepend = piece.original(0, 0).begin == 0;
      if (prepend && !piece.text.empty() && !piece.text.starts_with(replacement_) && !piece.text.starts_with(' ')) {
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
      std::vector<Segment> matches;
      for (std::size_t at = replaced.text.find(replacement_); at != std::string::npos;
           at = replaced.text.find(replacement_, at + replacement_.size())) {
        matches.push_back({at, at + replacement_.size(), true});
      }
      auto segments = with_gaps(matches, replaced.text.size(), false);
      cut(replaced, segments, Behavior::MergedWithNext, out);
    }
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
};

class Whitespace final : public PreTokenizer {
 public:
  Whitespace() : pattern_(regex_pattern(R"(\w+|[^\w\s]+)"), "Whitespace") {}
  void split(Piece&& piece, PieceSink out) const override { split_pattern(piece, pattern_, Behavior::Removed, true, out); }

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
    if (stage == stages_.size()) {
      out(std::move(piece));
      return;
    }
    stages_[stage]->split(std::move(piece), [&](Piece&& word) { run(stage + 1, std::move(word), out); });
  }
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> stages) : stages_(std::move(stages)) {}
  void split(Piece&& piece, PieceSink out) const override { run(0, std::move(piece), out); }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> stages_;
};

bool bert_punctuation(char32_t c) { return is_punctuation(c); }

}  // namespace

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
    return std::make_unique<CharSplit>([](char32_t c) { return c >= '0' && c <= '9'; },
                                       individual ? Behavior::Isolated : Behavior::Contiguous);
  }
  if (type == "CharDelimiterSplit") {
    const char32_t delimiter = char_field(object, "delimiter", where, U' ');
    return std::make_unique<CharSplit>([delimiter](char32_t c) { return c == delimiter; }, Behavior::Removed);
  }
  if (type == "BertPreTokenizer") {
    std::vector<std::unique_ptr<PreTokenizer>> stages;
    stages.push_back(std::make_unique<CharSplit>(is_whitespace, Behavior::Removed));
    stages.push_back(std::make_unique<CharSplit>(bert_punctuation, Behavior::Isolated));
    return std::make_unique<SequencePreTokenizer>(std::move(stages));
  }
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PreTokenizer>> stages;
    for (const auto& stage : as_array(field(object, "pretokenizers", where), where)) {
      stages.push_back(make_pre_tokenizer(stage));
    }
    return std::make_unique<SequencePreTokenizer>(std::move(stages));
  }
  throw TokenizerError::format("unsupported pre_tokenizer type " + type);
}

}  // namespace ploven::local::tokenizer::detail
