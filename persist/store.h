#pragma once
// The engine interface every checkpoint store implements (the embedded-database store, the Valkey store,
// and the adapter behind stores written in Python).

#include <optional>
#include <vector>

#include "persist/checkpoint.h"
#include "platform/runtime/task.h"

namespace ploven::persist {

/// A place that keeps workflow checkpoints, one per run id. Every operation fails with PersistError.
/// Thread-safe: any number of operations may run at once. A returned task borrows the store: whoever
/// awaits it keeps the store alive until it finishes (callers hold a std::shared_ptr to the store).
class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;

  /// Stores `checkpoint`, replacing any checkpoint with the same run id. The task owns its copy.
  virtual rt::Task<void> save(WorkflowCheckpoint checkpoint) const = 0;
  /// The checkpoint of `run_id`, or nullopt when there is none (never a "not found" error).
  virtual rt::Task<std::optional<WorkflowCheckpoint>> load(codec::Uuid run_id) const = 0;
  /// Every stored checkpoint, each once, newest first (by timestamp; ties keep the store's order).
  virtual rt::Task<std::vector<WorkflowCheckpoint>> list() const = 0;
  /// Removes the checkpoint of `run_id`; succeeds also when there was none. (`delete` is a C++ keyword.)
  virtual rt::Task<void> remove(codec::Uuid run_id) const = 0;

 protected:
  CheckpointStore() = default;
  CheckpointStore(const CheckpointStore&) = default;
  CheckpointStore& operator=(const CheckpointStore&) = default;
};

}  // namespace ploven::persist
