/*
 * Defines the Python classes for the usage and cost of one provider call: `Modality`, the kind of
 * call, and `UsageEvent`, the record itself. Both hold an engine value behind a shared pointer,
 * and a modality is copied on its way into and out of an event, so the objects share no state. One
 * table of counters drives the constructor, the getters, the properties and the stub, which ties
 * its order to the parameter list. Events made by the engine enter Python through
 * `wrap_usage_event` and end up in the same kind of object as those built in Python.
 */
#include "python/events/usage_event.h"

#include <array>
#include <memory>
#include <string>

#include "platform/codec/float_text.h"
#include "platform/codec/text.h"
#include "python/argument_checks.h"
#include "python/bind/error.h"
#include "python/events/run_id.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

using telemetry::Modality;
using telemetry::UsageEvent;

// ---- Modality ----

const Modality& modality_of(PyObject* self) { return *reinterpret_cast<Instance<Modality>*>(self)->value; }

// Makes a new Python object on each call, so two equal modalities are usually distinct objects and
// should be compared with `==`, not `is`.
Ref wrap_modality(Modality modality) {
  return wrap(modality_type.get(), std::make_shared<Modality>(std::move(modality)));
}

constexpr Signature kModalitySignature("Modality", std::span<const Param>());

Ref modality_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Called only for its check: the signature has no parameters, so any argument is refused, and
  // there is no result to keep.
  bind_tuple<0>(kModalitySignature, args, kwargs);
  return wrap(type, std::make_shared<Modality>());
}

// The kind is a template argument because a method table entry takes a plain function pointer with
// no room for data; each kind thus gets a function of its own. The unnamed parameter is the unused
// `self` of a static method.
template <Modality::Kind K>
Ref fixed_modality(PyObject*) {
  return wrap_modality(Modality(K));
}

constexpr Param kCustomParams[] = {{"label"}};
constexpr Signature kCustomSignature("custom", kCustomParams);

Ref custom_modality(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kCustomSignature, args, nargs, kwnames);
  return wrap_modality(Modality::custom(text_argument(bound[0], "label")));
}

Ref kind_getter(PyObject* self) { return to_python(modality_of(self).name()); }
Ref custom_label_getter(PyObject* self) {
  const Modality& modality = modality_of(self);
  // Only a custom kind has a label to read, so the test comes before `custom_label()`.
  return modality.is_custom() ? to_python(std::string_view(modality.custom_label())) : none();
}
Ref is_custom(PyObject* self) { return to_python_bool(modality_of(self).is_custom()); }

// "Llm", or "Custom(\"label\")".
std::string modality_text(const Modality& modality) {
  std::string text(modality.name());
  if (modality.is_custom()) {
    text += "(";
    codec::append_debug_quoted(text, modality.custom_label());
    text += ")";
  }
  return text;
}

// Gives "Modality.Llm" for a fixed kind and `Modality.Custom("upscale")` for a custom one with the
// label upscale.
Ref modality_repr(PyObject* self) { return to_python(std::string_view("Modality." + modality_text(modality_of(self)))); }

// Handles only `==` and `!=` against another `Modality`. For anything else it returns
// NotImplemented, which lets Python try the other operand: `==` with a str then ends up False, and
// `<` raises TypeError.
PyObject* modality_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, modality_type.get())) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = modality_of(self) == modality_of(other);
  // One expression serves both operators: for unequal values `equal` is false, which differs from
  // the true test under `==` and gives False, but matches the false test under `!=` and gives
  // True.
  return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

// For static methods without arguments. METH_STATIC makes Python pass a null `self`, so `Body`
// must not use its parameter.
template <NoArgsBody Body>
constexpr PyMethodDef static_factory(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(&noargs_entry<Body>), METH_NOARGS | METH_STATIC, doc};
}

