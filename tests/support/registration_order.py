"""The order in which the module body adds its names between `__version__` and the PlovenError family: run by
run, each run one area's stretch of names. Names of areas not built yet are in it too; the module skips them.
tests/test_module.py checks `ploven.__all__` against it."""

REGISTRATION_ORDER = [
    # 1. telemetry events
    "Modality", "UsageEvent", "ProgressKind", "ProgressEvent", "ProgressSnapshot",
    # 2. the agent's finish tool
    "FINISH_WORKFLOW_TOOL_NAME",
    # 3. blocking wrappers
    "BlockingModel", "BlockingEmbeddingModel",
    # 4. workflow events
    "Event", "StartEvent", "StopEvent", "DynamicEvent", "EventEnvelope", "InputRequestEvent",
    "InputResponseEvent", "register_event_deserializer", "try_deserialize_event", "intern_event_type",
    "register_native_serializer",
    # 5. context
    "Context", "StateNamespace", "SessionNamespace", "PlovenState", "CallbackFieldStore",
    # 6. steps and workflows
    "step", "_StepWrapper", "Workflow", "SessionPausePolicy", "WorkflowBuilder", "SubWorkflowStep",
    "ParallelSubWorkflowsStep", "WorkflowHandler", "_EventStream",
    # 7. session references
    "SessionRefRegistry", "RegistryKey", "RemoteRefDescriptor", "RefLifetime",
    # 8. state values
    "BytesWrapper", "StateValue",
    # 9. step registry, snapshots, results
    "StepDeserializerRegistry", "StepOutput", "StepRegistration", "WorkflowSnapshot", "WorkflowResult",
    "SubExecutable", "register_step_builder", "lookup_step_builder", "registered_step_ids",
    "RemoteWorkflowRequest", "RemoteWorkflowResponse", "PeerClient",
    # 10. control plane
    "WorkerCapability", "AdmissionMode", "ResourceHint", "RunStatus", "ControlPlaneWorkerConfig",
    "DeviceMemorySource",
    "AssignmentContext", "AssignmentHandler", "ControlPlaneWorker", "ControlPlaneClient", "RunEventStream",
    # 11. model-server client
    "ModelClient",
    # 12. control-plane error
    "ControlPlaneError",
    # 13. pipelines
    "PipelineBuilder", "Pipeline", "PipelineHandler", "_PipelineEventStream", "PipelineEvent",
    "PipelineSnapshot", "PipelineResult", "StageResult", "ActiveWorkflowSnapshot", "PipelineState",
    "SubPipelineStep", "Stage", "ParallelStage", "JoinStrategy", "StageKind", "LoopStage", "LoopDecision",
    "PipelineError",
    # 14. checkpoints
    "WorkflowCheckpoint", "PersistedEvent", "CheckpointStore", "EmbeddedDbCheckpointStore",
    "ValkeyCheckpointStore", "PersistError",
    # 15. peers
    "PlovenPeerServer", "PlovenPeerClient", "HttpPeerClient", "SubWorkflowRequest", "SubWorkflowResponse",
    "DerefRequest", "DerefResponse", "ReleaseRequest", "ReleaseResponse", "PeerRemoteRefDescriptor",
    "resolve_peer_token", "load_server_tls", "load_client_tls", "PEER_TOKEN_ENV", "ENVELOPE_VERSION",
    "PeerError",
    # 16. message types, HTTP client
    "Role", "ContentPart", "ChatMessage", "ModelResponse", "ModelRequest", "Artifact", "Citation",
    "ReasoningTrace", "TokenUsage", "FinishReason", "ResponseFormat", "ToolOutput", "LlmPayload", "ToolCall",
    "ToolDefinition", "HttpClient", "HttpClientConfig", "HttpClientHandle",
    # 17. provider ids, pricing entries
    "ProviderId", "PricingEntry",
    # 18. content parts, media sources, stream chunks
    "MessageContent", "ImageContent", "AudioContent", "VideoContent", "FileContent", "ImageSource",
    "MediaSource", "StreamChunk", "StreamChunkEvent", "StreamCompleteEvent",
    # 19. provider descriptions
    "ProviderCapabilities", "ProviderConfig", "ModelCapabilities", "ProviderInfo",
    # 20. abstract model bases
    "Tool", "LocalModel", "StructuredOutput", "StructuredResponse", "ModelRegistry", "ImageModel",
    # 21. memory entries
    "MemoryEntry",
    # 22. Model
    "Model", "ModelOptions", "CompletionStream",
    # 23. provider options, configurations, decorators
    "ProviderOptions", "FalLlmEndpointKind", "FalOptions", "AzureOptions", "BedrockOptions", "Device",
    "EmbedOptions", "Quantization", "OmniengineOptions", "WhisperModel", "WhisperOptions", "LlamaCppOptions",
    "TensorkitLlmOptions", "TensorkitEmbedOptions", "TtsOptions", "DiffusionScheduler", "DiffusionOptions",
    "OnnxEmbedOptions", "OnnxInterpOptions", "CacheStrategy", "RetryConfig", "CacheConfig", "RetryModel",
    "CachedModel", "FallbackModel",
    # 24. usage recording
    "UsageEmitter", "NoopUsageEmitter", "UsageRecordingModel", "UsageRecordingEmbeddingModel",
    # 25. retry and middleware
    "RetryStack", "RetryEmbeddingModel", "RetryHttpClient", "Middleware", "RetryMiddleware", "CacheMiddleware",
    "MiddlewareStack",
    # 26. embeddings
    "EmbeddingModel", "EmbeddingResponse",
    # 27. transcription
    "Transcription",
    # 28. tokens
    "TokenCounter", "EstimateCounter", "TiktokenCounter", "estimate_tokens", "count_message_tokens",
    "ChatWindow",
    # 29. agent and batch
    "ToolDef", "AgentResult", "AgentConfig", "AgentEvent", "run_agent", "run_agent_with_callback",
    "finish_workflow_tool", "BatchConfig", "BatchResult", "complete_batch",
    # 30. media types
    "MediaType",
    # 31. compute jobs
    "JobStatus", "ComputeRequest", "JobHandle", "Compute", "ImageRequest", "UpscaleRequest", "VideoRequest",
    "SpeechRequest", "MusicRequest", "TranscriptionRequest", "ThreeDRequest", "BackgroundRemovalRequest",
    "VoiceCloneRequest", "TranscriptionSegment", "ImageResult", "VideoResult", "AudioResult", "ThreeDResult",
    "TranscriptionResult", "ComputeResult", "VoiceHandle",
    # 32. content stores
    "ContentKind", "ContentHandle", "ContentStore", "AsyncByteIter", "content_ref_property",
    "content_ref_required_object", "image_input", "audio_input", "video_input", "file_input", "three_d_input",
    "cad_input",
    # 33. generated media
    "MediaOutput", "GeneratedImage", "GeneratedVideo", "GeneratedAudio", "Generated3DModel", "RequestTiming",
    # 34. fal
    "FalProvider", "FalEmbeddingModel",
    # 35. hosted providers
    "OpenAiProvider", "OpenAiEmbeddingModel", "AnthropicProvider", "GeminiProvider", "AzureOpenAiProvider",
    "OpenRouterProvider", "GroqProvider", "TogetherProvider", "MistralProvider", "DeepSeekProvider",
    "FireworksProvider", "PerplexityProvider", "XaiProvider", "CohereProvider", "BedrockProvider", "AuthMethod",
    "OpenAiCompatConfig", "OpenAiCompatProvider", "OpenAiCompatEmbeddingModel",
    # 36. typed tools
    "TypedTool", "typed_tool_simple",
    # 37. provider helpers
    "ModelInfo", "extract_inline_artifacts", "env_var_for_provider", "resolve_api_key", "get_context_window",
    "format_provider_http_tail", "register_from_model_info", "PROVIDER_ENV_VARS",
    # 38. local model providers
    "LlamaCppProvider", "LlamaCppChatMessageInput", "LlamaCppChatRole", "LlamaCppInferenceChunk",
    "LlamaCppInferenceChunkStream", "LlamaCppInferenceResult", "LlamaCppInferenceUsage", "TensorkitLlmProvider",
    "TensorkitInferenceResult", "TensorkitEmbedModel", "OmniengineProvider", "ChatMessageInput", "ChatRole",
    "InferenceChunk", "InferenceChunkStream", "InferenceImage", "InferenceImageSource", "InferenceResult",
    "InferenceToolCall", "InferenceUsage",
    # 39. local audio providers
    "WhisperCppProvider", "TtsProvider",
    # 40. local diffusion and ONNX models
    "DiffusionProvider", "OnnxEmbedModel", "OnnxInterpEmbedModel", "OnnxInterpResponse",
    # 41. custom providers
    "CustomProvider",
    # 42. provider defaults
    "ApiProtocol", "BaseProviderDefaults", "ProviderDefaults", "EmbeddingProviderDefaults",
    "AudioSpeechProviderDefaults", "AudioMusicProviderDefaults", "VoiceCloningProviderDefaults",
    "ImageGenerationProviderDefaults", "ImageUpscaleProviderDefaults", "VideoProviderDefaults",
    "TranscriptionProviderDefaults", "ThreeDProviderDefaults", "BackgroundRemovalProviderDefaults",
    "LlmProviderDefaults",
    # 43. audio models
    "MusicChunk", "MusicModel", "MusicStream", "VcChunk", "TargetVoice", "VcModel", "VcStream",
    "SttBackendHandle", "FasterWhisperBackend", "FasterWhisperConfig", "TtsBackendHandle", "SparkTtsBackend",
    "SparkTtsConfig", "MusicBackendHandle", "CodecBackendHandle",
    # 44. capability bases
    "TTSProvider", "MusicProvider", "ImageProvider", "VideoProvider", "ThreeDProvider",
    "BackgroundRemovalProvider", "VoiceProvider", "LLMProvider", "EmbeddingProvider", "ImageGenProvider",
    "VcProvider",
    # 45. provider metadata
    "CapabilityKind", "ProviderMetadata", "BaseProvider",
    # 46. model manager and training
    "ModelManager", "ModelStatus", "AdapterStatus", "BackendHint", "HfLoadOptions", "TrainConfig",
    "TrainCoreConfig", "LoraConfig", "OptimConfig", "SchedulerConfig", "SchedulerKind", "MixedPrecision",
    "TrainedAdapter", "TrainingEvent", "JsonlDataset", "PreferenceJsonlDataset", "RatedJsonlDataset",
    "DpoConfig", "OrpoConfig", "SimpoConfig", "KtoConfig", "FullFineTuneConfig", "FullFineTuneResult",
    "DistributedConfig",
    # 47. model cache
    "ModelCache", "ProgressCallback", "CacheError",
    # 48. memory
    "Memory", "MemoryStore", "MemoryBackend", "InMemoryBackend", "JsonlBackend", "ValkeyBackend",
    "UpstashBackend", "RetryMemoryBackend", "MemoryResult", "StoredEntry", "compute_text_simhash_similarity",
    "compute_embedding_simhash_similarity", "compute_elid_similarity", "simhash_from_hex", "simhash_to_hex",
    "MemoryError",
    # 49. pricing
    "ModelPricing", "register_pricing", "lookup_pricing", "compute_image_cost", "compute_audio_cost",
    "compute_video_cost", "refresh_pricing", "refresh_default", "refresh_default_with_url", "fetch_one_default",
    "fetch_one_default_with_url_base", "DEFAULT_PRICING_URL", "DEFAULT_MODEL_PRICING_URL_BASE",
    # 50. prompts
    "TemplateRole", "PromptTemplate", "PromptFile", "PromptRegistry", "PromptError",
    # 51. history, tracing and exporters
    "WorkflowHistory", "HistoryEvent", "HistoryEventKind", "PauseReason", "TracingConfig", "wrap_with_tracing",
    "OtlpConfig", "OtlpProtocol", "init_otlp", "init_prometheus", "LangfuseConfig", "init_langfuse",]
