#pragma once
// Record writers: a record described once (record.h) is written field by field, in declared order, to
// any writer with JsonWriter's calls (begin_object, key, value, raw, ...): JSON text (JsonWriter), a
// JSON value (JsonValueWriter), or Python objects in the Python layer. An empty std::optional is left
// out unless its field says otherwise (WriteRule); a nested record is written by its own description.
//
//   std::string text = codec::to_json_text(event);      // declared key order, compact
//   Json value = codec::to_json_value(event);           // keys in ascending byte order
//
// Values are written by `write_into(writer, value)`, overloaded below for strings, booleans, numbers,
// Json, std::optional (null when empty), std::vector, std::map and described records; a record type's
// own namespace may add overloads (found by argument-dependent lookup), and a field's reader may carry
// a `write(writer, member)` of its own.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/json_value_writer.h"
#include "platform/codec/json_writer.h"
#include "platform/codec/record.h"

namespace ploven::codec {

// ---- value writers (all declared before the templates that call them) ----

template <class Writer>
void write_into(Writer& out, const std::string& text) {
  out.value(std::string_view(text));
}

template <class Writer>
void write_into(Writer& out, bool flag) {
  out.value(flag);
}

template <class Writer, std::integral T>
  requires(!std::same_as<T, bool>)
void write_into(Writer& out, T number) {
  out.value(number);
}

template <class Writer>
void write_into(Writer& out, double number) {
  out.value(number);
}

template <class Writer>
void write_into(Writer& out, float number) {
  out.value(number);
}

template <class Writer>
void write_into(Writer& out, const Json& json) {
  out.raw(json);
}

template <class Writer, class T>
void write_into(Writer& out, const std::optional<T>& value);
template <class Writer, class T>
void write_into(Writer& out, const std::vector<T>& values);
template <class Writer, class T>
void write_into(Writer& out, const std::map<std::string, T>& members);
template <class Writer, DescribedRecord T>
void write_into(Writer& out, const T& record);

/// Null when empty.
template <class Writer, class T>
void write_into(Writer& out, const std::optional<T>& value) {
  if (value) {
    write_into(out, *value);
  } else {
    out.null();
  }
}

template <class Writer, class T>
void write_into(Writer& out, const std::vector<T>& values) {
  out.begin_array();
  for (const T& value : values) write_into(out, value);
  out.end_array();
}

template <class Writer, class T>
void write_into(Writer& out, const std::map<std::string, T>& members) {
  out.begin_object();
  for (const auto& [key, value] : members) {
    out.key(key);
    write_into(out, value);
  }
  out.end_object();
}

// ---- records ----

/// Writes one field of `record` (key and value), or nothing when its write rule leaves it out.
template <class Writer, class Record, class FieldType>
void write_field(Writer& out, const FieldType& field, const Record& record) {
  if (!field_written(field, record)) return;
  const auto& member = record.*(field.member);
  if constexpr (is_optional_v<typename FieldType::member_type>) {
    if (!member) {
      out.key(field.name).null();  // written as null by its rule
      return;
    }
  }
  out.key(field.name);
  if constexpr (requires { field.reader.write(out, member); }) {
    field.reader.write(out, member);
  } else {
    write_into(out, member);
  }
}

/// The members of a record in declared order, without the enclosing braces (for tagged forms, whose
/// tag comes first in the same object).
template <class Writer, class Record, class... Fields>
void write_record_fields(Writer& out, const Record& record, const RecordSpec<Record, Fields...>& spec) {
  std::apply([&](const auto&... field) { (write_field(out, field, record), ...); }, spec.fields());
}

template <class Writer, class Record, class... Fields>
void write_record(Writer& out, const Record& record, const RecordSpec<Record, Fields...>& spec) {
  out.begin_object();
  write_record_fields(out, record, spec);
  out.end_object();
}

template <class Writer, DescribedRecord T>
void write_into(Writer& out, const T& record) {
  write_record(out, record, record_spec(std::type_identity<T>{}));
}

// ---- entry points ----

/// The JSON text of `value`: records with their keys in declared order, compact unless `format` says.
template <class T>
std::string to_json_text(const T& value, JsonFormat format = {}) {
  JsonWriter out(format);
  write_into(out, value);
  return std::move(out).take();
}

/// `value` as a JSON value (object keys in ascending byte order).
template <class T>
Json to_json_value(const T& value) {
  JsonValueWriter out;
  write_into(out, value);
  return std::move(out).take();
}

}  // namespace ploven::codec
