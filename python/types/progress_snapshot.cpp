/*
 * Presents one engine progress reading to Python as an object with read-only attributes.
 * `wrap_progress_snapshot` moves a reading into a new instance; the getters and the repr then read
 * that held value through `reading_of`, and `progress_spec` binds them to the class.
 */
#include "python/types/progress_snapshot.h"

#include <memory>
#include <utility>

#include "platform/codec/text.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

// The cast is unchecked, so `self` must be an instance of this class. The reference is good only
// while that instance keeps its value.
const ProgressReading& reading_of(PyObject* self) { return *reinterpret_cast<Instance<ProgressReading>*>(self)->value; }

Ref index_getter(PyObject* self) { return to_python(static_cast<std::uint64_t>(reading_of(self).current_stage_index)); }
Ref total_getter(PyObject* self) { return to_python(static_cast<std::uint64_t>(reading_of(self).total_stages)); }
// Widening to double exposes the stored float's exact value: a percent of 0.1f reads as
// 0.10000000149011612 in Python.
Ref percent_getter(PyObject* self) { return to_python(static_cast<double>(reading_of(self).percent)); }
Ref name_getter(PyObject* self) {
  const auto& name = reading_of(self).current_stage_name;
  return name ? to_python(std::string_view(*name)) : none();
}

PyObject* progress_repr(PyObject* self) {
  return guarded(
      [&] {
        const ProgressReading& reading = reading_of(self);
        std::string text = "ProgressSnapshot(current_stage_index=" + std::to_string(reading.current_stage_index) +
                           ", total_stages=" + std::to_string(reading.total_stages) + ", percent=";
        // Formatted by way of the getter, so the repr shows the same digits as the attribute:
        // 50.0f gives `percent=50.0`. If the repr fails, the throw ends in `guarded`, which
        // returns null.
        Ref percent = percent_getter(self);
        Ref percent_text = Ref::steal(PyObject_Repr(percent.get()));
        if (!percent_text) throw_python_error();
        text += PyUnicode_AsUTF8(percent_text.get());
        text += ", current_stage_name=";
        if (reading.current_stage_name) {
          text += "Some(";
          codec::append_debug_quoted(text, *reading.current_stage_name);
          text += ")";
        } else {
          text += "None";
        }
        text += ")";
        return to_python(std::string_view(text)).release();
      },
      static_cast<PyObject*>(nullptr));
}

const ClassSpec& progress_spec() {
  // Built on the first call and kept for the process, so each caller gets a reference to the same
  // spec.
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<ProgressReading>("ProgressSnapshot", "A reading of a run's progress.");
    // Calling the class from Python raises TypeError, so instances come from
    // `wrap_progress_snapshot`.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&progress_repr)});
    s.properties = {
        property<index_getter>("current_stage_index", "The 1-based position of the stage running (0 before the first)."),
        property<total_getter>("total_stages", "The number of stages."),
        property<percent_getter>("percent", "The share of stages reached, 0.0 to 100.0."),
        property<name_getter>("current_stage_name", "The running stage's name, when known."),
    };
    using namespace stub;
    s.stub = {attr("current_stage_index", integer()), attr("total_stages", integer()), attr("percent", floating()),
              attr("current_stage_name", optional(str()))};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot progress_snapshot_type(&progress_spec);

Ref wrap_progress_snapshot(ProgressReading reading) {
  return wrap(progress_snapshot_type.get(), std::make_shared<ProgressReading>(std::move(reading)));
}

void add_progress_snapshot_class(PyObject* module) { module_add_class(module, progress_snapshot_type); }

}  // namespace ploven::py
