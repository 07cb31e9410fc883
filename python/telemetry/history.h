#pragma once
// The Python `WorkflowHistory` and `HistoryEvent`: an append-only record of one run, filled by Python
// code, with its JSON text and dict forms. Every value handed out is a copy. Interpreter lock held.

#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot workflow_history_type;
extern TypeSlot history_event_type;

/// Adds `WorkflowHistory`, `HistoryEvent`, `HistoryEventKind` and `PauseReason`, in that order.
void add_history_classes(PyObject* module);

}  // namespace ploven::py
