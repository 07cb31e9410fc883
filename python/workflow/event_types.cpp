/*
 * Lets Python code rebuild events from JSON text and works out which event types a step accepts
 * from its annotations. Registration stores the Python callable in a process-wide table and gives
 * the engine one shared C++ function for the name. Decoding parses the text, leaves the name in a
 * thread-local and asks the engine, which may call that function back on the same thread; it finds
 * the callable by the name left there. The hint reader is separate from this path and falls back
 * to the start event when an annotation gives no usable event class.
 */
#include "python/workflow/event_types.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "engine/events/event_registry.h"
#include "platform/codec/json.h"
#include "platform/core/thread_owned.h"
#include "python/bind/class.h"
#include "python/bind/gil.h"
#include "python/convert.h"
#include "python/registry.h"
#include "python/workflow/event.h"

namespace ploven::py {

using codec::Json;

namespace {

// ---- the Python deserializers ----

// Event type name -> the Python deserializer registered for it. Entries are added or replaced, never
// removed; the mutex is never held while Python code runs. Lives for the process.
struct DeserializerTable {
  std::mutex lock;
  std::unordered_map<std::string, Ref> entries;
};

DeserializerTable& deserializer_table() {
  static auto* table = new DeserializerTable();  // never destroyed: Python objects outlive static teardown
  return *table;
}

// The type name `try_deserialize_event` is decoding on this thread: the engine's deserializer
// registry calls a plain function with the JSON value only, so the name travels beside it.
constinit thread_local threads::ThreadOwned<std::string> deserializing_type;

// Sets the thread's type name for one engine lookup and clears it on every way out, exceptions
// included. Scopes do not restore an outer name: after an inner one ends, the name is empty.
class DeserializingScope {
 public:
  explicit DeserializingScope(std::string_view name) { deserializing_type->assign(name); }
  ~DeserializingScope() { deserializing_type->clear(); }
  DeserializingScope(const DeserializingScope&) = delete;
  DeserializingScope& operator=(const DeserializingScope&) = delete;
};

// Registered in the engine for every type registered from Python; answers only inside
// `try_deserialize_event`. Yields nothing when the deserializer fails or declines; an interruption
// reaches the caller.
engine::EventPtr python_event_deserializer(Json data) {
  // A reference to the thread-local itself, not a copy. The Python deserializer may call
  // `try_deserialize_event` in turn, which overwrites and then clears this string, so `type` must
  // not be read after the table lookup.
  const std::string& type = deserializing_type.get();
  if (type.empty()) return nullptr;
  // Declared before the `Ref`s below, so they are destroyed first and drop their references with
  // the interpreter lock still held.
  GilGuard gil;
  Ref deserializer;
  {
    DeserializerTable& table = deserializer_table();
    // Taken with the interpreter lock already held, as in `register_event_deserializer`. Keep that
    // order in both places, or two threads could each wait for the lock the other holds.
    std::lock_guard lock(table.lock);
    auto it = table.entries.find(type);
    if (it == table.entries.end()) return nullptr;
    // An own reference keeps the callable alive after the table lock is released, even if another
    // thread replaces the entry during the call.
    deserializer = it->second.clone();
  }
  try {
    // The JSON came from the caller as text, possibly from outside the process: no unpickling.
    Ref argument = json_to_py(data, Trust::Untrusted);
    Ref result = checked(PyObject_CallOneArg(deserializer.get(), argument.get()));
    EventObject* event = as_event(result.get());
    if (event == nullptr) return nullptr;
    // Stays in place while the return expression reads the type and the data from the record;
    // `result` keeps the object itself alive that long.
    BorrowFlag::Guard reading(event->borrow, false);
    return std::make_unique<engine::DynamicEvent>(event->record.event_type, event->record.data);
  } catch (const PythonError& error) {
    // A deserializer that fails declines; one interrupted (KeyboardInterrupt, SystemExit, MemoryError)
    // is thrown on to the caller.
    error.restore();
    clear_error_for_fallback();
    return nullptr;
  }
}

constexpr Param kRegisterParams[] = {{"name"}, {"deserializer"}};
constexpr Signature kRegisterSignature("register_event_deserializer", kRegisterParams);

Ref register_event_deserializer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<2> bound = bind<2>(kRegisterSignature, args, nargs, kwnames);
  // The table and the engine registry are both given this interned name, so they agree on the key.
  const std::string_view interned =
      engine::intern_event_type(extract_string_view(bound[0], {"register_event_deserializer", "name"}));
  Ref replaced;
  {
    DeserializerTable& table = deserializer_table();
    std::lock_guard lock(table.lock);
    // A new name gets an empty `Ref` here. Registering "A" with f and then with g leaves
    // `replaced` empty the first time and holding f the second time.
    Ref& slot = table.entries[std::string(interned)];
    replaced = std::exchange(slot, Ref::borrow(bound[1]));
  }
  replaced.reset();  // outside the table lock: releasing may run Python code
  // Comes after the table entry is in place, so that a lookup through the engine on another thread
  // finds the callable.
  engine::register_event_deserializer_entry(interned, &python_event_deserializer);
  return none();
}

constexpr Param kTryParams[] = {{"name"}, {"json_str"}};
constexpr Signature kTrySignature("try_deserialize_event", kTryParams);

Ref try_deserialize_event(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<2> bound = bind<2>(kTrySignature, args, nargs, kwnames);
  const std::string_view name = extract_string_view(bound[0], {"try_deserialize_event", "name"});
  const std::string_view text = extract_string_view(bound[1], {"try_deserialize_event", "json_str"});
  Json value;
  try {
    value = codec::parse_json(text);
  } catch (const codec::JsonError& error) {
    // Only a parse failure becomes a ValueError; whatever a deserializer throws later passes
    // through unchanged.
    PyErr_Format(PyExc_ValueError, "invalid JSON: %s", error.what());
    throw_python_error();
  }
  engine::EventPtr event;
  {
    // The inner block ends the scope before the event is converted for Python, so the name is set
    // only during the engine's lookup.
    DeserializingScope scope(name);
    event = engine::try_deserialize_with_registry(name, value);
  }
  if (!event) return none();
  EventContents contents = event_to_py_event(*event, current_session_registry(), /*with_emitted=*/false);
  // The data came from the caller's text, as in `python_event_deserializer`, so the record is
  // marked before the Python event takes it over.
  contents.record.trusted = false;
  return new_event(std::move(contents.record));
}

constexpr Param kInternParams[] = {{"name"}};
constexpr Signature kInternSignature("intern_event_type", kInternParams);

Ref intern_event_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kInternSignature, args, nargs, kwnames);
  return to_python(engine::intern_event_type(extract_string_view(bound[0], {"intern_event_type", "name"})));
}

