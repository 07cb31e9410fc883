// `ProviderId`, `ProviderInfo`, `ProviderConfig`, `ModelCapabilities` and `ProviderCapabilities`.

#include "python/abstract_base.h"
#include "python/add_classes.h"
#include "python/method_forms.h"
#include "python/providers/descriptions.h"
#include "python/registry.h"
#include "platform/codec/text.h"

namespace ploven::py {

namespace {

using llm::ModelCapabilities;
using llm::ProviderCapabilities;
using llm::ProviderConfig;

// ---- ProviderId ----

llm::ProviderId provider_id_of(PyObject* self) { return static_cast<llm::ProviderId>(enum_value(self)); }

PyObject* provider_id_repr(PyObject* self) {
  return guarded([&] { return to_python("ProviderId." + std::string(llm::wire_name(provider_id_of(self)))).release(); },
                 static_cast<PyObject*>(nullptr));
}

Ref provider_id_name_str(PyObject* self) { return to_python(llm::wire_name(provider_id_of(self))); }

Ref provider_id_from_str(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"value"}};
  static constexpr Signature signature("from_str", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  const std::string_view value = extract_string_view(bound[0], {nullptr, "value"});
  const std::optional<llm::ProviderId> id = llm::provider_id_from_name(value);
  if (!id) {
    raise(PyExc_ValueError, "unknown provider id: " + codec::quoted_value(value));
    throw_python_error();
  }
  return PyConv<llm::ProviderId>::to_py(*id);
}

const EnumSpec& provider_id_spec() {
  static const EnumSpec spec{
      .name = "ProviderId",
      .doc = "The provider family a provider-specific payload or routing decision targets.",
      .members = {{"OpenAi", 0}, {"OpenAiCompat", 1}, {"Azure", 2}, {"Anthropic", 3}, {"Gemini", 4}, {"Responses", 5},
                  {"Fal", 6}},
      .equals_int = true,
      .methods = {static_method<provider_id_from_str>(
          "from_str", "from_str(value)\n--\n\nThe provider id of a wire name (\"openai\", \"openai_compat\", ...).")},
      .properties = {property<provider_id_name_str>("name_str", "The wire name (\"openai\", \"openai_compat\", ...).")},
      .repr = &provider_id_repr,
      .stub = {stub::method("from_str", {{"value", stub::str()}}, stub::own("ProviderId")),
               stub::attr("name_str", stub::str())},
  };
  return spec;
}

// ---- ProviderInfo ----

Ref provider_info_provider_name(PyObject*) { throw_not_overridden("subclass must override provider_name()"); }
Ref provider_info_base_url(PyObject*) { throw_not_overridden("subclass must override base_url()"); }
Ref provider_info_capabilities(PyObject*) { throw_not_overridden("subclass must override capabilities()"); }

const ClassSpec& provider_info_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = subclassable_base_spec(
        "ProviderInfo",
        "ProviderInfo()\n--\n\n"
        "Describes a model provider. Subclass it and override ``provider_name``, ``base_url`` and\n"
        "``capabilities``.",
        &argumentless_base_new);
    s.methods = {
        noargs_method<provider_info_provider_name>(
            "provider_name", "provider_name($self)\n--\n\nThe provider's canonical name (e.g. \"openai\", \"anthropic\")."),
        noargs_method<provider_info_base_url>("base_url", "base_url($self)\n--\n\nThe provider's base API URL."),
        noargs_method<provider_info_capabilities>("capabilities",
                                                  "capabilities($self)\n--\n\nThe provider's capability flags."),
    };
    s.stub = {stub::constructor({}), stub::method("provider_name", {}, stub::str()),
              stub::method("base_url", {}, stub::str()),
              stub::method("capabilities", {}, stub::own("ProviderCapabilities"))};
    return s;
  }();
  return spec;
}

// ---- ProviderConfig, ModelCapabilities, ProviderCapabilities ----

