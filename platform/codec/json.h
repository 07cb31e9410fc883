#pragma once
// The engine's JSON value: null, boolean, three number kinds, string, array and object. Every JSON text
// the system reads or writes passes through this type, so its rules are the format's rules: objects keep
// their keys in ascending byte order, non-negative integers are unsigned, negative ones signed, and a
// double is always finite.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/error.h"

namespace ploven::codec {

class Json;

/// A JSON object: members sorted by key in ascending byte order, each key once. A plain value; not
/// thread-safe for concurrent mutation. Iterators yield `std::pair<std::string, Json>`; a member's key
/// must not be changed through an iterator (that would break the order).
class JsonObject {
 public:
  using value_type = std::pair<std::string, Json>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  JsonObject() = default;
  /// Members in any order; when a key is given twice the later value wins.
  JsonObject(std::initializer_list<value_type> members);
  /// Members in any order; when a key is given twice the later value wins. O(n log n).
  static JsonObject from_members(std::vector<value_type> members);

  std::size_t size() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.empty(); }
  void clear() noexcept { members_.clear(); }
  void reserve(std::size_t n) { members_.reserve(n); }

  const Json* find(std::string_view key) const noexcept;
  Json* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  /// Stores `value` under `key`, replacing an earlier value; `second` is true when the key is new.
  std::pair<iterator, bool> insert_or_assign(std::string key, Json value);
  /// The value under `key`, inserting null first when the key is absent.
  Json& operator[](std::string_view key);
  /// Removes `key`; true when it was there.
  bool erase(std::string_view key);

  iterator begin() noexcept { return members_.begin(); }
  iterator end() noexcept { return members_.end(); }
  const_iterator begin() const noexcept { return members_.begin(); }
  const_iterator end() const noexcept { return members_.end(); }

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  friend class JsonObjectBuilder;
  iterator lower_bound(std::string_view key) noexcept;
  const_iterator lower_bound(std::string_view key) const noexcept;

  std::vector<value_type> members_;
};

/// A JSON value. Non-negative integers are held as U64 and negative ones as I64 whatever type they were
/// built from; a non-finite double becomes null. A plain value: copies are deep and independent.
class Json {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  using Array = std::vector<Json>;
  using Object = JsonObject;

  Json() noexcept = default;
  Json(std::nullptr_t) noexcept {}
  Json(bool value) noexcept : value_(std::in_place_index<1>, value) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Json(T value) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (value < 0) {
        value_.template emplace<3>(static_cast<std::int64_t>(value));
        return;
      }
    }
    value_.template emplace<2>(static_cast<std::uint64_t>(value));
  }
  /// A non-finite value becomes null.
  Json(double value) noexcept;
  /// Widened exactly to double (0.1f becomes 0.10000000149011612); a non-finite value becomes null.
  Json(float value) noexcept : Json(static_cast<double>(value)) {}
  Json(std::string value) noexcept : value_(std::in_place_index<5>, std::move(value)) {}
  Json(std::string_view value) : value_(std::in_place_index<5>, value) {}
  Json(const char* value) : value_(std::in_place_index<5>, value) {}
  Json(Array value) noexcept : value_(std::in_place_index<6>, std::move(value)) {}
  Json(Object value) noexcept : value_(std::in_place_index<7>, std::move(value)) {}

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_u64() const noexcept { return kind() == Kind::U64; }
  bool is_i64() const noexcept { return kind() == Kind::I64; }
  bool is_f64() const noexcept { return kind() == Kind::F64; }
  bool is_number() const noexcept { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Accessors of the held kind; asking for another kind throws std::bad_variant_access.
  bool as_bool() const { return std::get<1>(value_); }
  std::uint64_t as_u64() const { return std::get<2>(value_); }
  std::int64_t as_i64() const { return std::get<3>(value_); }
  double as_f64() const { return std::get<4>(value_); }
  const std::string& as_string() const { return std::get<5>(value_); }
  std::string& as_string() { return std::get<5>(value_); }
  const Array& as_array() const { return std::get<6>(value_); }
  Array& as_array() { return std::get<6>(value_); }
  const Object& as_object() const { return std::get<7>(value_); }
  Object& as_object() { return std::get<7>(value_); }

  /// Any number as a double (integers rounded to the nearest double); throws for other kinds.
  double number_as_f64() const;

  /// The debug rendering: Null, Bool(true), Number(1.5), String("a"), Array [..], Object {"k": ..}.
  std::string debug() const;

  friend bool operator==(const Json& a, const Json& b) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> value_;
};

/// A failure to read or write JSON. `message()` is the reader's text without position; `line()` and
/// `column()` give where reading stopped (line counted from 1, column = bytes consumed on that line;
/// both 0 when the failure has no position); `what()` appends " at line L column C" when it has one.
class JsonError : public ploven::Error {
 public:
  JsonError(std::string message, std::size_t line, std::size_t column);
  const std::string& message() const noexcept { return message_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

/// Reads one JSON document: whitespace around the value, nothing else after it. Objects with a key given
/// twice keep the later value. Arrays and objects nest at most 127 levels (the 128th fails with
/// "recursion limit exceeded"). Throws JsonError.
Json parse_json(std::string_view text);

/// The compact text: no whitespace, object keys in ascending byte order, shortest round-trip floats.
std::string to_json_string(const Json& value);
/// Appends the compact text of `value` to `out`.
void write_json(std::string& out, const Json& value);
/// The indented text: two spaces per level, ": " after keys, no line break after the last brace.
std::string to_json_pretty(const Json& value);

/// Collects object members in ascending key order without searching; falls back to sorting when a key
/// arrives out of order. Used by the readers, which mostly see sorted keys. Single-threaded.
class JsonObjectBuilder {
 public:
  void reserve(std::size_t n) { members_.reserve(n); }
  void add(std::string key, Json value);
  JsonObject finish() &&;

 private:
  std::vector<JsonObject::value_type> members_;
  bool sorted_ = true;
};

}  // namespace ploven::codec
