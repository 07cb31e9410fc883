"""Argument errors of every class: a value of the wrong type for a constructor keyword, a method argument
or an attribute raises TypeError "argument '<name>': <reason>", the reason naming the type given and the
class expected (or the interpreter's own conversion message); an integer out of range and an encoding
error pass unchanged."""

import pytest

import ploven
from ploven import (
    AudioContent, BytesWrapper, ChatMessage, ChatWindow, Citation, ContentHandle, ContentKind, ContentStore,
    ControlPlaneWorkerConfig, DistributedConfig, DpoConfig, EstimateCounter, Event, FileContent,
    FullFineTuneConfig, HfLoadOptions, HttpClientConfig, ImageContent, ImageSource, InputRequestEvent,
    JsonlDataset, KtoConfig, LoopStage, LoraConfig, MemoryEntry, MessageContent, MixedPrecision, ModelManager,
    ModelPricing, ModelRequest, OptimConfig, OrpoConfig, OtlpConfig, ParallelStage, PeerRemoteRefDescriptor,
    PersistedEvent, PricingEntry, PromptFile, PromptTemplate, ReasoningTrace, RemoteWorkflowResponse,
    ResourceHint, SchedulerConfig, SchedulerKind, SimpoConfig, Stage, StreamChunk, SubWorkflowStep, TokenUsage,
    ToolCall, TrainConfig, TrainCoreConfig, WorkerCapability, Workflow, WorkflowCheckpoint, WorkflowResult,
    WorkflowSnapshot,
)

REPO = {"base_model_repo": "org/base", "output_dir": "/tmp/out"}
IMAGE = ContentKind.Image
URL = ImageSource.url("https://example.com/cat.png")


def core():
    return TrainCoreConfig(**REPO)


def assign(make, name, value):
    def run():
        setattr(make(), name, value)
    return run


def not_instance(name, given, expected):
    return f"argument '{name}': '{given}' object is not an instance of '{expected}'"


def none_given(name, expected):
    return f"argument '{name}': 'None' is not an instance of '{expected}'"


def not_integer(name, given):
    return f"argument '{name}': '{given}' object cannot be interpreted as an integer"


def not_number(name, given):
    return f"argument '{name}': must be real number, not {given}"


def str_as_list(name):
    return f"argument '{name}': Can't extract `str` to `Vec`"


