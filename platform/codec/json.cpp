/*
 * Implements the parts of the JSON value that are not inline in the header. An object is a vector
 * kept sorted with unique keys: bulk construction sorts once and drops duplicates, while single
 * lookups and edits binary search for the key. A value is a tagged union, so copying, moving,
 * comparing and destroying switch on kind_ and touch just the live union member. Assignment goes
 * through a temporary and the constructors.
 */
#include "platform/codec/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>

#include "platform/codec/float_text.h"
#include "platform/codec/text.h"

namespace ploven::codec {
namespace {

// std::string compares bytes as unsigned, so keys outside ASCII sort after ASCII ones. This order
// must agree with member_less, or the binary search misses keys that the sort has placed.
bool key_less(const JsonObject::value_type& member, std::string_view key) noexcept { return member.first < key; }

bool member_less(const JsonObject::value_type& a, const JsonObject::value_type& b) noexcept {
  return a.first < b.first;
}

// Sorts members by key and keeps only the last of equal keys (stable sort, so "last" is input order).
std::vector<JsonObject::value_type> sort_and_dedupe(std::vector<JsonObject::value_type> members) {
  std::stable_sort(members.begin(), members.end(), member_less);
  auto out = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto next = std::next(it);
    // For a:1, b:2, a:3 the sort gives a:1, a:3, b:2; a:1 is skipped, a:3 moves to slot 0, b:2 to
    // slot 1, and the leftover tail is erased.
    if (next != members.end() && next->first == it->first) continue;  // a later one replaces it
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members.erase(out, members.end());
  return members;
}

void append_debug(std::string& out, const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null: out += "Null"; return;
    case Json::Kind::Bool: out += value.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case Json::Kind::U64: out += "Number(" + std::to_string(value.as_u64()) + ")"; return;
    case Json::Kind::I64: out += "Number(" + std::to_string(value.as_i64()) + ")"; return;
    case Json::Kind::F64:
      out += "Number(";
      // This layout forces a fractional digit, so the double 1 shows as Number(1.0) and the
      // integer 1 as Number(1).
      append_float(out, value.as_f64(), FloatLayout::Json);
      out += ')';
      return;
    case Json::Kind::String:
      out += "String(";
      append_debug_quoted(out, value.as_string());
      out += ')';
      return;
    case Json::Kind::Array: {
      out += "Array [";
      bool first = true;
      for (const Json& item : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += ']';
      return;
    }
    case Json::Kind::Object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, item] : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_debug_quoted(out, key);
        out += ": ";
        append_debug(out, item);
      }
      out += '}';
      return;
    }
  }
}

