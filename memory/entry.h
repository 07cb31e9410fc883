#pragma once
// The memory records: the stored entry a backend keeps, the entry a caller adds, and a search hit; and
// the JSON text of a stored entry, one line of a JSONL file and one value in a key-value store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/record.h"

namespace ploven::memory {

/// One entry as a backend keeps it. A plain value; copies are deep.
struct StoredEntry {
  std::string id;
  std::string text;
  /// The ELID of the entry's embedding; absent when stored without an embedding model.
  std::optional<std::string> elid;
  /// The 128-bit embedding SimHash as 32 lowercase hexadecimal digits; absent without a model.
  std::optional<std::string> simhash_hex;
  std::uint64_t text_simhash = 0;
  /// The band keys of the embedding SimHash, in band order.
  std::vector<std::string> bands;
  codec::Json metadata;

  friend bool operator==(const StoredEntry&, const StoredEntry&) = default;
};

/// One text to add to a store; an empty id asks the store for a new one. A plain value.
struct MemoryEntry {
  std::string id;
  std::string text;
  codec::Json metadata;
};

/// One search hit; `score` is 0.0 to 1.0, 1.0 for identical hashes. A plain value.
struct MemoryResult {
  std::string id;
  std::string text;
  double score = 0.0;
  codec::Json metadata;
};

inline const auto& record_spec(std::type_identity<StoredEntry>) {
  using R = StoredEntry;
  static const auto spec = codec::record<StoredEntry>(
      "struct StoredEntry", codec::field("id", &R::id), codec::field("text", &R::text),
      codec::field("elid", &R::elid).written(codec::WriteRule::NullWhenAbsent),
      codec::field("simhash_hex", &R::simhash_hex).written(codec::WriteRule::NullWhenAbsent),
      codec::field("text_simhash", &R::text_simhash), codec::field("bands", &R::bands),
      codec::field("metadata", &R::metadata));
  return spec;
}

/// The compact JSON text of `entry`: the seven members in declared order, absent texts as null, metadata
/// objects with their keys in ascending byte order. Throws MemoryError (Serialization, "recursion limit
/// exceeded") for metadata nested deeper than `from_json` reads back, so that nothing is ever written
/// that cannot be read.
std::string to_json(const StoredEntry& entry);

/// Reads the text of one entry (the object form, or an array of the seven values). Throws
/// codec::JsonError with the reader's message and position.
StoredEntry from_json(std::string_view text);

/// Throws MemoryError (Serialization) unless `metadata` can be stored and read back: its arrays and
/// objects nest at most as deep as the reader follows inside an entry.
void check_storable(const codec::Json& metadata);

}  // namespace ploven::memory
