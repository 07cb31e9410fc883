/*
 * Exposes an in-memory event record to Python: arguments are bound and checked here, the telemetry
 * types do the work, and results are wrapped or turned into dicts. A history object holds its C++
 * value next to a borrow flag; readers take that flag shared through `Reading`, and `push` takes
 * it exclusively. Events and kinds leave as fresh Python objects, so they keep no tie to the
 * history they were read from. The JSON and dict readers both end in `wrap_history` and raise
 * their read failures as serialization errors.
 */
#include "python/telemetry/history.h"

#include <memory>
#include <string>

#include "python/argument_checks.h"
#include "python/dict_items.h"
#include "python/error.h"
#include "python/method_forms.h"
#include "python/registry.h"
#include "python/telemetry/history_kind.h"
#include "python/telemetry/plain_values.h"
#include "telemetry/history.h"
#include "telemetry/history_content.h"
#include "platform/codec/text.h"

namespace ploven::py {

namespace {

using telemetry::HistoryEvent;
using telemetry::WorkflowHistory;

// Casts without a check, so `self` must already be known to be a `WorkflowHistory`; another object
// would be read with the wrong memory layout.
Instance<WorkflowHistory>& history_instance(PyObject* self) { return *reinterpret_cast<Instance<WorkflowHistory>*>(self); }
const HistoryEvent& event_of(PyObject* self) { return *reinterpret_cast<Instance<HistoryEvent>*>(self)->value; }

// A shared use of the history for one reader; "Already mutably borrowed" during a push.
struct Reading {
  explicit Reading(PyObject* self) : instance(history_instance(self)), guard(instance.borrow, false) {}
  const WorkflowHistory& history() const { return *instance.value; }
  // Has to stay declared before `guard`: members are initialised in declaration order, and the
  // guard is built from `instance.borrow`.
  Instance<WorkflowHistory>& instance;
  BorrowFlag::Guard guard;
};

[[noreturn]] void throw_serialization(std::string message, PythonCause cause = nullptr) {
  throw BindingError(BindingError::Kind::Serialization, std::move(message), std::move(cause));
}

Ref new_dict(std::initializer_list<std::pair<const char*, Ref>> items) {
  Ref dict = checked(PyDict_New());
  for (const auto& [key, value] : items) set_item(dict.get(), key, value);
  return dict;
}

Ref event_to_dict(const HistoryEvent& event) {
  // The dict form uses `to_rfc3339_z`, while the `timestamp` property uses `to_rfc3339`, so do not
  // assume that the two strings compare equal.
  return new_dict({{"timestamp", to_python(std::string_view(event.timestamp.to_rfc3339_z()))},
                   {"sequence", to_python(event.sequence)},
                   {"kind", history_kind_to_dict(event.kind)}});
}

// Gives the Python object its own copy. A reference into the history's storage could dangle once a
// later push makes that storage grow.
Ref wrap_event(const HistoryEvent& event) { return wrap(history_event_type.get(), std::make_shared<HistoryEvent>(event)); }

// ---- HistoryEvent ----

Ref sequence_getter(PyObject* self) { return to_python(event_of(self).sequence); }
Ref kind_getter(PyObject* self) { return wrap_history_kind(event_of(self).kind); }
Ref timestamp_getter(PyObject* self) { return to_python(std::string_view(event_of(self).timestamp.to_rfc3339())); }
Ref event_dict(PyObject* self) { return event_to_dict(event_of(self)); }
Ref event_repr(PyObject* self) {
  const HistoryEvent& event = event_of(self);
  return to_python(std::string_view("HistoryEvent(seq=" + std::to_string(event.sequence) +
                                    ", kind=" + std::string(telemetry::history_kind_name(event.kind)) + ")"));
}

const ClassSpec& history_event_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<HistoryEvent>("HistoryEvent", "A single timestamped event in a workflow's history.");
    // This assignment replaces whatever flags `instance_spec` set. Calling the class from Python
    // raises TypeError; events are obtained from `WorkflowHistory.events`, where `wrap_event`
    // makes them.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<event_repr>)});
    s.methods = {noargs_method<event_dict>("to_dict", "to_dict($self)\n--\n\nThe event as a dict.")};
    s.properties = {
        property<sequence_getter>("sequence", "Monotonically increasing sequence number within the run."),
        property<kind_getter>("kind", "The event payload."),
        property<timestamp_getter>("timestamp", "ISO-8601 UTC timestamp of when this event occurred."),
    };
    using namespace stub;
    s.stub = {attr("sequence", integer()), attr("kind", own("HistoryEventKind")), attr("timestamp", str()),
              method("to_dict", {}, dict(str(), any()))};
    return s;
  }();
  return spec;
}

// ---- WorkflowHistory ----

