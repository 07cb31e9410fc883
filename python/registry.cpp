#include "python/registry.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/error.h"
#include "python/agent/agent.h"
#include "python/audio/audio.h"
#include "python/audio/codec.h"
#include "python/audio/music.h"
#include "python/batch/batch.h"
#include "python/compute/compute.h"
#include "python/content/content.h"
#include "python/controlplane/types.h"
#include "python/core_types/session_ref.h"
#include "python/core_types/value.h"
#include "python/events/progress_event.h"
#include "python/events/usage_event.h"
#include "python/model/blocking.h"
#include "python/model/completion_stream.h"
#include "python/model/decorators.h"
#include "python/model/defaults.h"
#include "python/model/model.h"
#include "python/model/options.h"
#include "python/model/usage.h"
#include "python/model_cache/cache.h"
#include "python/modelclient/client.h"
#include "python/peer/peer.h"
#include "python/persist/module.h"
#include "python/pipeline/module.h"
#include "python/prompts/prompts.h"
#include "python/providers/custom_provider.h"
#include "python/providers/descriptions.h"
#include "python/providers/fal.h"
#include "python/providers/hosted.h"
#include "python/providers/openai_compat.h"
#include "python/providers/options.h"
#include "python/telemetry/history.h"
#include "python/telemetry/langfuse.h"
#include "python/manager/manager.h"
#include "python/manager/training.h"
#include "python/memory/memory.h"
#include "python/telemetry/otlp.h"
#include "python/telemetry/prometheus.h"
#include "python/providers/llamacpp_values.h"
#include "python/providers/local.h"
#include "python/providers/local_embed.h"
#include "python/types/compute.h"
#include "python/telemetry/tracing_model.h"
#include "python/types/abc.h"
#include "python/types/classes.h"
#include "python/types/http_client.h"
#include "python/types/embedding.h"
#include "python/types/pricing.h"
#include "python/types/progress_snapshot.h"
#include "python/types/tokens.h"
#include "python/types/typed_tool.h"
#include "python/workflow/context.h"
#include "python/workflow/module.h"

namespace ploven::py {

namespace {

// While the registration table is assembled, additions are collected here and added afterwards in the
// table's order (`add_registration_table`); null otherwise. Per thread: the body runs on the importing
// thread, with the interpreter lock held.
struct Addition {
  std::string name;
  Ref value;
};
thread_local std::vector<Addition>* collected = nullptr;

void add_now(PyObject* module, const char* name, Ref value);

}  // namespace

void module_add(PyObject* module, const char* name, Ref value) {
  if (collected != nullptr) {
    collected->push_back({name, std::move(value)});
    return;
  }
  add_now(module, name, std::move(value));
}

namespace {

void add_now(PyObject* module, const char* name, Ref value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    clear_error_for_fallback();
    all = Ref::steal(PyList_New(0));
    if (!all) fatal("could not create __all__");
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_python_error();
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    throw_python_error();
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) fatal("could not append __name__ to __all__");
  if (PyObject_SetAttr(module, text.get(), value.get()) < 0) throw_python_error();
}

std::vector<StubEntry>* stub_catalogue = nullptr;

void report(StubEntry entry) {
  if (stub_catalogue != nullptr) stub_catalogue->push_back(std::move(entry));
}

const char* bare_type_name(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

}  // namespace

void set_stub_catalogue(std::vector<StubEntry>* catalogue) { stub_catalogue = catalogue; }

}  // namespace ploven::py

// The stub generator loads the built module and attaches its catalogue (a std::vector<StubEntry>*)
// through this entry: the one symbol the module exports besides PyInit_ploven.
extern "C" __attribute__((visibility("default"))) void ploven_set_stub_catalogue(void* catalogue) {
  ploven::py::set_stub_catalogue(static_cast<std::vector<ploven::py::StubEntry>*>(catalogue));
}

namespace ploven::py {

void module_add_class(PyObject* module, TypeSlot& slot) {
  PyTypeObject* type = slot.get();
  const char* name = bare_type_name(type);
  module_add(module, name, Ref::borrow(reinterpret_cast<PyObject*>(type)));
  if (stub_catalogue == nullptr) return;
  const ClassSpec& spec = slot.spec();
  StubEntry entry{name, StubEntry::Kind::Class, spec.stub, {}, {}};
  for (const PyGetSetDef& property : spec.properties) {
    if (property.set != nullptr) entry.writable.emplace_back(property.name);
  }
  report(std::move(entry));
}

void module_add_type(PyObject* module, const char* name, PyTypeObject* type, stub::Records records) {
  module_add(module, name, Ref::borrow(reinterpret_cast<PyObject*>(type)));
  report({name, StubEntry::Kind::Class, std::move(records), {}, {}});
}

void module_add_enum(PyObject* module, EnumSlot& slot) {
  PyTypeObject* type = slot.get();
  const char* name = bare_type_name(type);
  module_add(module, name, Ref::borrow(reinterpret_cast<PyObject*>(type)));
  report({name, StubEntry::Kind::Class, slot.spec().stub, {}, {}});
}

void module_add_function(PyObject* module, PyMethodDef& definition, stub::Records signatures) {
  Ref module_name = checked(PyModule_GetNameObject(module));
  Ref function = checked(PyCFunction_NewEx(&definition, module, module_name.get()));
  Ref name = checked(PyObject_GetAttrString(function.get(), "__name__"));
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "function __name__ is not a string");
    throw_python_error();
  }
  const char* text = PyUnicode_AsUTF8(name.get());
  if (text == nullptr) throw_python_error();
  module_add(module, text, std::move(function));
  report({text, StubEntry::Kind::Function, std::move(signatures), {}, {}});
}

