#pragma once
// A pull reader over JSON text, for records read field by field and for whole values. Its error texts
// and positions are the system's JSON reader texts: "expected value", "EOF while parsing a value",
// "trailing characters", "recursion limit exceeded" at the 128th level of nesting, "invalid type: ...,
// expected ...", each followed by " at line L column C" where reading stopped.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/json.h"

namespace ploven::codec {

/// Reads one JSON text from the front. Errors throw JsonError with a position. Positions: line counted
/// from 1; column = bytes consumed on that line. Not thread-safe; the text must outlive the reader.
class JsonReader {
 public:
  /// Arrays and objects may nest this deep; the next level fails.
  static constexpr int kMaxDepth = 127;

  /// What the next value starts with, after whitespace.
  enum class Next : std::uint8_t { End, Null, Bool, Number, String, Array, Object, Invalid };

  explicit JsonReader(std::string_view text) noexcept : text_(text) {}

  /// Looks at the next value without consuming it (consumes a pending ':' after a key, and whitespace).
  Next peek();

  /// One whole value (any kind). Object keys given twice keep the later value.
  Json read_value();
  /// One well-formed value, dropped. Skipped values are not depth-limited and their strings are not
  /// checked for UTF-8, as the system's reader has always done.
  void skip_value();
  /// One well-formed value, skipped as by `skip_value`, and its exact text (for readers that must look at
  /// a value before they know how to read it: a second reader over the text sees every key, repeated
  /// ones included).
  std::string_view capture_value();

  // Scalars. `expected` names what the caller takes, for the "invalid type" texts.
  std::string read_string(std::string_view expected = "a string");
  bool read_bool(std::string_view expected = "a boolean");
  /// An integer within [0, max]; larger ones fail with "invalid value: integer `N`, expected {expected}".
  std::uint64_t read_unsigned(std::string_view expected = "u64",
                              std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  /// An integer within [min, max].
  std::int64_t read_signed(std::string_view expected = "i64", std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                           std::int64_t max = std::numeric_limits<std::int64_t>::max());
  /// Any number, as a double.
  double read_f64(std::string_view expected = "f64");
  /// Any number, narrowed to a 32-bit float.
  float read_f32(std::string_view expected = "f32");
  /// When the next value is `null`, consumes it and returns true; otherwise consumes nothing.
  bool read_null_if_present();

  // Arrays: begin_array, then next_element() before each element (false at the closing bracket, which
  // it leaves for end_array), then end_array.
  void begin_array(std::string_view expected = "a sequence");
  bool next_element();
  /// Consumes the closing bracket; "trailing characters" when elements remain.
  void end_array();

  // Objects: begin_object, then next_key(key) before each member (false at the closing brace); the
  // member's value must then be read or skipped; then end_object.
  void begin_object(std::string_view expected = "a map");
  bool next_key(std::string& key);
  void end_object();

  /// A record in object or array form: `expected` is the text for other values ("struct Name").
  enum class Shape : std::uint8_t { Object, Array };
  Shape begin_record(std::string_view expected);

  // The record protocol (`RecordSource`, record.h).
  /// Before each member: false at the closing brace; `index` is the key's position in `names` or -1.
  bool next_field(std::span<const std::string_view> names, int& index);
  [[noreturn]] void fail_duplicate(std::string_view name);
  void end_record_object() { end_object(); }
  /// After end_record_object: the refusal's position is past the closing brace.
  [[noreturn]] void fail_missing(std::string_view name) const;
  /// Consumes the closing bracket, then refuses with "invalid length {present}, expected {expected}".
  [[noreturn]] void fail_too_short(std::size_t present, std::string_view expected);
  /// "trailing characters" when elements remain.
  void end_record_array(std::size_t /*field_count*/) { end_array(); }

  /// After the payload of a one-member object that names a variant: the closing brace must follow
  /// ("expected value" otherwise).
  void end_variant_object();
  /// Fails with `message` at the position of the next byte (as syntax errors do).
  [[noreturn]] void fail_at_next(std::string message);

  /// Consumes whitespace (a refusal raised after a key reports its position past the whitespace).
  void skip_whitespace();
  /// After the document: only whitespace may follow ("trailing characters").
  void finish();

  /// Fails at the current position with the given message.
  [[noreturn]] void fail(std::string message) const;
  /// Consumes the next value if it is a scalar and fails with "invalid type: {found}, expected
  /// {expected}" (a malformed scalar reports its own syntax error instead).
  [[noreturn]] void fail_invalid_type(std::string_view expected);

 private:
  // Opens an array or object whose first byte must be `open`; refuses other values as not `expected`.
  void begin_container(char open, std::string_view expected);
  // Closes the innermost open container (nothing when none is open, after an error was reported).
  void leave_open_container();
  struct Number;

  int peek_byte();
  void begin_value();
  [[noreturn]] void error_at(std::size_t index, std::string message) const;
  [[noreturn]] void error(std::string message) const { error_at(index_, std::move(message)); }
  [[noreturn]] void peek_error(std::string message) const;

  Json parse_any();
  Json parse_array();
  Json parse_object();
  void parse_ident(std::string_view rest);
  Number parse_number(bool negative, bool skipping);
  Number read_number(std::string_view expected);
  int byte_or(int fallback) const noexcept;
  std::uint64_t scan_integer_part(bool skipping, bool& too_long);
  bool scan_fraction(bool skipping);
  bool scan_exponent(bool skipping);
  static Number integer_number(bool negative, std::uint64_t significand) noexcept;
  Number float_number(std::size_t start, bool negative) const;
  void scan_digits();
  void parse_string_into(std::string& out);
  void skip_string();
  void parse_escape(std::string& out);
  void skip_escape();
  bool skip_scalar_or_open(std::vector<char>& closers);
  std::uint16_t decode_hex_escape();
  void parse_colon();
  void enter_container();
  void leave_container() noexcept { ++remaining_depth_; }
  bool has_next(char close, bool first_member);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  bool colon_pending_ = false;
  // Whether the container being read has produced an element yet (one flag per open container).
  std::vector<std::uint8_t> first_;
};

}  // namespace ploven::codec
