#include "memory/entry.h"

#include "memory/error.h"
#include "platform/codec/json_reader.h"
#include "platform/codec/record_write.h"

namespace ploven::memory {
namespace {

// How deep `value`'s arrays and objects nest (0 for a scalar), stopping once past `limit`.
int nesting(const codec::Json& value, int limit) {
  if (limit < 0) return 0;
  int deepest = 0;
  if (value.is_array()) {
    for (const codec::Json& item : value.as_array()) deepest = std::max(deepest, nesting(item, limit - 1));
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) deepest = std::max(deepest, nesting(member.second, limit - 1));
  } else {
    return 0;
  }
  return deepest + 1;
}

}  // namespace

void check_storable(const codec::Json& metadata) {
  // The entry's own object is the first level the reader counts.
  constexpr int kMetadataDepth = codec::JsonReader::kMaxDepth - 1;
  if (nesting(metadata, kMetadataDepth + 1) > kMetadataDepth) throw MemoryError::serialization("recursion limit exceeded");
}

std::string to_json(const StoredEntry& entry) {
  check_storable(entry.metadata);
  return codec::to_json_text(entry);
}

StoredEntry from_json(std::string_view text) { return codec::read_json_text<StoredEntry>(text); }

}  // namespace ploven::memory
