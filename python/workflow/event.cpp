/*
 * Gives Python an `Event` class whose instances hold an EventRecord behind a borrow flag, and
 * moves such events into and out of the engine. Construction turns the call's keywords into JSON
 * data; for a Python subclass, an `__init__` generated at class definition then fills in the type
 * name. py_event_to_event wraps the object itself in a payload unless its type name is the start
 * or stop one, and event_to_py_event is the way back. Readers take a shared borrow and writers an
 * exclusive one; the serializer hook returns nothing when a write is in progress.
 */
#include "python/workflow/event.h"

#include <new>
#include <utility>

#include "platform/codec/json_writer.h"
#include "python/add_classes.h"
#include "python/bind/error.h"
#include "python/bind/gil.h"
#include "python/class_methods.h"
#include "python/convert.h"
#include "python/registry.h"
#include "python/workflow/context.h"

namespace ploven::py {

using codec::Json;

namespace {

// An unchecked cast: the caller must know that `self` is an Event, by slot dispatch or through
// as_event.
EventObject* event_object(PyObject* self) { return reinterpret_cast<EventObject*>(self); }

// ---- the payload that carries a Python object through the engine ----

// The deleter identifies the payload kind (std::get_deleter), so no other payload is mistaken for one.
struct PythonPayloadRelease {
  void operator()(void* object) const noexcept { release_reference(static_cast<PyObject*>(object)); }
};

// ---- construction ----

// A new instance of `type` (Event, a built-in subclass or a Python subclass) holding `record`.
Ref allocate_event(PyTypeObject* type, EventRecord record) {
  // tp_alloc hands back raw memory with only the object header set up, so the two C++ members have
  // to be built in place below. The Ref takes ownership last, because dropping it any earlier
  // would run event_dealloc on members that do not exist yet.
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) throw_python_error();
  auto* event = event_object(object);
  new (&event->record) EventRecord(std::move(record));
  new (&event->borrow) BorrowFlag();
  return Ref::steal(object);
}

// The static keeps its reference for the life of the process. The same string serves the lookup
// and the deletion in event_new.
PyObject* interned_event_type() {
  static PyObject* name = PyUnicode_InternFromString("event_type");
  return name;
}

// The keyword arguments as the data object, with the registry current now.
EventRecord record_from_keywords(std::string event_type, PyObject* keywords) {
  EventRecord record;
  record.event_type = std::move(event_type);
  // A call without keywords gets an empty object, not null, so `Event("Ping").to_dict()` is `{}`
  // and attribute lookup still finds an object to search.
  record.data = keywords != nullptr ? py_dict_to_json_object(keywords) : Json(Json::Object{});
  record.registry = current_session_registry();
  return record;
}

// Events are made on every step, so their constructors read the call's tuple and dict directly, with
// the interpreter's wording for argument errors; the data is the keyword dict itself.
[[noreturn]] void raise_type_error(const char* format, const char* function, Py_ssize_t count = 0) {
  // The format consumes the function name first and the count second; a format without `%zd`
  // leaves the count unread. For example, `StopEvent(1, 2)` reports "StopEvent() takes 0
  // positional arguments but 2 were given".
  PyErr_Format(PyExc_TypeError, format, function, count);
  throw_python_error();
}

// Takes the type name from the one positional argument or from the `event_type` keyword, and every
// other keyword becomes data: `Event("Ping", count=1)` and `Event(event_type="Ping", count=1)`
// both give type "Ping" and data {"count":1}. Giving the name both ways is a TypeError.
Ref event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (nargs > 1) raise_type_error("%s() takes from 0 to 1 positional arguments but %zd were given", "Event", nargs);
  PyObject* given_type = nargs == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  PyObject* data = kwargs;
  Ref without_type;
  if (kwargs != nullptr) {
    if (PyObject* keyword = PyDict_GetItemWithError(kwargs, interned_event_type())) {
      if (given_type != nullptr) raise_type_error("%s() got multiple values for argument 'event_type'", "Event");
      given_type = keyword;
      // The deletion works on a copy because type.__call__ passes the same dict to `__init__`
      // after `__new__` returns, and an `__init__` must still see every keyword. The copy is made
      // only when `event_type` was given by keyword, so the usual call pays nothing.
      without_type = Ref::steal(PyDict_Copy(kwargs));
      if (!without_type || PyDict_DelItem(without_type.get(), interned_event_type()) < 0) throw_python_error();
      data = without_type.get();
    } else if (PyErr_Occurred()) {
      throw_python_error();
    }
  }
  std::string event_type;
  // None counts as no name and leaves the type empty. That is also the state of a subclass
  // instance between `__new__` and the generated `__init__`.
  if (given_type != nullptr && given_type != Py_None) event_type = extract_string(given_type, {"Event", "event_type"});
  return allocate_event(type, record_from_keywords(std::move(event_type), data));
}

