#pragma once
// The MessagePack record writer: a record described once (record.h) is written as a map of its fields
// keyed by name, in declared order, every header and number in its smallest form (MsgpackWriter) — the
// form record.h's MessagePack reader takes first. An empty std::optional is left out unless its field
// says otherwise (WriteRule), as the JSON writers of record_write.h do; a nested record is written by its
// own description.
//
//   std::vector<std::uint8_t> bytes = codec::to_msgpack_record(checkpoint);
//
// Values are written by `write_msgpack(writer, value, depth)`, overloaded below for strings, booleans,
// integers, floats, Json, std::optional (nil when empty), std::vector, std::map, Uuid (a binary of its 16
// bytes), UtcTime (its RFC 3339 text in UTC) and described records; a value type's own namespace may add
// overloads (found by argument-dependent lookup). `depth` counts the containers around the value: a JSON
// value is written with the nesting its reader has left there (msgpack_json_room), so that a value the
// reader could not take back is refused with MsgpackError ("depth limit exceeded") rather than written.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/msgpack.h"
#include "platform/codec/record.h"
#include "platform/codec/time.h"
#include "platform/codec/uuid.h"

namespace ploven::codec {

/// How many levels a JSON value written inside `depth` containers may nest and still be read back: the
/// MessagePack readers take 127 levels, as the JSON readers do, the outermost record's map counting as
/// the first.
constexpr int msgpack_json_room(int depth) { return MsgpackReader::kDepthBudget - 1 - depth; }

// ---- value writers (all declared before the templates that call them) ----

inline void write_msgpack(MsgpackWriter& out, const std::string& text, int) { out.write_string(text); }
inline void write_msgpack(MsgpackWriter& out, bool flag, int) { out.write_bool(flag); }

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
void write_msgpack(MsgpackWriter& out, T number, int) {
  out.write_unsigned(number);
}

template <std::signed_integral T>
void write_msgpack(MsgpackWriter& out, T number, int) {
  out.write_signed(number);
}

inline void write_msgpack(MsgpackWriter& out, double number, int) { out.write_f64(number); }
inline void write_msgpack(MsgpackWriter& out, float number, int) { out.write_f32(number); }
inline void write_msgpack(MsgpackWriter& out, const Json& json, int depth) {
  out.write_json(json, msgpack_json_room(depth));
}
inline void write_msgpack(MsgpackWriter& out, const Uuid& id, int) { out.write_binary(id.bytes()); }
inline void write_msgpack(MsgpackWriter& out, const UtcTime& time, int) { out.write_string(time.to_rfc3339_z()); }

template <class T>
void write_msgpack(MsgpackWriter& out, const std::optional<T>& value, int depth);
template <class T>
void write_msgpack(MsgpackWriter& out, const std::vector<T>& values, int depth);
template <class T>
void write_msgpack(MsgpackWriter& out, const std::map<std::string, T>& members, int depth);
template <DescribedRecord T>
void write_msgpack(MsgpackWriter& out, const T& record, int depth);

/// Nil when empty.
template <class T>
void write_msgpack(MsgpackWriter& out, const std::optional<T>& value, int depth) {
  if (value) {
    write_msgpack(out, *value, depth);
  } else {
    out.write_nil();
  }
}

template <class T>
void write_msgpack(MsgpackWriter& out, const std::vector<T>& values, int depth) {
  out.write_array_header(values.size());
  for (const T& value : values) write_msgpack(out, value, depth + 1);
}

template <class T>
void write_msgpack(MsgpackWriter& out, const std::map<std::string, T>& members, int depth) {
  out.write_map_header(members.size());
  for (const auto& [key, value] : members) {
    out.write_string(key);
    write_msgpack(out, value, depth + 1);
  }
}

// ---- records ----

/// The members of `record` as a map, at `depth` (its fields one deeper). A field with a reader of its
/// own has no MessagePack writer here.
template <class Record, class... Fields>
void write_msgpack_record(MsgpackWriter& out, const Record& record, const RecordSpec<Record, Fields...>& spec,
                          int depth) {
  static_assert((std::is_same_v<typename Fields::reader_type, ReadDefault> && ...),
                "a field read by a reader of its own is not written to MessagePack");
  std::size_t written = 0;
  std::apply([&](const auto&... field) { ((written += field_written(field, record) ? 1 : 0), ...); }, spec.fields());
  out.write_map_header(written);
  const auto write_field = [&](const auto& field) {
    if (!field_written(field, record)) return;
    out.write_string(field.name);
    write_msgpack(out, record.*(field.member), depth + 1);
  };
  std::apply([&](const auto&... field) { (write_field(field), ...); }, spec.fields());
}

template <DescribedRecord T>
void write_msgpack(MsgpackWriter& out, const T& record, int depth) {
  write_msgpack_record(out, record, record_spec(std::type_identity<T>{}), depth);
}

// ---- entry point ----

/// The MessagePack bytes of `value` (a record: a map of its fields by name). Throws MsgpackError.
template <class T>
std::vector<std::uint8_t> to_msgpack_record(const T& value) {
  MsgpackWriter out;
  write_msgpack(out, value, 0);
  return std::move(out).take();
}

}  // namespace ploven::codec
