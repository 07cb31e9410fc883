#include "python/types/progress_snapshot.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "python/registry.h"

namespace ploven::py {

namespace {

const ProgressReading& reading_of(PyObject* self) { return *reinterpret_cast<Instance<ProgressReading>*>(self)->value; }

Ref index_getter(PyObject* self) { return to_python(static_cast<std::uint64_t>(reading_of(self).current_stage_index)); }
Ref total_stages_getter(PyObject* self) { return to_python(static_cast<std::uint64_t>(reading_of(self).total_stages)); }
Ref percent_getter(PyObject* self) { return to_python(static_cast<double>(reading_of(self).percent)); }
Ref name_getter(PyObject* self) {
  const auto& name = reading_of(self).current_stage_name;
  return name ? to_python(std::string_view(*name)) : none();
}

// The percent with exactly two digits after the point, from the 32-bit value widened.
Ref progress_repr(PyObject* self) {
  const ProgressReading& reading = reading_of(self);
  char percent[64];
  std::snprintf(percent, sizeof percent, "%.2f", static_cast<double>(reading.percent));
  return to_python(std::string_view("ProgressSnapshot(current_stage_index=" +
                                    std::to_string(reading.current_stage_index) +
                                    ", total_stages=" + std::to_string(reading.total_stages) + ", percent=" + percent +
                                    ")"));
}

const ClassSpec& progress_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<ProgressReading>(
        "ProgressSnapshot", "A point-in-time reading of a pipeline's progress. Immutable; made only by the engine.");
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<progress_repr>)});
    s.properties = {
        property<index_getter>("current_stage_index",
                               "1-based index of the stage executing or just completed; 0 before the first starts."),
        property<total_stages_getter>("total_stages", "The number of stages declared on the pipeline."),
        property<percent_getter>("percent", "Progress in percent, 0.0 to 100.0."),
        property<name_getter>("current_stage_name", "The current stage's name; None from the pipeline handler."),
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