// Unlike event_new, this treats `event_type` as an ordinary keyword: it lands in the data, while
// the attribute of that name still reads the fixed type.
template <bool Start>
Ref builtin_event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const char* name = Start ? "StartEvent" : "StopEvent";
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (nargs > 0) raise_type_error("%s() takes 0 positional arguments but %zd were given", name, nargs);
  const std::string_view event_type = Start ? engine::event_names::start() : engine::event_names::stop();
  return allocate_event(type, record_from_keywords(std::string(event_type), kwargs));
}

// Undoes allocate_event in reverse: the members are destroyed by hand, the memory is freed, and
// last comes the reference that each instance of a heap type holds on its type. The type is read
// first because `self` is gone after tp_free.
void event_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // A Python subclass may add garbage collection even if Event itself has none, so the flag is
  // read from the instance's actual type. Untracking comes first so that the collector cannot
  // visit a half-destroyed object.
  if (type->tp_flags & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(self);
  auto* event = event_object(self);
  event->record.~EventRecord();
  event->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- attributes ----

Ref get_event_type(PyObject* self) {
  auto* event = event_object(self);
  BorrowFlag::Guard reading(event->borrow, false);
  return to_python(std::string_view(event->record.event_type));
}

void set_event_type(PyObject* self, PyObject* value) {
  // The conversion runs before the exclusive borrow, so a value that is not a string leaves the
  // old name in place and the borrow covers just the move.
  std::string text = extract_string(value, {"Event", "event_type"});
  auto* event = event_object(self);
  BorrowFlag::Guard writing(event->borrow, true);
  event->record.event_type = std::move(text);
}

// Ordinary lookup first (type attributes, properties, methods, a subclass instance's dict), then a
// member of the data object. The lookup that fails is asked not to build an AttributeError: reading
// a field is the common case.
PyObject* event_getattro(PyObject* self, PyObject* name) {
  // Because ordinary lookup wins, a data field named like a method or property is hidden: with
  // `Event("A", to_dict=1)`, `ev.to_dict` is the method, and the field shows up only in the dict
  // it returns. With suppression on, a plain miss returns null with no error set, so a pending
  // error here is a real failure and is passed on.
  PyObject* found = _PyObject_GenericGetAttrWithDict(self, name, nullptr, /*suppress=*/1);
  if (found != nullptr || PyErr_Occurred()) return found;
  return guarded(
      [&]() -> PyObject* {
        auto* event = event_object(self);
        BorrowFlag::Guard reading(event->borrow, false);
        const Json& data = event->record.data;
        if (data.is_object() && PyUnicode_Check(name)) {
          Py_ssize_t size = 0;
          const char* text = PyUnicode_AsUTF8AndSize(name, &size);
          if (text == nullptr) throw_python_error();
          // Only top-level members are found. A nested object comes back converted as a whole, so
          // its own members are read by key and not as further attributes.
          if (const Json* member = data.as_object().find(std::string_view(text, static_cast<size_t>(size)))) {
            return event_data_to_py(event->record, *member).release();
          }
        }
        PyErr_Format(PyExc_AttributeError, "'Event' object has no attribute '%U'", name);
        return nullptr;
      },
      static_cast<PyObject*>(nullptr));
}

Ref to_dict(PyObject* self) {
  auto* event = event_object(self);
  BorrowFlag::Guard reading(event->borrow, false);
  return event_data_to_py(event->record, event->record.data);
}

PyObject* event_repr(PyObject* self) {
  return guarded(
      [&] {
        auto* event = event_object(self);
        BorrowFlag::Guard reading(event->borrow, false);
        return to_python(event_text(event->record)).release();
      },
      static_cast<PyObject*>(nullptr));
}

// ---- subclasses ----

// The generated `__init__` of a subclass: bound to the class name (a str), it sets the instance's
// type to that name and ignores the keyword arguments, which `Event.__new__` has already taken.
Ref generated_init(PyObject* class_name, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  // The instance itself is the one argument counted, so `Greet("x")` passes `Event.__new__` but
  // fails here with 2 given. A subclass therefore takes its name from the class and not from a
  // positional argument.
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "__init__() takes 1 positional argument but %zd were given", nargs);
    throw_python_error();
  }
  // The function can be fetched from the class and called with any object, so the instance is
  // checked before its memory is treated as an EventObject.
  EventObject* event = as_event(args[0]);
  if (event == nullptr) throw_wrong_type({"__init__", "self"}, "Event", args[0]);
  std::string name = extract_string(class_name, {"__init__", "event_type"});
  BorrowFlag::Guard writing(event->borrow, true);
  event->record.event_type = std::move(name);
  return none();
}

