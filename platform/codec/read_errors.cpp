/*
 * Builds the wording of refusals and throws nothing for them: callers pass the finished string to
 * their own error type. A caller first describes the offending value through the functions in
 * found, then hands that text to invalid_type or invalid_value as the found part. Unknown fields
 * and unknown variants share one builder, so their lists of accepted names read the same.
 */
#include "platform/codec/read_errors.h"

#include "platform/codec/float_text.h"
#include "platform/codec/json.h"
#include "platform/codec/text.h"

namespace ploven::codec {
namespace found {

std::string boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
// The unsigned overload keeps values above the signed 64-bit range from printing as negative.
// Callers must pass one of the two exact types, since a plain int converts equally well to both
// and the call is ambiguous.
std::string integer(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string floating(double value) { return "floating point `" + describe_float(value) + "`"; }

std::string string(std::string_view text) {
  std::string out = "string ";
  // The text is cut before it is escaped, so escapes can make the result longer than the cut
  // length.
  append_debug_quoted(out, excerpt(text));
  return out;
}

// Scalars show their value, but arrays and objects give only their kind, so a large container
// never ends up in a message.
std::string json(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null: return std::string(kUnit);
    case Json::Kind::Bool: return boolean(value.as_bool());
    case Json::Kind::U64: return integer(value.as_u64());
    case Json::Kind::I64: return integer(value.as_i64());
    case Json::Kind::F64: return floating(value.as_f64());
    case Json::Kind::String: return string(value.as_string());
    case Json::Kind::Array: return std::string(kSequence);
    case Json::Kind::Object: return std::string(kMap);
  }
  return std::string(kUnit);
}

}  // namespace found

namespace {

// Unlike found::string, the name is cut but not escaped.
void append_quoted_name(std::string& out, std::string_view name) {
  out += '`';
  out += excerpt(name);
  out += '`';
}

// A single name skips both special forms and comes out of the loop alone, as `a`. An empty list
// would append nothing, so unknown_name handles that case before calling.
void append_one_of(std::string& out, std::span<const std::string_view> names) {
  if (names.size() == 2) {
    append_quoted_name(out, names[0]);
    out += " or ";
    append_quoted_name(out, names[1]);
    return;
  }
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted_name(out, names[i]);
  }
}

std::string unknown_name(std::string_view what, std::string_view name, std::span<const std::string_view> expected) {
  std::string out = "unknown ";
  out += what;
  out += ' ';
  append_quoted_name(out, name);
  out += ", ";
  if (expected.empty()) {
    out += "there are no ";
    out += what;
    // The plural is formed by adding an s, so what must be a singular noun for which that works:
    // "field" gives "there are no fields".
    out += 's';
    return out;
  }
  out += "expected ";
  append_one_of(out, expected);
  return out;
}

}  // namespace

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + excerpt(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + excerpt(name) + "`"; }

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  return unknown_name("field", name, expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return unknown_name("variant", name, expected);
}

// Adds the word "struct" itself, so name must come without it, unlike the expecting text of a
// RecordSpec, which already carries it.
std::string struct_with_elements(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

}  // namespace ploven::codec
