#pragma once
// Reading records (snapshots, their queued events, checkpoints) field by field from JSON text or
// MessagePack, in either of their two forms: an object/map keyed by field name (MessagePack also by
// field position), or an array of the field values in order. Unknown keys are skipped, a repeated field
// is refused with "duplicate field `x`"; which fields are missing is left to the caller, who knows the
// defaults. Texts are the system's reader texts (codec/read_errors.h).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/codec/json_reader.h"
#include "platform/codec/msgpack.h"
#include "platform/codec/read_errors.h"
#include "platform/codec/time.h"
#include "platform/codec/uuid.h"

namespace ploven::engine::record {

/// A record type: its name ("WorkflowSnapshot") and its field names in declared order (at most 32).
struct Shape {
  std::string_view name;
  std::span<const std::string_view> fields;

  /// "struct WorkflowSnapshot".
  std::string expected() const { return "struct " + std::string(name); }
  /// "struct WorkflowSnapshot with 8 elements".
  std::string expected_elements() const { return codec::struct_with_elements(name, fields.size()); }
  /// The position of `key` among the fields, or -1.
  int index_of(std::string_view key) const noexcept;
};

/// The set of fields read so far, one bit per field position.
class Present {
 public:
  Present() = default;
  Present(std::initializer_list<std::size_t> fields) {
    for (std::size_t field : fields) add(field);
  }
  bool has(std::size_t field) const noexcept { return (bits_ >> field) & 1u; }
  void add(std::size_t field) noexcept { bits_ |= std::uint32_t{1} << field; }
  /// The first field in declared order that is missing and not in `optional`, or -1.
  int first_missing(std::size_t count, const Present& optional) const noexcept;

 private:
  std::uint32_t bits_ = 0;
};

// ---- JSON text ----

/// Reads a record from `reader`: `read_field(index)` reads the value of each field met (in the array
/// form, each field in order). Returns the fields present. In the array form a short array fails with
/// "invalid length N, expected struct X with K elements" (N at least `min_reported_length`), a long one
/// with "trailing characters". Missing fields of the object form are the caller's to check (`fail`
/// then reports at the position after the record).
template <class ReadField>
Present read_json_record(codec::JsonReader& reader, const Shape& shape, ReadField&& read_field,
                         std::size_t min_reported_length = 0) {
  Present present;
  if (reader.begin_record(shape.expected()) == codec::JsonReader::Shape::Object) {
    std::string key;
    while (reader.next_key(key)) {
      int index = shape.index_of(key);
      if (index < 0) {
        reader.skip_value();
        continue;
      }
      if (present.has(index)) reader.fail(codec::duplicate_field(shape.fields[index]));
      read_field(static_cast<std::size_t>(index));
      present.add(index);
    }
    reader.end_object();
    return present;
  }
  for (std::size_t index = 0; index < shape.fields.size(); ++index) {
    if (!reader.next_element()) {
      reader.end_array();
      reader.fail(codec::invalid_length(std::max(index, min_reported_length), shape.expected_elements()));
    }
    read_field(index);
    present.add(index);
  }
  reader.end_array();
  return present;
}

/// A run id: a string in any UUID text form ("UUID parsing failed: ..." otherwise).
codec::Uuid read_uuid(codec::JsonReader& reader);
/// An RFC 3339 date and time with any offset, converted to UTC (the date parser's text otherwise).
codec::UtcTime read_timestamp(codec::JsonReader& reader);

/// An object whose member values `read_value(key)` reads; a key given twice keeps its later value.
template <class ReadValue>
void read_members(codec::JsonReader& reader, ReadValue&& read_value) {
  reader.begin_object();
  std::string key;
  while (reader.next_key(key)) read_value(std::move(key));
  reader.end_object();
}

// ---- MessagePack ----

/// The field a map key names: a string or binary compared with the names, an unsigned integer taken as
/// a position; -1 for a key that names no field (its value is to be skipped). Other keys are refused
/// with "invalid type: ..., expected field identifier".
int msgpack_field_key(codec::MsgpackReader& reader, const Shape& shape);

/// Refuses `item` at a place that takes `expected`: "wrong msgpack marker Reserved" for 0xc1, the UTF-8
/// failure for a string that is not UTF-8, "invalid type: {item}, expected {expected}" otherwise (an
/// extension item spends the nesting budget first, as every container does).
[[noreturn]] void refuse(codec::MsgpackReader& reader, const codec::MsgpackItem& item, std::string_view expected);

/// An integer in [0, max] in any integer form. Other scalars are refused as invalid types, items of
/// any other kind by their marker alone ("wrong msgpack marker Str8"), before anything after it is read.
std::uint64_t read_bounded_integer(codec::MsgpackReader& reader, std::uint64_t max, std::string_view expected);
/// A run id in its binary form only: 16 bytes (also a string of 16 bytes that are not UTF-8).
codec::Uuid read_uuid(codec::MsgpackReader& reader);
/// A string holding an RFC 3339 date and time, converted to UTC.
codec::UtcTime read_timestamp(codec::MsgpackReader& reader);

/// A map whose values `read_value(key)` reads, its keys by the text reader; a later key replaces an
/// earlier one.
template <class ReadValue>
void read_map(codec::MsgpackReader& reader, ReadValue&& read_value) {
  const codec::MsgpackItem item = reader.read_item();
  if (item.kind != codec::MsgpackItem::Kind::Map) refuse(reader, item, "a map");
  reader.enter_container();
  for (std::uint32_t i = 0; i < item.length; ++i) read_value(reader.read_text());
  reader.leave_container();
}

/// Reads the pairs of a map form whose header `item` has been read (and its budget taken), calling
/// `read_field(index)` for each field met; unknown keys' values are skipped; a repeated field fails.
template <class ReadField>
Present read_msgpack_map_fields(codec::MsgpackReader& reader, const Shape& shape, const codec::MsgpackItem& item,
                                ReadField&& read_field) {
  Present present;
  for (std::uint32_t pair = 0; pair < item.length; ++pair) {
    int index = msgpack_field_key(reader, shape);
    if (index < 0) {
      reader.skip_value();
      continue;
    }
    if (present.has(index)) codec::MsgpackReader::fail(codec::duplicate_field(shape.fields[index]));
    read_field(static_cast<std::size_t>(index));
    present.add(index);
  }
  return present;
}

/// Reads the elements of an array form whose header `item` has been read: each field in order; a short
/// array fails with "invalid length N, expected struct X with K elements" (N at least
/// `min_reported_length`), a long one after the last field with "array had incorrect length, expected K".
template <class ReadField>
void read_msgpack_array_fields(const Shape& shape, std::size_t length, ReadField&& read_field,
                               std::size_t min_reported_length = 0) {
  for (std::size_t index = 0; index < shape.fields.size(); ++index) {
    if (index >= length) {
      codec::MsgpackReader::fail(codec::invalid_length(std::max(index, min_reported_length), shape.expected_elements()));
    }
    read_field(index);
  }
  if (length > shape.fields.size()) {
    codec::MsgpackReader::fail("array had incorrect length, expected " + std::to_string(shape.fields.size()));
  }
}

}  // namespace ploven::engine::record
