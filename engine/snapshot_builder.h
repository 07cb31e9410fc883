#pragma once
// The seam through which a run's Snapshot control message is answered. The builder that captures a run
// under its session-pause policy is installed here; until one is, a snapshot request is answered with
// an error and the run goes on.

#include <string>

#include "engine/context.h"
#include "engine/snapshot.h"
#include "platform/codec/uuid.h"
#include "platform/runtime/task.h"

namespace ploven::engine {

/// Builds the snapshot of a running run, or throws a WorkflowError (e.g. SessionRefsNotSerializable).
using SnapshotBuilder = rt::Task<WorkflowSnapshot> (*)(Context context, std::string workflow_name, codec::Uuid run_id);

/// Installs the process-wide builder (the last installation wins). Thread-safe.
void install_snapshot_builder(SnapshotBuilder builder) noexcept;

/// Runs the installed builder; without one, throws WorkflowError (Context) "snapshots are not available:
/// no snapshot builder is installed".
rt::Task<WorkflowSnapshot> build_snapshot(Context context, std::string workflow_name, codec::Uuid run_id);

}  // namespace ploven::engine
