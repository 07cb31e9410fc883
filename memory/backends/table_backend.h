#pragma once
// What the in-process backends (in-memory, JSONL) share: their entries in an EntryTable behind an
// asynchronous reader-writer lock, and the reads, which both answer from the table under the read lock.
// Each backend writes the table its own way.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/backend.h"
#include "memory/backends/entry_table.h"
#include "platform/runtime/sync.h"

namespace ploven::memory {

/// The reads run together under the table's read lock; a subclass takes the write lock for its changes.
class TableBackend : public MemoryBackend {
 public:
  rt::Task<std::optional<StoredEntry>> get(std::string id) final;
  rt::Task<std::vector<StoredEntry>> list() final;
  rt::Task<std::uint64_t> len() final;
  rt::Task<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands, std::uint64_t limit) final;

 protected:
  TableBackend() = default;
  explicit TableBackend(EntryTable table) : table_(std::move(table)) {}

  rt::RwLock<EntryTable> table_;
};

}  // namespace ploven::memory
