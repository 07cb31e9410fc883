#pragma once
// The storage contract under a memory store, and the interface of a complete store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/entry.h"
#include "platform/runtime/task.h"

namespace ploven::memory {

/// Where a store keeps its entries. Held by shared reference (stores, decorators and Python objects may
/// share one). Thread-safe: any operation may overlap any other, on the same id too; each implementation
/// states its own locking. Failures are thrown as MemoryError; a missing id is never a failure.
class MemoryBackend {
 public:
  virtual ~MemoryBackend() = default;

  /// Stores `entry` under its id, replacing an entry with that id.
  virtual rt::Task<void> put(StoredEntry entry) = 0;
  /// A copy of the entry with that id, or nothing.
  virtual rt::Task<std::optional<StoredEntry>> get(std::string id) = 0;
  /// Removes the entry with that id; whether there was one.
  virtual rt::Task<bool> remove(std::string id) = 0;
  /// Copies of every entry, in the backend's own order.
  virtual rt::Task<std::vector<StoredEntry>> list() = 0;
  virtual rt::Task<std::uint64_t> len() = 0;
  /// One call of this backend's own `len`, compared with 0; its failure is passed on.
  rt::Task<bool> is_empty();
  /// At most `limit` entries that share a band key with `bands` (each backend says what sharing means);
  /// a pre-filter whose order carries no meaning.
  virtual rt::Task<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands, std::uint64_t limit) = 0;
};

using MemoryBackendPtr = std::shared_ptr<MemoryBackend>;

/// The operations of a complete memory store (one that embeds, hashes, searches and stores). Failures
/// are thrown as MemoryError.
class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
  /// The ids used, one per entry, in order.
  virtual rt::Task<std::vector<std::string>> add(std::vector<MemoryEntry> entries) const = 0;
  virtual rt::Task<std::vector<MemoryResult>> search(std::string query, std::uint64_t limit,
                                                     std::optional<codec::Json> metadata_filter) const = 0;
  virtual rt::Task<std::vector<MemoryResult>> search_local(std::string query, std::uint64_t limit,
                                                           std::optional<codec::Json> metadata_filter) const = 0;
  virtual rt::Task<std::optional<StoredEntry>> get(std::string id) const = 0;
  virtual rt::Task<bool> remove(std::string id) const = 0;
  virtual rt::Task<std::uint64_t> len() const = 0;
};

/// Whether two band lists share a key at one position (only the positions both have count): the rule
/// of the in-process backends.
bool shares_band(const std::vector<std::string>& entry_bands, const std::vector<std::string>& query_bands);

}  // namespace ploven::memory
