#pragma once
// The engine's JSON value: null, boolean, three number kinds, string, array and object. Every JSON text
// the system reads or writes passes through this type, so its rules are the format's rules: objects keep
// their keys in ascending byte order, non-negative integers are unsigned, negative ones signed, and a
// double is always finite.

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "platform/codec/text.h"
#include "platform/core/error.h"

namespace ploven::codec {

class Json;

namespace detail {

/// Constructs a string holding `text` at `at`. A text that fits the string's own small buffer is
/// copied without a library call: the buffer is made full size with a fixed-size fill and cut to the
/// text's size (both sizes known here, so the cut is a plain store), then the text is copied in.
inline void construct_string(std::string* at, std::string_view text) {
  constexpr std::size_t kSmall = 15;  // the small buffer of libstdc++ and libc++ strings holds at least this
  if (text.size() > kSmall) {
    std::construct_at(at, text);
    return;
  }
  std::construct_at(at, kSmall, '\0');
  at->resize(text.size());
  copy_short(at->data(), text.data(), text.size());
}

}  // namespace detail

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

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void clear() noexcept;
  void reserve(std::size_t n);

  const Json* find(std::string_view key) const noexcept;
  Json* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  /// Stores `value` under `key`, replacing an earlier value; `second` is true when the key is new.
  std::pair<iterator, bool> insert_or_assign(std::string key, Json value);
  /// The value under `key`, inserting null first when the key is absent.
  Json& operator[](std::string_view key);
  /// Removes `key`; true when it was there.
  bool erase(std::string_view key);

  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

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

  Json() noexcept {}
  Json(std::nullptr_t) noexcept {}
  Json(bool value) noexcept : kind_(Kind::Bool) { storage_.boolean = value; }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Json(T value) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (value < 0) {
        kind_ = Kind::I64;
        storage_.i64 = static_cast<std::int64_t>(value);
        return;
      }
    }
    kind_ = Kind::U64;
    storage_.u64 = static_cast<std::uint64_t>(value);
  }
  /// A non-finite value becomes null.
  Json(double value) noexcept {
    if (std::isfinite(value)) {
      kind_ = Kind::F64;
      storage_.f64 = value;
    }
  }
  /// Widened exactly to double (0.1f becomes 0.10000000149011612); a non-finite value becomes null.
  Json(float value) noexcept : Json(static_cast<double>(value)) {}
  Json(std::string value) noexcept : kind_(Kind::String) { std::construct_at(&storage_.string, std::move(value)); }
  Json(std::string_view value) : kind_(Kind::String) { std::construct_at(&storage_.string, value); }
  Json(const char* value) : Json(std::string_view(value)) {}
  Json(Array value) noexcept : kind_(Kind::Array) { std::construct_at(&storage_.array, std::move(value)); }
  Json(Object value) noexcept : kind_(Kind::Object) { std::construct_at(&storage_.object, std::move(value)); }

  Json(const Json& other);
  Json(Json&& other) noexcept : kind_(other.kind_) {
    if (kind_ < Kind::String) {
      std::memcpy(&storage_.u64, &other.storage_.u64, sizeof(std::uint64_t));  // scalars: the bytes are the value
    } else {
      take_owned(other);
    }
  }
  Json& operator=(const Json& other);
  Json& operator=(Json&& other) noexcept;
  ~Json() {
    // A string is released here, so that a container's loop over its elements makes no call for the
    // strings among them (most of them short, with nothing to release).
    if (kind_ == Kind::String) {
      std::destroy_at(&storage_.string);
    } else if (kind_ > Kind::String) {
      destroy_owned();
    }
  }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_u64() const noexcept { return kind_ == Kind::U64; }
  bool is_i64() const noexcept { return kind_ == Kind::I64; }
  bool is_f64() const noexcept { return kind_ == Kind::F64; }
  bool is_number() const noexcept { return kind_ == Kind::U64 || kind_ == Kind::I64 || kind_ == Kind::F64; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // Accessors of the held kind; asking for another kind throws std::bad_variant_access.
  bool as_bool() const { return expect(Kind::Bool).storage_.boolean; }
  std::uint64_t as_u64() const { return expect(Kind::U64).storage_.u64; }
  std::int64_t as_i64() const { return expect(Kind::I64).storage_.i64; }
  double as_f64() const { return expect(Kind::F64).storage_.f64; }
  const std::string& as_string() const { return expect(Kind::String).storage_.string; }
  std::string& as_string() { return expect(Kind::String).storage_.string; }
  const Array& as_array() const { return expect(Kind::Array).storage_.array; }
  Array& as_array() { return expect(Kind::Array).storage_.array; }
  const Object& as_object() const { return expect(Kind::Object).storage_.object; }
  Object& as_object() { return expect(Kind::Object).storage_.object; }

  // Replace the value in place (for builders that fill a container or string where it will stay).
  std::string& emplace_string(std::string_view text) {
    reset();
    detail::construct_string(&storage_.string, text);
    kind_ = Kind::String;
    return storage_.string;
  }
  Array& emplace_array() {
    reset();
    std::construct_at(&storage_.array);
    kind_ = Kind::Array;
    return storage_.array;
  }
  Object& emplace_object() {
    reset();
    std::construct_at(&storage_.object);
    kind_ = Kind::Object;
    return storage_.object;
  }

  /// Any number as a double (integers rounded to the nearest double); throws for other kinds.
  double number_as_f64() const;

  /// The debug rendering: Null, Bool(true), Number(1.5), String("a"), Array [..], Object {"k": ..}.
  std::string debug() const;

  friend bool operator==(const Json& a, const Json& b);

 private:
  union Storage {
    Storage() noexcept : u64(0) {}
    ~Storage() {}
    bool boolean;
    std::uint64_t u64;
    std::int64_t i64;
    double f64;
    std::string string;
    Array array;
    Object object;
  };

  const Json& expect(Kind kind) const {
    if (kind_ != kind) throw std::bad_variant_access();
    return *this;
  }
  Json& expect(Kind kind) {
    if (kind_ != kind) throw std::bad_variant_access();
    return *this;
  }
  void reset() noexcept {
    if (kind_ >= Kind::String) destroy_owned();
    kind_ = Kind::Null;
  }
  void destroy_owned() noexcept;
  /// Moves `other`'s string, array or object into this (whose kind is already set); `other` is left null.
  void take_owned(Json& other) noexcept;

  Kind kind_ = Kind::Null;
  Storage storage_;
};

