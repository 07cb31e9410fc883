/*
 * Gives Python two read-only classes: a step's result, made by static factory methods and stored
 * as a kind plus the original event objects, and a view of an engine step registration. The
 * factories check their arguments and then meet in one constructor helper, while getters and reprs
 * read the stored value back without changing it. Each class is described by a spec that is built
 * once and handed to a type slot, and the module function at the end registers both slots.
 */
#include "python/workflow/step_output.h"

#include <string>
#include <vector>

#include "platform/codec/text.h"
#include "python/core_types/names.h"
#include "python/error.h"
#include "python/registry.h"
#include "python/workflow/event.h"

namespace ploven::py {

namespace {

// ---- StepOutput ----

struct OutputValue {
  // The kind is stored as the factory chose it and is not derived from the count: Single comes
  // with one event, None with an empty vector, and Multiple with however many the sequence gave.
  engine::StepOutput::Kind kind = engine::StepOutput::Kind::None;
  std::vector<Ref> events;  // the `Event` objects themselves
};

// The cast is unchecked, so `self` must be an instance of this class whose value is set. The
// reference stays valid only while `self` is alive.
const OutputValue& output_of(PyObject* self) { return *reinterpret_cast<Instance<OutputValue>*>(self)->value; }

// Does no checking of its own: the caller must pass events that fit the kind and have already
// passed the `as_event` test.
Ref make_output(engine::StepOutput::Kind kind, std::vector<Ref> events) {
  return wrap(step_output_type.get(), std::make_shared<OutputValue>(OutputValue{kind, std::move(events)}));
}

constexpr Param kSingleParams[] = {{"event"}};
constexpr Signature kSingleSignature("single", kSingleParams);

Ref single(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kSingleSignature, args, nargs, kwnames);
  if (as_event(bound[0]) == nullptr) throw_wrong_type({"single", "event"}, "Event", bound[0]);
  std::vector<Ref> events;
  events.push_back(Ref::borrow(bound[0]));
  return make_output(engine::StepOutput::Kind::Single, std::move(events));
}

constexpr Param kMultipleParams[] = {{"events"}};
constexpr Signature kMultipleSignature("multiple", kMultipleParams);

Ref multiple(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kMultipleSignature, args, nargs, kwnames);
  std::vector<Ref> events = extract_sequence(bound[0], {"multiple", "events"});
  // Runs over the extracted vector, not the caller's sequence, so exactly the objects that were
  // tested are stored. One wrong element fails the whole call and no output is made.
  for (const Ref& event : events) {
    if (as_event(event.get()) == nullptr) throw_wrong_type({"multiple", "events"}, "Event", event.get());
  }
  return make_output(engine::StepOutput::Kind::Multiple, std::move(events));
}

Ref none_output(PyObject*) { return make_output(engine::StepOutput::Kind::None, {}); }

const char* kind_text(engine::StepOutput::Kind kind) {
  switch (kind) {
    case engine::StepOutput::Kind::Single: return "single";
    case engine::StepOutput::Kind::Multiple: return "multiple";
    // Leaves the switch for the shared return below, which also gives the function a result on
    // every path.
    case engine::StepOutput::Kind::None: break;
  }
  return "none";
}

Ref kind_getter(PyObject* self) { return to_python(std::string_view(kind_text(output_of(self).kind))); }
Ref is_none(PyObject* self) { return to_python_bool(output_of(self).kind == engine::StepOutput::Kind::None); }

Ref events(PyObject* self) {
  const std::vector<Ref>& held = output_of(self).events;
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(held.size())));
  // PyList_SET_ITEM steals a reference, so each event is cloned and the clone released into the
  // list; passing the held reference itself would take it from the output. The list is new on each
  // call, so a caller who edits it does not change the output.
  for (size_t i = 0; i < held.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), held[i].clone().release());
  return list;
}

// Two events from `multiple` print as StepOutput(kind="multiple", count=2). If formatting fails,
// the null result goes back to the interpreter with its exception set.
PyObject* output_repr(PyObject* self) {
  const OutputValue& value = output_of(self);
  return PyUnicode_FromFormat("StepOutput(kind=\"%s\", count=%zu)", kind_text(value.kind), value.events.size());
}

// Reports to the cycle collector what this object refers to: its heap type and each held event.
// Any `Ref` added to OutputValue must be visited here too, or cycles through it cannot be found.
int output_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const auto& value = reinterpret_cast<Instance<OutputValue>*>(self)->value;
  // The collector can reach an object whose value is not set, so the pointer is tested before its
  // events are walked.
  if (value) {
    for (const Ref& event : value->events) Py_VISIT(event.get());
  }
  return 0;
}

