/*
 * Reads JSON text with one cursor, index_, either pulled piece by piece by a caller or built into
 * a whole Json by parse_any. Failures throw JsonError, with the position worked out only then. The
 * pull calls share two pieces of state: colon_pending_, set when next_key has read a key but not
 * its colon, and first_, a stack telling whether each open container has been asked for a member
 * yet. Value reads therefore start with begin_value, and each begin call needs its matching end
 * call. Skipping a value follows a separate path that builds nothing.
 */
#include "platform/codec/json_reader.h"

#include <charconv>
#include <cmath>

#include "platform/codec/json_scan.h"
#include "platform/codec/read_errors.h"
#include "platform/codec/text.h"

namespace ploven::codec {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";

bool is_whitespace(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// Takes an int so that the -1 that stands for the end of the text can be passed in; it is not a
// digit.
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// Roughly the decimal exponent of the first significant digit of a number text (only its sign matters:
// the callers tell overflow from underflow with it).
long decimal_magnitude(std::string_view number) noexcept {
  long exponent = 0;
  if (auto e = number.find_first_of("eE"); e != std::string_view::npos) {
    bool negative = false;
    for (char c : number.substr(e + 1)) {
      if (c == '-') negative = true;
      // The cap keeps an absurdly long exponent from overflowing: a step reaches at most ten times
      // 2^40 plus 9, which fits a 64-bit long.
      if (is_digit(c)) exponent = std::min<long>(exponent * 10 + (c - '0'), 1L << 40);
    }
    if (negative) exponent = -exponent;
    number = number.substr(0, e);
  }
  if (!number.empty() && number[0] == '-') number.remove_prefix(1);
  const std::size_t point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  // "123e400" gives 400 + 3 = 403, so it is too large. "0.001e-400" has two zeros before its first
  // significant digit and gives -400 - 2 = -402, so it is too small.
  if (whole != "0") return exponent + static_cast<long>(whole.size());
  if (point == std::string_view::npos) return exponent;
  const std::string_view fraction = number.substr(point + 1);
  const std::size_t first_significant = fraction.find_first_not_of('0');
  return exponent - static_cast<long>(first_significant == std::string_view::npos ? fraction.size() : first_significant);
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A number as read: unsigned, signed (negative) or double.
struct JsonReader::Number {
  // Tells which one of u, i and f holds the value; the others stay zero.
  Json::Kind kind = Json::Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  Json to_json() const {
    switch (kind) {
      case Json::Kind::U64: return Json(u);
      case Json::Kind::I64: return Json(i);
      default: return Json(f);
    }
  }
  std::string describe() const {
    switch (kind) {
      case Json::Kind::U64: return found::integer(u);
      case Json::Kind::I64: return found::integer(i);
      default: return found::floating(f);
    }
  }
};

void JsonReader::error_at(std::size_t index, std::string message) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  throw JsonError(std::move(message), line, column);
}

void JsonReader::peek_error(std::string message) const {
  // The byte at fault has been looked at but not consumed, so one is added to count it; at the end
  // of the text there is no such byte and the position stays at the end.
  error_at(std::min(text_.size(), index_ + 1), std::move(message));
}

void JsonReader::fail(std::string message) const { error(std::move(message)); }

void JsonReader::skip_whitespace() {
  while (index_ < text_.size() && is_whitespace(text_[index_])) ++index_;
}

// Moves past whitespace but not past the byte it returns. The unsigned cast keeps byte 0xFF at
// 255, distinct from the -1 for the end.
int JsonReader::peek_byte() {
  skip_whitespace();
  return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
}

void JsonReader::parse_colon() {
  colon_pending_ = false;
  const int c = peek_byte();
  if (c == ':') {
    ++index_;
  } else if (c < 0) {
    peek_error(std::string(kEofObject));
  } else {
    peek_error("expected `:`");
  }
}

// Takes the colon that next_key left behind. Calling it again does nothing, so a read can hand
// over to fail_invalid_type, which calls it too.
void JsonReader::begin_value() {
  if (colon_pending_) parse_colon();
}

// Judges by the first byte alone: "tru" is reported as Bool and fails only when read. A pending
// colon is consumed here, so a missing one throws from peek.
JsonReader::Next JsonReader::peek() {
  begin_value();
  switch (peek_byte()) {
    case -1: return Next::End;
    case 'n': return Next::Null;
    case 't':
    case 'f': return Next::Bool;
    case '"': return Next::String;
    case '[': return Next::Array;
    case '{': return Next::Object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return Next::Number;
    default: return Next::Invalid;
  }
}

// The caller has consumed the first letter and passes the others. Text that stops early, such as
// "nul", fails as the end of input, and "nulx" as a wrong word.
void JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) error(std::string(kEofValue));
    if (text_[index_++] != expected) error("expected ident");
  }
}

