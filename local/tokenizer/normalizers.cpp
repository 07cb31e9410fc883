// Normalizers: Unicode forms, case, accents, the BERT and NMT normalizers, replacements, strips, prefixes, the
// SentencePiece precompiled character map, and sequences of them.


#include "local/tokenizer/stages.h"
#include "platform/codec/base64.h"

namespace ploven::local::tokenizer::detail {

namespace {

/// Rewrites a piece character by character: `map` appends the replacement of one character (nothing
/// removes it), which keeps that character's origin.
template <typename Map>
void map_chars(Piece& piece, Map&& map) {
  // The origins are indexed byte by byte from here on, so they have to be filled in before the
  // loop asks for the original range of a character.
  piece.make_explicit();
  Piece out;
  out.text.reserve(piece.text.size());
  out.origin.reserve(piece.origin.size());
  std::string replacement;
  for (std::size_t i = 0; i < piece.text.size();) {
    std::size_t length = 0;
    const char32_t c = decode_utf8(piece.text, i, length);
    replacement.clear();
    map(c, replacement);
    // The check uses the size the output would have after this append. It runs only for a
    // replacement longer than its source, so characters that keep or reduce their length skip it.
    if (replacement.size() > length) NormalizedBound::check(out.text.size() + replacement.size());
    // All bytes of the replacement share the original range of the whole source character. A
    // character mapped to nothing leaves neither text nor origin behind.
    if (!replacement.empty()) append(out, replacement, piece.original(i, i + length));
    i += length;
  }
  // The output is a fresh Piece, so the flag has to be copied before the move overwrites the
  // source.
  out.added = piece.added;
  piece = std::move(out);
}

class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(NormalForm form) : form_(form) {}
  void normalize(Piece& piece) const override { normalize_form(piece, form_); }

 private:
  NormalForm form_;
};

class Lowercase final : public Normalizer {
 public:
  void normalize(Piece& piece) const override {
    // One byte of 0x80 or more means a non-ASCII character is present and sends the whole piece
    // down the slower path.
    bool plain = true;
    for (const char b : piece.text) {
      const auto u = static_cast<unsigned char>(b);
      if (u >= 0x80) plain = false;
    }
    if (plain) {
      // ASCII case change keeps every byte in its place ('A' is 65, 'a' is 97), so the text is
      // edited directly and the origins stay valid without being made explicit.
      for (char& b : piece.text) {
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
      }
      return;
    }
    map_chars(piece, [](char32_t c, std::string& out) { append_lowercase(c, out); });
  }
};

class StripAccents final : public Normalizer {
 public:
  void normalize(Piece& piece) const override {
    map_chars(piece, [](char32_t c, std::string& out) {
      // Only separate combining marks are removed. A precomposed é (U+00E9) is a letter and passes
      // through, so callers that want it reduced to e must decompose the text first.
      if (c < 0x80 || !is_mark_nonspacing(c)) encode_utf8(c, out);
    });
  }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void normalize(Piece& piece) const override {
    std::size_t begin = 0;
    std::size_t end = piece.text.size();
    if (left_) {
      // On text that is all whitespace this loop moves begin up to end. The right-hand loop then
      // has nothing to do and the slice comes out empty.
      while (begin < end) {
        std::size_t length = 0;
        if (!is_whitespace(decode_utf8(piece.text, begin, length))) break;
        begin += length;
      }
    }
    if (right_) {
      while (end > begin) {
        // Steps back over continuation bytes to the lead byte of the last character. For "a"
        // followed by U+3000 (61 E3 80 80), end is 4, start moves 3, 2, 1 and stops at E3; the
        // character is whitespace, so end becomes 1.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(piece.text[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        if (!is_whitespace(decode_utf8(piece.text, start, length))) break;
        end = start;
      }
    }
    if (begin == 0 && end == piece.text.size()) return;
    // Saved first because the assignment below replaces the whole piece; the flag is then put back
    // on the slice.
    const auto added = piece.added;
    piece = piece.slice(begin, end);
    piece.added = added;
  }

 private:
  bool left_;
  bool right_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(Piece& piece) const override {
    // An empty piece stays empty and does not turn into a bare prefix.
    if (piece.text.empty()) return;
    piece.make_explicit();
    NormalizedBound::check(piece.text.size() + prefix_.size());
    // Read before the insertion, while text and origins still match. Each prefix byte gets this
    // same span, so a three-byte prefix adds three copies and the two lengths stay equal.
    const Span at = piece.original(0, 0);
    piece.text.insert(0, prefix_);
    piece.origin.insert(piece.origin.begin(), prefix_.size(), at);
  }

