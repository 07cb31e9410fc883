// Fuzzes the MessagePack reader: any input either fails with MsgpackError or decodes to a value that
// encodes and decodes back to itself; skipping and the record reader take the same input without
// crashing, and no header makes the reader reserve more than the input can fill.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/codec/fuzz/fuzz_record.h"
#include "platform/codec/json.h"
#include "platform/codec/msgpack.h"

using namespace ploven::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const Json value = decode_msgpack(bytes);
    if (decode_msgpack(encode_msgpack(value)) != value) __builtin_trap();
    (void)to_json_string(value);
  } catch (const MsgpackError&) {
  }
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
