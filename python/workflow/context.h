#pragma once
// The Python `Context` that every step receives: the face of one run's engine context. Through it a step
// stores and reads values (see context_state.h), reaches the `state` and `session` namespaces, queues
// events for routing, publishes events to the run's stream and reads the run id. Every operation comes as
// a blocking method and an awaitable twin ("a" + name). A Context holds a copy of the engine handle and
// nothing else, so any number of Contexts, namespaces and running operations share one run state.

#include <string>

#include "engine/state/context.h"
#include "platform/codec/json.h"
#include "python/bind/class.h"

namespace ploven::py {

/// The instance layout of `Context`, `StateNamespace` and `SessionNamespace`: one copy of the engine
/// handle, set at creation and never replaced. Safe to use from any thread holding the interpreter lock.
struct ContextObject {
  PyObject_HEAD
  engine::Context handle;
};

/// The engine handle of an instance of one of the three classes.
inline const engine::Context& context_handle(PyObject* object) {
  return reinterpret_cast<ContextObject*>(object)->handle;
}

/// A new instance of `type` (one of the three classes) over a copy of `context`. Interpreter lock held;
/// throws PythonError.
Ref new_context_object(PyTypeObject* type, const engine::Context& context);
/// The spec the three classes share: their layout and deallocation (which releases the instance's share
/// of the run state), no constructor, no subclasses, and `repr` giving the class name followed by "()".
ClassSpec context_object_spec(const char* name, const char* doc);

/// The type objects of `Context`, `StateNamespace` and `SessionNamespace`, made on first request.
TypeSlot& context_type();
TypeSlot& state_namespace_type();
TypeSlot& session_namespace_type();

/// A new Python `Context` for one step invocation (or one field-store call) over a copy of `context`.
/// Interpreter lock held; throws PythonError.
Ref new_context(engine::Context context);

/// What the context reads from the workflow API's `Event` class, which that area owns and installs when it
/// registers its classes. Until then no object counts as an event.
struct EventFields {
  std::string type_name;
  codec::Json data;
};
struct EventAccess {
  /// The `Event` class (borrowed; lives for the process); instances of it and of its subclasses are events.
  PyTypeObject* (*event_class)() = nullptr;
  /// The event's type name and a copy of its data. Interpreter lock held; throws PythonError.
  EventFields (*read)(PyObject* event) = nullptr;
};
/// Installs the event access (a later call replaces it). Interpreter lock held.
void install_event_access(EventAccess access);

/// Adds `Context`, `StateNamespace`, `SessionNamespace`, `PlovenState` and `CallbackFieldStore` to the
/// module, in that order.
void add_context_classes(PyObject* module);

}  // namespace ploven::py
