/*
 * Turns a StateValue into a one-entry JSON object and back, with the variant name as key and the
 * payload as value. Writing takes the key from variant_name, and reading matches the key against
 * those same names before it decodes the payload. Malformed input ends in a StateValueError.
 */
#include "engine/state/state_value.h"

#include <string>

namespace ploven::engine {

using codec::Json;

std::string_view StateValue::kind_text(Kind kind) noexcept {
  switch (kind) {
    case Kind::Json: return "json";
    case Kind::Bytes: return "bytes";
    case Kind::Native: return "native";
  }
  return "json";
}

// These names are part of the serialized form and are matched exactly on reading, so changing one
// makes data already written unreadable.
std::string_view StateValue::variant_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Json: return "Json";
    case Kind::Bytes: return "Bytes";
    case Kind::Native: return "Native";
  }
  return "Json";
}

const BytesWrapper* StateValue::byte_payload() const noexcept {
  if (const auto* bytes = as_bytes()) return bytes;
  return as_native();
}

Json bytes_to_json(const BytesWrapper& bytes) {
  Json::Array items;
  items.reserve(bytes.size());
  for (std::uint8_t byte : bytes.bytes()) items.emplace_back(byte);
  return Json(std::move(items));
}

Json state_value_to_json(const StateValue& value) {
  Json::Object object;
  if (const Json* json = value.as_json()) {
    object.insert_or_assign(std::string(value.variant_name()), *json);
  } else {
    // The value is not Json here, so it is Bytes or Native and byte_payload has a buffer to
    // return.
    object.insert_or_assign(std::string(value.variant_name()), bytes_to_json(*value.byte_payload()));
  }
  return Json(std::move(object));
}

StateValue::Kind state_value_kind_from_name(std::string_view name) {
  for (auto kind : {StateValue::Kind::Json, StateValue::Kind::Bytes, StateValue::Kind::Native}) {
    if (name == StateValue::variant_name(kind)) return kind;
  }
  throw StateValueError("unknown variant `" + std::string(name) + "`, expected one of `Json`, `Bytes`, `Native`");
}

namespace {

// 255 is accepted; 256 and -1 get the range message; 1.5 or a string gets the type message.
std::uint8_t byte_from_json(const Json& item) {
  if (item.is_u64() && item.as_u64() <= 255) return static_cast<std::uint8_t>(item.as_u64());
  if (item.is_u64() || item.is_i64()) {
    throw StateValueError("invalid byte payload: integer out of range 0..255");
  }
  throw StateValueError("invalid byte payload: expected an integer 0..255 for each byte");
}

}  // namespace

// The string "AB" yields the bytes 65 and 66, the same as the array [65, 66]. bytes_to_json writes
// only the array form.
BytesWrapper bytes_from_json(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.as_string();
    return BytesWrapper(std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  if (!value.is_array()) {
    throw StateValueError("invalid byte payload: expected an array of integers 0..255 or a string");
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.as_array().size());
  for (const Json& item : value.as_array()) bytes.push_back(byte_from_json(item));
  return BytesWrapper(std::move(bytes));
}

StateValue state_value_from_json(const Json& value) {
  // The size test also protects the begin() below, which has no entry to refer to in an empty
  // object.
  if (!value.is_object() || value.as_object().size() != 1) {
    throw StateValueError("expected a map with a single key (`Json`, `Bytes` or `Native`)");
  }
  const auto& [name, payload] = *value.as_object().begin();
  switch (state_value_kind_from_name(name)) {
    case StateValue::Kind::Json: return StateValue::json(payload);
    case StateValue::Kind::Bytes: return StateValue::bytes(bytes_from_json(payload));
    case StateValue::Kind::Native: return StateValue::native(bytes_from_json(payload));
  }
  throw StateValueError("unreachable");
}

}  // namespace ploven::engine
