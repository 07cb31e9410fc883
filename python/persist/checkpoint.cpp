/*
 * Turns Python arguments into checkpoint and event records, and turns those records back into
 * Python values when a property is read. A record comes in either through a Python constructor,
 * which checks and converts each argument, or through `wrap_checkpoint`, which takes a finished
 * record and the trust to give it. That trust stays beside the record and goes along with each
 * conversion of stored JSON to Python, including the events handed out by a checkpoint. Argument
 * faults set a Python exception and then unwind as a C++ exception. The two class specs at the end
 * tie constructors, properties and stub signatures together, and the type slots are built from
 * them.
 */
#include "python/persist/checkpoint.h"

#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include "platform/codec/read_errors.h"
#include "platform/codec/text.h"
#include "platform/codec/time.h"
#include "python/argument_checks.h"
#include "python/record_values.h"
#include "python/registry.h"

namespace ploven::py {
namespace {

// The cast is unchecked, so `self` must already be known to be a `WorkflowCheckpoint`, as it is
// for a property or slot of that class. The reference points into the holder and is good only
// while that holder lives. For an arbitrary argument use `checkpoint_argument`, which tests the
// type first.
const HeldCheckpoint& held_checkpoint(PyObject* self) {
  return *reinterpret_cast<Instance<HeldCheckpoint>*>(self)->value;
}

const HeldEvent& held_event(PyObject* self) { return *reinterpret_cast<Instance<HeldEvent>*>(self)->value; }

// Sets the Python exception first and then throws, so the C++ frames unwind with the error already
// in place. Being `[[noreturn]]`, it can end a branch of a function that must return a value, as
// in the catch block of `parse_timestamp`.
[[noreturn]] void raise_value_error(const std::string& message) {
  raise(PyExc_ValueError, message);
  throw_python_error();
}

[[noreturn]] void raise_type_error(const char* message) {
  raise(PyExc_TypeError, message);
  throw_python_error();
}

// ---- construction ----

// Whether `text` has the strict RFC 3339 shape: YYYY-MM-DD, "T", "t" or a space, HH:MM:SS, an optional
// fraction, then "Z", "z" or a numeric offset ±hh:mm, and nothing else. The year may also be signed with
// four or more digits, the form the `timestamp` property writes for years outside 0000-9999, so that
// what the class writes it reads. The codec's reader is more lenient (it also takes "UTC" and spaces
// before the offset), which suits stored records but not the constructor's documented contract.
bool has_rfc3339_shape(std::string_view text) {
  // `at` is the one cursor that both lambdas advance. `digits` may stop partway through a failed
  // group, which does no harm because a failure there ends the whole check.
  std::size_t at = 0;
  const auto digits = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++at) {
      if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
    }
    return true;
  };
  // Consumes one character only when it matches, so a failed call can serve as a test for an
  // optional part, as with the sign, the fraction and the "Z".
  const auto one_of = [&](std::string_view choices) {
    if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  // With a sign, four digits are the minimum and the loop below takes the rest: in "+12024-05-01"
  // it reads 1202, then 4, and stops at the "-". Without a sign, a fifth digit stays unread and
  // fails the "-" test.
  const bool signed_year = one_of("+-");
  if (!digits(4)) return false;
  while (signed_year && at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  if (!(one_of("-") && digits(2) && one_of("-") && digits(2) && one_of("Tt ") && digits(2) &&
        one_of(":") && digits(2) && one_of(":") && digits(2))) {
    return false;
  }
  // A point must be followed by at least one digit, so "05.Z" is refused; beyond that the fraction
  // may have any length.
  if (one_of(".")) {
    if (!digits(1)) return false;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  }
  // Each way out also requires the cursor to be at the end, which refuses trailing text.
  // "2024-01-02T03:04:05.5+01:00" has 27 characters: the seconds end at 19, the fraction at 21 and
  // the offset at 27. "2024-01-02T03:04:05 UTC" stops at 19, where a space is neither "Z" nor a
  // sign.
  if (one_of("Zz")) return at == text.size();
  return one_of("+-") && digits(2) && one_of(":") && digits(2) && at == text.size();
}

// The codec checks the values and the shape test then narrows the accepted spellings. With the
// codec first, text it cannot read is reported with its own, more exact message, and the general
// message is left for text that only the stricter shape refuses. Both become ValueError with the
// same prefix.
codec::UtcTime parse_timestamp(std::string_view text) {
  constexpr const char* kPrefix = "invalid timestamp (expected RFC-3339): ";
  try {
    codec::UtcTime time = codec::parse_rfc3339(text);
    if (!has_rfc3339_shape(text)) raise_value_error(std::string(kPrefix) + "input contains invalid characters");
    return time;
  } catch (const codec::TimeError& error) {
    raise_value_error(kPrefix + std::string(error.what()));
  }
}

// `state` or `metadata`: None gives an empty map; anything else must convert to a JSON object.
std::map<std::string, codec::Json> json_map_argument(PyObject* value, const char* name) {
  std::map<std::string, codec::Json> map;
  if (value == nullptr || value == Py_None) return map;
  // The value is converted before it is tested, so a value that cannot become JSON at all fails
  // inside `py_to_json`, while a list or a number converts and is then refused below as not being
  // a map.
  codec::Json json = py_to_json(value);
  if (!json.is_object()) {
    raise_value_error(std::string(name) + " must be a dict[str, Any]: " +
                      codec::invalid_type(codec::found::json(json), "a map"));
  }
  // `json` is local and not used again, so its members are moved into the map and not copied.
  for (auto& [key, member] : json.as_object()) map.emplace(key, std::move(member));
  return map;
}

// Accepts either a `PersistedEvent`, whose record is copied, or a plain dict with a str under
// "event_type" and optional "data". Other keys of the dict are ignored.
persist::SerializedEvent pending_event_entry(PyObject* item) {
  if (const auto* event = instance_of<HeldEvent>(item, persisted_event_type.get())) return event->value->event;
  if (!PyDict_Check(item)) raise_type_error("pending_events entries must be PersistedEvent or dict");
  PyObject* event_type = PyDict_GetItemString(item, "event_type");  // borrowed; the plain dict lookup
  if (event_type == nullptr) raise_type_error("each pending_events entry must have 'event_type'");
  if (!PyUnicode_Check(event_type)) {
    // The message needs the type's name, so `PyErr_Format` sets the exception here and only the
    // throw is left to do.
    PyErr_Format(PyExc_TypeError, "pending_events entry 'event_type' must be str, not %s", Py_TYPE(event_type)->tp_name);
    throw_python_error();
  }
  persist::SerializedEvent entry;
  // Copies the text out of the borrowed reference before `data` is converted. Once Python code can
  // run, the dict might drop its entry and the string with it, so this must stay ahead of the
  // conversion.
  entry.event_type = extract_string(event_type, {"WorkflowCheckpoint", "pending_events"});
  // Held while it converts: converting runs Python code, which may change the dict.
  Ref data = Ref::borrow(PyDict_GetItemString(item, "data"));
  // A missing "data" key and an explicit None are treated alike: both leave the entry's data at
  // its default.
  if (data && data.get() != Py_None) entry.data = py_to_json(data.get());
  return entry;
}

// Entries keep their order. The first bad one throws, so the caller gets either the complete list
// or none of it.
std::vector<persist::SerializedEvent> pending_events_argument(PyObject* value) {
  std::vector<persist::SerializedEvent> events;
  if (value == nullptr || value == Py_None) return events;
  Ref items = checked(PySequence_Fast(value, "pending_events must be a sequence"));
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  events.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    events.push_back(pending_event_entry(item.get()));
  }
  return events;
}

// The position of a name here is its index into `bound` in `checkpoint_new`: `workflow_name` is 0,
// `pending_events` 4 and `metadata` 5. Reordering this table means changing those indexes as well.
// `false` marks a parameter that may be left out, which then arrives as a null pointer.
constexpr Param kCheckpointParams[] = {{"workflow_name"},         {"run_id", false},         {"timestamp", false},
                                       {"state", false},          {"pending_events", false}, {"metadata", false}};
constexpr Signature kCheckpointSignature("WorkflowCheckpoint", kCheckpointParams);

// Optional text: absent gives the empty text, which selects the generated value; None is refused.
std::string optional_text(PyObject* value, const char* name) {
  if (value == nullptr) return {};
  return text_to_parse(value, {"WorkflowCheckpoint", name});
}

Ref checkpoint_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<6> bound = bind_tuple<6>(kCheckpointSignature, args, kwargs);
  // Every type fault first, then the values in field order.
  std::string workflow_name = extract_string(bound[0], {"WorkflowCheckpoint", "workflow_name"});
  const std::string run_id = optional_text(bound[1], "run_id");
  const std::string timestamp = optional_text(bound[2], "timestamp");
  PyObject* pending = bound[4];
  // Only tests that the value is a sequence, so that passing, say, a number is reported ahead of a
  // malformed `run_id`. The entries themselves are examined later by `pending_events_argument`,
  // after the id, the timestamp and the state.
  if (pending != nullptr && pending != Py_None) extract_sequence(pending, {"WorkflowCheckpoint", "pending_events"});

