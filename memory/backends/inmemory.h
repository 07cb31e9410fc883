#pragma once
// The backend that keeps entries in process memory only.

#include "memory/backend.h"
#include "memory/backends/entry_table.h"
#include "platform/runtime/sync.h"

namespace ploven::memory {

/// Entries in a table guarded by an asynchronous reader-writer lock: reads run together, `put` and
/// `remove` alone; no lock is held across any other wait. Fails only to refuse metadata nested deeper than a stored entry may be (as every backend does).
class InMemoryBackend final : public MemoryBackend {
 public:
  rt::Task<void> put(StoredEntry entry) override;
  rt::Task<std::optional<StoredEntry>> get(std::string id) override;
  rt::Task<bool> remove(std::string id) override;
  rt::Task<std::vector<StoredEntry>> list() override;
  rt::Task<std::uint64_t> len() override;
  rt::Task<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands, std::uint64_t limit) override;

 private:
  rt::RwLock<EntryTable> table_;
};

}  // namespace ploven::memory
