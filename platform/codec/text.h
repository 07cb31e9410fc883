#pragma once
// Small text helpers shared by the codecs and by every area that renders values: UTF-8 checking with
// the position of the first fault, lossy decoding, and the quoted debug form used in representations
// and in the readers' "string \"...\"" descriptions.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace ploven::codec {

namespace detail {

/// Copies `n` bytes; up to sixteen with a few fixed-size moves: keys and short strings are the common
/// case, and for them a library call costs more than the copy.
inline void copy_short(void* to, const void* from, std::size_t n) noexcept {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  if (n > 16) {
    std::memcpy(out, in, n);
  } else if (n >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + n - 8, in + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, in, 4);
    std::memcpy(out + n - 4, in + n - 4, 4);
  } else if (n > 0) {
    out[0] = in[0];
    out[n / 2] = in[n / 2];
    out[n - 1] = in[n - 1];
  }
}

}  // namespace detail

/// Where a byte string stops being valid UTF-8. `error_length` is the length of the invalid sequence
/// (1 to 3), or 0 when the input ends inside a sequence that could still be completed.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::size_t error_length = 0;

  /// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
  std::string describe() const;
};

/// The first UTF-8 fault of `bytes`, or nullopt when they are valid UTF-8 (surrogates and values above
/// U+10FFFF and overlong forms are faults).
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept;
/// Whether `bytes` are valid UTF-8 (the check alone, faster than find_utf8_fault).
bool utf8_well_formed(std::string_view bytes) noexcept;

/// Whether a short text is valid UTF-8, given as sixteen bytes: the text's `size` bytes (at most 15),
/// then zeros (the check reads the block whole).
bool short_utf8_well_formed(const unsigned char* sixteen, std::size_t size) noexcept;

namespace detail {
/// utf8_well_formed by one way of checking, for the tests that hold every way to the same answers: 0 the
/// byte loop, 16 or 32 the vector check of that many bytes at a time (the byte loop where the processor
/// lacks the instructions).
bool utf8_well_formed_by(int vector_bytes, std::string_view bytes) noexcept;
}  // namespace detail

inline bool is_valid_utf8(std::string_view bytes) noexcept {
  // Most short text is ASCII: settle that inline, a word or two at a time (the last word overlapping the
  // one before) and without a loop for strings shorter than a word, before the full check. Longer text
  // goes straight to the full check, which skips ASCII blocks itself: a second pass would cost more.
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  if (size > 16) return utf8_well_formed(bytes);
  const auto word = [data](std::size_t at) {
    std::uint64_t value;
    std::memcpy(&value, data + at, 8);
    return value;
  };
  std::uint64_t high_bits = 0;
  if (size >= 8) {
    high_bits = word(0) | word(size - 8);
  } else if (size >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, data, 4);
    std::memcpy(&tail, data + size - 4, 4);
    high_bits = head | tail;
  } else if (size > 0) {
    high_bits = static_cast<unsigned char>(data[0]) | static_cast<unsigned char>(data[size / 2]) |
                static_cast<unsigned char>(data[size - 1]);
  }
  return (high_bits & 0x8080808080808080ULL) == 0 || utf8_well_formed(bytes);
}

/// `bytes` as text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// Turns the bytes of token pieces into text: the bytes of a character split over pieces are held back
/// until the piece that completes it; a byte sequence that can never be valid becomes U+FFFD.
class Utf8Decoder {
 public:
  /// The text that `piece` completes (possibly empty).
  std::string push(std::string_view piece);
  /// What is still held back, as replacement characters; empties the decoder.
  std::string finish();

 private:
  std::string pending_;
};

/// Appends `text` (UTF-8) between double quotes in the debug form: a backslash before `"` and `\`;
/// \0, \t, \r and \n; other control characters, non-printable characters and combining marks as
/// \u{hex}. Printability follows a table of the Unicode format, separator, private-use and control
/// ranges; unassigned code points count as printable. Invalid UTF-8 bytes are written as U+FFFD.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

/// A copy of `text` with the ASCII letters A to Z lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);
/// Whether `a` and `b` are the same text when the ASCII letters A to Z count as a to z.
bool ascii_equals_ignoring_case(std::string_view a, std::string_view b) noexcept;