  // The holder is filled completely before `wrap` makes the Python object, so a conversion that
  // throws leaves no half-built checkpoint visible to Python. After wrapping, the record is no
  // longer changed.
  auto held = std::make_shared<HeldCheckpoint>();
  persist::WorkflowCheckpoint& checkpoint = held->checkpoint;
  checkpoint.workflow_name = std::move(workflow_name);
  // Leaving out `run_id` and passing "" both end here as empty text and get a fresh random id;
  // other text must parse. The timestamp on the next line follows the same rule with the current
  // time.
  checkpoint.run_id = run_id.empty() ? codec::Uuid::new_v4() : parse_run_id(run_id);
  checkpoint.timestamp = timestamp.empty() ? codec::UtcTime::now() : parse_timestamp(timestamp);
  checkpoint.state = json_map_argument(bound[3], "state");
  checkpoint.pending_events = pending_events_argument(pending);
  checkpoint.metadata = json_map_argument(bound[5], "metadata");
  return wrap(type, std::move(held));
}

constexpr Param kEventParams[] = {{"event_type"}, {"data", false}};
constexpr Signature kEventSignature("PersistedEvent", kEventParams);

// `data` that is absent or None keeps the record's default. `type` is passed on to `wrap`, not the
// fixed slot, so that a Python subclass gets an instance of itself.
Ref event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<2> bound = bind_tuple<2>(kEventSignature, args, kwargs);
  auto held = std::make_shared<HeldEvent>();
  held->event.event_type = extract_string(bound[0], {"PersistedEvent", "event_type"});
  if (bound[1] != nullptr && bound[1] != Py_None) held->event.data = py_to_json(bound[1]);
  return wrap(type, std::move(held));
}

