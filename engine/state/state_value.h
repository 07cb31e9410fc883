#pragma once
// A run's persistable state values: a JSON value, raw bytes, or bytes a language binding serialized
// with its own means. The kind travels with the value, so readers never have to guess.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/codec/json.h"
#include "platform/core/error.h"

namespace ploven::engine {

/// An owned, immutable byte buffer; written as a byte string wherever a format has byte strings.
/// A plain value: safe to copy and move between threads.
class BytesWrapper {
 public:
  BytesWrapper() = default;
  explicit BytesWrapper(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  explicit BytesWrapper(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  std::vector<std::uint8_t> into_bytes() && noexcept { return std::move(bytes_); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

  friend bool operator==(const BytesWrapper&, const BytesWrapper&) = default;

 private:
  std::vector<std::uint8_t> bytes_;
};

/// A fault in the serialized form of a state value; `what()` describes it (without any prefix, so
/// callers can put their own in front, e.g. "invalid StateValue dict: ").
class StateValueError : public Error {
 public:
  using Error::Error;
};

/// One state value: `Json`, `Bytes` (user bytes) or `Native` (binding-serialized bytes).
/// A plain value that owns its payload and shares nothing.
class StateValue {
 public:
  enum class Kind : std::uint8_t { Json, Bytes, Native };

  /// A JSON null (the `Json` kind).
  StateValue() = default;
  static StateValue json(codec::Json value) { return StateValue(Payload(std::in_place_index<0>, std::move(value))); }
  static StateValue bytes(BytesWrapper value) { return StateValue(Payload(std::in_place_index<1>, std::move(value))); }
  static StateValue native(BytesWrapper value) { return StateValue(Payload(std::in_place_index<2>, std::move(value))); }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  bool is_json() const noexcept { return kind() == Kind::Json; }
  bool is_bytes() const noexcept { return kind() == Kind::Bytes; }
  bool is_native() const noexcept { return kind() == Kind::Native; }

  /// "json", "bytes" or "native".
  std::string_view kind_text() const noexcept { return kind_text(kind()); }
  static std::string_view kind_text(Kind kind) noexcept;
  /// The variant name of the serialized form: "Json", "Bytes" or "Native".
  std::string_view variant_name() const noexcept { return variant_name(kind()); }
  static std::string_view variant_name(Kind kind) noexcept;

  /// The payload of the matching kind, or nullptr for another kind.
  const codec::Json* as_json() const noexcept { return std::get_if<0>(&payload_); }
  const BytesWrapper* as_bytes() const noexcept { return std::get_if<1>(&payload_); }
  const BytesWrapper* as_native() const noexcept { return std::get_if<2>(&payload_); }
  /// The byte payload of a `Bytes` or `Native` value, nullptr for `Json`.
  const BytesWrapper* byte_payload() const noexcept;

  friend bool operator==(const StateValue&, const StateValue&) = default;

 private:
  using Payload = std::variant<codec::Json, BytesWrapper, BytesWrapper>;
  explicit StateValue(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

/// The serialized form in JSON: {"Json": value}, {"Bytes": [b, ...]} or {"Native": [b, ...]}.
codec::Json state_value_to_json(const StateValue& value);

/// Reads the serialized form from a JSON value (also the form a converted Python dict takes).
/// Throws StateValueError for a value that is not a one-entry object with a known variant name, or a
/// byte payload that is neither an array of integers 0..255 nor a string (whose UTF-8 bytes are taken).
StateValue state_value_from_json(const codec::Json& value);

/// The variant of a serialized-form key, compared exactly; throws StateValueError for any other text.
/// Shared by every reader of the serialized form (JSON, MessagePack).
StateValue::Kind state_value_kind_from_name(std::string_view name);

/// A byte payload written as JSON: an array of integers 0..255, or a string taken as its UTF-8 bytes.
/// Throws StateValueError otherwise.
BytesWrapper bytes_from_json(const codec::Json& value);

/// A byte payload as a JSON array of integers, one per byte.
codec::Json bytes_to_json(const BytesWrapper& bytes);

}  // namespace ploven::engine