Ref register_native_serializer(PyObject*) {
  install_native_serializer();
  return none();
}

PyMethodDef register_definition = method<register_event_deserializer>(
    "register_event_deserializer",
    "register_event_deserializer(name, deserializer)\n--\n\n"
    "Register a Python deserializer for an event type name: `try_deserialize_event(name, json)`\n"
    "calls it with the parsed JSON value, and it returns an `Event` (or anything else to decline).");
PyMethodDef try_definition = method<try_deserialize_event>(
    "try_deserialize_event",
    "try_deserialize_event(name, json_str)\n--\n\n"
    "Rebuild an event of type `name` from JSON text with the registered deserializers; returns an\n"
    "`Event`, or None when none answers.");
PyMethodDef intern_definition = method<intern_event_type>(
    "intern_event_type",
    "intern_event_type(name)\n--\n\n"
    "Intern an event type name in the engine's table and return it.");
PyMethodDef native_definition = noargs_method<register_native_serializer>(
    "register_native_serializer",
    "register_native_serializer()\n--\n\n"
    "Install the hook through which the engine reads the data of Python events it carries\n"
    "(already done at import; further calls change nothing).");

// ---- type hints ----

std::vector<std::string> default_accepts() { return {std::string(engine::event_names::start())}; }

}  // namespace

// Each step that can fail, from importing `typing` to reading the class name, ends in the default
// list, so a step with odd or missing annotations is treated as one that takes the start event.
std::vector<std::string> accepted_event_types_from_hints(PyObject* callable) {
  ErrorStateGuard keep;
  Ref typing = Ref::steal(PyImport_ImportModule("typing"));
  // `get_type_hints` also resolves annotations written as strings, and raises when a name in them
  // cannot be found; the result is then empty and the default applies.
  Ref hints = typing ? Ref::steal(PyObject_CallMethod(typing.get(), "get_type_hints", "O", callable)) : Ref();
  if (!hints || !PyDict_Check(hints.get())) {
    clear_error_for_fallback();
    return default_accepts();
  }
  // The dictionary lends this reference, so `hints` must outlive `hint`. When a function has both
  // parameters annotated, `ev` wins.
  PyObject* hint = PyDict_GetItemString(hints.get(), "ev");
  if (hint == nullptr) hint = PyDict_GetItemString(hints.get(), "event");
  if (hint == nullptr) return default_accepts();
  // Gives 1 for `Event` and its subclasses, 0 for another class such as `int`, and -1 with a
  // Python error set for something that is not a class, such as `Optional[Event]`. The last case
  // is why the error is cleared below.
  const int is_event = PyObject_IsSubclass(hint, reinterpret_cast<PyObject*>(event_type.get_or_abort()));
  if (is_event != 1) {
    clear_error_for_fallback();
    return default_accepts();
  }
  Ref name = Ref::steal(PyObject_GetAttrString(hint, "__name__"));
  // Points into the string that `name` owns; the return statements below copy it before `name` is
  // released.
  const char* text = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    clear_error_for_fallback();
    return default_accepts();
  }
  const std::string_view class_name(text);
  // The choice goes by the bare class name, without its module. `ev: OrderPlaced` gives
  // ["OrderPlaced"], `ev: StopEvent` gives the engine's stop name, and a plain `ev: Event` gives
  // the same list as no annotation.
  if (class_name == "StopEvent") return {std::string(engine::event_names::stop())};
  if (class_name == "StartEvent" || class_name == "Event") return default_accepts();
  return {std::string(class_name)};
}

void install_native_serializer() { engine::register_native_serializer(&python_native_serializer); }

void add_event_type_functions(PyObject* module) {
  using namespace stub;
  module_add_function(module, register_definition,
                      {function({{"name", str()}, {"deserializer", callable({any()}, object())}}, none_type())});
  module_add_function(module, try_definition,
                      {function({{"name", str()}, {"json_str", str()}}, optional(own("Event")))});
  module_add_function(module, intern_definition, {function({{"name", str()}}, str())});
  module_add_function(module, native_definition, {function({}, none_type())});
}

}  // namespace ploven::py
