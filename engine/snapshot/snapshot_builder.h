#pragma once
// The snapshot of a running run: copies of its context (state, collected events, metadata), the events
// still queued, and what the run's session-pause policy makes of the live objects in its registry.

#include <string>
#include <vector>

#include "engine/state/context.h"
#include "engine/snapshot/snapshot.h"
#include "platform/codec/uuid.h"
#include "platform/runtime/task.h"

namespace ploven::engine {

/// Builds the snapshot of a run from its context. First purges the registry's UntilSnapshot entries;
/// then, when live entries remain, applies the context's SessionPausePolicy: PickleOrError and WarnDrop
/// list them under "__ploven_dropped_session_refs"; PickleOrSerialize carries the serializable ones
/// under "__ploven_serialized_session_refs" and lists the rest as dropped; HardError throws
/// WorkflowError (SessionRefsNotSerializable) with their keys. The context itself is never written
/// (the policy keys exist in the snapshot only). `pending_events` are the run's queued events, in queue
/// order. Each part is read under its own short lock, so steps running meanwhile may change later
/// parts but not earlier ones.
rt::Task<WorkflowSnapshot> snapshot_with_session_policy(Context context, std::string workflow_name,
                                                        codec::Uuid run_id,
                                                        std::vector<SerializedEvent> pending_events = {});

}  // namespace ploven::engine
