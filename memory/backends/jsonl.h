#pragma once
// The backend that mirrors its entries into one JSONL file: read once at creation, a line appended
// for a new id, the whole file rewritten (through a temporary file and a rename) when an entry is
// replaced or removed.

#include <memory>
#include <string>

#include "memory/backends/table_backend.h"
#include "platform/runtime/sync.h"

namespace ploven::memory {

/// Reads are answered from memory under the read lock. Writes are serialised per backend: the table
/// changes and the file write of one `put` or `remove` happen before the next one's, so the file
/// always lists entries in the order the table took them. File work runs on the blocking pool.
class JsonlBackend final : public TableBackend {
 public:
  /// Loads `path` (a missing file gives an empty backend and creates nothing; invalid lines are skipped
  /// with a warning). Throws MemoryError (Io) when an existing file cannot be read or is not UTF-8.
  static rt::Task<std::shared_ptr<JsonlBackend>> create(std::string path);

  explicit JsonlBackend(std::string path, EntryTable table) : TableBackend(std::move(table)), path_(std::move(path)) {}

  rt::Task<void> put(StoredEntry entry) override;
  rt::Task<bool> remove(std::string id) override;

  const std::string& path() const noexcept { return path_; }

 private:
  rt::Task<void> rewrite(rt::LockHold writing);

  std::string path_;
  rt::Lock writes_;  // held across each change of the table and its file write
};

/// Parses the text of a memory JSONL file into `table` (blank lines skipped, invalid ones warned
/// about and skipped; a later line replaces an earlier one with its id).
void load_jsonl_text(std::string_view text, EntryTable& table);

}  // namespace ploven::memory
