/*
 * Gives Python the control plane's small value types: three classes whose instances hold a shared
 * C++ value, and one enum. A constructor or static factory binds the arguments, converts them to
 * C++ fields and wraps the result; properties and repr read it back through value_of, and no
 * method here changes it afterwards. Each class is described by a spec function that a TypeSlot
 * near the end refers to, and wrap and the readers ending in _of use the type from that slot.
 * Other bindings go through those functions and extract_u32_value, since the specs have internal
 * linkage.
 */
#include "python/controlplane/types.h"

#include "platform/codec/float_text.h"
#include "platform/codec/text.h"
#include "python/add_classes.h"
#include "python/argument_checks.h"
#include "python/bind/error.h"
#include "python/method_forms.h"
#include "python/registry.h"

namespace ploven::py {
namespace {

using controlplane::AdmissionMode;
using controlplane::ResourceHint;
using controlplane::WorkerCapability;

// Reads the C++ value behind a Python object without checking its type, so self must already be an
// Instance of T. That holds for methods and properties, where CPython's descriptors check self
// before the call. Arguments from a caller have no such check and go through expect_instance
// instead. The reference is good only while self is alive.
template <class T>
const T& value_of(PyObject* self) {
  return *reinterpret_cast<Instance<T>*>(self)->value;
}

// ---- AdmissionMode ----

constexpr Param kFixedParams[] = {{"max_in_flight", false}};
// A false after a parameter's name makes it optional, and bind then leaves a null pointer in its
// place when the caller omits it. Without the false, as for max_vram_mb, the argument is required.
constexpr Signature kFixedSignature("fixed", kFixedParams);
constexpr Param kVramParams[] = {{"max_vram_mb"}};
constexpr Signature kVramSignature("vram_budget", kVramParams);

Ref mode_fixed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kFixedSignature, args, nargs, kwnames);
  AdmissionMode mode;
  // Only an omitted argument takes the default of 1. An explicit None is not null, so it reaches
  // extract_u32_value and raises a TypeError. The kind is not set here: this factory relies on a
  // new AdmissionMode starting as Fixed.
  mode.max_in_flight = bound[0] != nullptr ? extract_u32_value(bound[0], {"fixed", "max_in_flight"}) : 1;
  return wrap_admission_mode(mode);
}

Ref mode_vram(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kVramSignature, args, nargs, kwnames);
  AdmissionMode mode;
  mode.kind = AdmissionMode::Kind::VramBudget;
  // The budget is read as 64 bits, unlike the 32-bit count of fixed(). bound[0] needs no null test
  // because the parameter is required and bind has already raised if it is missing.
  mode.max_vram_mb = extract_u64(bound[0], {"vram_budget", "max_vram_mb"});
  return wrap_admission_mode(mode);
}

Ref mode_reactive(PyObject*) {
  AdmissionMode mode;
  mode.kind = AdmissionMode::Kind::Reactive;
  return wrap_admission_mode(mode);
}

Ref mode_kind(PyObject* self) {
  switch (value_of<AdmissionMode>(self).kind) {
    case AdmissionMode::Kind::Fixed:
      return to_python("Fixed");
    case AdmissionMode::Kind::VramBudget:
      return to_python("VramBudget");
    // Reactive shares the default branch, so a kind added to the enum would also be shown as
    // "Reactive" here and in mode_repr until it gets a case of its own.
    default:
      return to_python("Reactive");
  }
}
// The cap means something only for its own kind, so the other kinds give None and not the number
// the field happens to hold. AdmissionMode.reactive().max_in_flight is None, while
// AdmissionMode.fixed().max_in_flight is 1.
Ref mode_max_in_flight(PyObject* self) {
  const AdmissionMode& mode = value_of<AdmissionMode>(self);
  return mode.kind == AdmissionMode::Kind::Fixed ? to_python(std::uint64_t{mode.max_in_flight}) : none();
}
Ref mode_max_vram(PyObject* self) {
  const AdmissionMode& mode = value_of<AdmissionMode>(self);
  return mode.kind == AdmissionMode::Kind::VramBudget ? to_python(mode.max_vram_mb) : none();
}
Ref mode_repr(PyObject* self) {
  const AdmissionMode& mode = value_of<AdmissionMode>(self);
  switch (mode.kind) {
    case AdmissionMode::Kind::Fixed:
      return to_python("AdmissionMode.fixed(max_in_flight=" + std::to_string(mode.max_in_flight) + ")");
    case AdmissionMode::Kind::VramBudget:
      return to_python("AdmissionMode.vram_budget(max_vram_mb=" + std::to_string(mode.max_vram_mb) + ")");
    default:
      return to_python("AdmissionMode.reactive()");
  }
}

