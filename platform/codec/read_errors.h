#pragma once
// The texts every reader of the system uses to refuse a value, in one place so that JSON text, JSON
// values and MessagePack report alike: "invalid type: {found}, expected {what}", "missing field `x`",
// and the rest. A found value is described as "unit value", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "byte array", "sequence", "map", "newtype struct" or
// "unit variant". Quoted values and names longer than 200 characters are cut there, with "…" (`excerpt`).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ploven::codec {

class Json;

namespace found {
inline constexpr std::string_view kUnit = "unit value";
inline constexpr std::string_view kBytes = "byte array";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";
inline constexpr std::string_view kNewtypeStruct = "newtype struct";
inline constexpr std::string_view kUnitVariant = "unit variant";

std::string boolean(bool value);
std::string integer(std::uint64_t value);
std::string integer(std::int64_t value);
/// "floating point `X`" with X in plain notation, ".0" added to whole values; NaN, inf, -inf.
std::string floating(double value);
/// "string " and the text in double quotes with debug escapes.
std::string string(std::string_view text);
/// The description of a JSON value's kind and value (objects are "map", arrays "sequence").
std::string json(const Json& value);
}  // namespace found

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
/// "invalid length N, expected ..."
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
/// "unknown field `x`, expected `a`", "... expected `a` or `b`", "... expected one of `a`, `b`, `c`", or
/// "unknown field `x`, there are no fields".
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
/// As unknown_field, with "variant"/"variants".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
/// "struct NAME with N elements" (N = 1 says "element").
std::string struct_with_elements(std::string_view name, std::size_t count);

}  // namespace ploven::codec
