#pragma once
// Writing JSON text: whole values (to_json_string, write_json, to_json_pretty in json.h) and records
// written field by field in their declared order (JsonWriter). Strings are escaped minimally: `"` and
// `\` get a backslash, U+0008, U+0009, U+000A, U+000C and U+000D are written \b \t \n \f \r, other
// characters below U+0020 as \u00XX (lower-case hex); everything else, the solidus and non-ASCII text
// included, is written as itself.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/float_text.h"
#include "platform/codec/json.h"

namespace ploven::codec {

/// Layout of written JSON text.
struct JsonFormat {
  /// Two spaces of indentation per level, ": " after keys, empty containers as {} and [].
  bool pretty = false;
  /// Json (1e16) or JsonSignedExponent (1e+16); other layouts are not JSON.
  FloatLayout floats = FloatLayout::Json;
};

/// Appends `value` to `out` in the given format.
void write_json(std::string& out, const Json& value, JsonFormat format);
std::string to_json_string(const Json& value, JsonFormat format);

/// Appends `text` as a quoted, escaped JSON string.
void write_json_string(std::string& out, std::string_view text);

/// Builds one JSON text from calls in document order: begin_object, key, value, ..., end_object.
/// The caller keeps the calls well nested (a key before each member value, ends matching begins).
/// Not thread-safe.
class JsonWriter {
 public:
  explicit JsonWriter(JsonFormat format = {});

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& value(bool flag);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& value(T number) {
    if constexpr (std::is_signed_v<T>) {
      return write_signed(static_cast<std::int64_t>(number));
    } else {
      return write_unsigned(static_cast<std::uint64_t>(number));
    }
  }
  /// Shortest round-trip text; a non-finite value is written null.
  JsonWriter& value(double number);
  /// Shortest text that reads back as the same 32-bit value (0.1f is written 0.1); null when non-finite.
  JsonWriter& value(float number);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  /// A whole JSON value, laid out in this writer's format.
  JsonWriter& raw(const Json& json);

  const std::string& text() const noexcept { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  struct Level {
    bool has_value = false;
  };

  void before_value();
  void newline_indent();
  JsonWriter& open_container(char open);
  JsonWriter& close_container(char close);
  JsonWriter& write_unsigned(std::uint64_t number);
  JsonWriter& write_signed(std::int64_t number);

  JsonFormat format_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace ploven::codec