const ClassSpec& modality_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<Modality>(
        "Modality",
        "Modality()\n--\n\n"
        "The kind of provider call a usage event is about. `Modality()` is `Llm`; the static methods\n"
        "give the other kinds, and `custom(label)` a user-defined one.");
    s.slots.push_back(constructor<modality_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<modality_repr>)});
    s.slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&modality_richcompare)});
    // Makes instances unhashable: `hash()` raises TypeError, so a modality cannot be a dict key or
    // a set member.
    s.slots.push_back({Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)});
    PyMethodDef custom = method<custom_modality>("custom", "custom(label)\n--\n\nA user-defined kind of call named by `label`.");
    // The flag is added to the local entry before the list below copies it; setting it later would
    // not reach the class.
    custom.ml_flags |= METH_STATIC;
    s.methods = {
        static_factory<fixed_modality<Modality::Kind::Llm>>("llm", "llm()\n--\n\nA language-model call."),
        static_factory<fixed_modality<Modality::Kind::Embedding>>("embedding", "embedding()\n--\n\nAn embedding call."),
        static_factory<fixed_modality<Modality::Kind::ImageGen>>("image_gen",
                                                                  "image_gen()\n--\n\nAn image-generation call."),
        static_factory<fixed_modality<Modality::Kind::AudioTts>>("audio_tts", "audio_tts()\n--\n\nA text-to-speech call."),
        static_factory<fixed_modality<Modality::Kind::AudioStt>>("audio_stt", "audio_stt()\n--\n\nA speech-to-text call."),
        static_factory<fixed_modality<Modality::Kind::Video>>("video", "video()\n--\n\nA video-generation call."),
        static_factory<fixed_modality<Modality::Kind::ThreeD>>("three_d", "three_d()\n--\n\nA 3-D asset generation call."),
        static_factory<fixed_modality<Modality::Kind::BackgroundRemoval>>(
            "background_removal", "background_removal()\n--\n\nA background-removal call."),
        custom,
        noargs_method<is_custom>("is_custom", "is_custom($self)\n--\n\nTrue for a user-defined kind."),
    };
    s.properties = {
        property<kind_getter>("kind", "The kind's name, for example \"ImageGen\" or \"Custom\"."),
        property<custom_label_getter>("custom_label", "The label of a custom kind; None for the others."),
    };
    using namespace stub;
    s.stub = {constructor({})};
    // These names repeat those of the method table above by hand, so a new fixed kind has to be
    // added in both places.
    for (const char* name : {"llm", "embedding", "image_gen", "audio_tts", "audio_stt", "video", "three_d",
                             "background_removal"}) {
      s.stub.push_back(method(name, {}, own("Modality")));
    }
    s.stub.push_back(method("custom", {{"label", str()}}, own("Modality")));
    s.stub.push_back(method("is_custom", {}, boolean()));
    s.stub.push_back(attr("kind", str()));
    s.stub.push_back(attr("custom_label", optional(str())));
    return s;
  }();
  return spec;
}

// ---- UsageEvent ----

const UsageEvent& usage_of(PyObject* self) { return *reinterpret_cast<Instance<UsageEvent>*>(self)->value; }

// The eight counters in constructor order: the seven token counters, then the image count.
struct Counter {
  // Doubles as the parameter name, the attribute name and the name used in conversion errors.
  const char* name;
  // Null stands for the image count, which is a field of the event itself and not of its `tokens`.
  std::uint32_t engine::TokenUsage::*token = nullptr;

  // The constructor writes through this overload; the getters, which see a const event, use the
  // one below.
  std::uint32_t& of(UsageEvent& event) const { return token != nullptr ? event.tokens.*token : event.image_count; }
  std::uint32_t of(const UsageEvent& event) const { return token != nullptr ? event.tokens.*token : event.image_count; }
};
// Entry i belongs to parameter 3 + i of `kUsageParams`: `prompt_tokens` is entry 0 and parameter
// 3, `image_count` entry 7 and parameter 10. A new counter needs its place in both tables, and the
// indexes after it move.
constexpr std::array<Counter, 8> kCounters{{{"prompt_tokens", &engine::TokenUsage::prompt_tokens},
                                            {"completion_tokens", &engine::TokenUsage::completion_tokens},
                                            {"total_tokens", &engine::TokenUsage::total_tokens},
                                            {"reasoning_tokens", &engine::TokenUsage::reasoning_tokens},
                                            {"cached_input_tokens", &engine::TokenUsage::cached_input_tokens},
                                            {"audio_input_tokens", &engine::TokenUsage::audio_input_tokens},
                                            {"audio_output_tokens", &engine::TokenUsage::audio_output_tokens},
                                            {"image_count"}}};

// An integer outside a field's range is OverflowError "out of range integral type conversion attempted",
// whatever its size or sign (the interpreter words its own overflow errors differently).
template <class Convert>
auto in_range(Convert convert) {
  // Runs the conversion and rewrites only an OverflowError. Both `prompt_tokens=-1` and
  // `prompt_tokens=2**32` are out of range for a 32-bit counter and get the same text, while a
  // TypeError for a str passes through as it was raised.
  try {
    return convert();
  } catch (const PythonError& error) {
    // An error without an exception value cannot be matched against a class, so it is passed on
    // too.
    if (error.value() == nullptr || !PyErr_GivenExceptionMatches(error.value(), PyExc_OverflowError)) throw;
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw_python_error();
  }
}

