/*
 * Gives Python a read-only object around one engine snapshot. The two readers parse JSON or
 * MessagePack into a snapshot and wrap it; the writers encode that same snapshot again; the views
 * build new Python containers from it on each call, so changing a returned dict or list does not
 * change the snapshot. State values are wrapped as `StateValue`, while events and metadata are
 * converted straight from JSON at the untrusted level. The class table at the end ties these
 * functions to their Python names.
 */
#include "python/workflow/snapshot.h"

#include <memory>
#include <string>

#include "engine/snapshot/snapshot.h"
#include "engine/snapshot/snapshot_codec.h"
#include "platform/codec/text.h"
#include "python/argument_checks.h"
#include "python/byte_input.h"
#include "python/convert.h"
#include "python/method_forms.h"
#include "python/core_types/value.h"
#include "python/record_values.h"
#include "python/registry.h"

namespace ploven::py {
namespace {

using engine::WorkflowSnapshot;

// The views of a snapshot are for inspection, whoever made the snapshot: data only, never unpickled
// (so no module named by a pickle is imported). Resuming is what turns the values back into objects.
constexpr Trust kTrust = Trust::Untrusted;

// The cast is unchecked: `self` must be an instance of this class. The reference is good only
// while `self` is alive.
const WorkflowSnapshot& snapshot_of(PyObject* self) {
  return *reinterpret_cast<Instance<WorkflowSnapshot>*>(self)->value;
}

Ref wrap_snapshot(WorkflowSnapshot snapshot) {
  return wrap(workflow_snapshot_type.get(), std::make_shared<WorkflowSnapshot>(std::move(snapshot)));
}

Ref new_dict() {
  return checked(PyDict_New());
}

// PyDict_SetItem takes its own references to key and value, so the ones held here are dropped on
// return. An existing entry under the same key is replaced.
void set_item(PyObject* dict, std::string_view key, Ref value) {
  Ref name = to_python(key);
  if (PyDict_SetItem(dict, name.get(), value.get()) < 0) throw_python_error();
}

// The slots of the new list are null until filled, so the list must not reach Python code before
// each index is set. When a conversion throws halfway, releasing the list copes with the slots
// that are still null.
Ref new_list(std::size_t size) {
  return checked(PyList_New(static_cast<Py_ssize_t>(size)));
}

constexpr Param kJsonParam[] = {{"json"}};
constexpr Signature kFromJsonSignature("from_json", kJsonParam);
constexpr Param kDataParam[] = {{"data"}};
constexpr Signature kFromMsgpackSignature("from_msgpack", kDataParam);

Ref from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kFromJsonSignature, args, nargs, kwnames);
  return wrap_snapshot(engine::snapshot_from_json(text_to_parse(bound[0], {"from_json", "json"})));
}

Ref from_msgpack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kFromMsgpackSignature, args, nargs, kwnames);
  // A str is no byte list here: refused with the binding layer's sequence text, like every list argument.
  if (PyUnicode_Check(bound[0])) extract_sequence(bound[0], {"from_msgpack", "data"});
  // Reached only for arguments that are not str, since the check above throws for those.
  const std::vector<std::uint8_t> bytes = extract_byte_input(bound[0], {"from_msgpack", "data"});
  return wrap_snapshot(engine::snapshot_from_msgpack(bytes));
}

Ref to_json(PyObject* self) { return to_python(engine::to_json(snapshot_of(self))); }
Ref to_json_pretty(PyObject* self) { return to_python(engine::to_json_pretty(snapshot_of(self))); }
Ref to_msgpack(PyObject* self) { return to_python_bytes(engine::to_msgpack(snapshot_of(self))); }

Ref context_state(PyObject* self) {
  Ref dict = new_dict();
  // The map's values become `StateValue` objects, unlike those of the other views, so a caller can
  // still tell which kind of value was stored.
  for (const auto& [key, value] : snapshot_of(self).context_state) set_item(dict.get(), key, wrap_state_value(value));
  return dict;
}

Ref collected_events(PyObject* self) {
  Ref dict = new_dict();
  for (const auto& [event_type, values] : snapshot_of(self).collected_events) {
    Ref list = new_list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // PyList_SET_ITEM steals the reference, hence `release()`. It does not drop an old item,
      // which is fine because each slot is written once.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), json_to_py(values[i], kTrust).release());
    }
    // The list enters the dict only when it is full. Two values collected under type `A` give
    // `{"A": [first, second]}`.
    set_item(dict.get(), event_type, std::move(list));
  }
  return dict;
}

Ref pending_events(PyObject* self) {
  const auto& events = snapshot_of(self).pending_events;
  Ref list = new_list(events.size());
  // The index of an event is its place in the list, so the queue order is kept.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const engine::SerializedEvent& event = events[i];
    Ref entry = new_dict();
    set_item(entry.get(), "event_type", to_python(event.event_type));
    set_item(entry.get(), "data", json_to_py(event.data, kTrust));
    // The key is present even when the event has no source step; its value is then None, so
    // readers can index the dict without testing for the key.
    set_item(entry.get(), "source_step", event.source_step ? to_python(*event.source_step) : none());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry.release());
  }
  return list;
}

