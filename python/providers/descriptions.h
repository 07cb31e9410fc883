#pragma once
// The Python classes that describe providers and models: `ProviderId`, `ProviderInfo`, `ProviderConfig`,
// `ModelCapabilities`, `ProviderCapabilities` (identity and capabilities); `CapabilityKind`,
// `ProviderMetadata`, `BaseProvider` (what a provider written in Python serves); `ApiProtocol` (how a
// custom provider reaches its backend); `ModelInfo`. Plain values fixed at construction. Interpreter
// lock held.

#include "llm/providers/descriptions.h"
#include "llm/providers/openai/openai_compat_config.h"
#include "llm/types/media_source.h"
#include "python/types/pricing.h"
#include "python/types/record.h"

namespace ploven::py {

/// The value of an `ApiProtocol`: the OpenAI form holds a copy of a configuration; the custom form
/// holds nothing.
struct ApiProtocol {
  std::optional<llm::OpenAiCompatConfig> openai;
};

extern EnumSlot provider_id_type;
extern TypeSlot provider_info_type;
extern TypeSlot provider_config_type;
extern TypeSlot model_capabilities_type;
extern TypeSlot provider_capabilities_type;
extern EnumSlot capability_kind_type;
extern TypeSlot provider_metadata_type;
extern TypeSlot base_provider_type;
extern TypeSlot api_protocol_type;
extern TypeSlot model_info_type;

template <>
struct PyConv<llm::ProviderId> : EnumConv<llm::ProviderId, provider_id_type, "ProviderId"> {};
template <>
struct PyConv<llm::ModelCapabilities>
    : InstanceConv<llm::ModelCapabilities, model_capabilities_type, "ModelCapabilities"> {};
template <>
struct PyConv<llm::ProviderCapabilities>
    : InstanceConv<llm::ProviderCapabilities, provider_capabilities_type, "ProviderCapabilities"> {};
template <>
struct PyConv<llm::CapabilityKind> : EnumConv<llm::CapabilityKind, capability_kind_type, "CapabilityKind"> {};
template <>
struct PyConv<llm::ProviderMetadata>
    : InstanceConv<llm::ProviderMetadata, provider_metadata_type, "ProviderMetadata"> {};
template <>
struct PyConv<ApiProtocol> : InstanceConv<ApiProtocol, api_protocol_type, "ApiProtocol"> {};
template <>
struct PyConv<llm::ModelInfo> : InstanceConv<llm::ModelInfo, model_info_type, "ModelInfo"> {};

/// `ProviderId`, in the module's run 17.
void add_provider_id_entry(PyObject* module);
/// `ProviderCapabilities`, `ProviderConfig`, `ModelCapabilities`, `ProviderInfo`, in run 19.
void add_provider_description_entries(PyObject* module);
/// `ApiProtocol`, in run 42.
void add_api_protocol_entry(PyObject* module);
/// `CapabilityKind`, `ProviderMetadata`, `BaseProvider`, in run 45.
void add_provider_metadata_entries(PyObject* module);
/// `ModelInfo`, the helper functions and `PROVIDER_ENV_VARS`, in run 37.
void add_provider_helper_entries(PyObject* module);

}  // namespace ploven::py