// A static method in the fast-call form.
template <FastBody Body>
constexpr PyMethodDef static_method(const char* name, const char* doc) {
  // A fast-call function with keywords takes four parameters, not the two of PyCFunction. The
  // flags tell the interpreter the real form, so they must match `fast_entry`; the step through
  // `void (*)()` is the usual way to cast between unlike function types.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<Body>)),
          METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}

const ClassSpec& output_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<OutputValue>(
        "StepOutput",
        "The terminal result of a step body: one event, several events, or none.\n\n"
        "Example:\n"
        "    out = StepOutput.multiple([Event(\"A\"), Event(\"B\")])\n"
        "    out.kind  # \"multiple\"");
    // Events are Python objects that may lead back to this output, hence the collector flag, which
    // needs the traverse slot below. Direct instantiation is off, so Python code gets an output
    // from the static methods, which check their arguments.
    s.flags = Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&output_repr)});
    s.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&output_traverse)});
    s.methods = {
        static_method<single>("single", "single(event)\n--\n\nConstruct a single-event output."),
        static_method<multiple>("multiple", "multiple(events)\n--\n\nConstruct a fan-out output from a list of events."),
        {"none", reinterpret_cast<PyCFunction>(&noargs_entry<none_output>), METH_NOARGS | METH_STATIC,
         "none()\n--\n\nConstruct a no-output result (side-effect only)."},
        noargs_method<is_none>("is_none",
                               "is_none($self)\n--\n\nWhether this output has no events (the ``None`` variant)."),
        noargs_method<events>("events", "events($self)\n--\n\nReturn all events carried by this output."),
    };
    s.properties = {property<kind_getter>("kind", "Discriminator: ``\"single\"``, ``\"multiple\"``, or ``\"none\"``.")};
    using namespace stub;
    // The stub repeats the methods and the property by hand, so a change to either list above must
    // be made here as well.
    const Type output = own("StepOutput");
    s.stub = {method("single", {{"event", own("Event")}}, output),
              method("multiple", {{"events", sequence(own("Event"))}}, output),
              method("none", {}, output),
              method("is_none", {}, boolean()),
              method("events", {}, list(own("Event"))),
              attr("kind", literal({"single", "multiple", "none"}))};
    return s;
  }();
  return spec;
}

// ---- StepRegistration ----

const engine::StepRegistration& registration_of(PyObject* self) {
  return *reinterpret_cast<Instance<engine::StepRegistration>*>(self)->value;
}

Ref registration_name(PyObject* self) { return to_python(std::string_view(registration_of(self).name)); }
Ref registration_accepts(PyObject* self) { return name_list(registration_of(self).accepts); }
Ref registration_emits(PyObject* self) { return name_list(registration_of(self).emits); }
Ref registration_max_concurrency(PyObject* self) {
  return to_python(static_cast<std::uint64_t>(registration_of(self).max_concurrency));
}

PyObject* registration_repr(PyObject* self) {
  // The interpreter calls this slot directly and a C++ exception must not pass through it.
  // Building the strings can throw, so the body runs guarded, with null as the result on failure.
  return guarded(
      [&] {
        const engine::StepRegistration& r = registration_of(self);
        std::string text = "StepRegistration(name=" + codec::debug_quoted(r.name) + ", accepts=" + debug_name_list(r.accepts) +
                           ", emits=" + debug_name_list(r.emits) + ", max_concurrency=" +
                           std::to_string(r.max_concurrency) + ")";
        return to_python(text).release();
      },
      static_cast<PyObject*>(nullptr));
}

const ClassSpec& registration_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<engine::StepRegistration>(
        "StepRegistration", "A read-only view of an engine step registration: name, event types and concurrency limit.");
    // No collector flag or traverse slot here, unlike the output class: the value is an engine
    // struct, not a list of Python references.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&registration_repr)});
    s.properties = {
        property<registration_name>("name", "Human-readable name for this step."),
        property<registration_accepts>("accepts",
                                       "Event type identifiers this step accepts (matches\n``Event.event_type``)."),
        property<registration_emits>("emits",
                                     "Event type identifiers this step may emit (informational only;\n"
                                     "the runtime does not enforce this)."),
        property<registration_max_concurrency>("max_concurrency",
                                               "Maximum number of concurrent invocations of this step. ``0``\n"
                                               "means unlimited."),
    };
    using namespace stub;
    s.stub = {attr("name", str()), attr("accepts", list(str())), attr("emits", list(str())),
              attr("max_concurrency", integer())};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot step_output_type(&output_spec);
TypeSlot step_registration_type(&registration_spec);

void add_step_output_classes(PyObject* module) {
  module_add_class(module, step_output_type);
  module_add_class(module, step_registration_type);
}

}  // namespace ploven::py
