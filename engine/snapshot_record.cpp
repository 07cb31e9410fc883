/*
 * Matches record keys to field positions, finds missing required fields and reads UUIDs,
 * timestamps and bounded integers for the JSON and MessagePack snapshot readers. The functions
 * keep no state of their own: they advance the reader they are given and return a value or fail
 * through it. UUID and time parse errors are turned into the reader's failure, so they reach the
 * caller like other malformed input.
 */
#include "engine/snapshot_record.h"

#include "platform/codec/text.h"

namespace ploven::engine::record {

using codec::MsgpackItem;
using codec::MsgpackReader;

// The comparison is exact, and the result is the case number used by the callers' switches; -1
// marks an unknown key.
int Shape::index_of(std::string_view key) const noexcept {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// With count 3, field 2 optional and only field 0 present, the scan stops at 1. Once fields 0 and
// 1 are present it returns -1.
int Present::first_missing(std::size_t count, const Present& optional) const noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (!has(i) && !optional.has(i)) return static_cast<int>(i);
  }
  return -1;
}

// The order decides which error is seen: exhausted nesting on an extension comes first, then
// invalid UTF-8, then the wrong type.
void refuse(MsgpackReader& reader, const MsgpackItem& item, std::string_view expected) {
  if (item.kind == MsgpackItem::Kind::Extension) reader.enter_container();  // the budget goes first
  MsgpackReader::require_utf8(item);
  MsgpackReader::fail(codec::invalid_type(item.describe(), expected));
}

int msgpack_field_key(MsgpackReader& reader, const Shape& shape) {
  const MsgpackItem item = reader.read_item();
  switch (item.kind) {
    case MsgpackItem::Kind::String:
      // A key that is not UTF-8 cannot be a field name: it is an unknown key.
      return codec::is_valid_utf8(item.bytes) ? shape.index_of(item.bytes) : -1;
    case MsgpackItem::Kind::Binary: return shape.index_of(item.bytes);
    case MsgpackItem::Kind::Unsigned:
      // The comparison is made on the full 64-bit value before narrowing, so a huge position
      // cannot wrap round onto a real field.
      return item.unsigned_value < shape.fields.size() ? static_cast<int>(item.unsigned_value) : -1;
    default: refuse(reader, item, "field identifier");
  }
}

namespace {

constexpr std::string_view kTimestampExpected = "an RFC 3339 formatted date and time string";

// True for the MessagePack markers of small integers, nil, booleans, floats and sized integers.
// Strings, binaries, arrays, maps and extensions give false.
bool is_scalar_marker(std::uint8_t marker) noexcept {
  return marker <= 0x7f || marker >= 0xe0 || marker == 0xc0 || marker == 0xc2 || marker == 0xc3 ||
         (marker >= 0xca && marker <= 0xd3);
}

codec::Uuid uuid_of(std::string_view bytes) {
  codec::Uuid::Bytes raw{};
  // The copy has no bound of its own; both callers make sure of 16 bytes first.
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  return codec::Uuid(raw);
}

}  // namespace

codec::Uuid read_uuid(codec::JsonReader& reader) {
  if (reader.peek() != codec::JsonReader::Next::String) reader.fail_invalid_type("a formatted UUID string");
  std::string text = reader.read_string();
  try {
    return codec::Uuid::parse(text);
  } catch (const codec::UuidError& e) {
    reader.fail("UUID parsing failed: " + std::string(e.what()));
  }
}

codec::UtcTime read_timestamp(codec::JsonReader& reader) {
  std::string text = reader.read_string(kTimestampExpected);
  try {
    return codec::parse_rfc3339(text);
  } catch (const codec::TimeError& e) {
    reader.fail(e.what());
  }
}

std::uint64_t read_bounded_integer(MsgpackReader& reader, std::uint64_t max, std::string_view expected) {
  // The marker is examined alone, so a non-scalar is refused by its marker name before its length
  // or content is read.
  const std::uint8_t marker = reader.read_marker();
  if (!is_scalar_marker(marker)) {
    MsgpackItem refused;
    refused.marker = marker;
    MsgpackReader::fail("wrong msgpack marker " + refused.marker_name());
  }
  const MsgpackItem item = reader.read_item_after(marker);
  using Kind = MsgpackItem::Kind;
  if (item.kind == Kind::Unsigned && item.unsigned_value <= max) return item.unsigned_value;
  // Non-negative numbers in a signed encoding are accepted too. The sign is tested before the
  // cast, which would turn -1 into a huge value.
  if (item.kind == Kind::Signed && item.signed_value >= 0 && static_cast<std::uint64_t>(item.signed_value) <= max) {
    return static_cast<std::uint64_t>(item.signed_value);
  }
  // With a limit of 255, the integer 300 is an invalid value, while nil or a float is an invalid
  // type.
  if (item.kind == Kind::Unsigned || item.kind == Kind::Signed) {
    MsgpackReader::fail(codec::invalid_value(item.describe(), expected));
  }
  MsgpackReader::fail(codec::invalid_type(item.describe(), expected));
}

codec::Uuid read_uuid(MsgpackReader& reader) {
  const MsgpackItem item = reader.read_item();
  if (item.kind == MsgpackItem::Kind::Binary) {
    if (item.bytes.size() != 16) {
      MsgpackReader::fail("UUID parsing failed: invalid length: expected 16 bytes, found " +
                          std::to_string(item.bytes.size()));
    }
    return uuid_of(item.bytes);
  }
  // Sixteen raw bytes may also arrive as a string, but only if they are not valid UTF-8; readable
  // text of that length is refused as the wrong type.
  if (item.kind == MsgpackItem::Kind::String && item.bytes.size() == 16 && !codec::is_valid_utf8(item.bytes)) {
    return uuid_of(item.bytes);
  }
  refuse(reader, item, "a 16 byte array");
}

codec::UtcTime read_timestamp(MsgpackReader& reader) {
  const MsgpackItem item = reader.read_item();
  if (item.kind != MsgpackItem::Kind::String) refuse(reader, item, kTimestampExpected);
  MsgpackReader::require_utf8(item);
  try {
    return codec::parse_rfc3339(item.bytes);
  } catch (const codec::TimeError& e) {
    MsgpackReader::fail(e.what());
  }
}

}  // namespace ploven::engine::record
