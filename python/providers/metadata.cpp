// `CapabilityKind`, `ProviderMetadata`, `BaseProvider` and `ApiProtocol`.

#include "python/abstract_base.h"
#include "python/class_methods.h"
#include "python/providers/descriptions.h"
#include "python/providers/openai_compat.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

using llm::CapabilityKind;
using llm::ProviderMetadata;

// ---- CapabilityKind ----

PyObject* capability_kind_str(PyObject* self) {
  // This goes into the `str` slot, which the interpreter calls directly, so no C++ exception may
  // escape from it. The work therefore runs inside `guarded`, with a null pointer as the failure
  // result. `release()` gives up the `Ref`, since the caller of the slot must receive a reference
  // that it owns.
  return guarded(
      [&] { return to_python(llm::as_str(static_cast<CapabilityKind>(enum_value(self)))).release(); },
      static_cast<PyObject*>(nullptr));
}

// Gives the same text as `str()` on the member, but returns a `Ref` because `noargs_method` wraps
// it. Both read the number stored in the enum object and cast it back to the C++ kind, so a change
// to the text belongs in `llm::as_str`, not here.
Ref capability_kind_as_str(PyObject* self) {
  return to_python(llm::as_str(static_cast<CapabilityKind>(enum_value(self))));
}

// The member numbers are cast straight to `llm::CapabilityKind`, so each one must equal the C++
// enumerator of the same meaning. Renumbering on one side only would silently give a member the
// text of another kind.
const EnumSpec& capability_kind_spec() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const EnumSpec spec{
      .name = "CapabilityKind",
      .doc = "What a provider does -- the capability it serves.",
      .members = {{"Llm", 0}, {"Tts", 1}, {"Stt", 2}, {"Music", 3}, {"Vc", 4}, {"ThreeD", 5}, {"ImageGen", 6},
                  {"Embedding", 7}, {"Codec", 8}, {"BackgroundRemoval", 9}, {"Video", 10}},
      .equals_int = true,
      .methods = {noargs_method<capability_kind_as_str>(
          "as_str", "as_str($self)\n--\n\nStable lower-snake-case string identifier for this capability.")},
      .str = &capability_kind_str,
      .stub = {stub::method("as_str", {}, stub::str()), stub::method("__str__", {}, stub::str())},
  };
  return spec;
}

// ---- ProviderMetadata ----

std::string metadata_repr(const ProviderMetadata& value) {
  // Builds the text in constructor order. The strings go through `append_repr`, while the
  // capability is written as a bare name.
  std::string out = "ProviderMetadata(provider_id=";
  append_repr(out, value.provider_id);
  out += ", capability=";
  // The enumerator is the index into the name table, with no range check here. The table must have
  // an entry for every kind in numeric order: kind 3 reads entry 3.
  out += llm::kCapabilityKindNames[static_cast<std::size_t>(value.capability)];
  out += ", display_name=";
  append_repr(out, value.display_name);
  out += ", version=";
  append_repr(out, value.version);
  return out + ")";
}

// The view over the result of `display()` is converted within the same full expression, so it
// stays valid even if `display()` returns a temporary.
Ref metadata_display(PyObject* self) { return to_python(std::string_view(value_of<ProviderMetadata>(self).display())); }

const RecordClass<ProviderMetadata>& provider_metadata_class() {
  using M = ProviderMetadata;
  // Arguments may be given by position, in the order of `fields`, so reordering the fields changes
  // what a positional call means. The last two default to None, which makes
  // `ProviderMetadata("mine", CapabilityKind.Llm)` a complete call.
  static const RecordClass<M> c{
      .name = "ProviderMetadata",
      .value_name = "value",
      .doc = "Static metadata describing a provider instance.\n\n"
             "Carries the canonical provider id (used for routing, telemetry, billing\n"
             "keys), the capability kind, an optional human-readable display name, and an\n"
             "optional version pin (model id / weights revision).\n\n"
             "Example:\n"
             "```text\n"
             " >>> meta = ProviderMetadata(\"openai\", CapabilityKind.Llm,\n"
             " ...                         display_name=\"OpenAI\", version=\"gpt-4o\")\n"
             "```",
      .construct = Construct::Positional,
      .fields = {attr<&M::provider_id>("provider_id", "Canonical provider identifier."),
                 attr<&M::capability>("capability", "What this provider does."),
                 attr<&M::display_name>("display_name", "Optional human-readable display name.").or_default("None"),
                 attr<&M::version>("version", "Optional version pin (model id / weights revision).")
                     .or_default("None")},
      .repr_text = &metadata_repr,
      .methods = {noargs_method<metadata_display>(
          "display", "display($self)\n--\n\nThe display name when set, otherwise the provider id.")},
      .stub = {stub::method("display", {}, stub::str())},
  };
  return c;
}

