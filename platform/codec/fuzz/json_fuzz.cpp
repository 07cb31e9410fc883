// Fuzzes the JSON reader: any input either fails with JsonError or reads to a value that the writers
// reproduce exactly (compact, indented and through MessagePack); the pull reader and the record reader
// take the same input without crashing; the fast UTF-8 checks agree with the fault finder on it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/codec/fuzz/fuzz_record.h"
#include "platform/codec/json.h"
#include "platform/codec/json_reader.h"
#include "platform/codec/msgpack.h"
#include "platform/codec/text.h"

using namespace ploven::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid_utf8 = !find_utf8_fault(text).has_value();
  if (utf8_well_formed(text) != valid_utf8 || is_valid_utf8(text) != valid_utf8) __builtin_trap();
  try {
    const Json value = parse_json(text);
    if (parse_json(to_json_string(value)) != value) __builtin_trap();
    if (parse_json(to_json_pretty(value)) != value) __builtin_trap();
    if (decode_msgpack(encode_msgpack(value)) != value) __builtin_trap();
  } catch (const JsonError&) {
  }
  try {
    JsonReader reader(text);
    reader.skip_value();
    reader.finish();
  } catch (const JsonError&) {
  }
  try {
    read_json_text<fuzz::Outer>(text);
  } catch (const JsonError&) {
  }
  return 0;
}
