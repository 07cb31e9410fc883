/*
 * Defines the Python face of the engine's progress record: an enumeration for its kind and an
 * immutable-looking object with a keyword-only constructor, getters and a repr. The constructor
 * checks and converts its arguments, then stores one engine record behind a shared pointer; the
 * getters read that record and convert a field on each access. Class descriptions are built on
 * first use and reached through the two slots at the end, which the module registration hands on.
 */
#include "python/events/progress_event.h"

#include <memory>
#include <string>

#include "platform/codec/text.h"
#include "python/argument_checks.h"
#include "python/events/run_id.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

using engine::ProgressEvent;
using engine::ProgressKind;

// The Python values are cast from the engine's enumerators, so they follow the engine if it
// renumbers them, and the constructor can cast a member's value straight back to `ProgressKind`.
const EnumSpec& progress_kind_spec() {
  static const EnumSpec spec{"ProgressKind",
                             "What a `ProgressEvent` counts: a pipeline, a workflow, a sub-workflow or a stage.",
                             {{"Pipeline", static_cast<std::int64_t>(ProgressKind::Pipeline)},
                              {"Workflow", static_cast<std::int64_t>(ProgressKind::Workflow)},
                              {"SubWorkflow", static_cast<std::int64_t>(ProgressKind::SubWorkflow)},
                              {"Stage", static_cast<std::int64_t>(ProgressKind::Stage)}},
                             /*equals_int=*/true};
  return spec;
}

// The cast is unchecked: `self` must be an instance of the `ProgressEvent` class.
const ProgressEvent& event_of(PyObject* self) { return *reinterpret_cast<Instance<ProgressEvent>*>(self)->value; }

// The first flag marks a required parameter, the second a keyword-only one. `progress_event_new`
// reads the arguments by position in this table, so a change of order here must be made there, in
// the signature text and in the stub as well.
constexpr Param kParams[] = {{"kind", true, true},     {"current", true, true}, {"total", false, true},
                             {"percent", false, true}, {"label", true, true},   {"run_id", false, true}};
constexpr Signature kSignature("ProgressEvent", kParams);

// Arguments are converted in table order, so with several bad ones the error names the first. The
// run id comes last, so a new one is drawn only after the other arguments were accepted.
Ref progress_event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<6> bound = bind_tuple<6>(kSignature, args, kwargs);
  const auto kind = static_cast<ProgressKind>(progress_kind_type.value_of(bound[0], {"ProgressEvent", "kind"}));
  const std::uint32_t current = u32_argument(bound[1], "current");
  const auto total = extract_optional(bound[2], [](PyObject* v) { return u32_argument(v, "total"); });
  // The percentage is narrowed to single precision, so 12.5 reads back unchanged but 0.1 reads
  // back as 0.10000000149011612.
  const auto percent =
      extract_optional(bound[3], [](PyObject* v) { return static_cast<float>(f64_argument(v, "percent")); });
  std::string label = text_argument(bound[4], "label");
  const codec::Uuid run_id = run_id_argument(bound[5]);
  return wrap(type, std::make_shared<ProgressEvent>(kind, current, total, percent, std::move(label), run_id));
}

Ref kind_getter(PyObject* self) { return progress_kind_type.member(static_cast<std::int64_t>(event_of(self).kind)); }
Ref current_getter(PyObject* self) { return to_python(static_cast<std::uint64_t>(event_of(self).current)); }
Ref total_getter(PyObject* self) {
  const auto& total = event_of(self).total;
  // Tests presence, not value: a total of 0 is returned as 0, and only an absent one as None.
  return total ? to_python(static_cast<std::uint64_t>(*total)) : none();
}
Ref percent_getter(PyObject* self) {
  const auto& percent = event_of(self).percent;
  return percent ? to_python(static_cast<double>(*percent)) : none();
}
Ref label_getter(PyObject* self) { return to_python(std::string_view(event_of(self).label)); }
Ref run_id_getter(PyObject* self) { return to_python(std::string_view(event_of(self).run_id.to_string())); }

// Leaves out `percent` and `run_id`. For current 2, total 5 and label load, the text after the
// kind is `, current=2, total=Some(5), label="load")`; without a total it says `total=None`.
Ref progress_event_repr(PyObject* self) {
  const ProgressEvent& event = event_of(self);
  std::string text = "ProgressEvent(kind=";
  text += engine::progress_kind_name(event.kind);
  text += ", current=" + std::to_string(event.current) + ", total=";
  text += event.total ? "Some(" + std::to_string(*event.total) + ")" : "None";
  text += ", label=";
  codec::append_debug_quoted(text, event.label);
  text += ")";
  return to_python(std::string_view(text));
}

const ClassSpec& progress_event_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<ProgressEvent>(
        "ProgressEvent",
        "ProgressEvent(*, kind, current, total=None, percent=None, label, run_id=None)\n--\n\n"
        "Progress of a pipeline, workflow, sub-workflow or stage: a counter, an optional total, an\n"
        "optional percentage, a label and the run it belongs to.");
    s.slots.push_back(constructor<progress_event_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<progress_event_repr>)});
    s.properties = {
        property<kind_getter>("kind", "What the progress is about."),
        property<current_getter>("current", "The current position."),
        property<total_getter>("total", "The number of positions, when known."),
        property<percent_getter>("percent", "The progress in percent, when known."),
        property<label_getter>("label", "A human-readable label."),
        property<run_id_getter>("run_id", "The run's UUID, lowercase and hyphenated."),
    };
    using namespace stub;
    // `run_id` is optional as an argument but a plain str as an attribute, because an omitted id
    // is filled in at construction.
    s.stub = {constructor({{"kind", own("ProgressKind")},
                           {"current", integer()},
                           {"total", optional(integer())},
                           {"percent", optional(floating())},
                           {"label", str()},
                           {"run_id", optional(str())}}),
              attr("kind", own("ProgressKind")), attr("current", integer()), attr("total", optional(integer())),
              attr("percent", optional(floating())), attr("label", str()), attr("run_id", str())};
    return s;
  }();
  return spec;
}

}  // namespace

// The slots take the address of the description functions and do not call them here, so no
// description is built during static initialization.
EnumSlot progress_kind_type(&progress_kind_spec);
TypeSlot progress_event_type(&progress_event_spec);

void add_progress_event_classes(PyObject* module) {
  module_add_enum(module, progress_kind_type);
  module_add_class(module, progress_event_type);
}

}  // namespace ploven::py
