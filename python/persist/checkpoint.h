#pragma once
// The Python checkpoint records: `WorkflowCheckpoint` (one stored run) and `PersistedEvent` (one of its
// queued events). Immutable value holders: every property builds new Python objects from the held
// record. Interpreter lock held throughout.

#include <span>
#include <vector>

#include "persist/checkpoint.h"
#include "python/bind/class.h"
#include "python/convert.h"

namespace ploven::py {

/// What a Python `WorkflowCheckpoint` holds: the record, and whether pickled values inside it may be
/// unpickled (a checkpoint read from a remote server may not). Immutable.
struct HeldCheckpoint {
  persist::WorkflowCheckpoint checkpoint;
  Trust trust = Trust::Trusted;
};

/// What a Python `PersistedEvent` holds. Immutable.
struct HeldEvent {
  persist::SerializedEvent event;
  Trust trust = Trust::Trusted;
};

extern TypeSlot workflow_checkpoint_type;
extern TypeSlot persisted_event_type;

/// A new `WorkflowCheckpoint` holding `checkpoint`.
Ref wrap_checkpoint(persist::WorkflowCheckpoint checkpoint, Trust trust);
/// A new list of new `WorkflowCheckpoint` objects, in order.
Ref checkpoints_to_list(std::vector<persist::WorkflowCheckpoint> checkpoints, Trust trust);

/// A copy of the record of a `WorkflowCheckpoint` argument; TypeError naming `where` for anything else.
persist::WorkflowCheckpoint checkpoint_argument(PyObject* value, ArgName where);

/// Adds `WorkflowCheckpoint` and `PersistedEvent` to the module, in that order.
void add_checkpoint_classes(PyObject* module);

}  // namespace ploven::py