const ClassSpec& admission_spec() {
  // The lambda runs once, on the first call, and later calls return the same object. Building on
  // demand also means that the global TypeSlot objects need nothing but the function's address
  // during static initialisation.
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<AdmissionMode>(
        "ploven.AdmissionMode",
        "How a worker declares its capacity to the control plane.\n\n"
        "Made by ``AdmissionMode.fixed(n)`` (a cap on runs in flight), ``AdmissionMode.vram_budget(mb)``\n"
        "(a cap on the VRAM estimates of the runs in flight) or ``AdmissionMode.reactive()`` (the worker\n"
        "decides run by run through offers).");
    // Calling the class from Python raises a TypeError; instances come from the three static
    // factories or from wrap_admission_mode. This keeps the kind and its cap consistent, as no
    // caller can set them separately.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<mode_repr>)});
    s.slots.push_back({Py_tp_str, reinterpret_cast<void*>(&unary_entry<mode_repr>)});
    // CPython takes the text before the "--" line as the signature shown by help() and inspect. It
    // does not bind arguments, so a changed parameter has to be changed in the Param table, in
    // this text and in the stub below.
    s.methods = {
        static_method<mode_fixed>("fixed", "fixed(max_in_flight=1)\n--\n\nHard count cap."),
        static_method<mode_vram>("vram_budget", "vram_budget(max_vram_mb)\n--\n\nVRAM-sum cap."),
        static_noargs_method<mode_reactive>("reactive",
                                            "reactive()\n--\n\nWorker self-decides via offer/claim/decline negotiation."),
    };
    s.properties = {
        property<mode_kind>("kind", "The variant: \"Fixed\", \"VramBudget\" or \"Reactive\"."),
        property<mode_max_in_flight>("max_in_flight", "The cap on runs in flight for ``Fixed``; None otherwise."),
        property<mode_max_vram>("max_vram_mb", "The VRAM cap in MB for ``VramBudget``; None otherwise."),
    };
    using namespace stub;
    s.stub = {method("fixed", {{"max_in_flight", integer()}}, own("AdmissionMode")),
              method("vram_budget", {{"max_vram_mb", integer(), true}}, own("AdmissionMode")),
              method("reactive", {}, own("AdmissionMode")),
              attr("kind", str()),
              attr("max_in_flight", optional(integer())),
              attr("max_vram_mb", optional(integer())),
              method("__repr__", {}, str()),
              method("__str__", {}, str())};
    return s;
  }();
  return spec;
}

// ---- ResourceHint ----

constexpr Param kHintParams[] = {{"vram_mb", false}, {"cpu_cores", false}, {"expected_seconds", false}};
constexpr Signature kHintSignature("ResourceHint", kHintParams);