const RecordClass<ProviderConfig>& provider_config_class() {
  using C = ProviderConfig;
  static const RecordClass<C> c{
      .name = "ProviderConfig",
      .value_name = "value",
      .doc = "Identity, endpoint, limits and capabilities of one provider instance.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&C::name>("name").or_default("None"), attr<&C::model_id>("model_id").or_default("None"),
                 attr<&C::provider_id>("provider_id").or_default("None"),
                 attr<&C::base_url>("base_url").or_default("None"),
                 attr<&C::context_length>("context_length").or_default("None"),
                 attr<&C::max_output_tokens>("max_output_tokens").or_default("None"),
                 attr<&C::memory_estimate_bytes>("memory_estimate_bytes").or_default("None"),
                 attr<&C::pricing>("pricing").or_default("None"),
                 attr<&C::capabilities>("capabilities").or_default("None")},
      .repr = {repr_of<&C::name>("name"), repr_of<&C::provider_id>("provider_id"), repr_of<&C::model_id>("model_id")},
  };
  return c;
}

const RecordClass<ModelCapabilities>& model_capabilities_class() {
  using C = ModelCapabilities;
  static const RecordClass<C> c{
      .name = "ModelCapabilities",
      .value_name = "value",
      .doc = "What one model can do.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&C::chat>("chat").or_default("False"), attr<&C::streaming>("streaming").or_default("False"),
                 attr<&C::tool_use>("tool_use").or_default("False"),
                 attr<&C::structured_output>("structured_output").or_default("False"),
                 attr<&C::vision>("vision").or_default("False"),
                 attr<&C::image_generation>("image_generation").or_default("False"),
                 attr<&C::embeddings>("embeddings").or_default("False"),
                 attr<&C::video_generation>("video_generation").or_default("False"),
                 attr<&C::text_to_speech>("text_to_speech").or_default("False"),
                 attr<&C::speech_to_text>("speech_to_text").or_default("False"),
                 attr<&C::audio_generation>("audio_generation").or_default("False"),
                 attr<&C::three_d_generation>("three_d_generation").or_default("False")},
      .repr = {repr_of<&C::chat>("chat"), repr_of<&C::streaming>("streaming"), repr_of<&C::tool_use>("tool_use"),
               repr_of<&C::vision>("vision")},
  };
  return c;
}

const RecordClass<ProviderCapabilities>& provider_capabilities_class() {
  using C = ProviderCapabilities;
  static const RecordClass<C> c{
      .name = "ProviderCapabilities",
      .value_name = "value",
      .doc = "What a provider as a whole offers.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&C::streaming>("streaming").or_default("False"),
                 attr<&C::tool_calling>("tool_calling").or_default("False"),
                 attr<&C::structured_output>("structured_output").or_default("False"),
                 attr<&C::vision>("vision").or_default("False"),
                 attr<&C::model_listing>("model_listing").or_default("False"),
                 attr<&C::embeddings>("embeddings").or_default("False")},
      .repr = {repr_of<&C::streaming>("streaming"), repr_of<&C::tool_calling>("tool_calling"),
               repr_of<&C::vision>("vision"), repr_of<&C::embeddings>("embeddings")},
  };
  return c;
}

}  // namespace

EnumSlot provider_id_type(&provider_id_spec);
TypeSlot provider_info_type(&provider_info_spec);
TypeSlot provider_config_type(&record_class_spec<ProviderConfig, provider_config_class>);
TypeSlot model_capabilities_type(&record_class_spec<ModelCapabilities, model_capabilities_class>);
TypeSlot provider_capabilities_type(&record_class_spec<ProviderCapabilities, provider_capabilities_class>);

void add_provider_id_entry(PyObject* module) { module_add_enum(module, provider_id_type); }

void add_provider_description_entries(PyObject* module) {
  module_add_classes(module, {&provider_capabilities_type, &provider_config_type, &model_capabilities_type,
                              &provider_info_type});
}

}  // namespace ploven::py