constexpr Param kNewParams[] = {{"run_id"}, {"name"}};
constexpr Signature kNewSignature("WorkflowHistory", kNewParams);

Ref history_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<2> bound = bind_tuple<2>(kNewSignature, args, kwargs);
  const std::string run_id = text_argument(bound[0], "run_id");
  std::string name = text_argument(bound[1], "name");
  codec::Uuid parsed;
  // Just the parse is inside the `try`, so errors from the argument checks above pass through
  // unchanged. With run_id "abc" the message starts with `invalid run_id UUID`, followed by the
  // quoted text and the parser's reason.
  try {
    parsed = codec::Uuid::parse(run_id);
  } catch (const codec::UuidError& e) {
    throw BindingError(BindingError::Kind::InvalidArgument, "invalid run_id UUID " + codec::quoted_value(run_id) + ": " + e.what());
  }
  // Built on `type`, the class Python was asked to construct, not on `workflow_history_type`. A
  // new history starts with no events.
  return wrap(type, std::make_shared<WorkflowHistory>(WorkflowHistory{parsed, std::move(name), {}}));
}

// `from_json` and `from_dict` are static methods and receive no class, so what they return has the
// type held in `workflow_history_type`.
Ref wrap_history(WorkflowHistory history) {
  return wrap(workflow_history_type.get(), std::make_shared<WorkflowHistory>(std::move(history)));
}

// The temporary `Reading` and the temporary string both last until the end of the full expression,
// so the borrow and the viewed text are still there while `to_python` runs.
Ref run_id_getter(PyObject* self) { return to_python(std::string_view(Reading(self).history().run_id.to_string())); }
Ref name_getter(PyObject* self) { return to_python(std::string_view(Reading(self).history().workflow_name)); }

Ref events_getter(PyObject* self) {
  // Held for the whole loop: creating Python objects can start a garbage collection, which may run
  // other Python code, and `events` is a reference into the history.
  const Reading reading(self);
  const auto& events = reading.history().events;
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(events.size())));
  for (std::size_t i = 0; i < events.size(); ++i) {
    // `PyList_SET_ITEM` steals the reference, hence `release()`. If wrapping event 3 of 5 throws,
    // the list is freed with its remaining slots still null, which CPython allows. Each read of
    // the property builds a new list, so appending to it does not change the history, and reading
    // it inside a loop copies all events each time.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), wrap_event(events[i]).release());
  }
  return list;
}

constexpr Param kPushParams[] = {{"kind"}};
constexpr Signature kPushSignature("push", kPushParams);

Ref push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kPushSignature, args, nargs, kwnames);
  Instance<WorkflowHistory>& instance = history_instance(self);
  // Taken exclusively, unlike the readers' guard, and released by its destructor on every way out.
  // A value that is not a `HistoryEventKind` throws in `history_kind_argument` on the next line
  // before anything is appended.
  const BorrowFlag::Guard guard(instance.borrow, true);
  instance.value->push(history_kind_argument(bound[0], "kind"));
  return none();
}

Ref len(PyObject* self) { return to_python(static_cast<std::uint64_t>(Reading(self).history().events.size())); }
Ref is_empty(PyObject* self) { return to_python_bool(Reading(self).history().events.empty()); }

Py_ssize_t mapping_length(PyObject* self) {
  // CPython calls this slot directly, so a C++ exception must not leave it; `guarded` is given -1,
  // the value CPython reads as "an error is set". The slot backs `len(history)`, while the `len`
  // method above returns the same count through the usual method entry.
  return guarded([&] { return static_cast<Py_ssize_t>(Reading(self).history().events.size()); }, Py_ssize_t{-1});
}

Ref to_json(PyObject* self) { return to_python(std::string_view(telemetry::history_to_json(Reading(self).history()))); }

Ref to_dict(PyObject* self) {
  const Reading reading(self);
  const WorkflowHistory& history = reading.history();
  Ref events = checked(PyList_New(static_cast<Py_ssize_t>(history.events.size())));
  for (std::size_t i = 0; i < history.events.size(); ++i) {
    PyList_SET_ITEM(events.get(), static_cast<Py_ssize_t>(i), event_to_dict(history.events[i]).release());
  }
  // The keys follow the C++ field names: the constructor's parameter is `name`, but the dict key
  // and the property are `workflow_name`. Each event is a nested dict from `event_to_dict`, not a
  // `HistoryEvent` object.
  return new_dict({{"run_id", to_python(std::string_view(history.run_id.to_string()))},
                   {"workflow_name", to_python(std::string_view(history.workflow_name))},
                   {"events", std::move(events)}});
}

constexpr Param kFromJsonParams[] = {{"json"}};
constexpr Signature kFromJsonSignature("from_json", kFromJsonParams);

