/*
 * Turns typed history payloads into Python objects and back to dicts, driven by the field list
 * that each payload variant declares. `Factory` generates one static method per variant: it binds
 * the arguments, lets the `extract_field` overloads fill the members by type, and wraps the
 * result. `history_kind_to_dict` goes the other way through the `dict_value` overloads, and the
 * `stub_type` overloads describe the same fields for the type stubs. A new field type therefore
 * needs an overload in all three sets.
 */
#include "python/telemetry/history_kind.h"

#include <array>
#include <cctype>
#include <memory>
#include <string>

#include "python/argument_checks.h"
#include "python/error.h"
#include "python/registry.h"
#include "python/telemetry/plain_values.h"
#include "telemetry/history_content.h"

namespace ploven::py {

namespace {

using telemetry::HistoryEventKind;
using telemetry::PauseReason;

const EnumSpec& pause_reason_spec() {
  static const EnumSpec spec{"PauseReason",
                             "Reason a workflow was paused.",
                             {{"Manual", static_cast<std::int64_t>(PauseReason::Manual)},
                              {"InputRequired", static_cast<std::int64_t>(PauseReason::InputRequired)}},
                             /*equals_int=*/true};
  return spec;
}

// Returns a reference into the object's own payload after an unchecked cast. There is no borrow
// flag to take, because nothing here changes a payload once it is wrapped.
const HistoryEventKind& kind_of(PyObject* self) { return *reinterpret_cast<Instance<HistoryEventKind>*>(self)->value; }

// ---- field values from arguments and to dict values ----

void extract_field(PyObject* value, std::string& out, const char* param, std::string_view) {
  out = text_argument(value, param);
}
void extract_field(PyObject* value, std::optional<std::string>& out, const char* param, std::string_view) {
  // An empty optional is later written by `dict_value` as None, so it is a value of its own and
  // not an empty string.
  out = extract_optional(value, [param](PyObject* v) { return text_argument(v, param); });
}
void extract_field(PyObject* value, std::uint64_t& out, const char* param, std::string_view) {
  out = u64_argument(value, param);
}
void extract_field(PyObject* value, std::uint32_t& out, const char* param, std::string_view) {
  out = u32_argument(value, param);
}
void extract_field(PyObject* value, PauseReason& out, const char* param, std::string_view) {
  // The factory name in this pair is fixed, so it fits only `workflow_paused`; a `PauseReason`
  // field in another factory would be passed along under the same name.
  out = static_cast<PauseReason>(pause_reason_type.value_of(value, {"workflow_paused", param}));
}
// Converted now, with the plain converter: nothing is kept by reference.
void extract_field(PyObject* value, codec::Json& out, const char*, std::string_view) {
  try {
    // Both steps are inside the `try`, so a `HistoryReadError` from either becomes a serialization
    // error that keeps its Python cause. `out` is assigned only when both succeed.
    out = telemetry::content_to_json(content_from_py(value, Iterables::Refused), telemetry::Medium::Python);
  } catch (const telemetry::HistoryReadError& e) {
    throw BindingError(BindingError::Kind::Serialization, e.message(), python_cause_of(e));
  }
}

Ref dict_value(const std::string& text) { return to_python(std::string_view(text)); }
Ref dict_value(const std::optional<std::string>& text) { return text ? dict_value(*text) : none(); }
Ref dict_value(std::uint64_t number) { return to_python(number); }
Ref dict_value(std::uint32_t number) { return to_python(static_cast<std::uint64_t>(number)); }
// Writes the reason's name, not its number, so the dict form does not depend on the enumerators'
// values.
Ref dict_value(PauseReason reason) { return to_python(telemetry::pause_reason_name(reason)); }
Ref dict_value(const codec::Json& value) { return plain_json_to_py(value); }

// ---- the factories ----

// "LlmCallStarted" -> "llm_call_started".
std::string snake_case(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // The cast to `unsigned char` is required: `isupper` and `tolower` are undefined for negative
    // `char` values. Each capital after the first character gets its own underscore, so
    // "HTTPError" would become "h_t_t_p_error"; variant names with runs of capitals give such
    // method names.
    if (std::isupper(static_cast<unsigned char>(c)) && !out.empty()) out.push_back('_');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// The static Python method for one payload variant. Its name comes from `Variant::kName` and its
// parameters from `Variant::fields()`, so neither is spelled out again except in the doc text.
template <class Variant>
struct Factory {
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(Variant::fields())>;

  static const std::string& name() {
    // Static because the method definition and the signature are given its `c_str()` pointer and
    // go on using it after this function returns.
    static const std::string text = snake_case(Variant::kName);
    return text;
  }
  static std::array<Param, kCount> params() {
    std::array<Param, kCount> out{};
    std::size_t i = 0;
    std::apply(
        [&](const auto&... field) {
          ((out[i++] = Param{field.name.data(), !std::remove_cvref_t<decltype(field)>::kOptional, false}), ...);
        },
        Variant::fields());
    return out;
  }

  static Ref call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Built on the first call and kept. `kParams` must come before `kSignature` and be static as
    // well, because the signature is made from it.
    static const std::array<Param, kCount> kParams = params();
    static const Signature kSignature(name().c_str(), kParams);
    const Bound<kCount> bound = bind<kCount>(kSignature, args, nargs, kwnames);
    // Value-initialised, so a parameter that was left out keeps the member's default value.
    Variant variant{};
    std::size_t i = 0;
    std::apply(
        [&](const auto&... field) {
          ((bound[i] != nullptr ? extract_field(bound[i], variant.*(field.member), field.name.data(), field.name)
                                : void(),
            ++i),
           ...);
        },
        Variant::fields());
    return wrap_history_kind(std::move(variant));
  }

  static PyMethodDef definition(const char* doc) {
    // The cast through `void (*)()` erases the entry's real signature, and the flags alone tell
    // CPython how to call it, so they have to match `fast_entry`. With `METH_STATIC` no instance
    // is passed, which is why `call` ignores its first parameter.
    return {name().c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<&call>)),
            METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
  }
};

namespace h = telemetry::history;

// The pointers only select an overload and are never read. Taking pointers also rules out implicit
// conversions: a `uint32_t` member cannot slip into the `uint64_t` overload, nor a string into the
// `Json` one.
stub::Type stub_type(const std::string*) { return stub::str(); }
stub::Type stub_type(const std::optional<std::string>*) { return stub::optional(stub::str()); }
stub::Type stub_type(const std::uint64_t*) { return stub::integer(); }
stub::Type stub_type(const std::uint32_t*) { return stub::integer(); }
stub::Type stub_type(const PauseReason*) { return stub::own("PauseReason"); }
stub::Type stub_type(const codec::Json*) { return stub::object(); }

// One record per factory, its parameters typed from the kind's fields.
template <class Variant>
stub::Record factory_stub() {
  std::vector<stub::Parameter> params;
  const Variant sample{};
  // `sample` exists only so that its members have addresses of the right types; its values do not
  // matter.
  std::apply([&](const auto&... field) { (params.push_back({std::string(field.name), stub_type(&(sample.*(field.member)))}), ...); },
             Variant::fields());
  return stub::method(Factory<Variant>::name(), std::move(params), stub::own("HistoryEventKind"));
}

template <std::size_t... I>
stub::Records factory_stubs(std::index_sequence<I...>) {
  // Expands in the order of the variant's alternatives, so the stub covers each alternative
  // without being edited.
  return {factory_stub<std::variant_alternative_t<I, HistoryEventKind>>()...};
}

// ---- members ----

Ref type_name_getter(PyObject* self) { return to_python(telemetry::history_kind_name(kind_of(self))); }
Ref to_dict(PyObject* self) { return history_kind_to_dict(kind_of(self)); }
Ref kind_repr(PyObject* self) {
  return to_python(std::string_view("HistoryEventKind(" + std::string(telemetry::history_kind_name(kind_of(self))) + ")"));
}

const ClassSpec& history_kind_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<HistoryEventKind>(
        "HistoryEventKind",
        "A workflow history event payload.\n\n"
        "Built with the static factories (`workflow_started`, `step_completed`, ...); `to_dict` gives\n"
        "its dict form.");
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<kind_repr>)});
    // Listed by hand, unlike the stubs: an alternative added to `HistoryEventKind` without a line
    // here would appear in the stub but not on the class. The parameter names in the doc text must
    // also follow the variant's `fields()`.
    s.methods = {
        Factory<h::WorkflowStarted>::definition(
            "workflow_started(input)\n--\n\nWorkflow started executing with the given JSON-serializable input."),
        Factory<h::EventReceived>::definition(
            "event_received(event_type, source_step=None)\n--\n\nAn event was received by the workflow engine."),
        Factory<h::StepDispatched>::definition(
            "step_dispatched(step_name, event_type)\n--\n\nA step was dispatched for execution."),
        Factory<h::StepCompleted>::definition(
            "step_completed(step_name, duration_ms, output_type)\n--\n\nA step completed successfully."),
        Factory<h::StepFailed>::definition("step_failed(step_name, error, duration_ms)\n--\n\nA step failed with an error."),
        Factory<h::LlmCallStarted>::definition("llm_call_started(provider, model)\n--\n\nAn LLM call was initiated."),
        Factory<h::LlmCallCompleted>::definition(
            "llm_call_completed(provider, model, prompt_tokens, completion_tokens, total_tokens, duration_ms)\n--\n\n"
            "An LLM call completed successfully."),
        Factory<h::LlmCallFailed>::definition(
            "llm_call_failed(provider, model, error, duration_ms)\n--\n\nAn LLM call failed."),
        Factory<h::WorkflowPaused>::definition("workflow_paused(reason, pending_count)\n--\n\nThe workflow was paused."),
        Factory<h::WorkflowResumed>::definition(
            "workflow_resumed()\n--\n\nThe workflow resumed from a paused state."),
        Factory<h::InputRequested>::definition(
            "input_requested(request_id, prompt)\n--\n\nThe workflow is requesting human input."),
        Factory<h::InputReceived>::definition("input_received(request_id)\n--\n\nHuman input was received."),
        Factory<h::WorkflowCompleted>::definition(
            "workflow_completed(duration_ms)\n--\n\nThe workflow completed successfully."),
        Factory<h::WorkflowFailed>::definition("workflow_failed(error, duration_ms)\n--\n\nThe workflow failed."),
        Factory<h::WorkflowTimedOut>::definition("workflow_timed_out(elapsed_ms)\n--\n\nThe workflow timed out."),
        noargs_method<to_dict>("to_dict", "to_dict($self)\n--\n\nThe payload as a dict tagged by \"type\"."),
    };
    s.properties = {
        property<type_name_getter>("type_name",
                                   "Return the variant tag (e.g. `\"WorkflowStarted\"`, `\"StepCompleted\"`)."),
    };
    // This assignment replaces the whole list, so it has to come before the two `push_back` calls.
    s.stub = factory_stubs(std::make_index_sequence<telemetry::kHistoryKindCount>());
    s.stub.push_back(stub::attr("type_name", stub::str()));
    s.stub.push_back(stub::method("to_dict", {}, stub::dict(stub::str(), stub::any())));
    return s;
  }();
  return spec;
}

}  // namespace

