"""The module body: version, docstring, __all__, the PlovenError family, repeated imports."""

import importlib.util
import os
import subprocess
import sys

import pytest

import ploven

FAMILY = [
    "PlovenError", "AuthError", "RateLimitError", "TimeoutError", "ValidationError", "ContentPolicyError",
    "ProviderError", "UnsupportedError", "ComputeError", "MediaError", "LlamaCppError", "TensorkitLlmError",
    "TensorkitEmbedError", "OmniengineError", "WhisperError", "TtsError", "DiffusionError", "OnnxEmbedError",
    "OnnxInterpError", "MusicGenError", "RvcError",
]
PROVIDER_CHILDREN = FAMILY[10:]

# The names the module body adds between `__version__` and the PlovenError family, in their order: one
# entry per run of one area (the area's number first). Written out here, not read from the list the module
# is built from, so that a name added, dropped or moved there shows.
TABLE = [name for run in (
    (37, ["Modality", "UsageEvent", "ProgressKind", "ProgressEvent", "ProgressSnapshot"]),
    (21, ["FINISH_WORKFLOW_TOOL_NAME"]),
    (4, ["BlockingModel", "BlockingEmbeddingModel"]),
    (5, ["Event", "StartEvent", "StopEvent", "DynamicEvent", "EventEnvelope", "InputRequestEvent",
         "InputResponseEvent", "register_event_deserializer", "try_deserialize_event", "intern_event_type",
         "register_native_serializer"]),
    (6, ["Context", "StateNamespace", "SessionNamespace", "PlovenState", "CallbackFieldStore"]),
    (5, ["step", "_StepWrapper", "Workflow", "SessionPausePolicy", "WorkflowBuilder", "SubWorkflowStep",
         "ParallelSubWorkflowsStep", "WorkflowHandler", "_EventStream"]),
    (6, ["SessionRefRegistry", "RegistryKey", "RemoteRefDescriptor", "RefLifetime"]),
    (3, ["BytesWrapper", "StateValue"]),
    (5, ["StepDeserializerRegistry", "StepOutput", "StepRegistration", "WorkflowSnapshot", "WorkflowResult",
         "SubExecutable", "register_step_builder", "lookup_step_builder", "registered_step_ids",
         "RemoteWorkflowRequest", "RemoteWorkflowResponse", "PeerClient"]),
    (35, ["WorkerCapability", "AdmissionMode", "ResourceHint", "RunStatus", "ControlPlaneWorkerConfig",
         "AssignmentContext", "AssignmentHandler", "ControlPlaneWorker", "ControlPlaneClient", "RunEventStream"]),
    (36, ["ModelClient"]),
    (35, ["ControlPlaneError"]),
    (8, ["PipelineBuilder", "Pipeline", "PipelineHandler", "_PipelineEventStream", "PipelineEvent",
         "PipelineSnapshot", "PipelineResult", "StageResult", "ActiveWorkflowSnapshot", "PipelineState",
         "SubPipelineStep", "Stage", "ParallelStage", "JoinStrategy", "StageKind", "LoopStage", "LoopDecision",
         "PipelineError"]),
    (7, ["WorkflowCheckpoint", "PersistedEvent", "CheckpointStore", "EmbeddedDbCheckpointStore",
         "ValkeyCheckpointStore", "PersistError"]),
    (34, ["PlovenPeerServer", "PlovenPeerClient", "HttpPeerClient", "SubWorkflowRequest", "SubWorkflowResponse",
         "DerefRequest", "DerefResponse", "ReleaseRequest", "ReleaseResponse", "PeerRemoteRefDescriptor",
         "resolve_peer_token", "load_server_tls", "load_client_tls", "PEER_TOKEN_ENV", "ENVELOPE_VERSION",
         "PeerError"]),
    (16, ["Role", "ContentPart", "ChatMessage", "ModelResponse", "ModelRequest", "Artifact", "Citation",
         "ReasoningTrace", "TokenUsage", "FinishReason", "ResponseFormat", "ToolOutput", "LlmPayload", "ToolCall",
         "ToolDefinition", "HttpClient", "HttpClientConfig", "HttpClientHandle"]),
    (17, ["ProviderId", "PricingEntry"]),
    (16, ["MessageContent", "ImageContent", "AudioContent", "VideoContent", "FileContent", "ImageSource",
         "MediaSource", "StreamChunk", "StreamChunkEvent", "StreamCompleteEvent"]),
    (17, ["ProviderCapabilities", "ProviderConfig", "ModelCapabilities", "ProviderInfo"]),
    (16, ["Tool", "LocalModel", "StructuredOutput", "StructuredResponse", "ModelRegistry", "ImageModel"]),
    (23, ["MemoryEntry"]),
    (21, ["Model", "ModelOptions", "CompletionStream"]),
    (18, ["ProviderOptions", "FalLlmEndpointKind", "FalOptions", "AzureOptions", "BedrockOptions", "Device",
         "EmbedOptions", "Quantization", "OmniengineOptions", "WhisperModel", "WhisperOptions", "LlamaCppOptions",
         "TensorkitLlmOptions", "TensorkitEmbedOptions", "TtsOptions", "DiffusionScheduler", "DiffusionOptions",
         "OnnxEmbedOptions", "OnnxInterpOptions", "CacheStrategy", "RetryConfig", "CacheConfig", "RetryModel",
         "CachedModel", "FallbackModel"]),
    (17, ["UsageEmitter", "NoopUsageEmitter", "UsageRecordingModel", "UsageRecordingEmbeddingModel"]),
    (18, ["RetryStack", "RetryEmbeddingModel", "RetryHttpClient", "Middleware", "RetryMiddleware",
         "CacheMiddleware", "MiddlewareStack"]),
    (17, ["EmbeddingModel", "EmbeddingResponse"]),
    (33, ["Transcription"]),
    (16, ["TokenCounter", "EstimateCounter", "TiktokenCounter", "estimate_tokens", "count_message_tokens",
         "ChatWindow"]),
    (21, ["ToolDef", "AgentResult", "AgentConfig", "AgentEvent", "run_agent", "run_agent_with_callback",
         "finish_workflow_tool", "BatchConfig", "BatchResult", "complete_batch"]),
    (16, ["MediaType"]),
    (22, ["JobStatus", "ComputeRequest", "JobHandle", "Compute", "ImageRequest", "UpscaleRequest", "VideoRequest",
         "SpeechRequest", "MusicRequest", "TranscriptionRequest", "ThreeDRequest", "BackgroundRemovalRequest",
         "VoiceCloneRequest", "TranscriptionSegment", "ImageResult", "VideoResult", "AudioResult", "ThreeDResult",
         "TranscriptionResult", "ComputeResult", "VoiceHandle"]),
    (17, ["ContentKind", "ContentHandle", "ContentStore", "AsyncByteIter", "content_ref_property",
         "content_ref_required_object", "image_input", "audio_input", "video_input", "file_input", "three_d_input",
         "cad_input"]),
    (16, ["MediaOutput", "GeneratedImage", "GeneratedVideo", "GeneratedAudio", "Generated3DModel", "RequestTiming"]),
    (20, ["FalProvider", "FalEmbeddingModel"]),
    (19, ["OpenAiProvider", "OpenAiEmbeddingModel", "AnthropicProvider", "GeminiProvider", "AzureOpenAiProvider",
         "OpenRouterProvider", "GroqProvider", "TogetherProvider", "MistralProvider", "DeepSeekProvider",
         "FireworksProvider", "PerplexityProvider", "XaiProvider", "CohereProvider", "BedrockProvider",
         "AuthMethod", "OpenAiCompatConfig", "OpenAiCompatProvider", "OpenAiCompatEmbeddingModel"]),
    (16, ["TypedTool", "typed_tool_simple"]),
    (18, ["ModelInfo", "extract_inline_artifacts", "env_var_for_provider", "resolve_api_key", "get_context_window",
         "format_provider_http_tail", "register_from_model_info", "PROVIDER_ENV_VARS"]),
    (27, ["LlamaCppProvider", "LlamaCppChatMessageInput", "LlamaCppChatRole", "LlamaCppInferenceChunk",
         "LlamaCppInferenceChunkStream", "LlamaCppInferenceResult", "LlamaCppInferenceUsage",
         "TensorkitLlmProvider", "TensorkitInferenceResult", "TensorkitEmbedModel", "OmniengineProvider",
         "ChatMessageInput", "ChatRole", "InferenceChunk", "InferenceChunkStream", "InferenceImage",
         "InferenceImageSource", "InferenceResult", "InferenceToolCall", "InferenceUsage"]),
    (33, ["WhisperCppProvider", "TtsProvider"]),
    (27, ["DiffusionProvider", "OnnxEmbedModel", "OnnxInterpEmbedModel", "OnnxInterpResponse"]),
    (20, ["CustomProvider"]),
    (18, ["ApiProtocol", "BaseProviderDefaults", "ProviderDefaults", "EmbeddingProviderDefaults",
         "AudioSpeechProviderDefaults", "AudioMusicProviderDefaults", "VoiceCloningProviderDefaults",
         "ImageGenerationProviderDefaults", "ImageUpscaleProviderDefaults", "VideoProviderDefaults",
         "TranscriptionProviderDefaults", "ThreeDProviderDefaults", "BackgroundRemovalProviderDefaults",
         "LlmProviderDefaults"]),
    (33, ["MusicChunk", "MusicModel", "MusicStream", "VcChunk", "TargetVoice", "VcModel", "VcStream",
         "SttBackendHandle", "FasterWhisperBackend", "FasterWhisperConfig", "TtsBackendHandle", "SparkTtsBackend",
         "SparkTtsConfig", "MusicBackendHandle", "CodecBackendHandle"]),
    (22, ["TTSProvider", "MusicProvider", "ImageProvider", "VideoProvider", "ThreeDProvider",
         "BackgroundRemovalProvider", "VoiceProvider", "LLMProvider", "EmbeddingProvider", "ImageGenProvider",
         "VcProvider"]),
    (18, ["CapabilityKind", "ProviderMetadata", "BaseProvider"]),
    (28, ["ModelManager", "ModelStatus", "AdapterStatus", "BackendHint", "HfLoadOptions", "TrainConfig",
         "TrainCoreConfig", "LoraConfig", "OptimConfig", "SchedulerConfig", "SchedulerKind", "MixedPrecision",
         "TrainedAdapter", "TrainingEvent", "JsonlDataset", "PreferenceJsonlDataset", "RatedJsonlDataset",
         "DpoConfig", "OrpoConfig", "SimpoConfig", "KtoConfig", "FullFineTuneConfig", "FullFineTuneResult",
         "DistributedConfig"]),
    (24, ["ModelCache", "ProgressCallback", "CacheError"]),
    (23, ["Memory", "MemoryStore", "MemoryBackend", "InMemoryBackend", "JsonlBackend", "ValkeyBackend",
         "UpstashBackend", "RetryMemoryBackend", "MemoryResult", "StoredEntry", "compute_text_simhash_similarity",
         "compute_embedding_simhash_similarity", "compute_elid_similarity", "simhash_from_hex", "simhash_to_hex",
         "MemoryError"]),
    (17, ["ModelPricing", "register_pricing", "lookup_pricing", "compute_image_cost", "compute_audio_cost",
         "compute_video_cost", "refresh_pricing", "refresh_default", "refresh_default_with_url",
         "fetch_one_default", "fetch_one_default_with_url_base", "DEFAULT_PRICING_URL",
         "DEFAULT_MODEL_PRICING_URL_BASE"]),
    (16, ["TemplateRole", "PromptTemplate", "PromptFile", "PromptRegistry", "PromptError"]),
    (37, ["WorkflowHistory", "HistoryEvent", "HistoryEventKind", "PauseReason", "TracingConfig",
         "wrap_with_tracing", "OtlpConfig", "OtlpProtocol", "init_otlp", "init_prometheus", "LangfuseConfig",
         "init_langfuse"]),
) for name in run[1]]


