/*
 * Keeps two maps in step: entries by id, and a reverse index from band keys to ids. Inserting and
 * erasing update both, so an id found in the index has an entry.
 */
#include "memory/backends/entry_table.h"

namespace ploven::memory {
namespace {

// The first colon ends the position, so colons inside a band cannot make keys of different
// positions collide.
std::string band_key(std::size_t position, const std::string& band) {
  std::string key = std::to_string(position);
  key.push_back(':');
  key += band;
  return key;
}

}  // namespace

const StoredEntry* EntryTable::find(const std::string& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

void EntryTable::insert(StoredEntry entry) {
  auto it = entries_.find(entry.id);
  if (it != entries_.end()) {
    // Must run before the assignment, which overwrites the old bands needed to find the old keys.
    unindex(it->second);
    it->second = std::move(entry);
    index(it->second);
    return;
  }
  std::string id = entry.id;
  index(entries_.emplace(std::move(id), std::move(entry)).first->second);
}

bool EntryTable::erase(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  unindex(it->second);
  entries_.erase(it);
  return true;
}

std::vector<StoredEntry> EntryTable::copies() const {
  std::vector<StoredEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

std::vector<StoredEntry> EntryTable::search_by_bands(const std::vector<std::string>& bands,
                                                     std::uint64_t limit) const {
  std::vector<StoredEntry> out;
  // An entry that shares several bands turns up once for each; this keeps it from being returned
  // twice or using up the limit.
  std::unordered_set<std::string> taken;
  for (std::size_t k = 0; k < bands.size() && out.size() < limit; ++k) {
    auto ids = bands_.find(band_key(k, bands[k]));
    if (ids == bands_.end()) continue;
    for (const std::string& id : ids->second) {
      if (out.size() >= limit) break;
      if (!taken.insert(id).second) continue;
      out.push_back(entries_.at(id));
    }
  }
  return out;
}

void EntryTable::index(const StoredEntry& entry) {
  for (std::size_t k = 0; k < entry.bands.size(); ++k) bands_[band_key(k, entry.bands[k])].insert(entry.id);
}

void EntryTable::unindex(const StoredEntry& entry) {
  for (std::size_t k = 0; k < entry.bands.size(); ++k) {
    auto it = bands_.find(band_key(k, entry.bands[k]));
    if (it == bands_.end()) continue;
    it->second.erase(entry.id);
    // Dropping emptied sets keeps replaced bands from piling up as dead keys.
    if (it->second.empty()) bands_.erase(it);
  }
}

}  // namespace ploven::memory
