/*
 * Pulls typed values, arrays and records from a MessagePack reader on a caller's demand. Items
 * come from one stream with a single slot of lookahead, `pending_`: a null probe parks an item
 * there, a binary walked as an array puts its bytes there one by one, and value reads empty the
 * slot before touching the input. Open containers sit on `frames_`, whose top frame counts the
 * elements handed out. The caller must finish each element or field value before asking for the
 * next one, and close containers innermost first.
 */
#include "platform/codec/msgpack_value_reader.h"

#include "platform/codec/read_errors.h"
#include "platform/codec/text.h"

namespace ploven::codec {
namespace {

using Kind = MsgpackItem::Kind;

// A byte of a binary read as a sequence element: an unsigned integer item.
MsgpackItem byte_item(std::uint8_t byte) {
  MsgpackItem item;
  item.kind = Kind::Unsigned;
  // Matches the smallest encoding of the byte: 5 gets fixint marker 0x05, 200 gets the uint 8
  // marker 0xcc. next_number_item tests this marker, so it has to be a numeric one.
  item.marker = byte < 0x80 ? byte : 0xcc;
  item.unsigned_value = byte;
  return item;
}

// Wider than numbers: nil and both booleans pass too, so that they are refused later by their
// described value rather than by marker name.
bool is_number_marker(std::uint8_t marker) {
  return marker <= 0x7f || marker >= 0xe0 || (marker >= 0xca && marker <= 0xd3) || marker == 0xc0 ||
         marker == 0xc2 || marker == 0xc3;
}

}  // namespace

void MsgpackValueReader::fail(std::string message) const { MsgpackReader::fail(std::move(message)); }

MsgpackItem MsgpackValueReader::next_item() {
  if (pending_) {
    MsgpackItem item = *pending_;
    pending_.reset();
    return item;
  }
  return reader_.read_item();
}

// Integers are read by marker first: an item of another kind is refused before its contents are read.
MsgpackItem MsgpackValueReader::next_number_item() {
  const std::uint8_t marker = pending_ ? pending_->marker : reader_.read_marker();
  // A pending item was already decoded in full, so it is handed over whole; reading on after its
  // marker would consume bytes of the following item.
  if (pending_ && is_number_marker(marker)) return next_item();
  if (!is_number_marker(marker)) {
    // Only the marker is needed for the name: 0xa3 gives "FixStr(3)" without its three bytes being
    // read.
    MsgpackItem named;
    named.marker = marker;
    fail("wrong msgpack marker " + named.marker_name());
  }
  return reader_.read_item_after(marker);
}

MsgpackItem MsgpackValueReader::take() { return next_item(); }

void MsgpackValueReader::fail_invalid_type(std::string_view expected) {
  const MsgpackItem item = next_item();
  // Checked before the type, so a string with broken UTF-8 is reported as an encoding failure.
  MsgpackReader::require_utf8(item);
  fail(invalid_type(item.describe(), expected));
}

Json MsgpackValueReader::read_value() { return reader_.read_json(next_item()); }

void MsgpackValueReader::skip_value() { reader_.skip_rest(next_item()); }

std::string MsgpackValueReader::read_string(std::string_view expected) {
  return reader_.text_of(next_item(), expected);
}

bool MsgpackValueReader::read_bool(std::string_view expected) {
  const MsgpackItem item = next_item();
  if (item.kind == Kind::Bool) return item.boolean;
  MsgpackReader::require_utf8(item);
  fail(invalid_type(item.describe(), expected));
}

std::uint64_t MsgpackValueReader::read_unsigned(std::string_view expected, std::uint64_t max) {
  const MsgpackItem item = next_number_item();
  if (item.kind == Kind::Unsigned && item.unsigned_value <= max) return item.unsigned_value;
  // A signed item is accepted when its value is zero or more; the sign test must precede the cast,
  // which would turn -1 into 2^64 - 1.
  if (item.kind == Kind::Signed && item.signed_value >= 0 && static_cast<std::uint64_t>(item.signed_value) <= max) {
    return static_cast<std::uint64_t>(item.signed_value);
  }
  // An integer out of range is an invalid value, anything else an invalid type: with `max` 255,
  // 300 takes this path and 1.5 the next.
  if (item.kind == Kind::Unsigned || item.kind == Kind::Signed) fail(invalid_value(item.describe(), expected));
  fail(invalid_type(item.describe(), expected));
}

std::int64_t MsgpackValueReader::read_signed(std::string_view expected, std::int64_t min, std::int64_t max) {
  const MsgpackItem item = next_number_item();
  if (item.kind == Kind::Signed && item.signed_value >= min && item.signed_value <= max) return item.signed_value;
  // Bounded before the cast: 2^63 would otherwise wrap to the most negative value and could pass
  // the range test.
  if (item.kind == Kind::Unsigned &&
      item.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    const auto value = static_cast<std::int64_t>(item.unsigned_value);
    if (value >= min && value <= max) return value;
  }
  if (item.kind == Kind::Unsigned || item.kind == Kind::Signed) fail(invalid_value(item.describe(), expected));
  fail(invalid_type(item.describe(), expected));
}

double MsgpackValueReader::read_f64(std::string_view expected) {
  const MsgpackItem item = next_number_item();
  switch (item.kind) {
    case Kind::Float: return item.float_value;
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Kind::Unsigned: return static_cast<double>(item.unsigned_value);
    case Kind::Signed: return static_cast<double>(item.signed_value);
    default: fail(invalid_type(item.describe(), expected));
  }
}

float MsgpackValueReader::read_f32(std::string_view expected) { return static_cast<float>(read_f64(expected)); }

// Consumes the item only if it is nil. Any other item stays in `pending_`, with its header already
// taken from the input, and the next value read receives it.
bool MsgpackValueReader::read_null_if_present() {
  if (!pending_) {
    if (reader_.remaining() == 0) return false;  // the next read reports the end of input
    pending_ = reader_.read_item();
  }
  if (pending_->kind != Kind::Nil) return false;
  pending_.reset();
  return true;
}

void MsgpackValueReader::open(Frame::Kind kind, const MsgpackItem& item) {
  // A binary's payload was read with its header, so the frame views those bytes and spends no
  // nesting budget; close() mirrors this by giving none back.
  if (kind == Frame::Kind::Bytes) {
    frames_.push_back({kind, item.length, 0, item.bytes});
    return;
  }
  // Taken before the frame is pushed, so a depth refusal leaves no frame behind.
  reader_.enter_container();
  frames_.push_back({kind, item.length, 0, {}});
}

MsgpackValueReader::Frame MsgpackValueReader::close() {
  const Frame frame = frames_.back();
  frames_.pop_back();
  if (frame.kind != Frame::Kind::Bytes) reader_.leave_container();
  return frame;
}

void MsgpackValueReader::begin_array(std::string_view expected) {
  const MsgpackItem item = next_item();
  if (item.kind == Kind::Array) return open(Frame::Kind::Array, item);
  if (item.kind == Kind::Binary) return open(Frame::Kind::Bytes, item);
  MsgpackReader::require_utf8(item);
  fail(invalid_type(item.describe(), expected));
}

// Needs an open frame. For an array or map the element is still in the input; for a binary it is
// placed in `pending_`, where an unread previous byte would be overwritten.
bool MsgpackValueReader::next_element() {
  Frame& frame = frames_.back();
  if (frame.consumed >= frame.length) return false;
  if (frame.kind == Frame::Kind::Bytes) pending_ = byte_item(static_cast<std::uint8_t>(frame.bytes[frame.consumed]));
  ++frame.consumed;
  return true;
}

void MsgpackValueReader::end_array() {
  const Frame frame = close();
  // Reports how many elements the caller took: stopping after 3 of 5 gives "expected 3".
  if (frame.consumed < frame.length) fail("array had incorrect length, expected " + std::to_string(frame.consumed));
}

void MsgpackValueReader::begin_object(std::string_view expected) {
  const MsgpackItem item = next_item();
  if (item.kind == Kind::Map) return open(Frame::Kind::Map, item);
  MsgpackReader::require_utf8(item);
  fail(invalid_type(item.describe(), expected));
}

bool MsgpackValueReader::next_key(std::string& key) {
  Frame& frame = frames_.back();
  if (frame.consumed >= frame.length) return false;
  ++frame.consumed;
  // Read straight from the input, bypassing `pending_`, so the preceding value must have been
  // consumed.
  key = reader_.text_of(reader_.read_item(), "a string");
  return true;
}

void MsgpackValueReader::end_object() { close(); }

// The returned shape tells the caller how to go on: Object means fields by next_field, Array means
// positional values by next_element, which also covers a binary.
MsgpackValueReader::Shape MsgpackValueReader::begin_record(std::string_view expected) {
  const MsgpackItem item = next_item();
  switch (item.kind) {
    case Kind::Map: open(Frame::Kind::Map, item); return Shape::Object;
    case Kind::Array: open(Frame::Kind::Array, item); return Shape::Array;
    case Kind::Binary: open(Frame::Kind::Bytes, item); return Shape::Array;
    default:
      MsgpackReader::require_utf8(item);
      fail(invalid_type(item.describe(), expected));
  }
}

bool MsgpackValueReader::next_field(std::span<const std::string_view> names, int& index) {
  Frame& frame = frames_.back();
  if (frame.consumed >= frame.length) return false;
  ++frame.consumed;
  const MsgpackItem key = reader_.read_item();
  // Stays -1 for an unknown field. The call still returns true, and the caller must read or skip
  // that field's value to stay in step.
  index = -1;
  switch (key.kind) {
    case Kind::String:  // a string that is not UTF-8 matches no name: compared as bytes, like a binary
    case Kind::Binary:
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == key.bytes) index = static_cast<int>(i);
      }
      return true;
    case Kind::Unsigned:
      // An integer key is a position in `names`: with three names, 2 selects the last and 3 is
      // unknown.
      if (key.unsigned_value < names.size()) index = static_cast<int>(key.unsigned_value);
      return true;
    default: fail(invalid_type(key.describe(), "field identifier"));
  }
}

void MsgpackValueReader::fail_duplicate(std::string_view name) const { fail(duplicate_field(name)); }
void MsgpackValueReader::fail_missing(std::string_view name) const { fail(missing_field(name)); }

void MsgpackValueReader::fail_too_short(std::size_t present, std::string_view expected) const {
  fail(invalid_length(present, expected));
}

void MsgpackValueReader::end_record_array(std::size_t field_count) {
  const Frame frame = close();
  // Unlike end_array, names the record's field count rather than the number of elements taken.
  if (frame.consumed < frame.length) fail("array had incorrect length, expected " + std::to_string(field_count));
}

}  // namespace ploven::codec
