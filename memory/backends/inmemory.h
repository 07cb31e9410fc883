#pragma once
// The backend that keeps entries in process memory only.

#include "memory/backends/table_backend.h"

namespace ploven::memory {

/// Entries in a table guarded by an asynchronous reader-writer lock: reads run together, `put` and
/// `remove` alone; no lock is held across any other wait. Fails only to refuse metadata nested deeper than a stored entry may be (as every backend does).
class InMemoryBackend final : public TableBackend {
 public:
  rt::Task<void> put(StoredEntry entry) override;
  rt::Task<bool> remove(std::string id) override;
};

}  // namespace ploven::memory
