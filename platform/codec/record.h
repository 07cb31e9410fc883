#pragma once
// Record readers: a record states its fields once and is read from JSON text (JsonReader), from a JSON
// value (JsonValueReader) or from MessagePack (MsgpackValueReader) with the system's rules:
//  - object form: members in any order, unknown keys skipped with their value, a field given twice fails
//    with "duplicate field `x`", a required field that is absent with "missing field `x`" (the first
//    absent one in field order);
//  - positional form: an array of the field values in field order; when it ends early a field with a
//    default takes it, any other fails with "invalid length N, expected struct X with M elements";
//  - anything else fails with "invalid type: {found}, expected struct X".
//
//   struct Event { std::string event_type; Json data; std::optional<std::string> source_step; };
//   inline const auto& record_spec(std::type_identity<Event>) {
//     static const auto spec = codec::record<Event>("struct SerializedEvent",
//         codec::field("event_type", &Event::event_type),
//         codec::field("data", &Event::data),
//         codec::field("source_step", &Event::source_step));   // std::optional: may be absent
//     return spec;
//   }
//   Event e = codec::read_json_text<Event>(text);
//
// `record_spec` is found by argument-dependent lookup in the record type's namespace. Field values are
// read by `read_into(source, member)`, overloaded below for strings, booleans, integers, floats, Json,
// std::optional, std::vector, std::map, Uuid, UtcTime and nested records; a field may name its own
// reader instead.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/json_reader.h"
#include "platform/codec/json_value_reader.h"
#include "platform/codec/msgpack.h"
#include "platform/codec/msgpack_value_reader.h"
#include "platform/codec/read_errors.h"
#include "platform/codec/time.h"
#include "platform/codec/uuid.h"

namespace ploven::codec {

/// What an absent field means.
enum class Presence : std::uint8_t {
  /// Absent fails: "missing field `x`", or "invalid length" in positional form.
  Required,
  /// Absent in object form leaves the member as the record's default (std::optional: empty); positional
  /// records must still carry it.
  Optional,
  /// Absent in either form leaves the member as the record's default.
  Defaulted,
};

/// Types with a record description found by `record_spec(std::type_identity<T>{})`.
template <class T>
concept DescribedRecord = requires { record_spec(std::type_identity<T>{}); };

/// The record protocol: what `read_record` asks of a source (JsonReader, JsonValueReader,
/// MsgpackValueReader, and the Python layer's PyRecordReader), stated once.
///  - `begin_record(expected)` opens the next value as a record and says its form (Shape::Object or
///    Shape::Array), refusing any other value as not `expected` ("struct Name");
///  - object form: `next_field(names, index)` before each member, false at the end, `index` the member
///    key's position in `names` or -1 for an unknown key (whose value the caller skips with
///    `skip_value`); `fail_duplicate(name)` for a key given twice; `end_record_object()` closes the
///    record; then `fail_missing(name)` for the first absent required field;
///  - positional form: `next_element()` before each field, false when the array ends early;
///    `fail_too_short(present, expected)` when a field without a default is missing;
///    `end_record_array(field_count)` closes it (a source refuses elements left over);
///  - each refusal throws the source's JsonError, placed where the system's reader places it.
template <class Source>
concept RecordSource = requires(Source& in, std::string_view text, std::span<const std::string_view> names, int& index,
                                std::size_t count) {
  { in.begin_record(text) } -> std::same_as<JsonReader::Shape>;
  { in.next_field(names, index) } -> std::same_as<bool>;
  in.skip_value();
  in.fail_duplicate(text);
  in.end_record_object();
  in.fail_missing(text);
  { in.next_element() } -> std::same_as<bool>;
  in.fail_too_short(count, text);
  in.end_record_array(count);
};
static_assert(RecordSource<JsonReader> && RecordSource<JsonValueReader> && RecordSource<MsgpackValueReader>);

// Declared ahead of the container readers below, which may hold records and each other: sources from
// other namespaces (the Python layer's) would not find them by argument-dependent lookup.
template <class Source, DescribedRecord T>
void read_into(Source& in, T& out);
template <class Source, class T>
void read_into(Source& in, std::optional<T>& out);
template <class Source, class T>
void read_into(Source& in, std::vector<T>& out);
template <class Source, class T>
void read_into(Source& in, std::map<std::string, T>& out);
template <class Source, class T>
void read_into(Source& in, std::unordered_map<std::string, T>& out);

// ---- value readers ----

template <class T>
constexpr std::string_view integer_type_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
  }
}

