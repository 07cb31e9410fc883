/*
 * Walks an in-memory Json tree with one pending pointer, next_, and a stack of container frames.
 * Reads take the pending value through next_or_fail, while next_element, next_key and next_field
 * set it from the top frame. Opening a container consumes the pending value and pushes a frame
 * that the matching end call pops, so begins and ends must nest. Refusals throw through fail.
 */
#include "platform/codec/json_value_reader.h"

#include "platform/codec/read_errors.h"

namespace ploven::codec {

void JsonValueReader::fail(std::string message) const { throw JsonError(std::move(message), 0, 0); }

const Json& JsonValueReader::next_or_fail() {
  // Only a caller that reads past what next_element/next_key offered gets here.
  if (next_ == nullptr) fail("no value to read");
  const Json& value = *next_;
  // Cleared before any type check, so a value is spent even when refused, and a second read
  // without a new offer fails instead of repeating it.
  next_ = nullptr;
  return value;
}

const Json& JsonValueReader::take() { return next_or_fail(); }

void JsonValueReader::fail_invalid_type(std::string_view expected) {
  fail(invalid_type(found::json(next_or_fail()), expected));
}

Json JsonValueReader::read_value() { return next_or_fail(); }

void JsonValueReader::skip_value() { next_or_fail(); }

std::string JsonValueReader::read_string(std::string_view expected) {
  const Json& value = next_or_fail();
  if (!value.is_string()) fail(invalid_type(found::json(value), expected));
  return value.as_string();
}

bool JsonValueReader::read_bool(std::string_view expected) {
  const Json& value = next_or_fail();
  if (!value.is_bool()) fail(invalid_type(found::json(value), expected));
  return value.as_bool();
}

std::uint64_t JsonValueReader::read_unsigned(std::string_view expected, std::uint64_t max) {
  const Json& value = next_or_fail();
  if (value.is_u64() && value.as_u64() <= max) return value.as_u64();
  // An integer above the limit is an invalid value, while other kinds are an invalid type: with
  // max 255, 300 fails here and a string fails below.
  if (value.is_u64() || value.is_i64()) fail(invalid_value(found::json(value), expected));
  fail(invalid_type(found::json(value), expected));
}

std::int64_t JsonValueReader::read_signed(std::string_view expected, std::int64_t min, std::int64_t max) {
  const Json& value = next_or_fail();
  if (value.is_i64() && value.as_i64() >= min && value.as_i64() <= max) return value.as_i64();
  // Without this bound the cast could wrap a large number into range: 18446744073709551615 would
  // become -1.
  if (value.is_u64() && value.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    const auto number = static_cast<std::int64_t>(value.as_u64());
    if (number >= min && number <= max) return number;
  }
  if (value.is_u64() || value.is_i64()) fail(invalid_value(found::json(value), expected));
  fail(invalid_type(found::json(value), expected));
}

double JsonValueReader::read_f64(std::string_view expected) {
  const Json& value = next_or_fail();
  if (!value.is_number()) fail(invalid_type(found::json(value), expected));
  return value.number_as_f64();
}

float JsonValueReader::read_f32(std::string_view expected) { return static_cast<float>(read_f64(expected)); }

bool JsonValueReader::read_null_if_present() {
  // A value other than null stays pending, so the caller can go on to a typed read of it.
  if (next_ == nullptr || !next_->is_null()) return false;
  next_ = nullptr;
  return true;
}

void JsonValueReader::begin_array(std::string_view expected) {
  const Json& value = next_or_fail();
  if (!value.is_array()) fail(invalid_type(found::json(value), expected));
  frames_.push_back({&value, 0});
}

bool JsonValueReader::next_element() {
  Frame& frame = frames_.back();
  const auto& elements = frame.container->as_array();
  if (frame.index >= elements.size()) return false;
  // The index moves when an element is offered, not when it is read, so an unread element is
  // simply replaced by the next one.
  next_ = &elements[frame.index++];
  return true;
}

void JsonValueReader::end_array() {
  const Frame frame = frames_.back();
  frames_.pop_back();
  const std::size_t length = frame.container->as_array().size();
  // The message gives the full length, not the remainder: closing an array of 5 after 3 offers
  // reports 5.
  if (frame.index < length) fail(invalid_length(length, "fewer elements in array"));
}

void JsonValueReader::begin_object(std::string_view expected) {
  const Json& value = next_or_fail();
  if (!value.is_object()) fail(invalid_type(found::json(value), expected));
  frames_.push_back({&value, 0});
}

bool JsonValueReader::next_key(std::string& key) {
  Frame& frame = frames_.back();
  const auto& members = frame.container->as_object();
  if (frame.index >= members.size()) return false;
  const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(frame.index++));
  key = member.first;
  next_ = &member.second;
  return true;
}

// Unlike end_array, this accepts members not yet visited.
void JsonValueReader::end_object() { frames_.pop_back(); }

JsonValueReader::Shape JsonValueReader::begin_record(std::string_view expected) {
  // Only peeks, leaving the value for the begin call to consume. A scalar or an absent value falls
  // through to begin_object, which refuses it.
  if (next_ != nullptr && next_->is_array()) {
    begin_array(expected);
    return Shape::Array;
  }
  begin_object(expected);
  return Shape::Object;
}

bool JsonValueReader::next_field(std::span<const std::string_view> names, int& index) {
  Frame& frame = frames_.back();
  const auto& members = frame.container->as_object();
  if (frame.index >= members.size()) return false;
  const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(frame.index++));
  next_ = &member.second;
  // An unknown member keeps -1 but its value is still pending. With names {"id", "size"}, member
  // "size" gives 1 and "color" gives -1.
  index = -1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == member.first) index = static_cast<int>(i);
  }
  return true;
}

void JsonValueReader::fail_duplicate(std::string_view name) const { fail(duplicate_field(name)); }
void JsonValueReader::fail_missing(std::string_view name) const { fail(missing_field(name)); }

void JsonValueReader::fail_too_short(std::size_t present, std::string_view expected) {
  fail(invalid_length(present, expected));
}

void JsonValueReader::end_record_array(std::size_t) { end_array(); }

}  // namespace ploven::codec