// All three estimates are optional, and both an omitted argument and None leave the field empty.
// An empty field differs from 0: ResourceHint(vram_mb=0) states an estimate of zero,
// ResourceHint() states none. Wrapping with the type passed in keeps the class that Python asked
// to create.
Ref hint_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<3> bound = bind_tuple<3>(kHintSignature, args, kwargs);
  ResourceHint hint;
  // The integers through the shared integer reader (the index protocol), worded as every class words them.
  hint.vram_mb = extract_optional(bound[0], [](PyObject* v) { return u64_argument(v, "vram_mb"); });
  hint.cpu_cores = extract_optional(bound[1], [](PyObject* v) {
    // Python's double is narrowed to single precision here, so the cpu_cores property can return a
    // slightly different number: 0.1 comes back as 0.10000000149011612, while 0.5 and 2.0 are
    // exact in both widths.
    return static_cast<float>(extract_f64(v, {"ResourceHint", "cpu_cores"}));
  });
  hint.expected_seconds = extract_optional(bound[2], [](PyObject* v) { return u32_argument(v, "expected_seconds"); });
  return wrap(type, std::make_shared<ResourceHint>(hint));
}

Ref hint_vram(PyObject* self) {
  const auto& v = value_of<ResourceHint>(self).vram_mb;
  return v ? to_python(*v) : none();
}
Ref hint_cpu(PyObject* self) {
  const auto& v = value_of<ResourceHint>(self).cpu_cores;
  return v ? to_python(static_cast<double>(*v)) : none();
}
Ref hint_seconds(PyObject* self) {
  const auto& v = value_of<ResourceHint>(self).expected_seconds;
  return v ? to_python(std::uint64_t{*v}) : none();
}

// Writes an optional as "Some(...)" or "None", with text formatting the inner value.
// ResourceHint(vram_mb=8192) is therefore shown as ResourceHint(vram_mb=Some(8192),
// cpu_cores=None, expected_seconds=None), which is for reading and cannot be evaluated as Python.
template <class T, class F>
std::string some(const std::optional<T>& value, F text) {
  return value ? "Some(" + text(*value) + ")" : "None";
}

Ref hint_repr(PyObject* self) {
  const ResourceHint& h = value_of<ResourceHint>(self);
  auto number = [](auto v) { return std::to_string(v); };
  return to_python("ResourceHint(vram_mb=" + some(h.vram_mb, number) + ", cpu_cores=" +
                   some(h.cpu_cores, [](float v) { return codec::format_float(v, codec::FloatLayout::Repr); }) +
                   ", expected_seconds=" + some(h.expected_seconds, number) + ")");
}

const ClassSpec& hint_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<ResourceHint>(
        "ploven.ResourceHint",
        "ResourceHint(vram_mb=None, cpu_cores=None, expected_seconds=None)\n--\n\n"
        "Optional resource estimate attached to a workflow submission.");
    s.flags = 0;
    s.slots.push_back(constructor<hint_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<hint_repr>)});
    s.slots.push_back({Py_tp_str, reinterpret_cast<void*>(&unary_entry<hint_repr>)});
    s.properties = {
        property<hint_vram>("vram_mb", "Estimated VRAM in MB, or None."),
        property<hint_cpu>("cpu_cores", "Estimated CPU cores (single precision), or None."),
        property<hint_seconds>("expected_seconds", "Expected run time in seconds, or None."),
    };
    using namespace stub;
    s.stub = {constructor({{"vram_mb", optional(integer())}, {"cpu_cores", optional(floating())},
                           {"expected_seconds", optional(integer())}}),
              attr("vram_mb", optional(integer())), attr("cpu_cores", optional(floating())),
              attr("expected_seconds", optional(integer())), method("__repr__", {}, str()), method("__str__", {}, str())};
    return s;
  }();
  return spec;
}

// ---- WorkerCapability ----

constexpr Param kCapabilityParams[] = {{"kind"}, {"version", false}};
constexpr Signature kCapabilitySignature("WorkerCapability", kCapabilityParams);

Ref capability_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<2> bound = bind_tuple<2>(kCapabilitySignature, args, kwargs);
  WorkerCapability cap;
  cap.kind = extract_string(bound[0], {"WorkerCapability", "kind"});
  // An omitted version means 1. None is not treated as omitted and raises a TypeError, in the same
  // way as max_in_flight of AdmissionMode.fixed.
  cap.version = bound[1] != nullptr ? extract_u32_value(bound[1], {"WorkerCapability", "version"}) : 1;
  return wrap(type, std::make_shared<WorkerCapability>(std::move(cap)));
}