// ---- BaseProvider ----

[[noreturn]] void throw_type(const char* expected, PyObject* got) {
  // Names the type that was actually returned. If an override supplies the integer 5 as
  // `provider_id`, the message is "'int' object is not an instance of 'str'".
  raise(PyExc_TypeError, std::string("'") + Py_TYPE(got)->tp_name + "' object is not an instance of '" + expected + "'");
  // `raise` only sets the Python error. This call leaves the function by a C++ exception, as
  // `[[noreturn]]` promises.
  throw_python_error();
}

// Also reached through `provider_id()` and `capability()` when a subclass has not overridden
// `metadata()`, so those two fail with this same message instead of returning an empty value.
Ref base_metadata(PyObject*) { throw_not_overridden("BaseProvider.metadata must be overridden by a subclass"); }

// `self.metadata().<name>`, through normal attribute lookup so that a subclass's override runs.
Ref metadata_attribute(PyObject* self, const char* name) {
  // Nothing is cached: each accessor call runs `metadata()` again, so an override that computes
  // its result pays for it every time. The result only needs to have the requested attribute; its
  // type is not checked here.
  Ref metadata = checked(PyObject_CallMethod(self, "metadata", nullptr));
  // `metadata` owns the returned object until the attribute has been fetched from it.
  return checked(PyObject_GetAttrString(metadata.get(), name));
}

// The attribute comes from arbitrary Python code, so its type is checked before it is read as
// text. `PyUnicode_Check` also accepts subclasses of `str`; the result is then built anew from
// their text.
Ref base_provider_id(PyObject* self) {
  Ref value = metadata_attribute(self, "provider_id");
  if (!PyUnicode_Check(value.get())) throw_type("str", value.get());
  // `value` must stay alive until the conversion is done, because the view refers to the
  // characters of that string.
  return to_python(extract_string_view(value.get(), {nullptr, "provider_id"}));
}

Ref base_capability(PyObject* self) {
  Ref value = metadata_attribute(self, "capability");
  // The type must match exactly. This has to come before `enum_value`, which reads the number out
  // of the object and relies on it being a `CapabilityKind`.
  if (Py_TYPE(value.get()) != capability_kind_type.get()) throw_type("CapabilityKind", value.get());
  // Looks the member up by its number, so the caller gets the member held by the enum slot.
  return capability_kind_type.member(enum_value(value.get()));
}

const ClassSpec& base_provider_spec() {
  // The shared base spec is made by a helper and then extended, so a lambda does both steps inside
  // the one initialisation of the static. Callers see only the finished spec.
  static const ClassSpec spec = [] {
    ClassSpec s = subclassable_base_spec(
        "BaseProvider",
        "BaseProvider()\n--\n\n"
        "Polymorphic root for every Ploven provider; mirrors the engine's ``BaseProvider`` interface.\n\n"
        "Subclass this (or one of the capability ABCs that conceptually extend it,\n"
        "such as :class:`LLMProvider`) and override ``metadata()`` to return a\n"
        ":class:`ProviderMetadata`. The convenience ``provider_id`` / ``capability``\n"
        "accessors delegate to ``metadata()`` by default.\n\n"
        "Example:\n"
        "```text\n"
        " >>> class MyProvider(BaseProvider):\n"
        " ...     def metadata(self):\n"
        " ...         return ProviderMetadata(\"mine\", CapabilityKind.Llm)\n"
        "```",
        &argumentless_base_new);
    // These are the defaults that a subclass inherits. Overriding `metadata()` alone is enough,
    // because the other two obtain their values through it.
    s.methods = {
        noargs_method<base_metadata>("metadata",
                                     "metadata($self)\n--\n\n"
                                     "Static metadata describing this provider instance.\n\n"
                                     "The default implementation raises ``NotImplementedError``. Override\n"
                                     "this in a subclass to return a :class:`ProviderMetadata`."),
        noargs_method<base_provider_id>(
            "provider_id", "provider_id($self)\n--\n\nCanonical provider identifier. Delegates to ``metadata().provider_id``."),
        noargs_method<base_capability>("capability",
                                       "capability($self)\n--\n\nCapability kind this provider serves. Delegates to\n"
                                       "``metadata().capability``."),
    };
    // The stubs are written by hand beside the methods, so a changed method needs its entry here
    // changed as well.
    s.stub = {stub::constructor({}), stub::method("metadata", {}, stub::own("ProviderMetadata")),
              stub::method("provider_id", {}, stub::str()), stub::method("capability", {}, stub::own("CapabilityKind"))};
    return s;
  }();
  return spec;
}

// ---- ApiProtocol ----

