/*
 * Holds one process-wide function pointer, stored and loaded atomically, and routes snapshot
 * requests through it; while it is null, a fallback coroutine that throws takes its place.
 */
#include "engine/snapshot_builder.h"

#include <atomic>

#include "engine/error.h"

namespace ploven::engine {

namespace {

std::atomic<SnapshotBuilder> installed_builder{nullptr};

rt::Task<WorkflowSnapshot> no_snapshot_builder(Context, std::string, codec::Uuid) {
  throw WorkflowError::context("snapshots are not available: no snapshot builder is installed");
  // Never reached, but a co_return is what makes this function a coroutine, so the throw goes to
  // the task's promise.
  co_return WorkflowSnapshot{};
}

}  // namespace

void install_snapshot_builder(SnapshotBuilder builder) noexcept {
  installed_builder.store(builder, std::memory_order_release);
}

rt::Task<WorkflowSnapshot> build_snapshot(Context context, std::string workflow_name, codec::Uuid run_id) {
  SnapshotBuilder builder = installed_builder.load(std::memory_order_acquire);
  if (builder == nullptr) builder = no_snapshot_builder;
  return builder(std::move(context), std::move(workflow_name), run_id);
}

}  // namespace ploven::engine