// ---- properties ----

Ref checkpoint_workflow_name(PyObject* self) { return to_python(held_checkpoint(self).checkpoint.workflow_name); }
Ref checkpoint_run_id(PyObject* self) { return to_python(held_checkpoint(self).checkpoint.run_id.to_string()); }
Ref checkpoint_timestamp(PyObject* self) { return to_python(held_checkpoint(self).checkpoint.timestamp.to_rfc3339()); }

// Each read builds a new dict, so changing the result does not change the checkpoint. The held
// trust goes along because it decides whether pickled values in the map may be unpickled.
Ref checkpoint_state(PyObject* self) {
  const HeldCheckpoint& held = held_checkpoint(self);
  return json_map_to_dict(held.checkpoint.state, held.trust);
}

Ref checkpoint_metadata(PyObject* self) {
  const HeldCheckpoint& held = held_checkpoint(self);
  return json_map_to_dict(held.checkpoint.metadata, held.trust);
}

Ref checkpoint_pending_events(PyObject* self) {
  const HeldCheckpoint& held = held_checkpoint(self);
  const auto& events = held.checkpoint.pending_events;
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(events.size())));
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Each event gets its own copy of the record and the checkpoint's trust. Without the second
    // field, `HeldEvent` would fall back to `Trust::Trusted`, and events of an untrusted
    // checkpoint could then be unpickled.
    Ref event = wrap(persisted_event_type.get(), std::make_shared<HeldEvent>(HeldEvent{events[i], held.trust}));
    // `PyList_SET_ITEM` takes over the reference, hence `release`. If `wrap` throws partway, the
    // unfilled slots are still null, which a list's deallocation allows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), event.release());
  }
  return list;
}

