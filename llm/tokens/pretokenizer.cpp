#include "llm/tokens/pretokenizer.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "llm/tokens/char_class.h"
#include "platform/core/error.h"

namespace ploven::llm::tokens {

namespace {

// One decoded character of valid UTF-8.
struct Char {
  std::uint32_t code_point;
  std::uint32_t length;
  CharClass cls;
};

// Classes of the ASCII characters, so that the common case needs no table walk.
const auto kAsciiClasses = [] {
  std::array<CharClass, 128> classes{};
  for (std::uint32_t c = 0; c < 128; ++c) classes[c] = char_class(c);
  return classes;
}();

inline Char decode(const unsigned char* s, std::size_t size, std::size_t i) noexcept {
  const unsigned char b = s[i];
  if (b < 0x80) return {b, 1, kAsciiClasses[b]};
  std::uint32_t cp;
  std::uint32_t length;
  if (b < 0xE0) {
    cp = (b & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu);
    length = 2;
  } else if (b < 0xF0) {
    cp = (b & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
    length = 3;
  } else {
    cp = (b & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu);
    length = 4;
  }
  (void)size;
  return {cp, length, char_class(cp)};
}

// A cursor over the text that the scanners advance one character at a time.
class Cursor {
 public:
  Cursor(const unsigned char* s, std::size_t size) noexcept : s_(s), size_(size) {}
  bool at_end(std::size_t i) const noexcept { return i >= size_; }
  Char at(std::size_t i) const noexcept { return decode(s_, size_, i); }
  std::size_t size() const noexcept { return size_; }

  /// End of the run of characters from i for which `in(class)` holds.
  template <class Pred>
  std::size_t run(std::size_t i, Pred in) const noexcept {
    while (i < size_) {
      const Char c = at(i);
      if (!in(c.cls)) break;
      i += c.length;
    }
    return i;
  }

  /// (?i:'s|'t|'re|'ve|'m|'ll|'d) at i: its length, or 0.
  std::size_t contraction(std::size_t i) const noexcept {
    if (at_end(i) || s_[i] != '\'') return 0;
    auto lower = [&](std::size_t k) -> std::uint32_t {
      if (at_end(k)) return 0;
      const Char c = at(k);
      if (c.code_point == 0x17F) return 's';  // LATIN SMALL LETTER LONG S folds to s
      return c.code_point < 128 && c.code_point >= 'A' && c.code_point <= 'Z' ? c.code_point + 32 : c.code_point;
    };
    const std::uint32_t first = lower(i + 1);
    const std::size_t first_length = first == 's' && s_[i + 1] != 's' && s_[i + 1] != 'S' ? 2 : 1;
    switch (first) {
      case 's':
        return 1 + first_length;
      case 't':
      case 'm':
      case 'd':
        return 2;
      case 'r':
        return lower(i + 2) == 'e' ? 3 : 0;
      case 'v':
        return lower(i + 2) == 'e' ? 3 : 0;
      case 'l':
        return lower(i + 2) == 'l' ? 3 : 0;
      default:
        return 0;
    }
  }

  /// The whitespace alternatives \s*[\r\n]+ | \s+(?!\S) | \s+ at i (a whitespace character).
  std::size_t whitespace(std::size_t i) const noexcept {
    std::size_t end = i;
    std::size_t last_start = i;
    std::size_t newline_end = 0;
    while (end < size_) {
      const Char c = at(end);
      if (!is_space(c.cls)) break;
      last_start = end;
      end += c.length;
      if (c.cls == CharClass::Newline) newline_end = end;
    }
    if (newline_end != 0) return newline_end - i;
    if (end == size_ || last_start == i) return end - i;
    return last_start - i;  // leave the last space to lead the next piece
  }

 private:
  const unsigned char* s_;
  std::size_t size_;
};

inline bool is_number(CharClass c) { return c == CharClass::Number; }
// [^\s\p{L}\p{N}]
inline bool is_other(CharClass c) { return c == CharClass::Other || c == CharClass::Mark; }
// [^\r\n\p{L}\p{N}]
inline bool is_prefix(CharClass c) { return c != CharClass::Newline && !is_letter(c) && !is_number(c); }
// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}] and [\p{Ll}\p{Lm}\p{Lo}\p{M}]
inline bool is_upper_part(CharClass c) {
  return c == CharClass::LetterUpper || c == CharClass::LetterOther || c == CharClass::Mark;
}
inline bool is_lower_part(CharClass c) {
  return c == CharClass::LetterLower || c == CharClass::LetterOther || c == CharClass::Mark;
}

// \p{N}{1,3}
std::size_t digits(const Cursor& t, std::size_t i) {
  std::size_t end = i;
  for (int n = 0; n < 3 && !t.at_end(end); ++n) {
    const Char c = t.at(end);
    if (!is_number(c.cls)) break;
    end += c.length;
  }
  return end - i;
}

// ` ?[^\s\p{L}\p{N}]+` followed by a run of `tail` characters, at i; 0 when it does not match.
template <class Tail>
std::size_t punctuation(const Cursor& t, std::size_t i, Tail tail) {
  std::size_t start = i;
  if (t.at(i).code_point == ' ' && !t.at_end(i + 1) && is_other(t.at(i + 1).cls)) start = i + 1;
  if (!is_other(t.at(start).cls)) return 0;
  std::size_t end = t.run(start, is_other);
  while (!t.at_end(end) && tail(t.at(end).code_point)) ++end;
  return end - i;
}

// o200k: [\p{Lu}..\p{M}]*[\p{Ll}..\p{M}]+ from i, the first way a backtracking matcher finds; 0 for none.
std::size_t cased_word_lower(const Cursor& t, std::size_t i) {
  std::size_t end = i;
  std::size_t last_lower_end = 0;  // end of the last character of the upper run that is also lower
  while (!t.at_end(end)) {
    const Char c = t.at(end);
    if (!is_upper_part(c.cls)) break;
    end += c.length;
    if (is_lower_part(c.cls)) last_lower_end = end;
  }
  if (!t.at_end(end) && is_lower_part(t.at(end).cls)) return t.run(end, is_lower_part) - i;
  return last_lower_end == 0 ? 0 : last_lower_end - i;
}

// o200k: [\p{Lu}..\p{M}]+[\p{Ll}..\p{M}]* from i; 0 for none.
std::size_t cased_word_upper(const Cursor& t, std::size_t i) {
  const std::size_t upper_end = t.run(i, is_upper_part);
  if (upper_end == i) return 0;
  return t.run(upper_end, is_lower_part) - i;
}

// [^\r\n\p{L}\p{N}]?<body>(?i:'s|...)? at i; 0 when it does not match.
template <class Body>
std::size_t prefixed_word(const Cursor& t, std::size_t i, const Char& first, Body body) {
  if (is_prefix(first.cls)) {
    if (const std::size_t n = body(t, i + first.length)) {
      const std::size_t end = i + first.length + n;
      return end + t.contraction(end) - i;
    }
  }
  if (const std::size_t n = body(t, i)) return i + n + t.contraction(i + n) - i;
  return 0;
}

inline bool is_ascii_upper(unsigned char b) { return b >= 'A' && b <= 'Z'; }
inline bool is_ascii_lower(unsigned char b) { return b >= 'a' && b <= 'z'; }
inline bool is_ascii_letter(unsigned char b) { return is_ascii_upper(b) || is_ascii_lower(b); }

// o200k, the common case of English text: an ASCII word, maybe after one space or punctuation character,
// that ends at an ASCII character (a character past ASCII might be a letter or mark that continues it).
// Capitals then small letters, or capitals alone, as the two word alternatives take them. 0 otherwise.
std::size_t o200k_ascii_word(const Cursor& t, const unsigned char* s, std::size_t size) {
  std::size_t start = 0;
  if (!is_ascii_letter(s[0])) {
    const bool prefix = s[0] < 0x80 && s[0] != '\r' && s[0] != '\n' && !(s[0] >= '0' && s[0] <= '9');
    if (!prefix || size < 2 || !is_ascii_letter(s[1])) return 0;
    start = 1;
  }
  std::size_t end = start;
  while (end < size && is_ascii_upper(s[end])) ++end;
  while (end < size && is_ascii_lower(s[end])) ++end;
  if (end < size && s[end] >= 0x80) return 0;
  return end + t.contraction(end);
}

}  // namespace

std::size_t cl100k_piece(const unsigned char* text, std::size_t size) noexcept {
  // (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
  const Cursor t(text, size);
  const Char c = t.at(0);
  if (const std::size_t n = t.contraction(0)) return n;
  if (is_letter(c.cls)) return t.run(c.length, is_letter);
  if (is_prefix(c.cls) && !t.at_end(c.length) && is_letter(t.at(c.length).cls)) return t.run(c.length, is_letter);
  if (is_number(c.cls)) return digits(t, 0);
  if (const std::size_t n = punctuation(t, 0, [](std::uint32_t b) { return b == '\r' || b == '\n'; })) return n;
  return t.whitespace(0);
}

std::size_t o200k_piece(const unsigned char* text, std::size_t size) noexcept {
  // [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
  // |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
  // |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
  const Cursor t(text, size);
  if (const std::size_t n = o200k_ascii_word(t, text, size)) return n;
  const Char c = t.at(0);
  if (const std::size_t n = prefixed_word(t, 0, c, cased_word_lower)) return n;
  if (const std::size_t n = prefixed_word(t, 0, c, cased_word_upper)) return n;
  if (is_number(c.cls)) return digits(t, 0);
  if (const std::size_t n = punctuation(t, 0, [](std::uint32_t b) { return b == '\r' || b == '\n' || b == '/'; })) {
    return n;
  }
  return t.whitespace(0);
}

namespace {

regex::Regex compile_pattern(std::string_view pattern) {
  try {
    return regex::Regex(pattern);
  } catch (const std::invalid_argument&) {
    fatal("a BPE pre-tokenizer pattern does not compile");
  }
}

}  // namespace

PatternSplitter::PatternSplitter(std::string_view pattern) : regex_(compile_pattern(pattern)) {}

std::size_t PatternSplitter::piece(const unsigned char* text, std::size_t size, std::size_t at) const noexcept {
  return regex_.match_at(text, size, at).value_or(0);
}

}  // namespace ploven::llm::tokens
