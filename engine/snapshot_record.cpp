#include "engine/snapshot_record.h"

#include "platform/codec/text.h"

namespace ploven::engine::record {

using codec::MsgpackItem;
using codec::MsgpackReader;

int Shape::index_of(std::string_view key) const noexcept {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key) return static_cast<int>(i);
  }
  return -1;
}

int Present::first_missing(std::size_t count, const Present& optional) const noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (!has(i) && !optional.has(i)) return static_cast<int>(i);
  }
  return -1;
}

void refuse(MsgpackReader& reader, const MsgpackItem& item, std::string_view expected) {
  if (item.kind == MsgpackItem::Kind::Extension) reader.enter_container();  // the budget goes first
  MsgpackReader::require_utf8(item);
  MsgpackReader::fail(codec::invalid_type(item.describe(), expected));
}

int msgpack_field_key(MsgpackReader& reader, const Shape& shape) {
  const MsgpackItem item = reader.read_item();
  switch (item.kind) {
    case MsgpackItem::Kind::String:
      // A key that is not UTF-8 cannot be a field name: it is an unknown key.
      return codec::is_valid_utf8(item.bytes) ? shape.index_of(item.bytes) : -1;
    case MsgpackItem::Kind::Binary: return shape.index_of(item.bytes);
    case MsgpackItem::Kind::Unsigned:
      return item.unsigned_value < shape.fields.size() ? static_cast<int>(item.unsigned_value) : -1;
    default: refuse(reader, item, "field identifier");
  }
}

}  // namespace ploven::engine::record