PyMethodDef generated_init_def = method<generated_init>("__init__", "Sets the event type to the class name.");

// Runs once for each new subclass, at any depth: given `class A(Event)` and `class B(A)`, B gets
// its own `__init__` bound to "B". The name is captured at that moment, so renaming the class
// later does not change the type of its events.
Ref init_subclass(PyObject* cls, PyObject* const*, Py_ssize_t nargs, PyObject*) {
  if (nargs != 0) {
    PyErr_SetString(PyExc_TypeError, "__init_subclass__() takes no positional arguments");
    throw_python_error();
  }
  Ref name = checked(PyObject_GetAttrString(cls, "__name__"));
  // A class with either built-in name is left without a generated `__init__`, which would
  // otherwise overwrite the "ploven::" name its constructor sets with the bare class name.
  if (PyUnicode_Check(name.get()) && (PyUnicode_CompareWithASCIIString(name.get(), "StartEvent") == 0 ||
                                      PyUnicode_CompareWithASCIIString(name.get(), "StopEvent") == 0)) {
    return none();
  }
  // A C function bound to the name, wrapped so that it binds to instances as a method does.
  Ref function = Ref::steal(PyCFunction_NewEx(&generated_init_def, name.get(), nullptr));
  Ref init = function ? Ref::steal(PyInstanceMethod_New(function.get())) : Ref();
  if (!init || PyObject_SetAttrString(cls, "__init__", init.get()) < 0) {
    clear_error_for_fallback();
    PyErr_SetString(PyExc_RuntimeError, "Failed to generate __init__ for Event subclass");
    throw_python_error();
  }
  return none();
}