void JsonReader::scan_digits() {
  while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
}

// Unlike peek_byte this skips no whitespace, as a number may not contain it. The fallback picks
// how the end reads: 0 acts as some byte that is not a digit, -1 lets the caller detect the end.
[[gnu::always_inline]] inline int JsonReader::byte_or(int fallback) const noexcept {
  return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : fallback;
}

// The digits before any '.': their value, or `too_long` when it does not fit 64 bits.
[[gnu::always_inline]] inline std::uint64_t JsonReader::scan_integer_part(bool skipping, bool& too_long) {
  const int first = byte_or(-1);
  if (first < 0) {
    if (skipping) error(std::string(kInvalidNumber));
    error(std::string(kEofValue));
  }
  ++index_;
  std::uint64_t significand = 0;
  if (first == '0') {
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
    if (is_digit(byte_or(0))) peek_error(std::string(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(byte_or(0))) {
      const auto digit = static_cast<std::uint64_t>(text_[index_] - '0');
      // Tests before multiplying, so nothing wraps. With 1844674407370955161 so far, a 5 gives
      // exactly the 64-bit maximum and passes, while a 6 sets too_long.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_long = true;
      if (!too_long) significand = significand * 10 + digit;
      // Digits are consumed even after too_long, because float_number later needs the cursor at
      // the end of the number.
      ++index_;
    }
  } else {
    error(std::string(kInvalidNumber));
  }
  return significand;
}

// A '.' and the digits after it, when present.
[[gnu::always_inline]] inline bool JsonReader::scan_fraction(bool skipping) {
  if (byte_or(0) != '.') return false;
  ++index_;
  const std::size_t digits_start = index_;
  scan_digits();
  if (index_ == digits_start) {
    // "1.x" is an invalid number in both modes; "1." at the end of the text is an early end when
    // reading and an invalid number when skipping.
    if (index_ < text_.size() || skipping) peek_error(std::string(kInvalidNumber));
    peek_error(std::string(kEofValue));
  }
  return true;
}

// An 'e' or 'E', an optional sign and the exponent's digits, when present.
[[gnu::always_inline]] inline bool JsonReader::scan_exponent(bool skipping) {
  if (byte_or(0) != 'e' && byte_or(0) != 'E') return false;
  ++index_;
  if (byte_or(0) == '+' || byte_or(0) == '-') ++index_;
  const int digit = byte_or(-1);
  if (digit < 0 && !skipping) error(std::string(kEofValue));
  ++index_;
  if (!is_digit(digit)) {
    // When skipping at the end of the text, the increment above has stepped one past it; this
    // brings the cursor back in range.
    index_ = std::min(index_, text_.size());
    error(std::string(kInvalidNumber));
  }
  scan_digits();
  return true;
}

// An integer text that fits 64 bits: unsigned, or signed when negative; what no integer kind holds
// reads as a double.
[[gnu::always_inline]] inline JsonReader::Number JsonReader::integer_number(bool negative,
                                                                          std::uint64_t significand) noexcept {
  Number number;
  if (!negative) {
    number.u = significand;
  } else if (significand == 0) {
    number.kind = Json::Kind::F64;  // "-0" reads as the double negative zero
    number.f = -0.0;
  } else if (significand <= (std::uint64_t{1} << 63)) {
    number.kind = Json::Kind::I64;
    // The magnitude may be as large as 2^63, which a signed integer cannot hold as a positive
    // number, so the negation is done unsigned: 5 becomes 2^64 - 5, which converts to -5.
    number.i = static_cast<std::int64_t>(0 - significand);
  } else {
    number.kind = Json::Kind::F64;
    number.f = -static_cast<double>(significand);
  }
  return number;
}

// The number text from `start` to the current position as a double.
JsonReader::Number JsonReader::float_number(std::size_t start, bool negative) const {
  Number number;
  number.kind = Json::Kind::F64;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + index_;
  // The scans have checked the grammar, so this only converts. It handles the leading '-' itself,
  // and on a result out of range it leaves number.f unchanged, so the code below must set it.
  auto [ptr, ec] = std::from_chars(begin, end, number.f);
  if (ec == std::errc::result_out_of_range) {
    // Too large fails; too small reads as zero. The decimal exponent of the first significant digit
    // tells which.
    if (decimal_magnitude(std::string_view(begin, static_cast<std::size_t>(end - begin))) > 0) {
      error("number out of range");
    }
    // "1e400" has magnitude 401 and fails above; "-1e-400" has -399 and becomes negative zero,
    // keeping its sign.
    number.f = negative ? -0.0 : 0.0;
  }
  return number;
}

// Reads a number whose optional '-' is already consumed. When `skipping`, follows the lenient texts of
// a skipped value (no range check, "invalid number" at the end of input).
JsonReader::Number JsonReader::parse_number(bool negative, bool skipping) {
  // Steps back over the consumed '-', since the conversion to double needs the sign in its text.
  const std::size_t start = index_ - (negative ? 1 : 0);
  bool too_long = false;
  const std::uint64_t significand = scan_integer_part(skipping, too_long);
  const bool has_fraction = scan_fraction(skipping);
  const bool has_exponent = scan_exponent(skipping);
  // A placeholder that the skipping callers ignore. Returning before the conversion is what lets
  // "1e999" be skipped though it cannot be read.
  if (skipping) return Number{};
  if (!has_fraction && !has_exponent && !too_long) return integer_number(negative, significand);
  return float_number(start, negative);
}

std::uint16_t JsonReader::decode_hex_escape() {
  // The cursor is never past the end here, so the subtraction cannot wrap.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    error(std::string(kEofString));
  }
  int value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(text_[index_ + static_cast<std::size_t>(k)]);
    if (digit < 0) valid = false;
    // "00e9" builds up as 0, 0, 14, 233. A bad digit counts as 0 and only clears the flag, so the
    // error is raised after all four characters are consumed.
    value = value * 16 + (digit < 0 ? 0 : digit);
  }
  index_ += 4;
  if (!valid) error(std::string(kInvalidEscape));
  return static_cast<std::uint16_t>(value);
}

