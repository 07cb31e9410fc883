#pragma once
// The Python option records of the providers and the enumerations they name: hosted providers
// (`ProviderOptions`, `AzureOptions`, `BedrockOptions`, `FalOptions`, `FalLlmEndpointKind`), local
// language models and embeddings (`LlamaCppOptions`, `TensorkitLlmOptions`, `OmniengineOptions`,
// `TensorkitEmbedOptions`, `EmbedOptions`, `OnnxEmbedOptions`, `OnnxInterpOptions`, `Device`,
// `Quantization`), speech and images (`WhisperOptions`, `WhisperModel`, `TtsOptions`,
// `DiffusionOptions`, `DiffusionScheduler`). Each record holds one engine options record; a provider
// copies it through `PyConv` when it is built. Interpreter lock held.

#include "llm/options/local_options.h"
#include "llm/options/provider_options.h"
#include "python/types/record.h"

namespace ploven::py {

extern TypeSlot provider_options_type;
extern TypeSlot azure_options_type;
extern TypeSlot bedrock_options_type;
extern TypeSlot fal_options_type;
extern EnumSlot fal_llm_endpoint_kind_type;

extern EnumSlot device_type;
extern EnumSlot quantization_type;
extern TypeSlot llama_cpp_options_type;
extern TypeSlot tensorkit_llm_options_type;
extern TypeSlot omniengine_options_type;
extern TypeSlot tensorkit_embed_options_type;
extern TypeSlot embed_options_type;
extern TypeSlot onnx_embed_options_type;
extern TypeSlot onnx_interp_options_type;

extern EnumSlot whisper_model_type;
extern TypeSlot whisper_options_type;
extern TypeSlot tts_options_type;
extern EnumSlot diffusion_scheduler_type;
extern TypeSlot diffusion_options_type;

template <>
struct PyConv<llm::ProviderOptions> : InstanceConv<llm::ProviderOptions, provider_options_type, "ProviderOptions"> {};
template <>
struct PyConv<llm::AzureOptions> : InstanceConv<llm::AzureOptions, azure_options_type, "AzureOptions"> {};
template <>
struct PyConv<llm::BedrockOptions> : InstanceConv<llm::BedrockOptions, bedrock_options_type, "BedrockOptions"> {};
template <>
struct PyConv<llm::FalOptions> : InstanceConv<llm::FalOptions, fal_options_type, "FalOptions"> {};
template <>
struct PyConv<llm::FalLlmEndpointKind> : EnumConv<llm::FalLlmEndpointKind, fal_llm_endpoint_kind_type, "FalLlmEndpointKind"> {};
template <>
struct PyConv<llm::LlamaCppOptions> : InstanceConv<llm::LlamaCppOptions, llama_cpp_options_type, "LlamaCppOptions"> {};
template <>
struct PyConv<llm::TensorkitLlmOptions> : InstanceConv<llm::TensorkitLlmOptions, tensorkit_llm_options_type, "TensorkitLlmOptions"> {};
template <>
struct PyConv<llm::OmniengineOptions> : InstanceConv<llm::OmniengineOptions, omniengine_options_type, "OmniengineOptions"> {};
template <>
struct PyConv<llm::TensorkitEmbedOptions> : InstanceConv<llm::TensorkitEmbedOptions, tensorkit_embed_options_type, "TensorkitEmbedOptions"> {};
template <>
struct PyConv<llm::WhisperModel> : EnumConv<llm::WhisperModel, whisper_model_type, "WhisperModel"> {};
template <>
struct PyConv<llm::WhisperOptions> : InstanceConv<llm::WhisperOptions, whisper_options_type, "WhisperOptions"> {};
template <>
struct PyConv<llm::TtsOptions> : InstanceConv<llm::TtsOptions, tts_options_type, "TtsOptions"> {};
template <>
struct PyConv<llm::DiffusionScheduler> : EnumConv<llm::DiffusionScheduler, diffusion_scheduler_type, "DiffusionScheduler"> {};
template <>
struct PyConv<llm::DiffusionOptions> : InstanceConv<llm::DiffusionOptions, diffusion_options_type, "DiffusionOptions"> {};
// `EmbedOptions`, `OnnxEmbedOptions` and `OnnxInterpOptions` hold the same engine record: a consumer
// takes its own class with `InstanceConv<llm::EmbedOptions, its_slot, "ItsName">`.

/// Adds the option classes, their enumerations, `CacheStrategy`, `RetryConfig` and `CacheConfig` in the
/// module's order; then, in the later run, `RetryStack` and `RetryHttpClient`.
void add_provider_option_entries(PyObject* module);
void add_retry_entries(PyObject* module);

}  // namespace ploven::py
