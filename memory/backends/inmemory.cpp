#include "memory/backends/inmemory.h"

namespace ploven::memory {

rt::Task<void> InMemoryBackend::put(StoredEntry entry) {
  check_storable(entry.metadata);  // what another backend could not read back is refused here too
  auto table = co_await table_.write();
  table->insert(std::move(entry));
}

rt::Task<std::optional<StoredEntry>> InMemoryBackend::get(std::string id) {
  auto table = co_await table_.read();
  const StoredEntry* entry = table->find(id);
  if (entry == nullptr) co_return std::nullopt;
  co_return *entry;
}

rt::Task<bool> InMemoryBackend::remove(std::string id) {
  auto table = co_await table_.write();
  co_return table->erase(id);
}

rt::Task<std::vector<StoredEntry>> InMemoryBackend::list() {
  auto table = co_await table_.read();
  co_return table->copies();
}

rt::Task<std::uint64_t> InMemoryBackend::len() {
  auto table = co_await table_.read();
  co_return table->size();
}

rt::Task<std::vector<StoredEntry>> InMemoryBackend::search_by_bands(std::vector<std::string> bands,
                                                                    std::uint64_t limit) {
  auto table = co_await table_.read();
  co_return table->search_by_bands(bands, limit);
}

}  // namespace ploven::memory