 private:
  std::string prefix_;
};

class Replace final : public Normalizer {
 public:
  Replace(const codec::Json& pattern, std::string content)
      : pattern_(pattern, "Replace.pattern"), content_(std::move(content)) {}
  void normalize(Piece& piece) const override {
    piece.make_explicit();
    Piece out;
    // End of the previous match. The bytes between it and the next match are copied with their own
    // origins.
    std::size_t last = 0;
    bool any = false;
    // Matches must arrive in ascending order without overlap, because b - last is unsigned. With
    // "a--b", pattern "-" and content "+", the matches 1-2 and 2-3 copy "a", add "+" twice, and
    // leave "b" for the tail copy after the loop.
    pattern_.each(piece.text, [&](std::size_t b, std::size_t e) {
      any = true;
      NormalizedBound::check(out.text.size() + (b - last) + content_.size());
      out.text.append(piece.text, last, b - last);
      out.origin.insert(out.origin.end(), piece.origin.begin() + static_cast<std::ptrdiff_t>(last),
                        piece.origin.begin() + static_cast<std::ptrdiff_t>(b));
      // The replacement as a whole is traced back to the full matched range, since its bytes have
      // no one-to-one source. Empty content deletes the match.
      append(out, content_, piece.original(b, e));
      last = e;
    });
    if (!any) return;
    out.text.append(piece.text, last);
    out.origin.insert(out.origin.end(), piece.origin.begin() + static_cast<std::ptrdiff_t>(last), piece.origin.end());
    out.added = piece.added;
    piece = std::move(out);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class BertNormalizer final : public Normalizer {
 public:
  // An unset strip_accents follows lowercase, while an explicit value wins, so lowercasing with
  // accents kept is possible.
  BertNormalizer(bool clean_text, bool chinese, std::optional<bool> strip_accents, bool lowercase)
      : clean_text_(clean_text),
        chinese_(chinese),
        strip_accents_(strip_accents.value_or(lowercase)),
        lowercase_(lowercase) {}
  void normalize(Piece& piece) const override {
    if (clean_text_) {
      map_chars(piece, [](char32_t c, std::string& out) {
        if (c == 0 || c == 0xFFFD) return;
        // Tab, line feed and carriage return must be tested before the control check below, which
        // would drop them and join the words on either side.
        if (c == '\t' || c == '\n' || c == '\r' || is_whitespace(c)) {
          out.push_back(' ');
          return;
        }
        if (c >= 0x80 ? is_control(c) : (c < 0x20 || c == 0x7F)) return;
        encode_utf8(c, out);
      });
    }
    if (chinese_) {
      map_chars(piece, [](char32_t c, std::string& out) {
        if (is_cjk(c)) {
          // Each character gets its own pair of spaces, so two adjacent ones end up with two
          // spaces between them. A three-byte character becomes five bytes, all with the origin of
          // that character.
          out.push_back(' ');
          encode_utf8(c, out);
          out.push_back(' ');
        } else {
          encode_utf8(c, out);
        }
      });
    }
    if (strip_accents_) {
      // Decomposition splits é into e and U+0301, and the next step can then remove the mark.
      // Nothing recomposes the text afterwards, so Hangul syllables, for example, stay split into
      // their parts.
      normalize_form(piece, NormalForm::NFD);
      StripAccents().normalize(piece);
    }
    if (lowercase_) Lowercase().normalize(piece);
  }

 private:
  bool clean_text_;
  bool chinese_;
  bool strip_accents_;
  bool lowercase_;
};

/// SentencePiece's precompiled character map: a double-array trie over UTF-8 byte strings whose values
/// are offsets of NUL-terminated replacements. At each position the longest match is replaced; text
/// with no match is kept one character at a time.
class Precompiled final : public Normalizer {
 public:
  // The decoded blob holds a four-byte little-endian trie size, then the trie units, then the
  // replacement strings. Malformed input throws here, so normalize works on a map whose layout has
  // been checked.
  explicit Precompiled(std::string_view base64) {
    std::vector<std::uint8_t> blob;
    try {
      blob = codec::base64_decode_strict(base64);
    } catch (const std::exception& error) {
      throw TokenizerError::format(std::string("Precompiled.precompiled_charsmap: ") + error.what());
    }
    if (blob.empty()) return;  // an empty map changes nothing
    if (blob.size() < 4) throw TokenizerError::format("Precompiled.precompiled_charsmap: too short");
    std::uint32_t trie_size = 0;
    // Reads from the highest byte down: bytes 00 04 00 00 give 1024, which is 256 units.
    for (int i = 3; i >= 0; --i) trie_size = (trie_size << 8) | blob[static_cast<std::size_t>(i)];
    // The subtraction cannot wrap because shorter blobs were rejected above. Refusing a zero size
    // guarantees that the root unit read by longest_match exists.
    if (trie_size % 4 != 0 || trie_size > blob.size() - 4 || trie_size == 0) {
      throw TokenizerError::format("Precompiled.precompiled_charsmap: bad trie size");
    }
    units_.resize(trie_size / 4);
    for (std::size_t u = 0; u < units_.size(); ++u) {
      const std::uint8_t* p = blob.data() + 4 + 4 * u;
      // Units are put together from single bytes, so the result does not depend on the byte order
      // or alignment of the host.
      units_[u] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                  (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }
    normalized_.assign(reinterpret_cast<const char*>(blob.data()) + 4 + trie_size, blob.size() - 4 - trie_size);
  }

  void normalize(Piece& piece) const override {
    if (units_.empty()) return;
    piece.make_explicit();
    Piece out;
    out.text.reserve(piece.text.size());
    out.origin.reserve(piece.origin.size());
    const std::string_view text = piece.text;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t matched = 0;
      std::uint32_t value = 0;
      // Both outputs keep their zero values when nothing matches, so a matched length of zero
      // means the character is copied as it is.
      longest_match(text.substr(i), matched, value);
      if (matched > 0) {
        const std::string_view with = replacement(value);
        if (with.size() > matched) NormalizedBound::check(out.text.size() + with.size());
        append(out, with, piece.original(i, i + matched));
        i += matched;
        continue;
      }
      // Copying a whole character keeps the next lookup off the middle of a sequence. The minimum
      // stops a sequence cut short at the end of the text from reading past it.
      const std::size_t length = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
      out.text.append(text.substr(i, length));
      out.origin.insert(out.origin.end(), piece.origin.begin() + static_cast<std::ptrdiff_t>(i),
                        piece.origin.begin() + static_cast<std::ptrdiff_t>(i + length));
      i += length;
    }
    out.added = piece.added;
    piece = std::move(out);
  }

 private:
  // Bit 9 selects an extra shift of 8, since (1 << 9) >> 6 is 8. Unit 0x400 gives offset 1, and
  // unit 0x600 gives 1 << 8, or 256.
  static std::uint32_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }
  static bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) != 0; }
  // Bit 31 is kept in the label on purpose: a unit that has it set can never equal a text byte, so
  // a value unit is not taken for a transition.
  static std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
  static std::uint32_t value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }

  // Walks the trie one byte at a time and overwrites the result at each key end it passes. With
  // keys "a" and "ab", the text "abc" records length 1, then 2, and the failed step on "c" leaves
  // 2 in place.
  void longest_match(std::string_view key, std::size_t& matched, std::uint32_t& result) const {
    std::size_t node = offset(units_[0]);
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto byte = static_cast<unsigned char>(key[i]);
      node ^= byte;
      if (node >= units_.size()) return;
      const std::uint32_t unit = units_[node];
      if (label(unit) != byte) return;
      // Moves from the matched unit to the base of its children. When the leaf bit is set, the
      // unit at that base holds the value, and the same node is where the next byte is XORed in.
      node ^= offset(unit);
      if (node >= units_.size()) return;
      if (has_leaf(unit)) {
        const std::uint32_t v = value(units_[node]);
        // A value pointing outside the string table is ignored as if the key were absent, which
        // keeps the substr call in replacement within range.
        if (v < normalized_.size()) {
          matched = i + 1;
          result = v;
        }
      }
    }
  }

  // Returns a view into normalized_, without a copy. A last string with no terminator runs to the
  // end of the table.
  std::string_view replacement(std::uint32_t at) const {
    const std::string_view rest = std::string_view(normalized_).substr(at);
    const std::size_t nul = rest.find('\0');
    return rest.substr(0, nul == std::string_view::npos ? rest.size() : nul);
  }

  std::vector<std::uint32_t> units_;
  std::string normalized_;
};