void module_add_constant(PyObject* module, const char* name, Ref value, stub::Type type) {
  module_add(module, name, std::move(value));
  report({name, StubEntry::Kind::Constant, {}, std::move(type), {}});
}

void module_add_exception(PyObject* module, const char* name, ExceptionSlot& slot) {
  module_add(module, name, Ref::borrow(slot.get()));
  report({name, StubEntry::Kind::Exception, {}, {}, {}});
}

namespace {

// The registration order (its file says how it is read).
constexpr auto kRegistrationOrder = std::to_array<std::string_view>({
#include "python/registration_order.inc"
});

// Each area adds its entries through `module_add` and its forms, in whatever order its code has. The
// calls are listed by run of the order, in three stretches; the order of the calls does not decide the
// module's order.

// Runs 1-15: the workflow engine, pipelines, checkpoints, the control plane and peers.
void add_engine_entries(PyObject* module) {
  //  1. telemetry events: Modality, UsageEvent, ProgressKind, ProgressEvent, ProgressSnapshot
  add_usage_event_classes(module);
  add_progress_event_classes(module);
  add_progress_snapshot_class(module);
  //  2. FINISH_WORKFLOW_TOOL_NAME
  //  3. BlockingModel, BlockingEmbeddingModel
  //  4. workflow events: Event .. InputResponseEvent, register_event_deserializer,
  //     try_deserialize_event, intern_event_type, register_native_serializer
  add_workflow_event_entries(module);
  //  5. Context, StateNamespace, SessionNamespace, PlovenState, CallbackFieldStore
  add_context_classes(module);
  //  6. step, _StepWrapper, Workflow, SessionPausePolicy, WorkflowBuilder, SubWorkflowStep,
  //     ParallelSubWorkflowsStep, WorkflowHandler, _EventStream
  add_workflow_entries(module);
  //  7. SessionRefRegistry, RegistryKey, RemoteRefDescriptor, RefLifetime
  add_session_ref_classes(module);
  //  8. BytesWrapper, StateValue
  add_state_value_classes(module);
  //  9. StepDeserializerRegistry .. PeerClient
  add_workflow_value_entries(module);
  // 10-12. control plane classes, ModelClient, ControlPlaneError
  add_control_plane_entries(module);
  add_model_client_entries(module);
  add_control_plane_error(module);
  // 13. PipelineBuilder .. ParallelStage, JoinStrategy, StageKind, LoopStage, LoopDecision, PipelineError
  add_pipeline_entries(module);
  // 14. checkpoint classes, then PersistError
  add_persist_entries(module);
  // 15. peer classes and functions, PEER_TOKEN_ENV, ENVELOPE_VERSION, PeerError
  add_peer_entries(module);
}

// Runs 16-37: the model layer's records, models, providers and their helpers.
void add_model_layer_entries(PyObject* module) {
  // 16. Role .. ToolDefinition, then HttpClient, HttpClientConfig, HttpClientHandle
  add_message_type_entries(module);
  add_http_client_entries(module);
  // 17. ProviderId, PricingEntry
  add_provider_id_entry(module);
  add_pricing_entry_class(module);
  // 18. MessageContent .. ImageSource, MediaSource, StreamChunk, StreamChunkEvent, StreamCompleteEvent
  add_content_type_entries(module);
  // 19. ProviderCapabilities, ProviderConfig, ModelCapabilities, ProviderInfo
  add_provider_description_entries(module);
  // 20. Tool, LocalModel, StructuredOutput, StructuredResponse, ModelRegistry, ImageModel
  add_abstract_model_bases(module);
  // 21-22. MemoryEntry; Model, ModelOptions, CompletionStream
  add_memory_entry_class(module);
  add_model_entry(module);
  add_model_options_entry(module);
  add_completion_stream_entry(module);
  // 23. ProviderOptions .. CacheConfig, RetryModel, CachedModel, FallbackModel
  add_provider_option_entries(module);
  add_model_decorator_entries(module);
  // 24. UsageEmitter .. UsageRecordingEmbeddingModel (UsageRecordingEmbeddingModel comes with EmbeddingModel)
  add_usage_recording_entries(module);
  // 25. RetryStack, RetryHttpClient (RetryEmbeddingModel comes with EmbeddingModel), the middleware
  add_retry_entries(module);
  add_middleware_entries(module);
  // 26-27. model layer: embeddings, transcription
  add_embedding_entries(module);
  add_transcription_entry(module);
  // 28. TokenCounter, EstimateCounter, TiktokenCounter, estimate_tokens, count_message_tokens, ChatWindow
  add_token_counter_entries(module);
  // 29. agent and batch
  add_agent_value_entries(module);
  add_batch_value_entries(module);
  add_agent_run_entries(module);
  add_complete_batch_entry(module);
  add_blocking_model_entry(module);
  // 30. MediaType
  add_media_type_entry(module);
  // 31. compute jobs: the capability requests and results, VoiceHandle, the job records
  add_compute_record_entries(module);
  add_compute_entry(module);
  // 32. ContentKind, ContentHandle, ContentStore, AsyncByteIter and the tool-input schema builders
  add_content_store_entries(module);
  // 33. MediaOutput, GeneratedImage, GeneratedVideo, GeneratedAudio, Generated3DModel, RequestTiming
  add_generated_media_entries(module);
  // 34-35. the hosted providers and their embedding models, AuthMethod, OpenAiCompatConfig, fal
  add_hosted_provider_entries(module);
  add_openai_compat_config_entries(module);
  add_openai_compat_provider_entries(module);
  add_fal_provider_entries(module);
  fal_compute_provider_of = &fal_compute_of;  // Compute.from_fal
  // 36. TypedTool, typed_tool_simple
  add_typed_tool_entries(module);
  // 37. ModelInfo, the provider helper functions, register_from_model_info, PROVIDER_ENV_VARS
  add_provider_helper_entries(module);
}

// Runs 38-51: local engines, audio, the model manager, cache, memory, pricing, prompts and telemetry.
void add_local_and_service_entries(PyObject* module) {
  // 38-41. local providers, CustomProvider
  add_local_provider_entries(module);
  add_llama_cpp_value_entries(module);
  add_omniengine_value_entries(module);
  add_omniengine_input_entries(module);
  add_audio_provider_entries(module);
  add_local_embed_entries(module);
  add_custom_provider_entry(module);
  // 42. ApiProtocol, the provider defaults and LlmProviderDefaults
  add_api_protocol_entry(module);
  add_provider_defaults_entries(module);
  // 43-44. audio models (the speech-recognition backends, the Spark speech backend), capability bases
  add_audio_backend_entries(module);
  add_codec_backend_entries(module);
  add_vc_entries(module);
  add_music_entries(module);
  add_spark_tts_entries(module);
  add_capability_base_entries(module);
  // 45. CapabilityKind, ProviderMetadata, BaseProvider
  add_provider_metadata_entries(module);
  // 46. model manager and training configuration
  add_model_manager_classes(module);
  add_training_classes(module);
  // 47. ModelCache, ProgressCallback, CacheError
  add_model_cache_entries(module);
  // 48. memory classes and functions, MemoryError
  add_memory_entries(module);
  // 49. pricing, DEFAULT_PRICING_URL, DEFAULT_MODEL_PRICING_URL_BASE
  add_pricing_entries(module);
  // 50. TemplateRole, PromptTemplate, PromptFile, PromptRegistry, PromptError
  add_prompt_entries(module);
  // 51. history, model-call tracing and exporters
  add_history_classes(module);
  add_tracing_model_entries(module);
  add_otlp_entries(module);
  add_langfuse_entries(module);
  add_prometheus_entries(module);
}

void add_area_entries(PyObject* module) {
  add_engine_entries(module);
  add_model_layer_entries(module);
  add_local_and_service_entries(module);
}

[[noreturn]] void registration_failure(const std::string& message) {
  set_error_text(PyExc_RuntimeError, message);
  throw_python_error();
}

}  // namespace

void add_registration_table(PyObject* module) {
  std::vector<Addition> additions;
  collected = &additions;
  try {
    add_area_entries(module);
  } catch (...) {
    collected = nullptr;
    throw;
  }
  collected = nullptr;

  std::unordered_map<std::string_view, Addition*> by_name;
  for (Addition& addition : additions) {
    if (!by_name.emplace(addition.name, &addition).second) {
      registration_failure("`" + addition.name + "` is added to the module twice");
    }
  }
  for (std::string_view name : kRegistrationOrder) {
    const auto found = by_name.find(name);
    if (found == by_name.end()) continue;
    add_now(module, found->second->name.c_str(), std::move(found->second->value));
    by_name.erase(found);
  }
  if (!by_name.empty()) {
    std::string names;
    for (const Addition& addition : additions) {
      if (!by_name.contains(addition.name)) continue;
      names += names.empty() ? "" : ", ";
      names += "`" + addition.name + "`";
    }
    registration_failure("the registration order has no place for " + names);
  }
}

}  // namespace ploven::py