Ref capability_kind(PyObject* self) { return to_python(value_of<WorkerCapability>(self).kind); }
Ref capability_version(PyObject* self) { return to_python(std::uint64_t{value_of<WorkerCapability>(self).version}); }
Ref capability_repr(PyObject* self) {
  const WorkerCapability& cap = value_of<WorkerCapability>(self);
  return to_python("WorkerCapability(kind=" + codec::debug_quoted(cap.kind) + ", version=" + std::to_string(cap.version) +
                   ")");
}

const ClassSpec& capability_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<WorkerCapability>(
        "ploven.WorkerCapability",
        "WorkerCapability(kind, version=1)\n--\n\nA kind and version pair advertised by a worker at handshake.");
    s.slots.push_back(constructor<capability_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<capability_repr>)});
    s.slots.push_back({Py_tp_str, reinterpret_cast<void*>(&unary_entry<capability_repr>)});
    s.properties = {property<capability_kind>("kind", "The capability's kind."),
                    property<capability_version>("version", "The capability's version.")};
    using namespace stub;
    s.stub = {constructor({{"kind", str()}, {"version", integer()}}), attr("kind", str()), attr("version", integer()),
              method("__repr__", {}, str()), method("__str__", {}, str())};
    return s;
  }();
  return spec;
}

// ---- RunStatus ----

const EnumSpec& run_status_spec() {
  // Names and numbers are paired explicitly, so reordering the entries leaves each status with its
  // number.
  static const EnumSpec spec{"RunStatus",
                             "Lifecycle status of a workflow run on the control plane.",
                             {{"Pending", 0}, {"Running", 1}, {"Completed", 2}, {"Failed", 3}, {"Cancelled", 4}},
                             /*equals_int=*/true};
  return spec;
}

}  // namespace

std::uint32_t extract_u32_value(PyObject* value, ArgName where) {
  // Runs the ordinary 32-bit reader and replaces only its overflow error. For 4294967296 the
  // reader's OverflowError is caught, the handler falls through and the fixed wording below is
  // raised; a TypeError for a string is rethrown unchanged, with the argument's name still in it.
  try {
    return extract_u32(value, where);
  } catch (const PythonError& error) {
    if (!PyErr_GivenExceptionMatches(error.value(), PyExc_OverflowError)) throw;
  }
  // Set after the catch block has ended, when the caught exception object is already destroyed, so
  // releasing the old error cannot touch the new one.
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  throw_python_error();
}

TypeSlot admission_mode_type(&admission_spec);
TypeSlot resource_hint_type(&hint_spec);
TypeSlot worker_capability_type(&capability_spec);
EnumSlot run_status_type(&run_status_spec);

// Copies the mode into a new shared value, so the Python object does not depend on the caller's
// variable.
Ref wrap_admission_mode(const AdmissionMode& mode) {
  return wrap(admission_mode_type.get(), std::make_shared<AdmissionMode>(mode));
}
// The reference points into the Python object and lasts no longer than that object does. Callers
// that keep the value, such as the with_ builders of the worker configuration, have to copy it
// while the argument is still held.
const AdmissionMode& admission_mode_of(PyObject* object, ArgName where) {
  return *expect_instance<AdmissionMode>(object, admission_mode_type.get(), where).value;
}
const ResourceHint& resource_hint_of(PyObject* object, ArgName where) {
  return *expect_instance<ResourceHint>(object, resource_hint_type.get(), where).value;
}
const WorkerCapability& worker_capability_of(PyObject* object, ArgName where) {
  return *expect_instance<WorkerCapability>(object, worker_capability_type.get(), where).value;
}

void add_control_plane_entries(PyObject* module) {
  add_control_plane_client_entries(module);
  module_add_classes(module, {&admission_mode_type, &resource_hint_type, &worker_capability_type});
  module_add_enum(module, run_status_type);
  add_control_plane_worker_entries(module);
}

}  // namespace ploven::py
