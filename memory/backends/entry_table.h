#pragma once
// The entries of an in-process backend (in-memory, JSONL) by id, with an index of their band keys by
// position, so that a search by bands looks up its candidates instead of visiting every entry. Not
// thread-safe: the backends guard it with their reader-writer lock.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "memory/entry.h"

namespace ploven::memory {

class EntryTable {
 public:
  const StoredEntry* find(const std::string& id) const;
  bool contains(const std::string& id) const { return entries_.contains(id); }
  /// Stores `entry` under its id, replacing the one there.
  void insert(StoredEntry entry);
  /// Whether an entry was removed.
  bool erase(const std::string& id);
  std::size_t size() const noexcept { return entries_.size(); }
  /// Copies of every entry, in the table's order.
  std::vector<StoredEntry> copies() const;
  /// Copies of at most `limit` entries with a band key equal to the query's at the same position.
  std::vector<StoredEntry> search_by_bands(const std::vector<std::string>& bands, std::uint64_t limit) const;

  const std::unordered_map<std::string, StoredEntry>& entries() const noexcept { return entries_; }

 private:
  void index(const StoredEntry& entry);
  void unindex(const StoredEntry& entry);

  std::unordered_map<std::string, StoredEntry> entries_;
  // "position:band" -> the ids of the entries that carry that band at that position.
  std::unordered_map<std::string, std::unordered_set<std::string>> bands_;
};

}  // namespace ploven::memory
