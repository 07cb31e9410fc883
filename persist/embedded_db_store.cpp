/*
 * Keeps checkpoints in an EmbeddedDb, with the raw run id as key and the encoded checkpoint as
 * value. The task bodies call the database directly and await nothing. Database and codec errors
 * are not caught here, so they reach whoever awaits the task.
 */
#include "persist/embedded_db_store.h"

namespace ploven::persist {
namespace {

std::string_view key_of(const codec::Uuid& run_id) {
  return {reinterpret_cast<const char*>(run_id.bytes().data()), run_id.bytes().size()};
}

}  // namespace

EmbeddedDbCheckpointStore::EmbeddedDbCheckpointStore(const std::string& path) : db_(EmbeddedDb::open(path, kTable)) {}

rt::Task<void> EmbeddedDbCheckpointStore::save(WorkflowCheckpoint checkpoint) const {
  std::vector<std::uint8_t> value = encode_checkpoint(checkpoint);  // before the database is touched
  db_.put(key_of(checkpoint.run_id), std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  co_return;
}

rt::Task<std::optional<WorkflowCheckpoint>> EmbeddedDbCheckpointStore::load(codec::Uuid run_id) const {
  std::optional<std::string> value = db_.get(key_of(run_id));
  if (!value) co_return std::nullopt;
  co_return decode_checkpoint(std::string_view(*value));
}

rt::Task<std::vector<WorkflowCheckpoint>> EmbeddedDbCheckpointStore::list() const {
  std::vector<WorkflowCheckpoint> checkpoints;
  // Entries arrive in run id order, so checkpoints with equal timestamps are still in that order
  // after the sort.
  db_.for_each([&](std::string_view, std::string_view value) { checkpoints.push_back(decode_checkpoint(value)); });
  sort_newest_first(checkpoints);
  co_return checkpoints;
}

rt::Task<void> EmbeddedDbCheckpointStore::remove(codec::Uuid run_id) const {
  db_.remove(key_of(run_id));
  co_return;
}

}  // namespace ploven::persist
