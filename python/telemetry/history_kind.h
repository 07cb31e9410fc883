#pragma once
// The Python `PauseReason` enumeration and `HistoryEventKind`: an immutable history payload, made by
// the static factories, read back from an event, and written as a dict. Interpreter lock held.

#include "python/bind/class.h"
#include "telemetry/history_kind.h"

namespace ploven::py {

extern EnumSlot pause_reason_type;
extern TypeSlot history_event_kind_type;

/// A new `HistoryEventKind` holding `kind`.
Ref wrap_history_kind(telemetry::HistoryEventKind kind);
/// The payload of a `HistoryEventKind` argument; TypeError naming `param` for anything else.
const telemetry::HistoryEventKind& history_kind_argument(PyObject* value, const char* param);
/// The dict form: "type" first, then the fields in declared order.
Ref history_kind_to_dict(const telemetry::HistoryEventKind& kind);

/// Adds `HistoryEventKind` and `PauseReason`.
void add_history_kind_classes(PyObject* module);

}  // namespace ploven::py