EnumSlot pause_reason_type(&pause_reason_spec);
TypeSlot history_event_kind_type(&history_kind_spec);

// Taken by value: a factory moves its new payload in, while reading `kind` from an event passes a
// copy, so the two objects are independent.
Ref wrap_history_kind(telemetry::HistoryEventKind kind) {
  return wrap(history_event_kind_type.get(), std::make_shared<HistoryEventKind>(std::move(kind)));
}

const telemetry::HistoryEventKind& history_kind_argument(PyObject* value, const char* param) {
  // Must come before `kind_of`, whose cast checks nothing. The returned reference points into
  // `value` and is valid only as long as that object lives.
  if (!PyObject_TypeCheck(value, history_event_kind_type.get())) throw_not_instance(param, "HistoryEventKind", value);
  return kind_of(value);
}

Ref history_kind_to_dict(const telemetry::HistoryEventKind& kind) {
  Ref dict = checked(PyDict_New());
  const auto put = [&dict](std::string_view key, const Ref& value) {
    const Ref name = to_python(key);
    // `PyDict_SetItem` takes its own references, so `name` and `value` are still released by their
    // `Ref`s. Setting an existing key overwrites it, so a payload field called "type" would
    // replace the tag.
    if (PyDict_SetItem(dict.get(), name.get(), value.get()) < 0) throw_python_error();
  };
  put("type", to_python(telemetry::history_kind_name(kind)));
  std::visit(
      [&](const auto& variant) {
        // The inner lambda is compiled for each field type, and overload resolution picks the
        // `dict_value`. For example, `input_received("r1")` gives "type" and then `request_id`
        // with the value "r1".
        telemetry::for_each_kind_field(variant, [&](std::string_view name, const auto& value, const auto&) {
          put(name, dict_value(value));
        });
      },
      kind);
  return dict;
}

void add_history_kind_classes(PyObject* module) {
  module_add_class(module, history_event_kind_type);
  module_add_enum(module, pause_reason_type);
}

}  // namespace ploven::py