def run_python(code, **env):
    """Runs `code` in a fresh interpreter with the test's module path; returns the completed process."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True, timeout=120)


def test_version_and_docstring():
    assert ploven.__version__ == "0.6.74"
    assert ploven.__doc__ == "The top-level Python module for `Ploven`."
    assert ploven.__all__[0] == "__version__"


def test_all_lists_each_name_once_with_the_family_last():
    assert len(ploven.__all__) == len(set(ploven.__all__))
    assert ploven.__all__[-21:] == FAMILY
    assert ploven.__all__[-1] == "RvcError"
    for name in ploven.__all__:
        assert hasattr(ploven, name), name


def test_the_table_names_come_in_the_registration_order():
    assert len(TABLE) == 416 and len(ploven.__all__) == 438
    assert ploven.__all__[1:-21] == TABLE
    assert ploven.MediaSource is ploven.ImageSource
    assert not {"FetchBlobStream", "StreamCompleteStream", "_SessionRegistryHandle", "DeviceMemorySource"} & set(dir(ploven))


def test_family_names_bases_and_docstrings():
    assert ploven.PlovenError.__name__ == "PlovenException"
    assert ploven.PlovenError.__qualname__ == "PlovenException"
    assert ploven.TimeoutError.__name__ == "PlovenTimeoutError"
    assert ploven.AuthError.__name__ == "AuthError"
    assert ploven.PlovenError.__bases__ == (Exception,)
    for name in FAMILY:
        cls = getattr(ploven, name)
        assert cls.__module__ == "ploven"
        assert cls.__doc__ is None
        assert issubclass(cls, ploven.PlovenError)
        expected_base = ploven.ProviderError if name in PROVIDER_CHILDREN else ploven.PlovenError
        if name != "PlovenError":
            assert cls.__bases__ == (expected_base,), name
    assert not issubclass(ploven.TimeoutError, TimeoutError)


def test_uncaught_error_is_reported_under_its_qualified_name():
    result = run_python("import ploven\nraise ploven.PlovenError('boom')")
    assert result.returncode == 1
    assert result.stderr.rstrip().endswith("ploven.PlovenException: boom")


def test_provider_error_made_by_python_has_no_attributes():
    error = ploven.ProviderError("x")
    assert error.args == ("x",)
    with pytest.raises(AttributeError):
        error.status


def test_star_import_binds_the_module_timeout_error():
    namespace = {}
    exec("from ploven import *", namespace)
    assert namespace["TimeoutError"] is ploven.TimeoutError
    assert namespace["PlovenError"] is ploven.PlovenError
    assert "_testing" not in namespace


def test_second_module_object_shares_class_objects():
    spec = importlib.util.find_spec("ploven")
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not ploven
    assert second.__all__ == ploven.__all__
    assert second.__all__ is not ploven.__all__
    for name in FAMILY:
        assert getattr(second, name) is getattr(ploven, name)
    assert second._testing.Counter is ploven._testing.Counter


def test_normal_import_has_no_test_hooks_and_starts_no_thread():
    result = run_python(
        "import threading, ploven\n"
        "assert not hasattr(ploven, '_testing')\n"
        "assert threading.active_count() == 1\n"
        "import os; print(len(os.listdir('/proc/self/task')))",
        PLOVEN_TESTING="0",
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1"


@pytest.mark.parametrize("log", [None, "not a directive", "ploven=shout", "info"])
def test_import_succeeds_whatever_the_log_filter(log):
    env = {} if log is None else {"PLOVEN_LOG": log}
    result = run_python("import ploven; print(ploven.__version__)", **env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0.6.74"
    assert result.stderr == ""


def test_import_and_first_use_of_bare_named_classes_raise_no_deprecation_warning():
    proc = run_python(
        "import ploven; v = ploven.StateValue.json(1); print(type(v).__module__)",
        PYTHONWARNINGS="error::DeprecationWarning",
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "builtins"