template <class Source>
void read_into(Source& in, std::string& out) {
  out = in.read_string("a string");
}

template <class Source>
void read_into(Source& in, bool& out) {
  out = in.read_bool("a boolean");
}

template <class Source, std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
void read_into(Source& in, T& out) {
  out = static_cast<T>(in.read_unsigned(integer_type_name<T>(), std::numeric_limits<T>::max()));
}

template <class Source, std::signed_integral T>
void read_into(Source& in, T& out) {
  out = static_cast<T>(
      in.read_signed(integer_type_name<T>(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

template <class Source>
void read_into(Source& in, double& out) {
  out = in.read_f64("f64");
}

template <class Source>
void read_into(Source& in, float& out) {
  out = in.read_f32("f32");
}

template <class Source>
void read_into(Source& in, Json& out) {
  out = in.read_value();
}

/// Null (nil) or absent is empty.
template <class Source, class T>
void read_into(Source& in, std::optional<T>& out) {
  if (in.read_null_if_present()) {
    out.reset();
    return;
  }
  T value{};
  read_into(in, value);
  out = std::move(value);
}

template <class Source, class T>
void read_into(Source& in, std::vector<T>& out) {
  in.begin_array("a sequence");
  out.clear();
  while (in.next_element()) {
    T value{};
    read_into(in, value);
    out.push_back(std::move(value));
  }
  in.end_array();
}

/// A key given twice keeps the later value.
template <class Source, class Map>
void read_map_into(Source& in, Map& out) {
  in.begin_object("a map");
  out.clear();
  std::string key;
  while (in.next_key(key)) {
    typename Map::mapped_type value{};
    read_into(in, value);
    out.insert_or_assign(key, std::move(value));
  }
  in.end_object();
}

template <class Source, class T>
void read_into(Source& in, std::map<std::string, T>& out) {
  read_map_into(in, out);
}

template <class Source, class T>
void read_into(Source& in, std::unordered_map<std::string, T>& out) {
  read_map_into(in, out);
}

/// A UUID in one of its text forms; "UUID parsing failed: ..." for other text.
template <class Source>
void read_into(Source& in, Uuid& out) {
  const std::string text = in.read_string("a formatted UUID string");
  try {
    out = Uuid::parse(text);
  } catch (const UuidError& e) {
    in.fail(std::string("UUID parsing failed: ") + e.what());
  }
}

/// In MessagePack a UUID is a binary of 16 bytes (or a 16-byte string that is not UTF-8).
void read_into(MsgpackValueReader& in, Uuid& out);
/// In MessagePack a date and time is a string; a binary is refused.
void read_into(MsgpackValueReader& in, UtcTime& out);

/// An RFC 3339 date and time, any offset, converted to UTC; the date parser's text when it does not read.
template <class Source>
void read_into(Source& in, UtcTime& out) {
  const std::string text = in.read_string("an RFC 3339 formatted date and time string");
  try {
    out = parse_rfc3339(text);
  } catch (const TimeError& e) {
    in.fail(e.what());
  }
}

// ---- record descriptions ----

/// Reads a member with `read_into`.
struct ReadDefault {
  template <class Source, class T>
  void operator()(Source& in, T& out) const {
    read_into(in, out);
  }
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

/// When a record writer (record_write.h) leaves a field out.
enum class WriteRule : std::uint8_t {
  /// Always written, except an empty std::optional, which is left out.
  Default,
  /// Also left out when the member is an empty container (a list whose absence and emptiness are one).
  OmitEmpty,
  /// An empty std::optional is written as null instead of being left out.
  NullWhenAbsent,
};

/// One field of a record: its name, the member it fills, what absence means and how it is read. A
/// reader with a `write(writer, member)` member also writes the field (see record_write.h).
template <class Record, class Member, class Reader = ReadDefault>
struct Field {
  using record_type = Record;
  using member_type = Member;
  using reader_type = Reader;
  std::string_view name;
  Member Record::*member;
  Presence presence;
  Reader reader;
  WriteRule write = WriteRule::Default;

  /// The same field with another write rule.
  constexpr Field written(WriteRule rule) const {
    Field copy = *this;
    copy.write = rule;
    return copy;
  }
};

/// Whether a record writer writes `field` of `record` (its key and value) under the field's write rule.
template <class Record, class FieldType>
bool field_written(const FieldType& field, const Record& record) {
  using Member = typename FieldType::member_type;
  const Member& member = record.*(field.member);
  if constexpr (is_optional_v<Member>) {
    return member.has_value() || field.write == WriteRule::NullWhenAbsent;
  } else if constexpr (requires { member.empty(); }) {
    return field.write != WriteRule::OmitEmpty || !member.empty();
  } else {
    return true;
  }
}

/// A field read with `read_into`; Optional when the member is a std::optional, otherwise Required.
template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member, is_optional_v<Member> ? Presence::Optional : Presence::Required, {}};
}

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member, Presence presence) {
  return {name, member, presence, {}};
}

/// A field with its own reader: `reader(source, member)` for any source.
template <class Record, class Member, class Reader>
constexpr Field<Record, Member, Reader> field(std::string_view name, Member Record::*member, Presence presence,
                                              Reader reader) {
  return {name, member, presence, std::move(reader)};
}

/// A record: what the readers call it in their refusals ("struct WorkflowSnapshot", "struct variant
/// ImageSource::Url") and its fields in declared order. Immutable; share it freely.
template <class Record, class... Fields>
class RecordSpec {
 public:
  static constexpr std::size_t kFieldCount = sizeof...(Fields);

  constexpr explicit RecordSpec(std::string_view expecting, Fields... fields)
      : expecting_(expecting), fields_(std::move(fields)...), names_{fields.name...}, presences_{fields.presence...} {}

  /// The fields, for writers that walk them in declared order.
  const std::tuple<Fields...>& fields() const noexcept { return fields_; }

  std::string_view expecting() const noexcept { return expecting_; }
  std::span<const std::string_view> names() const noexcept { return names_; }
  Presence presence(std::size_t index) const noexcept { return presences_[index]; }
  /// "struct X with N elements".
  std::string expecting_positional() const {
    return std::string(expecting_) + " with " + std::to_string(kFieldCount) + (kFieldCount == 1 ? " element" : " elements");
  }

  template <class Source>
  void read_field(std::size_t index, Source& in, Record& record) const {
    std::apply(
        [&](const auto&... field) {
          std::size_t i = 0;
          ((i++ == index ? field.reader(in, record.*(field.member)) : void()), ...);
        },
        fields_);
  }

 private:
  std::string_view expecting_;
  std::tuple<Fields...> fields_;
  std::array<std::string_view, kFieldCount> names_;
  std::array<Presence, kFieldCount> presences_;
};

template <class Record, class... Fields>
constexpr RecordSpec<Record, Fields...> record(std::string_view expecting, Fields... fields) {
  return RecordSpec<Record, Fields...>(expecting, std::move(fields)...);
}

/// Reads one record from any source, in object or positional form.
template <RecordSource Source, class Record, class... Fields>
Record read_record(Source& in, const RecordSpec<Record, Fields...>& spec) {
  constexpr std::size_t kCount = sizeof...(Fields);
  Record record{};
  if (in.begin_record(spec.expecting()) == JsonReader::Shape::Object) {
    std::array<bool, kCount> seen{};
    int index = -1;
    while (in.next_field(spec.names(), index)) {
      if (index < 0) {
        in.skip_value();
        continue;
      }
      const auto at = static_cast<std::size_t>(index);
      if (seen[at]) in.fail_duplicate(spec.names()[at]);
      seen[at] = true;
      spec.read_field(at, in, record);
    }
    in.end_record_object();
    for (std::size_t i = 0; i < kCount; ++i) {
      if (!seen[i] && spec.presence(i) == Presence::Required) in.fail_missing(spec.names()[i]);
    }
    return record;
  }
  bool ended = false;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (!ended && in.next_element()) {
      spec.read_field(i, in, record);
      continue;
    }
    ended = true;
    if (spec.presence(i) != Presence::Defaulted) in.fail_too_short(i, spec.expecting_positional());
  }
  in.end_record_array(kCount);
  return record;
}

template <class Source, DescribedRecord T>
void read_into(Source& in, T& out) {
  out = read_record(in, record_spec(std::type_identity<T>{}));
}

// ---- enums ----

/// The position of `name` in `names` (compared byte for byte), or -1.
inline int name_index(std::string_view name, std::span<const std::string_view> names) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

/// An externally tagged value: {"Name": payload} (in MessagePack a one-pair map, or the variant's
/// position as the key). Calls `read_payload(index, source)` for the variant found. Refusals: "unknown
/// variant `x`, expected one of ...", and, for a bare name without a payload, "invalid type: unit
/// variant, expected newtype variant".
template <class Source, class ReadPayload>
void read_tagged_variant(Source& in, std::span<const std::string_view> names, ReadPayload&& read_payload);

/// An internally tagged value: an object whose member `tag` names the variant, the other members being
/// the variant's fields (or an array whose first element is the name). Calls `read_payload(index,
/// JsonValueReader&)` positioned at the whole value. `expecting` is "internally tagged enum X".
template <class Source, class ReadPayload>
void read_internally_tagged(Source& in, std::string_view expecting, std::string_view tag,
                            std::span<const std::string_view> names, ReadPayload&& read_payload);

// ---- entry points ----

/// Reads a T from a whole JSON document (only whitespace may follow). Throws JsonError.
template <class T>
T read_json_text(std::string_view text) {
  JsonReader in(text);
  T value{};
  read_into(in, value);
  in.finish();
  return value;
}

/// Reads a T out of a JSON value. Throws JsonError (without position).
template <class T>
T read_json_value(const Json& json) {
  JsonValueReader in(json);
  T value{};
  read_into(in, value);
  return value;
}

/// Reads a T from the front of MessagePack bytes (bytes after it are ignored). Throws MsgpackError.
template <class T>
T read_msgpack(std::span<const std::uint8_t> bytes) {
  MsgpackReader reader(bytes);
  MsgpackValueReader in(reader);
  T value{};
  read_into(in, value);
  return value;
}

// ---- enum helpers: the source-specific halves ----

namespace detail {
int begin_tagged_variant(JsonReader& in, std::span<const std::string_view> names);
void end_tagged_variant(JsonReader& in);
int begin_tagged_variant(JsonValueReader& in, std::span<const std::string_view> names);
inline void end_tagged_variant(JsonValueReader&) {}
int begin_tagged_variant(MsgpackValueReader& in, std::span<const std::string_view> names);
inline void end_tagged_variant(MsgpackValueReader&) {}
/// Splits an internally tagged value into the variant's index and the value its fields are read from.
int split_internal_tag(const Json& value, std::string_view expecting, std::string_view tag,
                       std::span<const std::string_view> names, Json& fields);
}  // namespace detail

template <class Source, class ReadPayload>
void read_tagged_variant(Source& in, std::span<const std::string_view> names, ReadPayload&& read_payload) {
  const int index = detail::begin_tagged_variant(in, names);
  read_payload(index, in);
  detail::end_tagged_variant(in);
}

template <class Source, class ReadPayload>
void read_internally_tagged(Source& in, std::string_view expecting, std::string_view tag,
                            std::span<const std::string_view> names, ReadPayload&& read_payload) {
  const Json whole = in.read_value();
  try {
    Json fields;
    const int index = detail::split_internal_tag(whole, expecting, tag, names, fields);
    JsonValueReader variant(fields);
    read_payload(index, variant);
  } catch (const JsonError& e) {
    in.fail(e.message());  // the source's own error type, at its position
  }
}

}  // namespace ploven::codec