const ClassSpec& event_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = object_spec<EventObject>(
        "Event",
        "Event(event_type=None, **kwargs)\n--\n\n"
        "A workflow event: a type name and data fields.\n\n"
        "Subclass it to define an event type named after the class; keyword arguments become the\n"
        "event's fields, read back as attributes or with `to_dict()`.\n\n"
        "Example:\n"
        "    class Greet(Event):\n"
        "        pass\n\n"
        "    ev = Greet(name=\"Ann\")  # ev.event_type == \"Greet\", ev.name == \"Ann\"",
        Py_TPFLAGS_BASETYPE);
    // There is no init slot: object's own `__init__` tolerates extra arguments when a type
    // overrides only `__new__`, so the keywords that event_new consumed raise no error afterwards.
    s.slots = {constructor<event_new>(),
               {Py_tp_dealloc, reinterpret_cast<void*>(&event_dealloc)},
               {Py_tp_getattro, reinterpret_cast<void*>(&event_getattro)},
               {Py_tp_repr, reinterpret_cast<void*>(&event_repr)},
               {Py_tp_str, reinterpret_cast<void*>(&event_repr)}};
    s.methods = {noargs_method<to_dict>("to_dict", "to_dict($self)\n--\n\nConvert the event data to a Python dict."),
                 class_method<init_subclass>("__init_subclass__",
                                             "Gives each subclass an `__init__` that sets the event type to the "
                                             "class name.")};
    s.properties = {property<get_event_type, set_event_type>("event_type",
                                                             "The event type name (e.g. `\"AnalyzeEvent\"`).")};
    using namespace stub;
    s.stub = {constructor({{"event_type", optional(str())}, {"kwargs", object()}}),
              method("to_dict", {}, dict(str(), any())),
              attr("event_type", str()),
              // The data fields, read as attributes.
              method("__getattribute__", {{"name", str()}}, any())};
    return s;
  }();
  return spec;
}

PyObject* event_base() { return reinterpret_cast<PyObject*>(event_type.get()); }

// `StartEvent` and `StopEvent`: final subclasses of `Event` with a fixed type.
template <bool Start>
const ClassSpec& builtin_event_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s;
    s.name = Start ? "StartEvent" : "StopEvent";
    s.doc = Start ? "StartEvent(**kwargs)\n--\n\n"
                    "The event that starts a run (type \"ploven::StartEvent\"); its fields are the run's input.\n\n"
                    "Example:\n"
                    "    @step\n"
                    "    async def begin(ctx, ev: StartEvent):\n"
                    "        return StopEvent(result=ev.topic)"
                  : "StopEvent(**kwargs)\n--\n\n"
                    "The event that ends a run (type \"ploven::StopEvent\"); pass the run's result as `result`.\n\n"
                    "Example:\n"
                    "    return StopEvent(result={\"answer\": 42})";
    s.slots = {constructor<builtin_event_new<Start>>()};
    // The base is given as a function because the Event type object is made on first request;
    // calling it then ensures that Event exists before a type derived from it. Attribute lookup,
    // repr and `to_dict` all come from that base.
    s.base = &event_base;
    s.stub = {stub::constructor({{"kwargs", stub::object()}})};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot event_type(&event_spec);
TypeSlot start_event_type(&builtin_event_spec<true>);
TypeSlot stop_event_type(&builtin_event_spec<false>);

EventObject* as_event(PyObject* object) {
  return PyObject_TypeCheck(object, event_type.get_or_abort()) ? event_object(object) : nullptr;
}

Ref new_event(EventRecord record) { return allocate_event(event_type.get(), std::move(record)); }

Ref event_data_to_py(const EventRecord& record, const Json& value) {
  const Trust trust = record.trusted ? Trust::Trusted : Trust::Untrusted;
  // With no recorded registry no scope is opened, and the conversion runs under whatever registry
  // the thread already has.
  if (!record.registry) return json_to_py(value, trust);
  ThreadRegistryScope scope(record.registry);
  return json_to_py(value, trust);
}

std::string event_text(const EventRecord& record) {
  std::string out = "Event('";
  out += record.event_type;
  out += "', ";
  codec::write_json(out, record.data);
  out += ')';
  return out;
}

engine::NativePayload python_payload(Ref object) {
  // The payload takes over the reference that release() gives up. If allocating the shared control
  // block fails, the shared pointer runs the deleter itself, so the reference is not leaked.
  return engine::NativePayload(static_cast<void*>(object.release()), PythonPayloadRelease{});
}

PyObject* python_payload_object(const engine::NativePayload& payload) noexcept {
  // Compares the deleter's type, not the object, so this needs no interpreter state. The returned
  // pointer is good only while some holder keeps the payload alive.
  if (!payload || std::get_deleter<PythonPayloadRelease>(payload) == nullptr) return nullptr;
  return static_cast<PyObject*>(payload.get());
}

