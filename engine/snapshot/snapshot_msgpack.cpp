// The MessagePack encoding of workflow snapshots — the record writer (codec/record_msgpack.h) over the
// snapshot records — and its reader, which takes every form the writer produces and a wider set: maps
// keyed by field name or position, arrays in field order, unknown keys skipped, byte payloads and text in
// more than one item kind.

#include "engine/core/error.h"
#include "engine/snapshot/snapshot_codec.h"
#include "engine/snapshot/snapshot_record.h"
#include "platform/codec/record_msgpack.h"

namespace ploven::engine {
namespace {

using codec::Json;
using codec::MsgpackItem;
using codec::MsgpackReader;
using codec::MsgpackWriter;
using Kind = codec::MsgpackItem::Kind;

constexpr std::size_t kBytePayloadReserve = 4096;

// A Bytes or Native payload: a binary, a string (its bytes as they are, UTF-8 or not), or an array of
// integers 0..255.
std::vector<std::uint8_t> read_byte_payload(codec::MsgpackValueReader& in) {
  const MsgpackItem item = in.take();
  if (item.kind == Kind::Binary || item.kind == Kind::String) return {item.bytes.begin(), item.bytes.end()};
  if (item.kind != Kind::Array) {
    if (item.kind == Kind::Extension) in.reader().enter_container();  // the budget goes before the refusal
    in.fail(codec::invalid_type(item.describe(), "byte array"));
  }
  in.reader().enter_container();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::min<std::size_t>(item.length, kBytePayloadReserve));
  for (std::uint32_t i = 0; i < item.length; ++i) bytes.push_back(static_cast<std::uint8_t>(in.read_unsigned("u8", 255)));
  in.reader().leave_container();
  return bytes;
}

}  // namespace

void check_snapshot_version(std::uint32_t version) {
  if (version > SNAPSHOT_VERSION) throw WorkflowError::snapshot_version_mismatch(version, SNAPSHOT_VERSION);
}

void write_msgpack(MsgpackWriter& writer, const StateValue& value, int depth) {
  writer.write_map_header(1);
  writer.write_string(value.variant_name());
  if (const Json* json = value.as_json()) {
    codec::write_msgpack(writer, *json, depth);  // the variant's map takes none of the reader's nesting
  } else {
    writer.write_binary(value.byte_payload()->bytes());
  }
}

void read_into(codec::MsgpackValueReader& in, StateValue& out) {
  codec::read_tagged_variant(in, kStateValueVariants, [&](int variant, codec::MsgpackValueReader& payload) {
    if (variant == 0) {
      out = StateValue::json(payload.read_value());
      return;
    }
    BytesWrapper bytes(read_byte_payload(payload));
    out = variant == 1 ? StateValue::bytes(std::move(bytes)) : StateValue::native(std::move(bytes));
  });
}

std::vector<std::uint8_t> to_msgpack(const WorkflowSnapshot& snapshot) {
  try {
    return codec::to_msgpack_record(snapshot);
  } catch (const codec::MsgpackError& e) {
    throw WorkflowError::binary_serialization(e.what());
  }
}

WorkflowSnapshot snapshot_from_msgpack(std::span<const std::uint8_t> bytes) {
  WorkflowSnapshot snapshot;
  try {
    snapshot = codec::read_msgpack<WorkflowSnapshot>(bytes);
  } catch (const codec::MsgpackError& e) {
    throw WorkflowError::binary_serialization(e.what());
  }
  check_snapshot_version(snapshot.version);
  return snapshot;
}

}  // namespace ploven::engine