std::string position_suffix(std::string message, std::size_t line, std::size_t column) {
  // Lines count from 1, so 0 means the failure has no position and the text stays as it is.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

JsonObject::JsonObject(std::initializer_list<value_type> members)
    : members_(sort_and_dedupe(std::vector<value_type>(members))) {}

JsonObject JsonObject::from_members(std::vector<value_type> members) {
  JsonObject object;
  object.members_ = sort_and_dedupe(std::move(members));
  return object;
}

// The first member whose key is not less than `key`, or end. Callers must still compare the key;
// when it differs, this is the spot where inserting keeps the order.
JsonObject::iterator JsonObject::lower_bound(std::string_view key) noexcept {
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

JsonObject::const_iterator JsonObject::lower_bound(std::string_view key) const noexcept {
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

// The pointer leads into the vector, so an insert or erase can leave it dangling.
const Json* JsonObject::find(std::string_view key) const noexcept {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Json* JsonObject::find(std::string_view key) noexcept {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

std::pair<JsonObject::iterator, bool> JsonObject::insert_or_assign(std::string key, Json value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return {it, false};
  }
  // Inserting shifts the later members along, so adding n keys one by one in descending order
  // costs quadratic time; from_members sorts once instead.
  it = members_.emplace(it, std::move(key), std::move(value));
  return {it, true};
}

Json& JsonObject::operator[](std::string_view key) {
  auto it = lower_bound(key);
  if (it == members_.end() || it->first != key) it = members_.emplace(it, std::string(key), Json());
  return it->second;
}

bool JsonObject::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

// Storage starts out as the integer 0, and the live member is then constructed over it. If that
// throws, ~Json does not run, so kind_ being set already does no harm.
Json::Json(const Json& other) : kind_(other.kind_) {
  switch (other.kind_) {
    case Kind::String: std::construct_at(&storage_.string, other.storage_.string); return;
    case Kind::Array: std::construct_at(&storage_.array, other.storage_.array); return;
    case Kind::Object: std::construct_at(&storage_.object, other.storage_.object); return;
    default: std::memcpy(&storage_.u64, &other.storage_.u64, sizeof(std::uint64_t)); return;
  }
}

Json& Json::operator=(const Json& other) {
  if (this != &other) {
    Json copy(other);  // first, in case `other` lives inside this value
    // Nothing from here on throws, because the move constructor is noexcept; a copy that fails
    // above leaves this value as it was.
    std::destroy_at(this);
    std::construct_at(this, std::move(copy));
  }
  return *this;
}

// In value = std::move(value.as_array()[0]), destroying the array first would free the element
// before it is read, hence the temporary.
Json& Json::operator=(Json&& other) noexcept {
  if (this != &other) {
    Json moved(std::move(other));  // first, in case `other` lives inside this value
    std::destroy_at(this);
    std::construct_at(this, std::move(moved));
  }
  return *this;
}

void Json::take_owned(Json& other) noexcept {
  switch (kind_) {
    case Kind::String: std::construct_at(&storage_.string, std::move(other.storage_.string)); break;
    case Kind::Array: std::construct_at(&storage_.array, std::move(other.storage_.array)); break;
    case Kind::Object: std::construct_at(&storage_.object, std::move(other.storage_.object)); break;
    default: return;
  }
  // A moved-from string or container is still a live object: reset destroys it and marks `other`
  // null, so its destructor does not destroy it again. Scalars have returned before this.
  other.reset();
}

// Leaves kind_ as it was, so the caller must set it or be ending the value's life.
void Json::destroy_owned() noexcept {
  switch (kind_) {
    case Kind::String: std::destroy_at(&storage_.string); return;
    case Kind::Array: std::destroy_at(&storage_.array); return;
    case Kind::Object: std::destroy_at(&storage_.object); return;
    default: return;
  }
}

bool operator==(const Json& a, const Json& b) {
  // The integer 1 and the double 1.0 differ here, because their kinds do.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Json::Kind::Null: return true;
    case Json::Kind::Bool: return a.storage_.boolean == b.storage_.boolean;
    case Json::Kind::U64: return a.storage_.u64 == b.storage_.u64;
    case Json::Kind::I64: return a.storage_.i64 == b.storage_.i64;
    case Json::Kind::F64: return a.storage_.f64 == b.storage_.f64;
    case Json::Kind::String: return a.storage_.string == b.storage_.string;
    case Json::Kind::Array: return a.storage_.array == b.storage_.array;
    case Json::Kind::Object: return a.storage_.object == b.storage_.object;
  }
  return false;
}

double Json::number_as_f64() const {
  switch (kind()) {
    case Kind::U64: return static_cast<double>(as_u64());
    case Kind::I64: return static_cast<double>(as_i64());
    // Also reached by kinds that are not numbers, for which as_f64 throws std::bad_variant_access.
    default: return as_f64();
  }
}

std::string Json::debug() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

// The base is initialized first and works on a copy of the message, so the message can still be
// moved into message_ afterwards.
JsonError::JsonError(std::string message, std::size_t line, std::size_t column)
    : ploven::Error(position_suffix(message, line, column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

void JsonObjectBuilder::add(std::string key, Json value) {
  if (!members_.empty() && sorted_) {
    auto& last = members_.back();
    const int order = key.compare(last.first);
    if (order == 0) {
      last.second = std::move(value);  // a key given twice keeps the later value
      return;
    }
    // After a, c, b the flag drops at b. Later members are appended without comparison, and
    // finish_unsorted sorts them and resolves repeated keys.
    if (order < 0) sorted_ = false;
  }
  members_.emplace_back(std::move(key), std::move(value));
}

JsonObject JsonObjectBuilder::finish_unsorted() && {
  JsonObject object;
  object.members_ = sort_and_dedupe(std::move(members_));
  return object;
}

}  // namespace ploven::codec