class ByteLevelNormalizer final : public Normalizer {
 public:
  void normalize(Piece& piece) const override {
    NormalizedBound::check(2 * piece.text.size());  // two bytes at most for each
    piece.make_explicit();
    Piece out;
    for (std::size_t i = 0; i < piece.text.size(); ++i) {
      // Works on bytes, not characters: the two bytes of é are mapped separately, and each result
      // keeps the origin of its own byte.
      append(out, byte_to_char(static_cast<unsigned char>(piece.text[i])), piece.origin[i]);
    }
    out.added = piece.added;
    piece = std::move(out);
  }
};

/// The NMT normalizer: drops control characters and turns line breaks, odd spaces and the zero-width
/// characters into plain spaces.
class Nmt final : public Normalizer {
 public:
  void normalize(Piece& piece) const override {
    bool any = false;
    // Looks for the first character that needs a change and stops there. Without one, the piece is
    // returned untouched and no copy is built.
    for (std::size_t i = 0; i < piece.text.size() && !any;) {
      std::size_t length = 0;
      any = dropped(decode_utf8(piece.text, i, length)) || spaced(decode_utf8(piece.text, i, length));
      i += length;
    }
    if (!any) return;
    map_chars(piece, [](char32_t c, std::string& out) {
      if (dropped(c)) return;
      if (spaced(c)) {
        out.push_back(' ');
      } else {
        encode_utf8(c, out);
      }
    });
  }

