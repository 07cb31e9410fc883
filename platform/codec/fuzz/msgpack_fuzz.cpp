// Fuzzes the MessagePack reader: any input either fails with MsgpackError or decodes to a value that
// encodes and decodes back to itself; skipping and the record reader take the same input without
// crashing, and no header makes the reader reserve more than the input can fill. The same input with
// more bytes after it (where short text is read sixteen bytes at a time) must decode to the same value,
// or fail with the same text when the failure was not the end of the input.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/codec/fuzz/fuzz_record.h"
#include "platform/codec/json.h"
#include "platform/codec/msgpack.h"

using namespace ploven::codec;

namespace {

bool is_end_of_input(const MsgpackError& error) { return std::strncmp(error.what(), "IO error", 8) == 0; }

void same_when_followed_by_more(std::span<const std::uint8_t> bytes, const std::optional<Json>& value,
                                const std::string& refusal) {
  std::vector<std::uint8_t> followed(bytes.begin(), bytes.end());
  followed.resize(bytes.size() + 32, 0xc0);
  try {
    const Json again = decode_msgpack(followed);
    if (!value.has_value() && refusal.empty()) return;  // it failed at the end of the input
    if (!value.has_value() || again != *value) __builtin_trap();
  } catch (const MsgpackError& error) {
    if (value.has_value() || (!refusal.empty() && refusal != error.what())) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::optional<Json> decoded;
  std::string refusal;  // empty for success and for a failure at the end of the input
  try {
    decoded = decode_msgpack(bytes);
    if (decode_msgpack(encode_msgpack(*decoded)) != *decoded) __builtin_trap();
    (void)to_json_string(*decoded);
  } catch (const MsgpackError& error) {
    if (!is_end_of_input(error)) refusal = error.what();
  }
  same_when_followed_by_more(bytes, decoded, refusal);
  try {
    MsgpackReader reader(bytes);
    reader.skip_value();
  } catch (const MsgpackError&) {
  }
  try {
    read_msgpack<fuzz::Outer>(bytes);
  } catch (const MsgpackError&) {
  }
  return 0;
}