/// The white space of the C locale's isspace: space, \t, \n, \v, \f and \r.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";
/// The blanks inside a header line or a list item: space and tab.
inline constexpr std::string_view kBlanks = " \t";

/// `text` without the bytes of `set` at its start.
std::string_view trim_front(std::string_view text, std::string_view set) noexcept;
/// `text` without the bytes of `set` at its end.
std::string_view trim_back(std::string_view text, std::string_view set) noexcept;
/// `text` without the bytes of `set` at either end.
std::string_view trim(std::string_view text, std::string_view set) noexcept;
/// `text` without ASCII white space (kAsciiWhitespace) at either end; other bytes, UTF-8 spaces among
/// them, stay.
inline std::string_view trim_ascii_whitespace(std::string_view text) noexcept { return trim(text, kAsciiWhitespace); }
/// `text` without spaces and tabs at either end.
inline std::string_view trim_blanks(std::string_view text) noexcept { return trim(text, kBlanks); }

/// Whether `c` has the Unicode White_Space property: \t to \r, space, U+0085, U+00A0, U+1680, U+2000 to
/// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_whitespace(char32_t c) noexcept;
/// `text` without Unicode white space (is_unicode_whitespace) at either end. Only a well-formed UTF-8
/// sequence counts as a character: invalid bytes are never white space and end the trimming there.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

/// The first `count` characters (Unicode scalar values) of UTF-8 `text`, or all of it when shorter; a
/// cut never splits a character.
std::string_view first_characters(std::string_view text, std::size_t count) noexcept;

/// How many characters of an offending value an error text quotes at most.
inline constexpr std::size_t kQuotedValueLimit = 200;

/// `text` as an error text quotes it: whole when it has at most kQuotedValueLimit characters, else its
/// first kQuotedValueLimit characters followed by "…", so that a huge value never makes a huge message.
/// Characters are counted by UTF-8 lead bytes; a cut never splits one.
std::string excerpt(std::string_view text);

/// The most bytes of a text taken from a remote reply (an error body, a status message, a server's error
/// record) that an error or a log line keeps.
inline constexpr std::size_t kReplyTextLimit = 4096;

/// Where a cut of `text` to at most `limit` bytes falls: text.size() when the text is no longer; else the
/// largest character boundary not above the limit, found by stepping back from the limit over the
/// continuation bytes (10xxxxxx) of the character it falls in. A character has at most three of them, so
/// that the step back is bounded: in bytes that are no UTF-8, a longer run of them is cut through at
/// limit - 3. Every cut of a text at a byte limit takes its length from here.
std::size_t utf8_cut_point(std::string_view text, std::size_t limit) noexcept;

/// What a cut text ends with: " ... [truncated N bytes]", N the bytes cut off.
std::string cut_mark(std::size_t cut);

/// `text` when at most `limit` bytes long; otherwise its first utf8_cut_point(text, limit) bytes followed
/// by cut_mark of the bytes cut off. Only the kept bytes are copied.
std::string cut_with_mark(std::string_view text, std::size_t limit);

/// `text` when at most `limit` bytes long; otherwise its first k bytes, k the largest character boundary
/// not above the limit, followed by " ... [truncated N bytes]" with N the bytes cut off (cut_with_mark, in
/// place). A server may send a message of any size: every text taken from a reply into an error goes
/// through this.
std::string cut_reply_text(std::string text, std::size_t limit = kReplyTextLimit);

/// A value the caller gave (a name, an id, a path, an address) as an error text or a log line quotes it:
/// cut as a reply text is (`cut_reply_text`, copying only the bytes it keeps), so that a value of any size
/// makes a message of bounded size. Every text that quotes a caller's value takes it through this or one of
/// the quoting forms below; the marks stay around the cut text ('AAAA ... [truncated N bytes]').
std::string caller_text(std::string_view value);
/// caller_text between two `mark`s: 'value' or `value`.
std::string quoted_value(std::string_view value, char mark = '\'');
/// caller_text in the debug form of debug_quoted: "value" with escapes.
std::string debug_quoted_value(std::string_view value);

/// Appends the UTF-8 encoding of `code_point` (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace ploven::codec