// `usage_event_new` reads the arguments by position: 0 to 2 are named one by one, 3 to 10 are the
// counters, and 11 to 15 run from `audio_seconds` to `run_id`.
constexpr Param kUsageParams[] = {
    {"provider", true, true},          {"model", true, true},
    {"modality", false, true},         {"prompt_tokens", false, true},
    {"completion_tokens", false, true}, {"total_tokens", false, true},
    {"reasoning_tokens", false, true}, {"cached_input_tokens", false, true},
    {"audio_input_tokens", false, true}, {"audio_output_tokens", false, true},
    {"image_count", false, true},      {"audio_seconds", false, true},
    {"video_seconds", false, true},    {"cost_usd", false, true},
    {"latency_ms", false, true},       {"run_id", false, true}};
constexpr Signature kUsageSignature("UsageEvent", kUsageParams);

// Starts from a default event and overwrites only what was passed, so the defaults are those of
// the engine's `UsageEvent`; the signature text restates them and has to be kept in step.
Ref usage_event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<16> bound = bind_tuple<16>(kUsageSignature, args, kwargs);
  auto event = std::make_shared<UsageEvent>();
  event->provider = text_argument(bound[0], "provider");
  event->model = text_argument(bound[1], "model");
  // None counts as omitted here, as the signature text promises. For the counters, seconds and
  // latency only a missing argument does; an explicit None goes to the converter.
  if (bound[2] != nullptr && bound[2] != Py_None) {
    // Copies the value out of the Python object, so the event does not depend on that object
    // afterwards.
    event->modality = *expect_instance<Modality>(bound[2], modality_type.get(), {"UsageEvent", "modality"}).value;
  }
  for (std::size_t i = 0; i < kCounters.size(); ++i) {
    if (bound[3 + i] != nullptr) {
      // The parameter index is the counter index plus three: i = 2 reads `bound[5]` and stores
      // `total_tokens`. The total is stored as given and is not computed from the other counters.
      kCounters[i].of(*event) = in_range([&] { return u32_argument(bound[3 + i], kCounters[i].name); });
    }
  }
  if (bound[11] != nullptr) event->audio_seconds = f64_argument(bound[11], "audio_seconds");
  if (bound[12] != nullptr) event->video_seconds = f64_argument(bound[12], "video_seconds");
  event->cost_usd = extract_optional(bound[13], [](PyObject* v) { return f64_argument(v, "cost_usd"); });
  // Shares the overflow text of the counters, but the field is 64 bits wide, so 2**32 is accepted
  // here and 2**64 is not.
  if (bound[14] != nullptr) event->latency_ms = in_range([&] { return u64_argument(bound[14], "latency_ms"); });
  event->run_id = run_id_argument(bound[15]);
  return wrap(type, std::move(event));
}

Ref provider_getter(PyObject* self) { return to_python(std::string_view(usage_of(self).provider)); }
Ref model_getter(PyObject* self) { return to_python(std::string_view(usage_of(self).model)); }
// Wraps a copy, so `event.modality is event.modality` is False although the two compare equal.
Ref modality_getter(PyObject* self) { return wrap_modality(usage_of(self).modality); }
// The index is a template argument so that each counter has its own getter function, as a property
// entry needs.
template <std::size_t I>
Ref counter_getter(PyObject* self) {
  return to_python(static_cast<std::uint64_t>(kCounters[I].of(usage_of(self))));
}
Ref audio_seconds_getter(PyObject* self) { return to_python(usage_of(self).audio_seconds); }
Ref video_seconds_getter(PyObject* self) { return to_python(usage_of(self).video_seconds); }
Ref cost_getter(PyObject* self) {
  const auto& cost = usage_of(self).cost_usd;
  // A known cost of 0.0 is returned as 0.0; None means that the cost is not known.
  return cost ? to_python(*cost) : none();
}
Ref latency_getter(PyObject* self) { return to_python(usage_of(self).latency_ms); }
Ref usage_run_id_getter(PyObject* self) { return to_python(std::string_view(usage_of(self).run_id.to_string())); }

