#pragma once
// The Python `Event` and its two built-in subclasses `StartEvent` and `StopEvent`, and the two
// conversions between Python events and engine events.
//
// An `Event` holds an event record: its type name, its data as an engine JSON value, and the session
// registry that was current when it was built, against which session-reference markers in the data
// resolve when they are read back. A Python event that a step returns travels through the engine as a
// DynamicEvent that carries the Python object itself, so the next Python step receives that very
// object (its class and attributes intact) without a round trip through JSON.
//
// Everything here needs the interpreter lock unless it says otherwise.

#include <memory>
#include <string>
#include <string_view>

#include "engine/events/events.h"
#include "engine/state/session_ref.h"
#include "platform/codec/json.h"
#include "python/bind/class.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// The state behind every `Event`. A plain value.
struct EventRecord {
  std::string event_type;  // empty when built without one
  codec::Json data;
  /// The registry current when the event was built or converted; markers in `data` resolve there.
  std::shared_ptr<engine::SessionRefRegistry> registry;
  /// False for data that arrived from outside the process: its pickled markers are never unpickled.
  bool trusted = true;
};

/// What `event_to_py_event` yields for an engine event: the record, and the Python event object the
/// engine event carries when a Python step emitted it.
struct EventContents {
  EventRecord record;
  Ref emitted;
};

/// The layout of an `Event` instance (and of instances of every class derived from it).
struct EventObject {
  PyObject_HEAD
  EventRecord record;
  BorrowFlag borrow;
};

/// The type objects, made on first request.
extern TypeSlot event_type;
extern TypeSlot start_event_type;
extern TypeSlot stop_event_type;

/// The record of `object` when it is an `Event` (any subclass), else nullptr. Never raises.
EventObject* as_event(PyObject* object);

/// A new object of class `Event` itself holding `record`.
Ref new_event(EventRecord record);

/// The contents of an engine event as Python sees them, decided by the type name first: a StopEvent's
/// data is {"result": r} (r null when missing), a StartEvent's data its own payload, a DynamicEvent's
/// its JSON data, any other event's its JSON form. `registry` is recorded as the event's registry.
/// When `with_emitted` (which needs the interpreter lock) and the event carries a Python object, that
/// object is returned instead of a record. Otherwise needs no lock; never fails.
EventContents event_to_py_event(const engine::EngineEvent& event,
                                const std::shared_ptr<engine::SessionRefRegistry>& registry, bool with_emitted);

/// The engine event for a Python `Event` a step returned, by its type name: "ploven::StartEvent" and
/// "ploven::StopEvent" become the engine's own events (a StopEvent's result is the data's "result"
/// member, else the whole data); any other name a DynamicEvent that carries the object itself.
/// `object` must be an `Event`.
engine::EventPtr py_event_to_event(PyObject* object);

/// A native payload that holds a strong reference to a Python object (released, queued if need be,
/// when the last holder lets go, on any thread).
engine::NativePayload python_payload(Ref object);
/// The Python object a payload made by `python_payload` holds (borrowed), or nullptr for any other
/// payload. Any thread; needs no lock.
PyObject* python_payload_object(const engine::NativePayload& payload) noexcept;

/// The engine's native-serializer hook for Python payloads: a copy of the held `Event`'s data, or
/// nothing (not an `Event`, or its fields are being written). Any thread; takes the lock itself.
std::optional<codec::Json> python_native_serializer(const engine::NativePayload& payload);

/// `json_to_py` of an event's data (or part of it), with the event's registry bound for the
/// conversion, so markers resolve outside a step too.
Ref event_data_to_py(const EventRecord& record, const codec::Json& value);

/// "Event('<type>', <compact JSON>)".
std::string event_text(const EventRecord& record);

/// Adds `Event`, `StartEvent` and `StopEvent` to the module, in that order.
void add_event_classes(PyObject* module);

}  // namespace ploven::py