TYPE_ERRORS = [
    # training configurations: constructor keywords, then attributes (named after themselves)
    ("LoraConfig rank", lambda: LoraConfig(rank="8"), not_integer("rank", "str")),
    ("LoraConfig target_modules str", lambda: LoraConfig(target_modules="q_proj"), str_as_list("target_modules")),
    ("LoraConfig.target_modules int", assign(LoraConfig, "target_modules", 5),
     not_instance("target_modules", "int", "Sequence")),
    ("LoraConfig.target_modules item", assign(LoraConfig, "target_modules", ["q_proj", 1]),
     not_instance("target_modules", "int", "str")),
    ("OptimConfig beta1", lambda: OptimConfig(beta1="0.9"), not_number("beta1", "str")),
    ("OptimConfig.gradient_clip", assign(OptimConfig, "gradient_clip", "1"), not_number("gradient_clip", "str")),
    ("SchedulerConfig kind int", lambda: SchedulerConfig(kind=2), not_instance("kind", "int", "SchedulerKind")),
    ("SchedulerConfig.kind None", assign(SchedulerConfig, "kind", None), none_given("kind", "SchedulerKind")),
    ("TrainConfig base_model_repo", lambda: TrainConfig(base_model_repo=1, output_dir="o"),
     not_instance("base_model_repo", "int", "str")),
    ("TrainConfig max_steps None", lambda: TrainConfig(**REPO, max_steps=None), not_integer("max_steps", "NoneType")),
    ("TrainConfig.max_steps None", assign(lambda: TrainConfig(**REPO), "max_steps", None),
     not_integer("max_steps", "NoneType")),
    ("TrainConfig.lora None", assign(lambda: TrainConfig(**REPO), "lora", None), none_given("lora", "LoraConfig")),
    ("TrainConfig.mixed_precision", assign(lambda: TrainConfig(**REPO), "mixed_precision", 1),
     not_instance("mixed_precision", "int", "MixedPrecision")),
    ("TrainCoreConfig optim", lambda: TrainCoreConfig(**REPO, optim=LoraConfig()),
     not_instance("optim", "LoraConfig", "OptimConfig")),
    ("TrainCoreConfig.device", assign(core, "device", 0), not_instance("device", "int", "str")),
    ("DpoConfig core None", lambda: DpoConfig(core=None), none_given("core", "TrainCoreConfig")),
    ("DpoConfig.beta None", assign(lambda: DpoConfig(core=core()), "beta", None), not_number("beta", "NoneType")),
    ("KtoConfig reference_model_repo", lambda: KtoConfig(core=core(), reference_model_repo=5),
     not_instance("reference_model_repo", "int", "str")),
    ("OrpoConfig lambda_weight", lambda: OrpoConfig(core=core(), lambda_weight="x"), not_number("lambda_weight", "str")),
    ("SimpoConfig.core", assign(lambda: SimpoConfig(core=core()), "core", TrainConfig(**REPO)),
     not_instance("core", "TrainConfig", "TrainCoreConfig")),
    ("FullFineTuneConfig gradient_checkpointing", lambda: FullFineTuneConfig(core=core(), gradient_checkpointing=1),
     not_instance("gradient_checkpointing", "int", "bool")),
    ("DistributedConfig peers str",
     lambda: DistributedConfig(rank=0, world_size=1, peers="h:1", master_addr="h", master_port=1), str_as_list("peers")),
    ("DistributedConfig.master_addr None",
     assign(lambda: DistributedConfig(rank=0, world_size=1, peers=["h:1"], master_addr="h", master_port=1),
            "master_addr", None), none_given("master_addr", "str")),
    # the rest of the model manager
    ("HfLoadOptions pool", lambda: HfLoadOptions(pool=1), not_instance("pool", "int", "str")),
    ("HfLoadOptions backend_hint", lambda: HfLoadOptions(backend_hint="llamacpp"),
     not_instance("backend_hint", "str", "BackendHint")),
    ("ModelManager pool_budgets", lambda: ModelManager(pool_budgets=[]), not_instance("pool_budgets", "list", "dict")),
    ("ModelManager cpu_ram_gb", lambda: ModelManager(cpu_ram_gb="8"), not_number("cpu_ram_gb", "str")),
    ("ModelManager.register id", lambda: ModelManager().register(1, object()), not_instance("id", "int", "str")),
    ("ModelManager.complete messages", lambda: ModelManager().complete("m", 5),
     not_instance("messages", "int", "Sequence")),
    ("ModelManager.complete options", lambda: ModelManager().complete("m", [], options={}),
     not_instance("options", "dict", "ModelOptions")),
    ("ModelManager.load_from_hf options", lambda: ModelManager().load_from_hf("m", "org/repo", options={}),
     not_instance("options", "dict", "HfLoadOptions")),
    ("ModelManager.train_lora config", lambda: ModelManager().train_lora(LoraConfig(), None),
     not_instance("config", "LoraConfig", "TrainConfig")),
    ("JsonlDataset.from_path", lambda: JsonlDataset.from_path(None, "tokenizer.json"), none_given("path", "str")),
    # pricing
    ("ModelPricing per_image", lambda: ModelPricing(per_image="x"), not_number("per_image", "str")),
    ("PricingEntry input_per_million None", lambda: PricingEntry(input_per_million=None, output_per_million=1.0),
     not_number("input_per_million", "NoneType")),
    ("register_pricing model_id", lambda: ploven.register_pricing(1, ModelPricing()),
     not_instance("model_id", "int", "str")),
    ("register_pricing pricing", lambda: ploven.register_pricing("m", PricingEntry(input_per_million=1.0,
                                                                                   output_per_million=1.0)),
     not_instance("pricing", "PricingEntry", "ModelPricing")),
    ("compute_image_cost", lambda: ploven.compute_image_cost("m", "2"), not_integer("image_count", "str")),
    ("compute_audio_cost", lambda: ploven.compute_audio_cost("m", None), not_number("seconds", "NoneType")),
    # content handles, kinds and stores
    ("ContentHandle id", lambda: ContentHandle(1, IMAGE), not_instance("id", "int", "str")),
    ("ContentHandle kind", lambda: ContentHandle("h", "image"), not_instance("kind", "str", "ContentKind")),
    ("ContentHandle byte_size", lambda: ContentHandle("h", IMAGE, byte_size="1"), not_integer("byte_size", "str")),
    ("ContentKind.from_str", lambda: ContentKind.from_str(None), none_given("value", "str")),
    ("ContentStore.local_file", lambda: ContentStore.local_file(1),
     not_instance("path", "int", "str, bytes or os.PathLike")),
    ("ContentStore.openai_files", lambda: ContentStore.openai_files(None), none_given("api_key", "str")),
    ("ContentStore.put kind", lambda: ContentStore.in_memory().put(b"x", kind="image"),
     not_instance("kind", "str", "ContentKind")),
    ("ContentStore.put mime_type", lambda: ContentStore.in_memory().put(b"x", mime_type=1),
     not_instance("mime_type", "int", "str")),
    ("ContentStore.resolve", lambda: ContentStore.in_memory().resolve("h"),
     not_instance("handle", "str", "ContentHandle")),
    # schema builders
    ("content_ref_property kind", lambda: ploven.content_ref_property("image", "d"),
     not_instance("kind", "str", "ContentKind")),
    ("content_ref_property description", lambda: ploven.content_ref_property(IMAGE, None),
     none_given("description", "str")),
    ("content_ref_required_object extra_properties",
     lambda: ploven.content_ref_required_object("n", IMAGE, "d", extra_properties=[]),
     not_instance("extra_properties", "list", "dict")),
    ("image_input name", lambda: ploven.image_input(None, "d"), none_given("name", "str")),
    ("cad_input description", lambda: ploven.cad_input("n", 5), not_instance("description", "int", "str")),
    # message content blocks
    ("ImageContent source", lambda: ImageContent(source="cat.png"), not_instance("source", "str", "ImageSource")),
    ("AudioContent duration_seconds", lambda: AudioContent(source=URL, duration_seconds="3"),
     not_number("duration_seconds", "str")),
    ("FileContent media_type", lambda: FileContent(source=URL, media_type=None), none_given("media_type", "str")),
    ("ImageSource.url", lambda: ImageSource.url(1), not_instance("url", "int", "str")),
    ("ImageSource.file", lambda: ImageSource.file(1), not_instance("path", "int", "str")),
    ("AudioContent.from_base64", lambda: AudioContent.from_base64("AAAA", None), none_given("media_type", "str")),
    ("MessageContent.image", lambda: MessageContent.image(URL), not_instance("image", "ImageSource", "ImageContent")),
    ("MessageContent.parts", lambda: MessageContent.parts("ab"), str_as_list("parts")),
    # messages, usage, tokens and HTTP settings
    ("ChatMessage role", lambda: ChatMessage(role=1), not_instance("role", "int", "str")),
    ("ChatMessage parts", lambda: ChatMessage(parts=5), not_instance("parts", "int", "Sequence")),
    ("StreamChunk tool_calls str", lambda: StreamChunk(tool_calls="x"), str_as_list("tool_calls")),
    ("ToolCall id None", lambda: ToolCall(id=None, name="n", arguments={}), none_given("id", "str")),
    ("Citation start", lambda: Citation(url="u", start="0"), not_integer("start", "str")),
    ("ReasoningTrace redacted", lambda: ReasoningTrace(text="t", redacted=1), not_instance("redacted", "int", "bool")),
    ("ModelRequest messages str", lambda: ModelRequest(messages="hi"), str_as_list("messages")),
    ("TokenUsage prompt_tokens", lambda: TokenUsage(prompt_tokens="1"), not_integer("prompt_tokens", "str")),
    ("TokenUsage total_tokens None", lambda: TokenUsage(total_tokens=None), not_integer("total_tokens", "NoneType")),
    ("EstimateCounter context_size", lambda: EstimateCounter(context_size="1"), not_integer("context_size", "str")),
    ("estimate_tokens context_size", lambda: ploven.estimate_tokens("x", context_size=1.0),
     not_integer("context_size", "float")),
    ("EstimateCounter chars_per_token", lambda: EstimateCounter(chars_per_token="4"),
     not_instance("chars_per_token", "str", "float")),
    ("ChatWindow max_tokens None", lambda: ChatWindow(None), none_given("max_tokens", "int")),
    ("HttpClientConfig request_timeout", lambda: HttpClientConfig(request_timeout="1"),
     not_number("request_timeout", "str")),
    ("HttpClientConfig user_agent", lambda: HttpClientConfig(user_agent=1), not_instance("user_agent", "int", "str")),
    ("OtlpConfig.protocol None", assign(lambda: OtlpConfig(endpoint="e", service_name="s"), "protocol", None),
     none_given("protocol", "OtlpProtocol")),
    # prompts and memory
    ("PromptFile prompts", lambda: PromptFile(prompts=1), not_instance("prompts", "int", "Sequence")),
    ("PromptTemplate role", lambda: PromptTemplate("t", role="user"), not_instance("role", "str", "TemplateRole")),
    ("MemoryEntry text", lambda: MemoryEntry(text=1), not_instance("text", "int", "str")),
    # events, workflows and their values
    ("Event event_type", lambda: Event(event_type=1), not_instance("event_type", "int", "str")),
    ("Event.event_type None", assign(lambda: Event("E"), "event_type", None), none_given("event_type", "str")),
    ("InputRequestEvent.prompt", assign(lambda: InputRequestEvent(request_id="r", prompt="p"), "prompt", 3),
     not_instance("prompt", "int", "str")),
    ("BytesWrapper int", lambda: BytesWrapper(5), not_instance("data", "int", "Sequence")),
    ("BytesWrapper str", lambda: BytesWrapper("ab"), str_as_list("data")),
    ("BytesWrapper item", lambda: BytesWrapper(["a"]), not_instance("data", "str", "int")),
    ("Workflow name None", lambda: Workflow(None, []), none_given("name", "str")),
    ("Workflow steps item", lambda: Workflow("w", [1]), not_instance("steps", "int", "_StepWrapper")),
    ("Workflow auto_publish_events", lambda: Workflow("w", [], auto_publish_events=1),
     not_instance("auto_publish_events", "int", "bool")),
    ("WorkflowResult event None", lambda: WorkflowResult(None), none_given("event", "Event")),
    ("SubWorkflowStep accepts", lambda: SubWorkflowStep("s", 5, [], Workflow("w", [])),
     not_instance("accepts", "int", "Sequence")),
    ("WorkflowSnapshot.from_json bytes", lambda: WorkflowSnapshot.from_json(b"{}"),
     not_instance("json", "bytes", "str")),
    ("WorkflowSnapshot.from_msgpack int", lambda: WorkflowSnapshot.from_msgpack(5),
     not_instance("data", "int", "Sequence")),
    # pipelines
    ("Stage workflow None", lambda: Stage("s", None), none_given("workflow", "Workflow")),
    ("ParallelStage branches str", lambda: ParallelStage("p", "ab"), str_as_list("branches")),
    ("LoopStage max_iterations", lambda: LoopStage("l", "3", Stage("a", Workflow("w", [])), None),
     not_instance("max_iterations", "str", "int")),
    # checkpoints
    ("WorkflowCheckpoint pending_events", lambda: WorkflowCheckpoint("f", pending_events=5),
     not_instance("pending_events", "int", "Sequence")),
    ("PersistedEvent event_type None", lambda: PersistedEvent(None), none_given("event_type", "str")),
    # distributed runs, peers and the control plane
    ("RemoteWorkflowResponse remote_refs", lambda: RemoteWorkflowResponse(remote_refs=[]),
     not_instance("remote_refs", "list", "dict")),
    ("RemoteWorkflowResponse error", lambda: RemoteWorkflowResponse(error=1), not_instance("error", "int", "str")),
    ("PeerRemoteRefDescriptor created_at_epoch_ms", lambda: PeerRemoteRefDescriptor("n", "t", "1"),
     not_instance("created_at_epoch_ms", "str", "int")),
    ("ResourceHint vram_mb", lambda: ResourceHint(vram_mb="1"), not_integer("vram_mb", "str")),
    ("ResourceHint expected_seconds", lambda: ResourceHint(expected_seconds="1"), not_integer("expected_seconds", "str")),
    ("ResourceHint cpu_cores", lambda: ResourceHint(cpu_cores="1"), not_instance("cpu_cores", "str", "float")),
    ("WorkerCapability version", lambda: WorkerCapability("k", version="1"), not_instance("version", "str", "int")),
    ("ControlPlaneWorkerConfig node_id None", lambda: ControlPlaneWorkerConfig("e", None),
     none_given("node_id", "str")),
]


