/*
 * Answers the reads over `table_`: each coroutine awaits the read lock, keeps the guard in its
 * frame until it finishes, and returns values of its own, which a later writer cannot change under
 * the caller.
 */
#include "memory/backends/table_backend.h"

namespace ploven::memory {

rt::Task<std::optional<StoredEntry>> TableBackend::get(std::string id) {
  auto table = co_await table_.read();
  const StoredEntry* entry = table->find(id);
  if (entry == nullptr) co_return std::nullopt;
  // `find` points into the table, so the entry is copied out while the guard is still held.
  co_return *entry;
}

rt::Task<std::vector<StoredEntry>> TableBackend::list() {
  auto table = co_await table_.read();
  co_return table->copies();
}

rt::Task<std::uint64_t> TableBackend::len() {
  auto table = co_await table_.read();
  co_return table->size();
}

rt::Task<std::vector<StoredEntry>> TableBackend::search_by_bands(std::vector<std::string> bands, std::uint64_t limit) {
  auto table = co_await table_.read();
  co_return table->search_by_bands(bands, limit);
}

}  // namespace ploven::memory