Ref protocol_openai(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"config"}};
  static constexpr Signature signature("openai", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  // The conversion runs before any Python object is made, so a `config` of the wrong type ends the
  // call here. Filling `openai` is what makes this the OpenAI variant.
  ApiProtocol protocol{PyConv<llm::OpenAiCompatConfig>::from_py(bound[0], {nullptr, "config"})};
  // The instance is made with the class on which the method was called, not with a fixed
  // `api_protocol_type`.
  return wrap(reinterpret_cast<PyTypeObject*>(cls), std::make_shared<ApiProtocol>(std::move(protocol)));
}

Ref protocol_custom(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature("custom", {});
  // The result is dropped on purpose: binding against an empty signature serves only to reject
  // arguments.
  bind<0>(signature, args, nargs, kwnames);
  // A default `ApiProtocol` leaves `openai` empty, and that absence is the whole representation of
  // the custom variant.
  return wrap(reinterpret_cast<PyTypeObject*>(cls), std::make_shared<ApiProtocol>());
}

// The discriminator is derived, not stored. `kind` and `config` test the same optional, so
// "custom" goes together with a None config and the two cannot disagree.
Ref protocol_kind(const ApiProtocol& value) { return to_python(std::string_view(value.openai ? "openai" : "custom")); }

Ref protocol_config(const ApiProtocol& value) {
  return value.openai ? PyConv<llm::OpenAiCompatConfig>::to_py(*value.openai) : none();
}

// The key is never shown: the OpenAI form names the provider and the root only.
std::string protocol_repr(const ApiProtocol& value) {
  // This test must come first, because the rest dereferences `openai`.
  if (!value.openai) return "ApiProtocol.custom()";
  std::string out = "ApiProtocol.openai(provider_name=";
  append_repr(out, value.openai->provider_name);
  out += ", base_url=";
  append_repr(out, value.openai->base_url);
  return out + ")";
}

const RecordClass<ApiProtocol>& api_protocol_class() {
  // Both fields are `computed`, since neither exists as a plain member of the C++ value. The class
  // methods choose the variant.
  static const RecordClass<ApiProtocol> c{
      .name = "ApiProtocol",
      .doc = "Selects how a [`CustomProvider`] talks to its backend for completion\n"
             "calls.\n\n"
             "Construct via the classmethod factories:\n\n"
             "```text\n"
             " >>> cfg = OpenAiCompatConfig(provider_name=\"ollama\", base_url=\"http://localhost:11434/v1\",\n"
             " ...                          api_key=\"\", default_model=\"llama3.1\")\n"
             " >>> ApiProtocol.openai(cfg).kind\n"
             " 'openai'\n"
             " >>> ApiProtocol.custom().kind\n"
             " 'custom'\n"
             "```",
      .fields = {computed<ApiProtocol>("kind", &protocol_kind, stub::literal({"openai", "custom"}),
                                       "String discriminator: ``\"openai\"`` or ``\"custom\"``."),
                 computed<ApiProtocol>("config", &protocol_config, stub::optional(stub::own("OpenAiCompatConfig")),
                                       "The embedded [`OpenAiCompatConfig`] for the ``openai`` variant,\n"
                                       "or ``None`` for the ``custom`` variant.")},
      .repr_text = &protocol_repr,
      .methods = {class_method<protocol_openai>(
                      "openai", "openai($cls, config)\n--\n\nBuild an OpenAI-protocol selector wrapping the supplied config."),
                  class_method<protocol_custom>("custom",
                                                "custom($cls)\n--\n\nBuild a host-dispatch (user-defined) protocol selector.")},
      .stub = {stub::method("openai", {{"config", stub::own("OpenAiCompatConfig")}}, stub::own("ApiProtocol")),
               stub::method("custom", {}, stub::own("ApiProtocol"))},
  };
  return c;
}

}  // namespace

// Only the address of the spec function is passed, so defining a slot does not itself build the
// spec. The slots stand outside the unnamed namespace, which lets other source files refer to
// them.
EnumSlot capability_kind_type(&capability_kind_spec);
TypeSlot provider_metadata_type(&record_class_spec<ProviderMetadata, provider_metadata_class>);
TypeSlot base_provider_type(&base_provider_spec);
TypeSlot api_protocol_type(&record_class_spec<ApiProtocol, api_protocol_class>);

// Kept apart from the other three entries, so the caller decides where in the module's order this
// class comes.
void add_api_protocol_entry(PyObject* module) { module_add_class(module, api_protocol_type); }

// Adds the enum first, then the metadata class that has a field of that enum, then the base
// provider whose `metadata()` returns that class.
void add_provider_metadata_entries(PyObject* module) {
  module_add_enum(module, capability_kind_type);
  module_add_class(module, provider_metadata_type);
  module_add_class(module, base_provider_type);
}

}  // namespace ploven::py