@pytest.mark.parametrize("call, message", [row[1:] for row in TYPE_ERRORS], ids=[row[0] for row in TYPE_ERRORS])
def test_a_value_of_the_wrong_type_is_named_in_the_argument_error(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def dist():
    return DistributedConfig(rank=0, world_size=1, peers=["h:1"], master_addr="h", master_port=1)


PASSED_UNCHANGED = [
    ("LoraConfig rank negative", lambda: LoraConfig(rank=-1), OverflowError, "can't convert negative int to unsigned"),
    ("TrainConfig.seed beyond 64 bits", assign(lambda: TrainConfig(**REPO), "seed", 2**64), OverflowError,
     "int too big to convert"),
    ("DistributedConfig.master_port", assign(dist, "master_port", 70000), OverflowError,
     "out of range integral type conversion attempted"),
    ("compute_image_cost beyond 32 bits", lambda: ploven.compute_image_cost("m", 2**32), OverflowError,
     "out of range integral type conversion attempted"),
    ("ContentHandle byte_size negative", lambda: ContentHandle("h", IMAGE, byte_size=-1), OverflowError,
     "can't convert negative int to unsigned"),
    ("TokenUsage prompt_tokens negative", lambda: TokenUsage(prompt_tokens=-1), OverflowError,
     "out of range integral type conversion attempted"),
    ("Citation end beyond 64 bits", lambda: Citation(url="u", end=2**64), OverflowError, "int too big to convert"),
    ("ResourceHint vram_mb negative", lambda: ResourceHint(vram_mb=-1), OverflowError,
     "can't convert negative int to unsigned"),
    ("BytesWrapper item beyond a byte", lambda: BytesWrapper([256]), OverflowError,
     "BytesWrapper() argument 'data' must hold integers 0 to 255, not 256"),
    ("ChatMessage lone surrogate", lambda: ChatMessage(role="\ud800"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
    ("TrainConfig lone surrogate", lambda: TrainConfig(base_model_repo="\ud800", output_dir="o"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
]


@pytest.mark.parametrize("call, kind, message", [row[1:] for row in PASSED_UNCHANGED],
                         ids=[row[0] for row in PASSED_UNCHANGED])
def test_other_conversion_errors_pass_unchanged(call, kind, message):
    with pytest.raises(kind) as caught:
        call()
    assert type(caught.value) is kind
    assert str(caught.value) == message


class BadIndex:
    def __index__(self):
        raise TypeError("no index here") from KeyError("root")


def test_a_refused_assignment_keeps_the_value_and_the_cause_of_the_conversion_error():
    config = TrainConfig(**REPO, max_steps=7)
    with pytest.raises(TypeError) as caught:
        config.max_steps = BadIndex()
    assert str(caught.value) == "argument 'max_steps': no index here"
    assert isinstance(caught.value.__cause__, KeyError)
    assert config.max_steps == 7
    lora = LoraConfig()
    lora.target_modules = ("q_proj", "v_proj")  # any sequence of str
    assert lora.target_modules == ["q_proj", "v_proj"]


class Interrupting:
    """A number whose conversion is interrupted: the interrupt must reach the caller, not become the
    conversion's own error or a fallback."""

    def __index__(self):
        raise KeyboardInterrupt

    def __float__(self):
        raise KeyboardInterrupt


INTERRUPTED = [
    ("WorkflowResult cost_total_usd", lambda: WorkflowResult(ploven.StopEvent(), cost_total_usd=Interrupting())),
    ("Workflow timeout", lambda: Workflow("w", [], timeout=Interrupting())),
    ("ModelManager pool_budgets", lambda: ModelManager(pool_budgets={"cpu": Interrupting()})),
    ("RefLifetime ==", lambda: ploven.RefLifetime.UntilSnapshot == Interrupting()),
]


@pytest.mark.parametrize("call", [row[1] for row in INTERRUPTED], ids=[row[0] for row in INTERRUPTED])
def test_an_interrupt_during_a_conversion_reaches_the_caller(call):
    with pytest.raises(KeyboardInterrupt):
        call()
