#pragma once
// The Python `WorkflowSnapshot`: a read-only view of one snapshotted run, read from its JSON or
// MessagePack form and written back to either. Immutable; interpreter lock held throughout.

#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot workflow_snapshot_type;

/// Adds `WorkflowSnapshot` to the module.
void add_workflow_snapshot_class(PyObject* module);

}  // namespace ploven::py
