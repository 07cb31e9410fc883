/*
 * Builds and exposes the Python object that joins a run's terminal event to its totals. The Python
 * constructor and the C++ factory both end by wrapping a shared WorkflowResultValue, which the
 * getters, the repr and the garbage collector's traversal then only read. The event is a Python
 * object of its own, so reading its record goes through its borrow flag first. The class spec is
 * built on first use and reaches the factory and the module registration through one TypeSlot.
 */
#include "python/workflow/workflow_result.h"

#include "platform/codec/float_text.h"
#include "python/registry.h"
#include "python/types/token_usage.h"
#include "python/core_types/session_ref.h"
#include "python/workflow/event.h"

namespace ploven::py {

namespace {

// Dereferences without a test: `self` must be an instance of this class whose value is already
// set. result_traverse tests the value itself and so does not come through here.
const WorkflowResultValue& value_of(PyObject* self) {
  return *reinterpret_cast<Instance<WorkflowResultValue>*>(self)->value;
}

// The order fixes the indexes result_new uses: bound[0] is the event and bound[3] the cost. Only
// the event is required.
constexpr Param kParams[] = {{"event"}, {"session_refs", false}, {"usage_total", false}, {"cost_total_usd", false}};
constexpr Signature kSignature("WorkflowResult", kParams);

Ref result_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<4> bound = bind_tuple<4>(kSignature, args, kwargs);
  WorkflowResultValue value;
  // event_type_getter and result_getter use as_event's pointer without a null test, so an object
  // of another type must be refused before it is stored.
  if (as_event(bound[0]) == nullptr) throw_wrong_type({"WorkflowResult", "event"}, "Event", bound[0]);
  value.event = Ref::borrow(bound[0]);
  // An omitted argument is null and an explicit None is Py_None; both take the default. Here that
  // is a new registry, which keeps session_refs from ever being null.
  if (bound[1] != nullptr && bound[1] != Py_None) {
    value.session_refs = registry_of(bound[1]);
    if (!value.session_refs) throw_wrong_type({"WorkflowResult", "session_refs"}, "SessionRefRegistry", bound[1]);
  } else {
    value.session_refs = std::make_shared<engine::SessionRefRegistry>();
  }
  if (bound[2] != nullptr && bound[2] != Py_None) {
    value.usage_total = extract_token_usage(bound[2], {"WorkflowResult", "usage_total"});
  }
  if (bound[3] != nullptr && bound[3] != Py_None) {
    value.cost_total_usd = PyFloat_AsDouble(bound[3]);
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, so only a pending Python
    // error tells them apart. A cost of -1.0 is accepted, while "abc" is refused with the
    // wrong-type error in place of Python's own.
    if (value.cost_total_usd == -1.0 && PyErr_Occurred()) {
      clear_error_for_fallback();
      throw_wrong_type({"WorkflowResult", "cost_total_usd"}, "float", bound[3]);
    }
  }
  return wrap(type, std::make_shared<WorkflowResultValue>(std::move(value)));
}

Ref event_getter(PyObject* self) { return value_of(self).event.clone(); }

Ref event_type_getter(PyObject* self) {
  EventObject* event = as_event(value_of(self).event.get());
  // Held until the return value is built, because the view passed to to_python points into the
  // event's record.
  BorrowFlag::Guard reading(event->borrow, false);
  return to_python(std::string_view(event->record.event_type));
}

// The data's "result" member when there is one, else the whole data; markers resolve against the
// registry the event carries.
Ref result_getter(PyObject* self) {
  EventObject* event = as_event(value_of(self).event.get());
  BorrowFlag::Guard reading(event->borrow, false);
  const codec::Json& data = event->record.data;
  // {"result": 5, "x": 1} gives 5; {"x": 1} and [1, 2] come back whole.
  if (data.is_object()) {
    if (const codec::Json* result = data.as_object().find("result")) return event_data_to_py(event->record, *result);
  }
  return event_data_to_py(event->record, data);
}

Ref session_refs_getter(PyObject* self) { return wrap_session_ref_registry(value_of(self).session_refs); }
Ref usage_total_getter(PyObject* self) { return wrap_token_usage(value_of(self).usage_total); }
Ref cost_getter(PyObject* self) { return to_python(value_of(self).cost_total_usd); }

PyObject* result_repr(PyObject* self) {
  return guarded(
      [&] {
        const WorkflowResultValue& value = value_of(self);
        // The event is shown as "..." so that repr neither borrows it nor prints its payload.
        std::string text = "WorkflowResult(event=..., usage_total=" + token_usage_debug(value.usage_total) +
                           ", cost_total_usd=" + codec::format_float(value.cost_total_usd, codec::FloatLayout::Plain) +
                           ")";
        return to_python(text).release();
      },
      static_cast<PyObject*>(nullptr));
}

// Py_VISIT returns from this function when the visitor gives a nonzero result. The type is visited
// because an instance of a heap type holds a reference to it, and the event because it may lead
// back to this object.
int result_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const auto& value = reinterpret_cast<Instance<WorkflowResultValue>*>(self)->value;
  if (value) Py_VISIT(value->event.get());
  return 0;
}

const ClassSpec& result_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<WorkflowResultValue>(
        "WorkflowResult",
        "WorkflowResult(event, session_refs=None, usage_total=None, cost_total_usd=0.0)\n--\n\n"
        "The outcome of a finished run: the terminal event, plus the session registry that owns the\n"
        "live objects its session-reference markers refer to, and the run's token usage and cost.\n\n"
        "Example:\n"
        "    result = await workflow.run(topic=\"tea\")\n"
        "    print(result.result, result.usage_total, result.cost_total_usd)");
    // Goes with the traverse slot below: CPython needs a traverse function for a type that takes
    // part in cycle collection.
    s.flags = Py_TPFLAGS_HAVE_GC;
    s.slots.push_back(constructor<result_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&result_repr)});
    s.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&result_traverse)});
    s.properties = {property<event_getter>("event", "The terminal event."),
                    property<event_type_getter>("event_type", "The terminal event's type name."),
                    property<result_getter>("result", "The terminal payload, as Python values."),
                    property<session_refs_getter>("session_refs", "The registry of the run's live objects."),
                    property<usage_total_getter>("usage_total", "The run's total token usage."),
                    property<cost_getter>("cost_total_usd", "The run's total cost in US dollars.")};
    using namespace stub;
    // The stub is written by hand beside kParams and the properties above; a changed parameter or
    // property must be changed here too.
    s.stub = {constructor({{"event", own("Event")},
                           {"session_refs", optional(own("SessionRefRegistry"))},
                           {"usage_total", optional(own("TokenUsage"))},
                           {"cost_total_usd", optional(floating())}}),
              attr("event", own("Event")), attr("event_type", str()), attr("result", any()),
              attr("session_refs", own("SessionRefRegistry")), attr("usage_total", own("TokenUsage")),
              attr("cost_total_usd", floating())};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot workflow_result_type(&result_spec);

// Checks nothing, unlike result_new: the caller must supply an event that is an `Event` and a
// registry that is not null.
Ref new_workflow_result(WorkflowResultValue value) {
  return wrap(workflow_result_type.get(), std::make_shared<WorkflowResultValue>(std::move(value)));
}

void add_workflow_result_class(PyObject* module) { module_add_class(module, workflow_result_type); }

}  // namespace ploven::py