// JsonObject's small members, defined here where Json is complete.
inline std::size_t JsonObject::size() const noexcept { return members_.size(); }
inline bool JsonObject::empty() const noexcept { return members_.empty(); }
inline void JsonObject::clear() noexcept { members_.clear(); }
inline void JsonObject::reserve(std::size_t n) { members_.reserve(n); }
inline JsonObject::iterator JsonObject::begin() noexcept { return members_.begin(); }
inline JsonObject::iterator JsonObject::end() noexcept { return members_.end(); }
inline JsonObject::const_iterator JsonObject::begin() const noexcept { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const noexcept { return members_.end(); }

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
  /// Adds a member whose value the caller then fills through the returned reference (valid until the
  /// next add). A key given twice keeps the later value.
  Json& add_key(std::string_view key) {
    const int order = !members_.empty() && sorted_ ? compare_keys(key, members_.back().first) : 1;
    return add_ordered_key(order, [key](std::string* at) { detail::construct_string(at, key); });
  }
  /// As add_key, for a reader that has worked out the key's byte order against the last key added
  /// itself (`order` negative, zero or positive; any value for the first key) and makes the key in
  /// place: `make_key(std::string*)` constructs it, and is called only when the member is new.
  template <class MakeKey>
  Json& add_ordered_key(int order, MakeKey&& make_key) {
    if (!members_.empty() && sorted_) {
      if (order == 0) {
        Json& last_value = members_.back().second;
        last_value = Json();  // a key given twice keeps the later value
        return last_value;
      }
      if (order < 0) sorted_ = false;
    }
    auto& member = members_.emplace_back();
    std::destroy_at(&member.first);  // an empty string: nothing to release
    make_key(&member.first);
    return member.second;
  }
  JsonObject finish() && {
    if (!sorted_) return std::move(*this).finish_unsorted();
    JsonObject object;
    object.members_ = std::move(members_);
    return object;
  }

 private:
  JsonObject finish_unsorted() &&;

  /// Byte order of two keys; keys are short and mostly differ early, so a plain loop beats a call.
  static int compare_keys(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }

  std::vector<JsonObject::value_type> members_;
  bool sorted_ = true;
};

}  // namespace ploven::codec
