#pragma once
// The persistence area's run of the registration table. Interpreter lock held; throws PythonError.

#include "python/bind/python.h"

namespace ploven::py {

/// Run 14: `WorkflowCheckpoint`, `PersistedEvent`, `CheckpointStore`, `EmbeddedDbCheckpointStore`,
/// `ValkeyCheckpointStore`, then the exception `PersistError`.
void add_persist_entries(PyObject* module);

}  // namespace ploven::py