void JsonReader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) error(std::string(kEofString));
  const char c = text_[index_++];
  switch (c) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: error(std::string(kInvalidEscape));
  }
  const std::uint16_t first = decode_hex_escape();
  // A trailing surrogate cannot come first. The next test lets every other code unit that is not a
  // leading surrogate through as a complete character.
  if (first >= 0xDC00 && first <= 0xDFFF) error(std::string(kLoneSurrogate));
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) error(std::string(kEofString));
    if (text_[index_++] != expected) error(std::string(kUnexpectedEndOfHex));
  }
  const std::uint16_t second = decode_hex_escape();
  if (second < 0xDC00 || second > 0xDFFF) error(std::string(kLoneSurrogate));
  // Each surrogate carries ten bits. For D83D and DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  append_utf8(out, 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (second - 0xDC00));
}

void JsonReader::skip_escape() {
  if (index_ >= text_.size()) error(std::string(kEofString));
  switch (text_[index_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return;
    // Checks the four hex digits but not the pairing of surrogates, so a lone one passes in a
    // skipped string and fails in one that is read.
    case 'u': decode_hex_escape(); return;
    default: error(std::string(kInvalidEscape));
  }
}

// Reads the rest of a string whose opening quote is consumed.
void JsonReader::parse_string_into(std::string& out) {
  const char* data = text_.data();
  // Start of the stretch not yet copied. Plain text is appended in whole runs, at an escape and at
  // the closing quote, instead of byte by byte.
  std::size_t run_start = index_;
  for (;;) {
    index_ = detail::find_string_special(data, index_, text_.size());
    if (index_ == text_.size()) error(std::string(kEofString));
    const char c = data[index_];
    if (c == '"') {
      out.append(data + run_start, index_ - run_start);
      ++index_;
      // Checks the whole of `out` once, including anything it held before, so callers pass an
      // empty string. The cursor is already past the closing quote.
      if (!is_valid_utf8(out)) error("invalid unicode code point");
      return;
    }
    if (c == '\\') {
      out.append(data + run_start, index_ - run_start);
      ++index_;
      parse_escape(out);
      run_start = index_;
      continue;
    }
    ++index_;
    error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Finds the closing quote without building the text or checking UTF-8; control characters and
// malformed escapes still fail.
void JsonReader::skip_string() {
  for (;;) {
    index_ = detail::find_string_special(text_.data(), index_, text_.size());
    if (index_ == text_.size()) error(std::string(kEofString));
    const char c = text_[index_++];
    if (c == '"') return;
    if (c == '\\') {
      skip_escape();
      continue;
    }
    error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

void JsonReader::enter_container() {
  // Fails on the decrement that reaches zero, so the count starts one above the deepest level
  // allowed. Callers run this with the cursor still on the opening bracket, which the error
  // position then counts.
  if (--remaining_depth_ == 0) peek_error("recursion limit exceeded");
}

// Whether another element or member follows in the open container; consumes the separating comma.
bool JsonReader::has_next(char close, bool first_member) {
  const bool object = close == '}';
  const int c = peek_byte();
  if (c < 0) peek_error(std::string(object ? kEofObject : kEofList));
  // The closing bracket is left for the caller to consume, both here and when the container is
  // empty.
  if (c == close) return false;
  if (first_member) {
    if (object && c != '"') peek_error(std::string(kKeyMustBeString));
    return true;
  }
  if (c != ',') peek_error(object ? "expected `,` or `}`" : "expected `,` or `]`");
  ++index_;
  const int after = peek_byte();
  if (after == close) peek_error(std::string(kTrailingComma));
  if (after < 0) peek_error(std::string(kEofValue));
  // When this returns true for an object, the cursor is on the key's opening quote, so callers
  // step over it without looking.
  if (object && after != '"') peek_error(std::string(kKeyMustBeString));
  return true;
}

Json JsonReader::parse_array() {
  enter_container();
  ++index_;
  Json::Array items;
  // parse_any and this call each other, one level per nested container; enter_container bounds
  // that recursion.
  for (bool first = true; has_next(']', first); first = false) items.push_back(parse_any());
  ++index_;  // has_next stopped at the closing bracket
  leave_container();
  return Json(std::move(items));
}

Json JsonReader::parse_object() {
  enter_container();
  ++index_;
  JsonObjectBuilder members;
  for (bool first = true; has_next('}', first); first = false) {
    ++index_;  // the key's opening quote
    std::string key;
    parse_string_into(key);
    parse_colon();
    // Repeated or unsorted keys are left to the builder, which keeps the later value and sorts
    // only when needed.
    members.add(std::move(key), parse_any());
  }
  ++index_;  // has_next stopped at the closing brace
  leave_container();
  return Json(std::move(members).finish());
}

Json JsonReader::parse_any() {
  const int c = peek_byte();
  switch (c) {
    // peek_error throws on every path, so this case does not fall into the next.
    case -1: peek_error(std::string(kEofValue));
    case 'n': ++index_; parse_ident("ull"); return Json();
    case 't': ++index_; parse_ident("rue"); return Json(true);
    case 'f': ++index_; parse_ident("alse"); return Json(false);
    case '-': ++index_; return parse_number(true, false).to_json();
    case '"': {
      ++index_;
      std::string text;
      parse_string_into(text);
      return Json(std::move(text));
    }
    case '[': return parse_array();
    case '{': return parse_object();
    default:
      if (is_digit(c)) return parse_number(false, false).to_json();
      peek_error(std::string(kExpectedValue));
  }
}

Json JsonReader::read_value() {
  begin_value();
  return parse_any();
}

std::string_view JsonReader::capture_value() {
  peek();  // past a pending colon and whitespace: the value starts here
  // The result is a view into the reader's text, with no whitespace around the value, and holds
  // only while that text does. The value is checked as strictly as skipping checks it.
  const std::size_t start = index_;
  skip_value();
  return text_.substr(start, index_ - start);
}

void JsonReader::skip_value() {
  begin_value();
  // Iterative: deep nesting costs one byte per level and never recursion.
  std::vector<char> closers;
  for (;;) {
    // In an object each round starts with a key and its colon. For {"a":[1]} the stack grows to }
    // then ], the 1 completes a value, and both closers are popped in turn.
    if (!closers.empty() && closers.back() == '}') {
      const int quote = peek_byte();
      if (quote < 0) peek_error(std::string(kEofObject));
      if (quote != '"') peek_error(std::string(kKeyMustBeString));
      ++index_;
      skip_string();
      parse_colon();
    }
    if (skip_scalar_or_open(closers)) continue;
    // A complete value: close the containers that end here, then move past the comma to the next value.
    for (;;) {
      // Tested before looking further, so the cursor stops right after a complete top-level value.
      if (closers.empty()) return;
      const int next = peek_byte();
      if (next == closers.back()) {
        ++index_;
        closers.pop_back();
        continue;
      }
      // A closer straight after the comma is caught by the next round: "key must be a string" in
      // an object, "expected value" in an array.
      if (next == ',') {
        ++index_;
        break;
      }
      if (next < 0) peek_error(std::string(closers.back() == '}' ? kEofObject : kEofList));
      peek_error(closers.back() == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    }
  }
}

// Skips one scalar or an empty container (returns false: a complete value), or consumes the opening
// bracket of a non-empty container and pushes its closer (returns true).
bool JsonReader::skip_scalar_or_open(std::vector<char>& closers) {
  const int c = peek_byte();
  switch (c) {
    case -1: peek_error(std::string(kEofValue));
    case 'n': ++index_; parse_ident("ull"); return false;
    case 't': ++index_; parse_ident("rue"); return false;
    case 'f': ++index_; parse_ident("alse"); return false;
    case '-': ++index_; parse_number(true, true); return false;
    case '"': ++index_; skip_string(); return false;
    case '[':
    case '{': {
      ++index_;
      const char closer = c == '[' ? ']' : '}';
      const int next = peek_byte();
      if (next < 0) peek_error(std::string(c == '[' ? kEofList : kEofObject));
      // Empty containers end here because the loop in skip_value expects a key or value after each
      // closer it finds pushed.
      if (next == closer) {
        ++index_;
        return false;
      }
      closers.push_back(closer);
      return true;
    }
    default:
      if (!is_digit(c)) peek_error(std::string(kExpectedValue));
      parse_number(false, true);
      return false;
  }
}

std::string JsonReader::read_string(std::string_view expected) {
  begin_value();
  const int c = peek_byte();
  if (c < 0) peek_error(std::string(kEofValue));
  // Does not return: it throws either the type error or a syntax error found in the value itself.
  if (c != '"') fail_invalid_type(expected);
  ++index_;
  std::string text;
  parse_string_into(text);
  return text;
}

bool JsonReader::read_bool(std::string_view expected) {
  begin_value();
  const int c = peek_byte();
  if (c < 0) peek_error(std::string(kEofValue));
  if (c == 't') {
    ++index_;
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++index_;
    parse_ident("alse");
    return false;
  }
  fail_invalid_type(expected);
}

// The next value, which must be a number; other values are "invalid type" for `expected`.
JsonReader::Number JsonReader::read_number(std::string_view expected) {
  begin_value();
  const int c = peek_byte();
  if (c < 0) peek_error(std::string(kEofValue));
  if (c != '-' && !is_digit(c)) fail_invalid_type(expected);
  if (c == '-') ++index_;
  return parse_number(c == '-', false);
}

std::uint64_t JsonReader::read_unsigned(std::string_view expected, std::uint64_t max) {
  const Number n = read_number(expected);
  // The form of the number decides first: 1.0 is a wrong type even though it is whole, and so are
  // "-0" and integers beyond 64 bits, which read as doubles. A negative integer or one above max
  // is a wrong value.
  if (n.kind == Json::Kind::F64) fail(invalid_type(n.describe(), expected));
  if (n.kind == Json::Kind::I64 || n.u > max) fail(invalid_value(n.describe(), expected));
  return n.u;
}

std::int64_t JsonReader::read_signed(std::string_view expected, std::int64_t min, std::int64_t max) {
  const Number n = read_number(expected);
  if (n.kind == Json::Kind::F64) fail(invalid_type(n.describe(), expected));
  // The unsigned value is compared with the signed maximum before it is cast, so a large one
  // cannot wrap round to a negative number that seems to fit.
  const bool fits = n.kind == Json::Kind::I64
                        ? n.i >= min && n.i <= max
                        : n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                              static_cast<std::int64_t>(n.u) >= min && static_cast<std::int64_t>(n.u) <= max;
  if (!fits) fail(invalid_value(n.describe(), expected));
  return n.kind == Json::Kind::I64 ? n.i : static_cast<std::int64_t>(n.u);
}

double JsonReader::read_f64(std::string_view expected) {
  const Number n = read_number(expected);
  switch (n.kind) {
    case Json::Kind::U64: return static_cast<double>(n.u);
    case Json::Kind::I64: return static_cast<double>(n.i);
    default: return n.f;
  }
}

float JsonReader::read_f32(std::string_view expected) { return static_cast<float>(read_f64(expected)); }

// When it returns false the value is untouched and can still be read; only a pending colon and
// whitespace are gone. A value that starts with n but is not null throws.
bool JsonReader::read_null_if_present() {
  begin_value();
  if (peek_byte() != 'n') return false;
  ++index_;
  parse_ident("ull");
  return true;
}

// Reads a scalar to its end so that the message can name it, which means a malformed scalar raises
// its own syntax error instead. Arrays and objects are named from the opening bracket alone.
void JsonReader::fail_invalid_type(std::string_view expected) {
  begin_value();
  const int c = peek_byte();
  std::string description;
  switch (c) {
    case 'n': ++index_; parse_ident("ull"); description = found::kUnit; break;
    case 't': ++index_; parse_ident("rue"); description = found::boolean(true); break;
    case 'f': ++index_; parse_ident("alse"); description = found::boolean(false); break;
    case '"': {
      ++index_;
      std::string text;
      parse_string_into(text);
      description = found::string(text);
      break;
    }
    case '[': description = found::kSequence; break;
    case '{': description = found::kMap; break;
    default:
      if (c == '-' || is_digit(c)) {
        if (c == '-') ++index_;
        description = parse_number(c == '-', false).describe();
        break;
      }
      peek_error(std::string(kExpectedValue));
  }
  fail(invalid_type(description, expected));
}

void JsonReader::begin_container(char open, std::string_view expected) {
  begin_value();
  const int c = peek_byte();
  if (c < 0) peek_error(std::string(kEofValue));
  if (c != open) fail_invalid_type(expected);
  enter_container();
  ++index_;
  // One entry per open container: 1 until its first element or key is asked for, which tells
  // has_next not to expect a comma.
  first_.push_back(1);
}

void JsonReader::leave_open_container() {
  if (!first_.empty()) {
    first_.pop_back();
    leave_container();
  }
}

void JsonReader::begin_array(std::string_view expected) { begin_container('[', expected); }

// Needs an open array. On true the caller must read or skip the element before calling again, or
// has_next finds it where a comma belongs; on false the bracket is left for end_array.
bool JsonReader::next_element() {
  const bool first = first_.back() != 0;
  first_.back() = 0;
  return has_next(']', first);
}

void JsonReader::end_array() {
  const int c = peek_byte();
  if (c == ']') {
    ++index_;
  } else if (c == ',') {
    ++index_;
    // The caller has taken all the elements it wants, so "[1,2" after one element fails as
    // trailing characters and "[1,]" as a trailing comma. Looking ahead also moves the cursor past
    // whitespace, which shifts the reported position.
    peek_error(std::string(peek_byte() == ']' ? kTrailingComma : kTrailingCharacters));
  } else if (c < 0) {
    peek_error(std::string(kEofList));
  } else {
    peek_error(std::string(kTrailingCharacters));
  }
  leave_open_container();
}

void JsonReader::begin_object(std::string_view expected) { begin_container('{', expected); }

bool JsonReader::next_key(std::string& key) {
  if (colon_pending_) skip_value();  // the previous member's value was not read: drop it
  const bool first = first_.back() != 0;
  first_.back() = 0;
  if (!has_next('}', first)) return false;
  ++index_;
  // parse_string_into appends, so the previous key must go first.
  key.clear();
  parse_string_into(key);
  // Deferring the colon lets the caller reject the key before what follows it is examined, and
  // marks the value as unread for the next call.
  colon_pending_ = true;
  return true;
}

// Meant for after next_key has returned false. If the last key's value is still unread, its colon
// fails here as trailing characters.
void JsonReader::end_object() {
  const int c = peek_byte();
  if (c == '}') {
    ++index_;
  } else if (c == ',') {
    peek_error(std::string(kTrailingComma));
  } else if (c < 0) {
    peek_error(std::string(kEofObject));
  } else {
    peek_error(std::string(kTrailingCharacters));
  }
  leave_open_container();
}

// Accepts a record as an object or as an array. The returned shape tells the caller which calls to
// go on with and which end call to use.
JsonReader::Shape JsonReader::begin_record(std::string_view expected) {
  begin_value();
  const int c = peek_byte();
  if (c < 0) peek_error(std::string(kEofValue));
  if (c == '{') {
    begin_object(expected);
    return Shape::Object;
  }
  if (c == '[') {
    begin_array(expected);
    return Shape::Array;
  }
  fail_invalid_type(expected);
}

bool JsonReader::next_field(std::span<const std::string_view> names, int& index) {
  std::string key;
  if (!next_key(key)) return false;
  // An unknown name still returns true, with index -1. The caller can simply ask for the next
  // field, as next_key drops a value that was not read.
  index = -1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) index = static_cast<int>(i);
  }
  return true;
}

void JsonReader::fail_duplicate(std::string_view name) {
  // The refusal comes right after the key; its position is past the whitespace that follows it.
  skip_whitespace();
  fail(duplicate_field(name));
}

void JsonReader::fail_missing(std::string_view name) const { fail(missing_field(name)); }

void JsonReader::fail_too_short(std::size_t present, std::string_view expected) {
  // Closing the array first puts the error after its bracket, and lets a syntax error there take
  // precedence over the length.
  end_array();
  fail(invalid_length(present, expected));
}

void JsonReader::end_variant_object() {
  const int c = peek_byte();
  if (c < 0) error(std::string(kEofObject));
  if (c != '}') error(std::string(kExpectedValue));
  ++index_;
  // Pops without the check in leave_open_container, so an object must be open.
  first_.pop_back();
  leave_container();
}

// Reports the position of the next byte that is not whitespace, counting that byte but not
// consuming it.
void JsonReader::fail_at_next(std::string message) {
  skip_whitespace();
  peek_error(std::move(message));
}

void JsonReader::finish() {
  // Reading a value stops right after it, so without this call anything following the document
  // would go unnoticed.
  if (peek_byte() >= 0) peek_error(std::string(kTrailingCharacters));
}

Json parse_json(std::string_view text) {
  JsonReader reader(text);
  Json value = reader.read_value();
  reader.finish();
  return value;
}

}  // namespace ploven::codec