Ref event_event_type(PyObject* self) { return to_python(held_event(self).event.event_type); }

Ref event_data(PyObject* self) {
  const HeldEvent& held = held_event(self);
  return json_to_py(held.event.data, held.trust);
}

// Python calls this slot directly, so no C++ exception may leave it: `guarded` ends the unwinding
// and gives back the null pointer that signals an error. The state, events and metadata are left
// out of the text.
PyObject* checkpoint_repr(PyObject* self) {
  return guarded(
      [&] {
        const persist::WorkflowCheckpoint& checkpoint = held_checkpoint(self).checkpoint;
        std::string text = "WorkflowCheckpoint(workflow_name=";
        codec::append_debug_quoted(text, checkpoint.workflow_name);
        text += ", run_id=";
        codec::append_debug_quoted(text, checkpoint.run_id.to_string());
        text += ", timestamp=";
        codec::append_debug_quoted(text, checkpoint.timestamp.to_rfc3339());
        text += ")";
        return to_python(std::string_view(text)).release();
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* event_repr(PyObject* self) {
  return guarded(
      [&] {
        std::string text = "PersistedEvent(event_type=";
        codec::append_debug_quoted(text, held_event(self).event.event_type);
        text += ")";
        return to_python(std::string_view(text)).release();
      },
      static_cast<PyObject*>(nullptr));
}

// ---- classes ----

// The constructor's part of a class docstring (from `first_line` on), which the stubs give `__new__`.
std::string constructor_doc(std::string_view class_doc, std::string_view first_line) {
  // `first_line` must occur word for word in `class_doc`. Otherwise `find` gives `npos` and
  // `substr` throws `std::out_of_range`, so rewording that sentence in a docstring means changing
  // the spec's call too.
  return std::string(class_doc.substr(class_doc.find(first_line)));
}

// The first line and the "--" with its blank line follow CPython's convention for text signatures:
// Python splits them off as `__text_signature__` and shows the rest as the docstring.
constexpr const char* kCheckpointDoc =
    "WorkflowCheckpoint(workflow_name, run_id=..., timestamp=..., state=None, pending_events=None, metadata=None)\n"
    "--\n\n"
    "A snapshot of a workflow's state at a point in time.\n\n"
    "Checkpoints are saved, loaded, listed and deleted by the ``CheckpointStore`` backends\n"
    "(``EmbeddedDbCheckpointStore``, ``ValkeyCheckpointStore`` or a custom store) for crash\n"
    "recovery and pause/resume.\n\n"
    "Example:\n"
    "```text\n"
    ">>> import uuid\n"
    ">>> from datetime import datetime, timezone\n"
    ">>> cp = WorkflowCheckpoint(\n"
    "...     workflow_name=\"demo\",\n"
    "...     run_id=str(uuid.uuid4()),\n"
    "...     timestamp=datetime.now(timezone.utc).isoformat(),\n"
    "...     state={\"counter\": 1},\n"
    "...     pending_events=[],\n"
    "...     metadata={},\n"
    "... )\n"
    "```\n\n"
    "Construct a new workflow checkpoint.\n\n"
    "Args:\n"
    "    workflow_name: The name of the workflow.\n"
    "    run_id: The run id as a UUID string. A new UUID is generated when empty.\n"
    "    timestamp: An ISO-8601 / RFC-3339 timestamp string. Now (UTC) is used when empty.\n"
    "    state: Optional dict of state keys to JSON-serialisable values.\n"
    "    pending_events: Optional list of ``PersistedEvent`` instances representing the queue.\n"
    "    metadata: Optional dict of arbitrary metadata.";

// The spec is built on the first call and kept as a static, so the returned reference stays valid.
const ClassSpec& checkpoint_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<HeldCheckpoint>("WorkflowCheckpoint", kCheckpointDoc);
    s.slots.push_back(constructor<checkpoint_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&checkpoint_repr)});
    s.properties = {
        property<checkpoint_workflow_name>("workflow_name", "The name of the workflow that produced this checkpoint."),
        property<checkpoint_run_id>("run_id", "The unique run id, formatted as a UUID string."),
        property<checkpoint_timestamp>("timestamp", "The checkpoint timestamp as an RFC-3339 string."),
        property<checkpoint_state>("state", "The state map (key -> JSON-decoded Python value)."),
        property<checkpoint_pending_events>("pending_events", "The list of pending events captured at checkpoint time."),
        property<checkpoint_metadata>("metadata", "The metadata map (key -> JSON-decoded Python value)."),
    };
    using namespace stub;
    // Describes the class for the type stubs, separately from the properties above. A new property
    // or constructor parameter needs an entry here as well.
    s.stub = {constructor({{"workflow_name", str()},
                           {"run_id", str()},
                           {"timestamp", str()},
                           {"state", optional(dict(str(), any()))},
                           {"pending_events", optional(list(own("PersistedEvent")))},
                           {"metadata", optional(dict(str(), any()))}},
                          constructor_doc(kCheckpointDoc, "Construct a new workflow checkpoint.")),
              attr("workflow_name", str()),
              attr("run_id", str()),
              attr("timestamp", str()),
              attr("state", dict(str(), any())),
              attr("pending_events", list(own("PersistedEvent"))),
              attr("metadata", dict(str(), any()))};
    return s;
  }();
  return spec;
}