Ref from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kFromJsonSignature, args, nargs, kwnames);
  const std::string text = text_argument(bound[0], "json");
  try {
    return wrap_history(telemetry::history_from_json(text));
  } catch (const codec::JsonError& e) {
    // `throw_serialization` is `[[noreturn]]`, which is why no return follows the handler. No
    // Python cause is attached here, since parsing text involves no Python exception.
    throw_serialization(e.what());
  }
}

constexpr Param kFromDictParams[] = {{"data"}};
constexpr Signature kFromDictSignature("from_dict", kFromDictParams);

Ref from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kFromDictSignature, args, nargs, kwnames);
  // Dict subclasses pass this check; other mapping types are refused before any conversion starts.
  if (!PyDict_Check(bound[0])) throw_not_instance("data", "dict", bound[0]);
  try {
    // Iterables are accepted as arrays here, whereas a payload given to a kind factory is
    // converted with `Iterables::Refused`. Both the conversion and the reading are inside the
    // `try`, so a `HistoryReadError` from either one keeps its Python cause.
    return wrap_history(telemetry::read_history_dict(content_from_py(bound[0], Iterables::AsArrays)));
  } catch (const telemetry::HistoryReadError& e) {
    throw_serialization(e.message(), python_cause_of(e));
  }
}

Ref history_repr(PyObject* self) {
  const Reading reading(self);
  const WorkflowHistory& history = reading.history();
  // The name is written without quotes: a history named demo with two events ends in `name=demo,
  // events=2)`.
  return to_python(std::string_view("WorkflowHistory(run_id=" + history.run_id.to_string() +
                                    ", name=" + history.workflow_name +
                                    ", events=" + std::to_string(history.events.size()) + ")"));
}

const ClassSpec& workflow_history_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<WorkflowHistory>(
        "WorkflowHistory",
        "WorkflowHistory(run_id, name)\n--\n\n"
        "Append-only history of events for a single workflow run.\n\n"
        "Example:\n\n"
        "    history = WorkflowHistory(\"00000000-0000-0000-0000-000000000000\", \"demo\")\n"
        "    history.push(HistoryEventKind.workflow_started({\"q\": \"hi\"}))\n"
        "    history.push(HistoryEventKind.workflow_completed(42))\n"
        "    assert history.len() == 2");
    s.slots.push_back(constructor<history_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<history_repr>)});
    // The length goes into a type slot, not into `s.methods`, so the stub below has to list
    // `__len__` by hand.
    s.slots.push_back({Py_mp_length, reinterpret_cast<void*>(&mapping_length)});
    s.methods = {
        method<push>("push", "push($self, kind)\n--\n\nAppend an event to the history."),
        noargs_method<len>("len", "len($self)\n--\n\nNumber of events recorded."),
        noargs_method<is_empty>("is_empty", "is_empty($self)\n--\n\nTrue if no events have been recorded."),
        noargs_method<to_json>("to_json", "to_json($self)\n--\n\nSerialize the full history to a JSON string."),
        noargs_method<to_dict>("to_dict", "to_dict($self)\n--\n\nThe full history as a dict."),
        static_method<from_json>("from_json",
                                 "from_json(json)\n--\n\nReconstruct a `WorkflowHistory` from a JSON string."),
        static_method<from_dict>("from_dict",
                                 "from_dict(data)\n--\n\nReconstruct a `WorkflowHistory` from its dict form."),
    };
    s.properties = {
        property<run_id_getter>("run_id", "The run UUID as a string."),
        property<name_getter>("workflow_name", "The workflow name."),
        property<events_getter>("events", "All events recorded so far."),
    };
    using namespace stub;
    // After the `using` directive, `method` and `constructor` called with names and types build
    // stub records, not the entries above. The two lists are kept in step by hand: a method or
    // property added above needs its line here.
    s.stub = {constructor({{"run_id", str()}, {"name", str()}}),
              attr("run_id", str()),
              attr("workflow_name", str()),
              attr("events", list(own("HistoryEvent"))),
              method("push", {{"kind", own("HistoryEventKind")}}, none_type()),
              method("len", {}, integer()),
              method("is_empty", {}, boolean()),
              method("__len__", {}, integer()),
              method("to_json", {}, str()),
              method("to_dict", {}, dict(str(), any())),
              method("from_json", {{"json", str()}}, own("WorkflowHistory")),
              method("from_dict", {{"data", dict(str(), any())}}, own("WorkflowHistory"))};
    return s;
  }();
  return spec;
}

}  // namespace

// Defined outside the unnamed namespace because the header declares both slots `extern`; the
// wrapping functions above reach them through that declaration.
TypeSlot workflow_history_type(&workflow_history_spec);
TypeSlot history_event_type(&history_event_spec);

void add_history_classes(PyObject* module) {
  module_add_class(module, workflow_history_type);
  module_add_class(module, history_event_type);
  add_history_kind_classes(module);
}

}  // namespace ploven::py