Ref metadata(PyObject* self) { return json_map_to_dict(snapshot_of(self).metadata, kTrust); }

// Brace initialisation only widens: were the field ever given a type that does not fit in 64
// unsigned bits, this would no longer compile.
Ref version(PyObject* self) { return to_python(std::uint64_t{snapshot_of(self).version}); }
Ref workflow_name(PyObject* self) { return to_python(snapshot_of(self).workflow_name); }
Ref run_id(PyObject* self) { return to_python(snapshot_of(self).run_id.to_string()); }
Ref timestamp(PyObject* self) { return to_python(snapshot_of(self).timestamp.to_rfc3339()); }

PyObject* snapshot_repr(PyObject* self) {
  // Python calls this slot as a plain C function, so no C++ exception may leave it. `guarded`
  // stops it, and the null result tells Python that the call failed.
  return guarded(
      [&] {
        const WorkflowSnapshot& snapshot = snapshot_of(self);
        std::string text = "WorkflowSnapshot(workflow_name=";
        codec::append_debug_quoted(text, snapshot.workflow_name);
        // Only sizes are shown, not contents, which keeps the text short for large runs. `refs`
        // counts the entries of the context-state map: 2 queued events and 3 state keys end the
        // text with `pending=2, refs=3)`.
        text += ", run_id=" + snapshot.run_id.to_string() + ", version=" + std::to_string(snapshot.version) +
                ", pending=" + std::to_string(snapshot.pending_events.size()) +
                ", refs=" + std::to_string(snapshot.context_state.size()) + ")";
        return to_python(std::string_view(text)).release();
      },
      static_cast<PyObject*>(nullptr));
}

const ClassSpec& snapshot_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<WorkflowSnapshot>(
        "WorkflowSnapshot",
        "A captured workflow run: its context state, queued and collected events, and metadata.\n\n"
        "Read one with `from_json` (the text `WorkflowHandler.snapshot` returns) or `from_msgpack`, inspect\n"
        "it, and write it back with `to_json`, `to_json_pretty` or `to_msgpack`. `Workflow.resume` takes\n"
        "the JSON text.");
    // Calling the class from Python raises TypeError. This keeps out instances whose `value` was
    // never set, which `snapshot_of` would dereference.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&snapshot_repr)});
    s.methods = {
        static_method<from_json>("from_json", "from_json(json)\n--\n\nRead a snapshot from its JSON text."),
        static_method<from_msgpack>("from_msgpack",
                                    "from_msgpack(data)\n--\n\nRead a snapshot from its MessagePack bytes."),
        noargs_method<to_json>("to_json", "to_json($self)\n--\n\nThe snapshot as compact JSON text."),
        noargs_method<to_json_pretty>("to_json_pretty",
                                      "to_json_pretty($self)\n--\n\nThe snapshot as JSON text indented for reading."),
        noargs_method<to_msgpack>("to_msgpack",
                                  "to_msgpack($self)\n--\n\n"
                                  "The snapshot as MessagePack bytes: more compact than JSON for raw-bytes state."),
        noargs_method<context_state>("context_state",
                                     "context_state($self)\n--\n\n"
                                     "Decoded view of the captured `context_state` map: each key to a `StateValue`."),
        noargs_method<collected_events>("collected_events",
                                        "collected_events($self)\n--\n\n"
                                        "Fan-in collected events keyed by event-type identifier."),
        noargs_method<pending_events>("pending_events",
                                      "pending_events($self)\n--\n\n"
                                      "The events still in the routing channel at snapshot time, in order: dicts\n"
                                      "with the keys \"event_type\", \"data\" and \"source_step\"."),
        noargs_method<metadata>("metadata",
                                "metadata($self)\n--\n\nFree-form metadata captured alongside the snapshot."),
    };
    s.properties = {
        property<version>("version", "The snapshot format version."),
        property<workflow_name>("workflow_name", "The name of the workflow that produced the snapshot."),
        property<run_id>("run_id", "The run id, as a lower-case hyphenated UUID string."),
        property<timestamp>("timestamp", "The capture time as an RFC-3339 string."),
    };
    using namespace stub;
    // Signatures for the type stub, kept by hand beside the method and property tables above: a
    // member added, renamed or retyped there needs the same change here.
    s.stub = {method("from_json", {{"json", str()}}, own("WorkflowSnapshot")),
              method("from_msgpack", {{"data", bytes()}}, own("WorkflowSnapshot")),
              method("to_json", {}, str()),
              method("to_json_pretty", {}, str()),
              method("to_msgpack", {}, bytes()),
              method("context_state", {}, dict(str(), own("StateValue"))),
              method("collected_events", {}, dict(str(), list(any()))),
              method("pending_events", {}, list(dict(str(), any()))),
              method("metadata", {}, dict(str(), any())),
              attr("version", integer()),
              attr("workflow_name", str()),
              attr("run_id", str()),
              attr("timestamp", str())};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot workflow_snapshot_type(&snapshot_spec);

void add_workflow_snapshot_class(PyObject* module) { module_add_class(module, workflow_snapshot_type); }

}  // namespace ploven::py
