#pragma once
// Reads records and values out of an already parsed JSON value (for example a Python object converted to
// JSON), with the same calls and texts as JsonReader. Refusals carry no position: JsonError with line 0.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/json_reader.h"

namespace ploven::codec {

/// A cursor over one JSON value: the "next value" is the root, then the elements and member values of
/// the containers opened with begin_*. Not thread-safe; the value must outlive the reader.
class JsonValueReader {
 public:
  explicit JsonValueReader(const Json& root) noexcept : next_(&root) {}

  Json read_value();
  void skip_value();

  std::string read_string(std::string_view expected = "a string");
  bool read_bool(std::string_view expected = "a boolean");
  std::uint64_t read_unsigned(std::string_view expected = "u64",
                              std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  std::int64_t read_signed(std::string_view expected = "i64", std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                           std::int64_t max = std::numeric_limits<std::int64_t>::max());
  double read_f64(std::string_view expected = "f64");
  float read_f32(std::string_view expected = "f32");
  bool read_null_if_present();
  /// The next value itself, consumed (for readers that inspect it whole).
  const Json& take();
  /// Makes `value` (which must outlive the reader) the next value to read.
  void put_next(const Json& value) noexcept { next_ = &value; }

  void begin_array(std::string_view expected = "a sequence");
  bool next_element();
  /// "invalid length N, expected fewer elements in array" when elements remain.
  void end_array();
  void begin_object(std::string_view expected = "a map");
  bool next_key(std::string& key);
  void end_object();

  // The record protocol (`RecordSource`, record.h).
  using Shape = JsonReader::Shape;
  Shape begin_record(std::string_view expected);
  /// Before each member: false at the end; `index` is the field's position in `names` or -1.
  bool next_field(std::span<const std::string_view> names, int& index);
  [[noreturn]] void fail_duplicate(std::string_view name) const;
  void end_record_object() { end_object(); }
  [[noreturn]] void fail_missing(std::string_view name) const;
  [[noreturn]] void fail_too_short(std::size_t present, std::string_view expected);
  void end_record_array(std::size_t field_count);

  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_invalid_type(std::string_view expected);

 private:
  struct Frame {
    const Json* container;
    std::size_t index;
  };

  const Json& next_or_fail();

  const Json* next_ = nullptr;
  std::vector<Frame> frames_;
};

}  // namespace ploven::codec