 private:
  static bool dropped(char32_t c) {
    // NUL is in neither set and passes through. From the range 0x80 to 0x9F only 0x8F and 0x9F are
    // dropped.
    return (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F || c == 0x9F;
  }
  static bool spaced(char32_t c) {
    // U+FFFD becomes a space here, whereas the clean-text step of BertNormalizer removes it.
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
           c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD;
  }
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> stages) : stages_(std::move(stages)) {}
  void normalize(Piece& piece) const override {
    for (const auto& stage : stages_) {
      stage->normalize(piece);
      // Measured after every stage, so growth is noticed before the next stage works on the larger
      // text.
      NormalizedBound::check(piece.text.size());
    }
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> stages_;
};

}  // namespace

// Builds the stage named by "type", matched exactly and with case. Nested sequences are built by
// recursion, and an error in an inner stage aborts the whole build.
std::unique_ptr<Normalizer> make_normalizer(const codec::Json& json) {
  const auto& object = as_object(json, "normalizer");
  const std::string type = string_field(object, "type", "normalizer");
  const std::string where = "normalizer " + type;
  if (type == "NFC") return std::make_unique<FormNormalizer>(NormalForm::NFC);
  if (type == "NFD") return std::make_unique<FormNormalizer>(NormalForm::NFD);
  if (type == "NFKC") return std::make_unique<FormNormalizer>(NormalForm::NFKC);
  if (type == "NFKD") return std::make_unique<FormNormalizer>(NormalForm::NFKD);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Strip") {
    return std::make_unique<Strip>(bool_field(object, "strip_left", where, true),
                                   bool_field(object, "strip_right", where, true));
  }
  if (type == "Prepend") return std::make_unique<Prepend>(string_field(object, "prepend", where));
  if (type == "Replace") {
    return std::make_unique<Replace>(field(object, "pattern", where), string_field(object, "content", where));
  }
  if (type == "BertNormalizer") {
    std::optional<bool> strip_accents;
    // A missing field and an explicit null both leave the optional empty, which makes accent
    // stripping follow the lowercase setting.
    if (const auto* value = optional_field(object, "strip_accents"); value != nullptr && !value->is_null()) {
      strip_accents = bool_field(object, "strip_accents", where, false);
    }
    return std::make_unique<BertNormalizer>(bool_field(object, "clean_text", where, true),
                                            bool_field(object, "handle_chinese_chars", where, true), strip_accents,
                                            bool_field(object, "lowercase", where, true));
  }
  if (type == "Precompiled") {
    const auto* map = optional_field(object, "precompiled_charsmap");
    if (map == nullptr || map->is_null()) return std::make_unique<Precompiled>("");
    return std::make_unique<Precompiled>(string_field(object, "precompiled_charsmap", where));
  }
  if (type == "ByteLevel") return std::make_unique<ByteLevelNormalizer>();
  if (type == "Nmt") return std::make_unique<Nmt>();
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> stages;
    // Stages are stored in array order, which is also the order they run in; NFD before
    // StripAccents removes accents that the reverse order would leave.
    for (const auto& stage : as_array(field(object, "normalizers", where), where)) {
      stages.push_back(make_normalizer(stage));
    }
    return std::make_unique<SequenceNormalizer>(std::move(stages));
  }
  // An unknown type is an error and is not skipped, because leaving a stage out would silently
  // change the normalized text.
  throw TokenizerError::format("unsupported normalizer type " + type);
}

}  // namespace ploven::local::tokenizer::detail
