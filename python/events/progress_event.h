#pragma once
// The Python `ProgressKind` enumeration and `ProgressEvent`: one step of progress of a pipeline,
// workflow, sub-workflow or stage. The object holds the engine's record, so a published engine event
// and a Python-built one are the same value. Interpreter lock held.

#include "engine/events/progress_event.h"
#include "python/bind/class.h"

namespace ploven::py {

extern EnumSlot progress_kind_type;
extern TypeSlot progress_event_type;

/// Adds `ProgressKind` and `ProgressEvent`, in that order.
void add_progress_event_classes(PyObject* module);

}  // namespace ploven::py