std::optional<Json> python_native_serializer(const engine::NativePayload& payload) {
  PyObject* object = python_payload_object(payload);
  if (object == nullptr) return std::nullopt;
  // The lock is taken after the payload check, so foreign payloads never wait for the interpreter.
  // From here on it covers the type check, the borrow test and the copy of the data.
  GilGuard gil;
  EventObject* event = as_event(object);
  if (event == nullptr || event->borrow.exclusively_borrowed()) return std::nullopt;
  return event->record.data;
}

EventContents event_to_py_event(const engine::EngineEvent& event,
                                const std::shared_ptr<engine::SessionRefRegistry>& registry, bool with_emitted) {
  EventContents contents;
  if (with_emitted) {
    if (PyObject* emitted = python_payload_object(event.native_payload())) {
      contents.emitted = Ref::borrow(emitted);  // the caller holds the lock (see the header)
      return contents;  // the object has everything: no record needed
    }
  }
  // Dispatch is by name before C++ type, so a DynamicEvent named "ploven::StopEvent" is also read
  // as a stop event. The record's `trusted` flag keeps its default of true on all of these paths.
  const std::string_view type = event.event_type();
  contents.record.event_type = std::string(type);
  contents.record.registry = registry;
  Json& data = contents.record.data;
  if (type == engine::event_names::stop()) {
    Json form = event.to_json();
    Json result;
    // Whatever else the form holds is dropped: {"result":42} stays {"result":42}, and a form
    // without that member gives {"result":null}. `ev.result` therefore works on every stop event
    // converted here.
    if (form.is_object()) {
      if (Json* inner = form.as_object().find("result")) result = std::move(*inner);
    }
    Json::Object object;
    object.insert_or_assign("result", std::move(result));
    data = Json(std::move(object));
  } else if (type == engine::event_names::start()) {
    Json form = event.to_json();
    // If the form has no "data" member, the record's data stays null, and attribute lookup then
    // finds no fields.
    if (form.is_object()) {
      if (Json* inner = form.as_object().find("data")) data = std::move(*inner);
    }
  } else if (const auto* dynamic = engine::event_cast<engine::DynamicEvent>(event)) {
    data = dynamic->to_json();
  } else {
    data = event.to_json();
  }
  return contents;
}

engine::EventPtr py_event_to_event(PyObject* object) {
  EventObject* event = event_object(object);
  BorrowFlag::Guard reading(event->borrow, false);
  const EventRecord& record = event->record;
  if (record.event_type == engine::event_names::start()) return std::make_unique<engine::StartEvent>(record.data);
  if (record.event_type == engine::event_names::stop()) {
    if (record.data.is_object()) {
      // Only "result" survives when present: {"result":42,"note":"x"} yields a stop event with 42.
      // Without it, {"answer":42} becomes the result as a whole.
      if (const Json* result = record.data.as_object().find("result")) {
        return std::make_unique<engine::StopEvent>(*result);
      }
    }
    return std::make_unique<engine::StopEvent>(record.data);
  }
  // The JSON argument is left null because the data stays in the Python object, where
  // python_native_serializer can fetch it when JSON is wanted. The payload takes its own
  // reference, so the event outlives the caller's.
  return std::make_unique<engine::DynamicEvent>(record.event_type, Json(), python_payload(Ref::borrow(object)));
}

namespace {

PyTypeObject* event_class() { return event_type.get_or_abort(); }

// Casts without a check, so callers must first test the object against event_class.
EventFields read_event_fields(PyObject* object) {
  EventObject* event = event_object(object);
  BorrowFlag::Guard reading(event->borrow, false);
  return EventFields{event->record.event_type, event->record.data};
}

}  // namespace

void add_event_classes(PyObject* module) {
  // The context's event methods (send_event, write_event_to_stream) read events through this.
  install_event_access(EventAccess{&event_class, &read_event_fields});
  module_add_classes(module, {&event_type, &start_event_type, &stop_event_type});
}

}  // namespace ploven::py
