#pragma once
// Checkpoints in one embedded-database (LMDB) file: table "checkpoints", keyed by the run id's 16 bytes,
// values in the checkpoint encoding.

#include <string>

#include "persist/embedded_db.h"
#include "persist/store.h"

namespace ploven::persist {

/// A checkpoint store over one database file, which it holds open (and locked against any other store)
/// for its lifetime. Thread-safe. Each operation is one transaction done synchronously inside its task:
/// the task never suspends, so a cancelled save or delete is either not begun or complete.
class EmbeddedDbCheckpointStore final : public CheckpointStore {
 public:
  /// Opens or creates (mode 0600) the file at `path` and its table. Throws PersistError (Database) when
  /// the file cannot be opened or created (its directory is not created), is not a database of this
  /// kind, or is held by another open store.
  explicit EmbeddedDbCheckpointStore(const std::string& path);

  rt::Task<void> save(WorkflowCheckpoint checkpoint) const override;
  rt::Task<std::optional<WorkflowCheckpoint>> load(codec::Uuid run_id) const override;
  /// Fails as a whole (Serialization) on the first stored value that does not read.
  rt::Task<std::vector<WorkflowCheckpoint>> list() const override;
  rt::Task<void> remove(codec::Uuid run_id) const override;

  /// The name of the one table.
  static constexpr const char* kTable = "checkpoints";

 private:
  EmbeddedDb db_;
};

}  // namespace ploven::persist
