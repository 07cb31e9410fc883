// The hosted providers' options: `ProviderOptions`, `AzureOptions`, `BedrockOptions`, `FalOptions` and
// `FalLlmEndpointKind`. No repr shows the API key, nor a password written into a base URL.

#include "platform/valkey/url.h"
#include "python/providers/options.h"

namespace ploven::py {

namespace {

// Builds the base_url part of the ProviderOptions repr. The redacted text goes into a separate
// optional, so the stored URL stays as the user gave it, and an unset URL reaches append_repr as
// an empty optional instead of being passed to redact_url.
void append_base_url(std::string& out, const llm::ProviderOptions& options) {
  std::optional<std::string> shown;
  if (options.base_url) shown = valkey::redact_url(*options.base_url);
  append_repr(out, shown);
}

// The description is a function-local static: the first call builds it and later calls return the
// same object, so the reference stays valid for as long as the program runs.
const RecordClass<llm::ProviderOptions>& provider_options_class() {
  using O = llm::ProviderOptions;
  // The field list and the repr list are independent, so a new field stays out of the repr until
  // it is named there. A field that can hold a secret must be left out, as api_key is, or go
  // through a function that masks it, as base_url does; repr_of would print the URL unmasked.
  static const RecordClass<O> c{
      .name = "ProviderOptions",
      .value_name = "value",
      .doc = "Base options shared by every provider.\n\n"
             "api_key: Override the provider's API key.\n"
             "model: Override the default model identifier.\n"
             "base_url: Override the provider's base URL.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&O::api_key>("api_key").optional_setting(),
                 attr<&O::model>("model").optional_setting(),
                 attr<&O::base_url>("base_url").optional_setting()},
      .repr = {repr_of<&O::model>("model"), {"base_url", &append_base_url}},
  };
  return c;
}

// The two names Azure needs come first and are plain writable fields, while the other four are
// optional settings.
const RecordClass<llm::AzureOptions>& azure_options_class() {
  using O = llm::AzureOptions;
  // The repr names the resource, the deployment and the API version only. As base_url is not among
  // them, no redaction is needed here.
  static const RecordClass<O> c{
      .name = "AzureOptions",
      .value_name = "value",
      .doc = "Options specific to Azure OpenAI.\n\n"
             "resource_name: Azure resource name (required).\n"
             "deployment_name: Azure deployment name (required).\n"
             "api_key: Override the provider's API key.\n"
             "model: Override the default model identifier.\n"
             "base_url: Override the provider's base URL.\n"
             "api_version: API version override (e.g. \"2024-02-15-preview\").",
      .construct = Construct::RequiredPositional,
      .fields = {attr<&O::resource_name>("resource_name").writable(),
                 attr<&O::deployment_name>("deployment_name").writable(),
                 attr<&O::api_key>("api_key").optional_setting(),
                 attr<&O::model>("model").optional_setting(),
                 attr<&O::base_url>("base_url").optional_setting(),
                 attr<&O::api_version>("api_version").optional_setting()},
      .repr = {repr_of<&O::resource_name>("resource_name"), repr_of<&O::deployment_name>("deployment_name"),
               repr_of<&O::api_version>("api_version")},
  };
  return c;
}

// Here region is the one field that is not an optional setting, and also the only one the repr
// shows.
const RecordClass<llm::BedrockOptions>& bedrock_options_class() {
  using O = llm::BedrockOptions;
  static const RecordClass<O> c{
      .name = "BedrockOptions",
      .value_name = "value",
      .doc = "Options specific to AWS Bedrock.\n\n"
             "region: AWS region (e.g. \"us-east-1\").\n"
             "api_key: Override the provider's API key.\n"
             "model: Override the default model identifier.\n"
             "base_url: Override the provider's base URL.",
      .construct = Construct::RequiredPositional,
      .fields = {attr<&O::region>("region").writable(), attr<&O::api_key>("api_key").optional_setting(),
                 attr<&O::model>("model").optional_setting(),
                 attr<&O::base_url>("base_url").optional_setting()},
      .repr = {repr_of<&O::region>("region")},
  };
  return c;
}

// Each name carries its number explicitly, from 0 for OpenAiChat to 4 for AnyLlm, so moving an
// entry within the list does not change its value.
const EnumSpec& fal_llm_endpoint_kind_spec() {
  static const EnumSpec spec{"FalLlmEndpointKind",
                             "The simplified endpoint family of the fal language-model provider.",
                             {{"OpenAiChat", 0}, {"OpenAiResponses", 1}, {"OpenAiEmbeddings", 2}, {"OpenRouter", 3},
                              {"AnyLlm", 4}},
                             true};
  return spec;
}

// Unlike the other records here, this one has fields with stated defaults, written as Python
// source text: None, False and True.
const RecordClass<llm::FalOptions>& fal_options_class() {
  using O = llm::FalOptions;
  // The endpoint can be given only to the constructor, whereas enterprise and auto_route_modality
  // can also be assigned later. The repr shows neither the endpoint nor the routing flag, so two
  // objects that differ only there print alike.
  static const RecordClass<O> c{
      .name = "FalOptions",
      .value_name = "value",
      .doc = "Options specific to the fal provider.\n\n"
             "api_key: Override the provider's API key.\n"
             "model: Override the default model identifier.\n"
             "base_url: Override the provider's base URL.\n"
             "endpoint: The fal endpoint family (defaults to OpenAiChat).\n"
             "enterprise: Promote the endpoint to its enterprise / SOC2-eligible variant.\n"
             "auto_route_modality: Auto-route to vision/audio/video variant when content has media.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&O::api_key>("api_key").optional_setting(),
                 attr<&O::model>("model").optional_setting(),
                 attr<&O::base_url>("base_url").optional_setting(),
                 attr<&O::endpoint>("endpoint").or_default("None").constructor_only(),
                 attr<&O::enterprise>("enterprise").or_default("False").writable(),
                 attr<&O::auto_route_modality>("auto_route_modality").or_default("True").writable()},
      .repr = {repr_of<&O::model>("model"), repr_of<&O::enterprise>("enterprise")},
  };
  return c;
}

}  // namespace

// The slots stand outside the anonymous namespace because options.h declares them extern and its
// PyConv specialisations name them. Each pairs an engine record type with the function that
// describes it; the two must agree.
TypeSlot provider_options_type(&record_class_spec<llm::ProviderOptions, provider_options_class>);
TypeSlot azure_options_type(&record_class_spec<llm::AzureOptions, azure_options_class>);
TypeSlot bedrock_options_type(&record_class_spec<llm::BedrockOptions, bedrock_options_class>);
TypeSlot fal_options_type(&record_class_spec<llm::FalOptions, fal_options_class>);
// An enumeration has no fields to describe, so its slot takes the spec function directly, without
// record_class_spec.
EnumSlot fal_llm_endpoint_kind_type(&fal_llm_endpoint_kind_spec);

}  // namespace ploven::py
