#include "memory/backends/inmemory.h"

namespace ploven::memory {

rt::Task<void> InMemoryBackend::put(StoredEntry entry) {
  check_storable(entry.metadata);  // what another backend could not read back is refused here too
  auto table = co_await table_.write();
  table->insert(std::move(entry));
}

rt::Task<bool> InMemoryBackend::remove(std::string id) {
  auto table = co_await table_.write();
  co_return table->erase(id);
}

}  // namespace ploven::memory