constexpr const char* kEventDoc =
    "PersistedEvent(event_type, data=None)\n--\n\n"
    "A serialized representation of a queued event captured in a checkpoint.\n\n"
    "Named ``PersistedEvent`` rather than ``SerializedEvent`` so that it does not clash with the\n"
    "workflow-event record of snapshots.\n\n"
    "Example:\n"
    "```text\n"
    ">>> ev = PersistedEvent(event_type=\"ploven::StartEvent\", data={\"input\": \"hi\"})\n"
    ">>> ev.event_type\n"
    "'ploven::StartEvent'\n"
    "```\n\n"
    "Construct a new persisted event.";

const ClassSpec& event_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<HeldEvent>("PersistedEvent", kEventDoc);
    s.slots.push_back(constructor<event_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&event_repr)});
    s.properties = {
        property<event_event_type>("event_type", "The event type identifier (e.g. ``\"ploven::StartEvent\"``)."),
        property<event_data>("data", "The event data as a Python value (decoded from JSON)."),
    };
    using namespace stub;
    s.stub = {constructor({{"event_type", str()}, {"data", object()}},
                          constructor_doc(kEventDoc, "Construct a new persisted event.")),
              attr("event_type", str()), attr("data", any())};
    return s;
  }();
  return spec;
}

}  // namespace

// These sit outside the unnamed namespace because the header declares them `extern`; the functions
// above already use `persisted_event_type` through that declaration.
TypeSlot workflow_checkpoint_type(&checkpoint_spec);
TypeSlot persisted_event_type(&event_spec);

Ref wrap_checkpoint(persist::WorkflowCheckpoint checkpoint, Trust trust) {
  return wrap(workflow_checkpoint_type.get(),
              std::make_shared<HeldCheckpoint>(HeldCheckpoint{std::move(checkpoint), trust}));
}

Ref checkpoints_to_list(std::vector<persist::WorkflowCheckpoint> checkpoints, Trust trust) {
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(checkpoints.size())));
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    // Each record is moved out of the vector, which this function owns, so large states are not
    // copied again.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), wrap_checkpoint(std::move(checkpoints[i]), trust).release());
  }
  return list;
}

// Returning a copy lets the caller hand the record to work that outlasts the Python object.
persist::WorkflowCheckpoint checkpoint_argument(PyObject* value, ArgName where) {
  return expect_instance<HeldCheckpoint>(value, workflow_checkpoint_type.get(), where).value->checkpoint;
}

void add_checkpoint_classes(PyObject* module) {
  module_add_class(module, workflow_checkpoint_type);
  module_add_class(module, persisted_event_type);
}

}  // namespace ploven::py