// Shows only some of the fields; of the counters it has just the total. An event with 12 total
// tokens and no cost ends in `total_tokens=12, cost_usd=None)`, and a known cost is put inside
// `Some(...)`.
Ref usage_event_repr(PyObject* self) {
  const UsageEvent& event = usage_of(self);
  std::string text = "UsageEvent(provider=";
  codec::append_debug_quoted(text, event.provider);
  text += ", model=";
  codec::append_debug_quoted(text, event.model);
  text += ", modality=" + modality_text(event.modality);
  text += ", total_tokens=" + std::to_string(event.tokens.total_tokens) + ", cost_usd=";
  text += event.cost_usd ? "Some(" + codec::format_float(*event.cost_usd, codec::FloatLayout::Repr) + ")" : "None";
  text += ")";
  return to_python(std::string_view(text));
}

// Expands to one property per index, 0 to 7 for the current table. A run-time loop could not do
// this, since the getter has to be chosen at compile time.
template <std::size_t... I>
std::vector<PyGetSetDef> counter_properties(std::index_sequence<I...>) {
  return {property<counter_getter<I>>(kCounters[I].name)...};
}

const ClassSpec& usage_event_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<UsageEvent>(
        "UsageEvent",
        "UsageEvent(*, provider, model, modality=None, prompt_tokens=0, completion_tokens=0, total_tokens=0, "
        "reasoning_tokens=0, cached_input_tokens=0, audio_input_tokens=0, audio_output_tokens=0, image_count=0, "
        "audio_seconds=0.0, video_seconds=0.0, cost_usd=None, latency_ms=0, run_id=None)\n--\n\n"
        "The usage and cost of one provider call.");
    s.slots.push_back(constructor<usage_event_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<usage_event_repr>)});
    s.properties = {
        property<provider_getter>("provider", "The provider's label."),
        property<model_getter>("model", "The model id."),
        property<modality_getter>("modality", "The kind of call (a copy)."),
    };
    // The sequence takes its length from the table, so a new counter gets its property here
    // without further change.
    for (PyGetSetDef& counter : counter_properties(std::make_index_sequence<kCounters.size()>())) {
      s.properties.push_back(counter);
    }
    s.properties.push_back(property<audio_seconds_getter>("audio_seconds", "Seconds of audio processed."));
    s.properties.push_back(property<video_seconds_getter>("video_seconds", "Seconds of video produced."));
    s.properties.push_back(property<cost_getter>("cost_usd", "The call's cost in US dollars, when known."));
    s.properties.push_back(property<latency_getter>("latency_ms", "The call's wall time in milliseconds."));
    s.properties.push_back(property<usage_run_id_getter>("run_id", "The run's UUID, lowercase and hyphenated."));
    using namespace stub;
    // `params` and the attribute stubs are filled side by side, and `params` has to follow the
    // order of `kUsageParams`.
    std::vector<Parameter> params = {{"provider", str()}, {"model", str()}, {"modality", optional(own("Modality"))}};
    s.stub = {attr("provider", str()), attr("model", str()), attr("modality", own("Modality"))};
    for (const Counter& counter : kCounters) {
      params.push_back({counter.name, integer()});
      s.stub.push_back(attr(counter.name, integer()));
    }
    for (const char* name : {"audio_seconds", "video_seconds"}) {
      params.push_back({name, floating()});
      s.stub.push_back(attr(name, floating()));
    }
    params.push_back({"cost_usd", optional(floating())});
    params.push_back({"latency_ms", integer()});
    params.push_back({"run_id", optional(str())});
    s.stub.push_back(attr("cost_usd", optional(floating())));
    s.stub.push_back(attr("latency_ms", integer()));
    s.stub.push_back(attr("run_id", str()));
    // Added last because `params` is complete only now, and it is moved away here.
    s.stub.push_back(constructor(std::move(params)));
    return s;
  }();
  return spec;
}

}  // namespace

// Only the address of the description function is stored; the description is built when first
// needed and then reused.
TypeSlot modality_type(&modality_spec);
TypeSlot usage_event_type(&usage_event_spec);

// Takes the event by value and moves it into a new shared object, so a caller that passes a
// temporary pays for no copy of its strings.
Ref wrap_usage_event(telemetry::UsageEvent event) {
  return wrap(usage_event_type.get(), std::make_shared<UsageEvent>(std::move(event)));
}

void add_usage_event_classes(PyObject* module) {
  module_add_class(module, modality_type);
  module_add_class(module, usage_event_type);
}

}  // namespace ploven::py
