"""Provider configuration: the retry and cache records, the retry stack, the option records of every
provider family and the enumerations they name. One table per concern, each row one record class."""

import operator
import pathlib

import pytest

import ploven
from ploven import (
    AzureOptions,
    BedrockOptions,
    CacheConfig,
    CacheStrategy,
    Device,
    DiffusionOptions,
    DiffusionScheduler,
    EmbedOptions,
    FalLlmEndpointKind,
    FalOptions,
    LlamaCppOptions,
    OmniengineOptions,
    OnnxEmbedOptions,
    OnnxInterpOptions,
    ProviderOptions,
    Quantization,
    RetryConfig,
    RetryHttpClient,
    RetryStack,
    TensorkitEmbedOptions,
    TensorkitLlmOptions,
    TtsOptions,
    WhisperModel,
    WhisperOptions,
)

SECRET = "sk-secret-0123456789"

# (class, positional arguments, its attributes as a newly made object reads them, its repr)
DEFAULTS = [
    (RetryConfig, (), dict(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000, honor_retry_after=True, jitter=True),
     "RetryConfig(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000)"),
    (CacheConfig, (), dict(strategy=CacheStrategy.ContentHash, ttl_seconds=300, max_entries=1000),
     "CacheConfig(strategy=ContentHash, ttl_seconds=300, max_entries=1000)"),
    (RetryStack, (), dict(provider=None, pipeline=None, workflow=None, step=None),
     "RetryStack(provider=false, pipeline=false, workflow=false, step=false)"),
    (RetryHttpClient, (), {}, "RetryHttpClient(max_retries=3, initial_delay_ms=1000)"),
    (ProviderOptions, (), dict(api_key=None, model=None, base_url=None), "ProviderOptions(model=None, base_url=None)"),
    (AzureOptions, ("res", "dep"),
     dict(resource_name="res", deployment_name="dep", api_key=None, model=None, base_url=None, api_version=None),
     'AzureOptions(resource_name="res", deployment_name="dep", api_version=None)'),
    (BedrockOptions, ("us-east-1",), dict(region="us-east-1", api_key=None, model=None, base_url=None),
     'BedrockOptions(region="us-east-1")'),
    (FalOptions, (), dict(api_key=None, model=None, base_url=None, enterprise=False, auto_route_modality=True),
     "FalOptions(model=None, enterprise=false)"),
    (LlamaCppOptions, (), dict(model_path=None, tokenizer_repo=None, device=None, quantization=None,
                               context_length=None, n_gpu_layers=None, cache_dir=None, initial_adapters=[]),
     "LlamaCppOptions(model_path=None, device=None)"),
    (TensorkitLlmOptions, (), dict(model_id=None, tokenizer_repo=None, device=None, quantization=None, revision=None,
                                   context_length=None, cache_dir=None),
     "TensorkitLlmOptions(model_id=None, device=None)"),
    (OmniengineOptions, ("my-org/model",), dict(model_id="my-org/model", tokenizer_repo=None, quantization=None,
                                                device=None, context_length=None, max_batch_size=None,
                                                chat_template=None, cache_dir=None),
     'OmniengineOptions(model_id=Some("my-org/model"), quantization=None, device=None)'),
    (TensorkitEmbedOptions, (), dict(model_id=None, device=None, revision=None, cache_dir=None),
     "TensorkitEmbedOptions(model_id=None, device=None)"),
    (EmbedOptions, (), dict(model_name=None, cache_dir=None, max_batch_size=None, show_download_progress=None),
     "EmbedOptions(model_name=None, cache_dir=None)"),
    (OnnxEmbedOptions, (), dict(model_name=None, cache_dir=None, max_batch_size=None, show_download_progress=None),
     "OnnxEmbedOptions(model_name=None)"),
    (OnnxInterpOptions, (), dict(model_name=None, cache_dir=None, max_batch_size=None, show_download_progress=None),
     "OnnxInterpOptions(model_name=None)"),
    (WhisperOptions, (), dict(device=None, language=None, diarize=None, cache_dir=None),
     "WhisperOptions(model=small, device=None, language=None)"),
    (TtsOptions, (), dict(model="kokoro82m", voice=None, language=None, sample_rate=None, cache_dir=None),
     'TtsOptions(model=Some("kokoro82m"), voice=None)'),
    (DiffusionOptions, (), dict(model_id=None, device=None, width=None, height=None, num_inference_steps=None,
                                guidance_scale=None, scheduler=DiffusionScheduler.EulerA, cache_dir=None),
     "DiffusionOptions(model_id=None, width=None, height=None)"),
]
RECORD_CLASSES = [row[0] for row in DEFAULTS]


@pytest.mark.parametrize("cls, args, attributes, text", DEFAULTS, ids=[c.__name__ for c in RECORD_CLASSES])
def test_new_records_hold_their_defaults(cls, args, attributes, text):
    record = cls(*args)
    assert {name: getattr(record, name) for name in attributes} == attributes
    for name, value in attributes.items():
        if isinstance(value, (CacheStrategy, DiffusionScheduler)):
            assert getattr(record, name) is value, "the enumeration's own member object"
    assert repr(record) == str(record) == text
    # Plain values compared and hashed by identity; final, without an instance dict or weak references.
    again = cls(*args)
    assert record != again and record == record and hash(record) != hash(again)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        record.unknown = 1
    with pytest.raises(TypeError):
        __import__("weakref").ref(record)


# (class, constructor keywords that set every setting) -> the same values read back, and a record built
# from that dict of attributes reads back the same (the records' dict form).
ROUND_TRIPS = [
    (RetryConfig, dict(max_retries=0, initial_delay_ms=50000, max_delay_ms=10, honor_retry_after=False, jitter=False)),
    (CacheConfig, dict(strategy=CacheStrategy.Off, ttl_seconds=0, max_entries=2**64 - 1)),
    (ProviderOptions, dict(api_key="", model="", base_url="http://127.0.0.1:9/v1")),
    (AzureOptions, dict(resource_name="r", deployment_name="d", api_key=SECRET, model="m", base_url="b",
                        api_version="2024-02-15-preview")),
    (BedrockOptions, dict(region="eu-west-1", api_key=SECRET, model="m", base_url="b")),
    (FalOptions, dict(api_key=SECRET, model="m", base_url="b", enterprise=True, auto_route_modality=False)),
    (LlamaCppOptions, dict(model_path="/m.gguf", tokenizer_repo="t", device="metal", quantization="q4_k_m",
                           context_length=True, n_gpu_layers=2**32 - 1, cache_dir="/c", initial_adapters=["/a.gguf"])),
    (TensorkitLlmOptions, dict(model_id="m", tokenizer_repo="t", device="", quantization="f16", revision="main",
                               context_length=0, cache_dir="")),
    (OmniengineOptions, dict(model_id="", tokenizer_repo="t", context_length=8192, max_batch_size=4,
                             chat_template="{{x}}", cache_dir="/c")),
    (TensorkitEmbedOptions, dict(model_id="BAAI/bge-small-en-v1.5", device="cuda:1", revision="r", cache_dir="/c")),
    (EmbedOptions, dict(model_name="BGESmallENV15", cache_dir="/c", max_batch_size=0, show_download_progress=False)),
    (OnnxEmbedOptions, dict(model_name="m", cache_dir="/c", max_batch_size=2**64 - 1, show_download_progress=True)),
    (OnnxInterpOptions, dict(model_name="m", cache_dir="/c", max_batch_size=1, show_download_progress=None)),
    (WhisperOptions, dict(device="cuda:0", language="", diarize=False, cache_dir="/c")),
    (TtsOptions, dict(model="vibevoice", voice="af_bella", language="en", sample_rate=0, cache_dir="/c")),
    (DiffusionOptions, dict(model_id="m", device="cpu", width=0, height=768, num_inference_steps=0, guidance_scale=7.5,
                            scheduler=DiffusionScheduler.Ddim, cache_dir="/c")),
]


@pytest.mark.parametrize("cls, settings", ROUND_TRIPS, ids=[c.__name__ for c, _ in ROUND_TRIPS])
def test_records_round_trip_through_their_attributes(cls, settings):
    record = cls(**settings)
    read = {name: getattr(record, name) for name in settings}
    assert read == {name: (int(v) if isinstance(v, bool) and name == "context_length" else v)
                    for name, v in settings.items()}
    copy = cls(**read)
    assert repr(copy) == repr(record)
    assert {name: getattr(copy, name) for name in settings} == read
    assert SECRET not in repr(record) and SECRET not in str(record)


def test_an_api_key_never_shows():
    for record in (ProviderOptions(api_key=SECRET), AzureOptions("r", "d", api_key=SECRET),
                   BedrockOptions("us-east-1", api_key=SECRET), FalOptions(api_key=SECRET)):
        assert SECRET not in repr(record)
        record.api_key = SECRET + "2"
        assert SECRET not in repr(record)
        assert record.api_key == SECRET + "2"


# (what is called, the exception, its whole message)
CONSTRUCTION_ERRORS = [
    (lambda: RetryConfig(max_retries=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: RetryConfig(max_retries=2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda: RetryConfig(initial_delay_ms=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: RetryConfig(max_retries="3"), TypeError, "argument 'max_retries': 'str' object cannot be interpreted as an integer"),
    (lambda: RetryConfig(jitter=1), TypeError, "argument 'jitter': 'int' object is not an instance of 'bool'"),
    (lambda: RetryConfig(3), TypeError, "RetryConfig() takes 0 positional arguments but 1 was given"),
    (lambda: CacheConfig(strategy=0), TypeError, "argument 'strategy': 'int' object is not an instance of 'CacheStrategy'"),
    (lambda: CacheConfig(ttl_seconds=None), TypeError, "argument 'ttl_seconds': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: RetryStack(step=3), TypeError, "argument 'step': 'int' object is not an instance of 'RetryConfig'"),
    (lambda: RetryStack(RetryConfig()), TypeError, "RetryStack() takes 0 positional arguments but 1 was given"),
    (lambda: RetryHttpClient(config=3), TypeError, "argument 'config': 'int' object is not an instance of 'RetryConfig'"),
    (lambda: ProviderOptions("k"), TypeError, "ProviderOptions() takes 0 positional arguments but 1 was given"),
    (lambda: ProviderOptions(api_key=1), TypeError, "argument 'api_key': 'int' object is not an instance of 'str'"),
    (lambda: AzureOptions("res"), TypeError, "AzureOptions() missing 1 required positional argument: 'deployment_name'"),
    (lambda: AzureOptions("r", "d", "v"), TypeError, "AzureOptions() takes 2 positional arguments but 3 were given"),
    (lambda: AzureOptions(None, "d"), TypeError, "argument 'resource_name': 'None' is not an instance of 'str'"),
    (lambda: BedrockOptions(region=5), TypeError, "argument 'region': 'int' object is not an instance of 'str'"),
    (lambda: FalOptions(enterprise=None), TypeError, "argument 'enterprise': 'None' is not an instance of 'bool'"),
    (lambda: FalOptions(enterprise=1), TypeError, "argument 'enterprise': 'int' object is not an instance of 'bool'"),
    (lambda: FalOptions(endpoint="OpenRouter"), TypeError,
     "argument 'endpoint': 'str' object is not an instance of 'FalLlmEndpointKind'"),
    (lambda: LlamaCppOptions(n_gpu_layers=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: LlamaCppOptions(n_gpu_layers=2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda: LlamaCppOptions(context_length=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: LlamaCppOptions(context_length=1.0), TypeError, "argument 'context_length': 'float' object cannot be interpreted as an integer"),
    (lambda: LlamaCppOptions(cache_dir=pathlib.Path("/c")), TypeError,
     "argument 'cache_dir': 'PosixPath' object is not an instance of 'str'"),
    (lambda: TensorkitLlmOptions(revision=b"main"), TypeError, "argument 'revision': 'bytes' object is not an instance of 'str'"),
    (lambda: OmniengineOptions(), TypeError, "OmniengineOptions() missing 1 required positional argument: 'model_id'"),
    (lambda: OmniengineOptions(None), TypeError, "argument 'model_id': 'None' is not an instance of 'str'"),
    (lambda: OmniengineOptions("m", device="cuda:0"), TypeError, "argument 'device': 'str' object is not an instance of 'Device'"),
    (lambda: OmniengineOptions("m", quantization="q4_k_m"), TypeError,
     "argument 'quantization': 'str' object is not an instance of 'Quantization'"),
    (lambda: OmniengineOptions("m", max_batch_size=2**64), OverflowError, "int too big to convert"),
    (lambda: TensorkitEmbedOptions(model_id=1), TypeError, "argument 'model_id': 'int' object is not an instance of 'str'"),
    (lambda: EmbedOptions(show_download_progress=1), TypeError,
     "argument 'show_download_progress': 'int' object is not an instance of 'bool'"),
    (lambda: OnnxInterpOptions(max_batch_size=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: WhisperOptions(model="small"), TypeError, "argument 'model': 'str' object is not an instance of 'WhisperModel'"),
    (lambda: WhisperOptions(model=2), TypeError, "argument 'model': 'int' object is not an instance of 'WhisperModel'"),
    (lambda: WhisperOptions(diarize=0), TypeError, "argument 'diarize': 'int' object is not an instance of 'bool'"),
    (lambda: TtsOptions(model="Kokoro"), ValueError,
     'unknown tts model: "Kokoro" (expected kokoro82m, vibevoice, or qwen3_tts)'),
    (lambda: TtsOptions(model=" kokoro"), ValueError,
     'unknown tts model: " kokoro" (expected kokoro82m, vibevoice, or qwen3_tts)'),
    (lambda: TtsOptions(model="bad", voice=1), TypeError, "argument 'voice': 'int' object is not an instance of 'str'"),
    (lambda: TtsOptions(model=1), TypeError, "argument 'model': 'int' object is not an instance of 'str'"),
    (lambda: TtsOptions(sample_rate=2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda: DiffusionOptions(width=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: DiffusionOptions(guidance_scale="7"), TypeError, "argument 'guidance_scale': must be real number, not str"),
    (lambda: DiffusionOptions(scheduler="dpm"), TypeError,
     "argument 'scheduler': 'str' object is not an instance of 'DiffusionScheduler'"),
    (lambda: DiffusionOptions(model_id=1, scheduler="x"), TypeError, "argument 'model_id': 'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("call, error, message", CONSTRUCTION_ERRORS)
def test_construction_refuses_what_it_cannot_store(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


# (a new record, attribute, a value it takes, how it reads back, a value it refuses, the error)
SETTERS = [
    (RetryConfig, "max_retries", 2**32 - 1, 2**32 - 1, "3", TypeError),
    (RetryConfig, "max_retries", 0, 0, 2**32, OverflowError),
    (RetryConfig, "jitter", False, False, 1, TypeError),
    (CacheConfig, "strategy", CacheStrategy.Auto, CacheStrategy.Auto, None, TypeError),
    (CacheConfig, "max_entries", 0, 0, -1, OverflowError),
    (RetryStack, "step", None, None, 3, TypeError),
    (ProviderOptions, "model", "", "", 1, TypeError),
    (ProviderOptions, "base_url", None, None, b"x", TypeError),
    (lambda: AzureOptions("r", "d"), "resource_name", "r2", "r2", None, TypeError),
    (lambda: AzureOptions("r", "d"), "api_version", None, None, 1, TypeError),
    (lambda: BedrockOptions("r"), "region", "us-west-2", "us-west-2", None, TypeError),
    (FalOptions, "enterprise", True, True, 1, TypeError),
    (FalOptions, "auto_route_modality", False, False, None, TypeError),
    (LlamaCppOptions, "n_gpu_layers", 2**32 - 1, 2**32 - 1, 2**32, OverflowError),
    (LlamaCppOptions, "n_gpu_layers", None, None, -1, OverflowError),
    (LlamaCppOptions, "context_length", None, None, -1, OverflowError),
    (LlamaCppOptions, "cache_dir", "/models", "/models", pathlib.Path("/models"), TypeError),
    (TensorkitLlmOptions, "device", "cuda:1", "cuda:1", 1, TypeError),
    (lambda: OmniengineOptions("m"), "model_id", "other", "other", None, TypeError),
    (lambda: OmniengineOptions("m"), "device", "metal", "metal", Device.Metal, TypeError),
    (lambda: OmniengineOptions("m"), "quantization", "q8_0", "q8_0", Quantization.Q8_0, TypeError),
    (lambda: OmniengineOptions("m"), "max_batch_size", 2**64 - 1, 2**64 - 1, 2**64, OverflowError),
    (EmbedOptions, "max_batch_size", 0, 0, -1, OverflowError),
    (EmbedOptions, "show_download_progress", False, False, 1, TypeError),
    (OnnxEmbedOptions, "show_download_progress", None, None, "yes", TypeError),
    (TensorkitEmbedOptions, "revision", "v1", "v1", 2, TypeError),
    (WhisperOptions, "diarize", False, False, 0, TypeError),
    (WhisperOptions, "diarize", None, None, "no", TypeError),
    (WhisperOptions, "cache_dir", "/c", "/c", pathlib.Path("/c"), TypeError),
    (TtsOptions, "model", "qwen3tts", "qwen3_tts", "Qwen3", ValueError),
    (TtsOptions, "model", None, None, 3, TypeError),
    (TtsOptions, "sample_rate", 0, 0, 2**32, OverflowError),
    (DiffusionOptions, "guidance_scale", 0.1, 0.10000000149011612, "x", TypeError),
    (DiffusionOptions, "guidance_scale", 1e39, float("inf"), None, None),
    (DiffusionOptions, "scheduler", DiffusionScheduler.Dpm, DiffusionScheduler.Dpm, 2, TypeError),
    (DiffusionOptions, "width", 0, 0, -1, OverflowError),
]


@pytest.mark.parametrize("make, name, good, read_back, bad, error", SETTERS)
def test_attributes_convert_before_they_store(make, name, good, read_back, bad, error):
    record = make()
    setattr(record, name, good)
    assert getattr(record, name) == read_back
    text = repr(record)
    if error is not None:
        with pytest.raises(error):
            setattr(record, name, bad)
        assert getattr(record, name) == read_back, "a refused value leaves the old one"
        assert repr(record) == text
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(record, name)
    assert getattr(record, name) == read_back


def test_attribute_writes_name_their_value():
    with pytest.raises(TypeError, match="^argument 'v': 'str' object cannot be interpreted as an integer$"):
        RetryConfig().max_retries = "3"
    with pytest.raises(TypeError, match="^argument 'v': 'None' is not an instance of 'CacheStrategy'$"):
        CacheConfig().strategy = None
    with pytest.raises(TypeError, match="^argument 'v': 'int' object is not an instance of 'RetryConfig'$"):
        RetryStack().step = 3
    with pytest.raises(TypeError, match="^argument 'value': 'int' object is not an instance of 'str'$"):
        ProviderOptions().model = 1
    with pytest.raises(TypeError, match="^argument 'value': 'PosixPath' object is not an instance of 'str'$"):
        WhisperOptions().cache_dir = pathlib.Path("/c")
    with pytest.raises(ValueError, match='^unknown tts model: "Kokoro"'):
        TtsOptions().model = "Kokoro"


@pytest.mark.parametrize("record, name", [(FalOptions(endpoint=FalLlmEndpointKind.OpenRouter), "endpoint"),
                                          (WhisperOptions(model=WhisperModel.Base), "model"),
                                          (RetryHttpClient(), "config")])
def test_constructor_only_and_read_only_settings(record, name):
    if name == "config":
        assert isinstance(record.config, RetryConfig)
        with pytest.raises(AttributeError):
            record.config = RetryConfig()
    else:
        with pytest.raises(AttributeError):
            getattr(record, name)
        with pytest.raises(AttributeError):
            setattr(record, name, None)


# (made with, repr): the settings that reprs show, with their quoting
REPRS = [
    (lambda: ProviderOptions(model="gpt-4o", base_url='http://h/"q"\\'),
     'ProviderOptions(model=Some("gpt-4o"), base_url=Some("http://h/\\"q\\"\\\\"))'),
    (lambda: ProviderOptions(model=""), 'ProviderOptions(model=Some(""), base_url=None)'),
    (lambda: ProviderOptions(base_url="https://user:hunter2@h/v1?password=x&a=1"),
     'ProviderOptions(model=None, base_url=Some("https://user:***@h/v1?password=***&a=1"))'),
    (lambda: FalOptions(enterprise=True), "FalOptions(model=None, enterprise=true)"),
    (lambda: TensorkitLlmOptions(device="cuda:1"), 'TensorkitLlmOptions(model_id=None, device=Some("cuda:1"))'),
    (lambda: LlamaCppOptions(model_path="a\tb\nc\u0301"), 'LlamaCppOptions(model_path=Some("a\\tb\\nc\\u{301}"), device=None)'),
    (lambda: OmniengineOptions("my-org/model", device=Device.Cuda),
     'OmniengineOptions(model_id=Some("my-org/model"), quantization=None, device=Some("cuda:0"))'),
    (lambda: EmbedOptions(model_name='a"b', cache_dir="/c"), 'EmbedOptions(model_name=Some("a\\"b"), cache_dir=Some("/c"))'),
    (lambda: OnnxEmbedOptions(model_name="m", cache_dir="/c"), 'OnnxEmbedOptions(model_name=Some("m"))'),
    (lambda: WhisperOptions(model=WhisperModel.LargeV3, device="cuda:0", language="en", diarize=True),
     'WhisperOptions(model=large-v3, device=Some("cuda:0"), language=Some("en"))'),
    (lambda: TtsOptions(model="vibe_voice", voice=""), 'TtsOptions(model=Some("vibevoice"), voice=Some(""))'),
    (lambda: DiffusionOptions(model_id="m", width=768, height=512, num_inference_steps=4),
     'DiffusionOptions(model_id=Some("m"), width=Some(768), height=Some(512))'),
    (lambda: CacheConfig(strategy=CacheStrategy.Off, ttl_seconds=1), "CacheConfig(strategy=None, ttl_seconds=1, max_entries=1000)"),
    (lambda: CacheConfig(strategy=CacheStrategy.AnthropicEphemeral),
     "CacheConfig(strategy=AnthropicEphemeral, ttl_seconds=300, max_entries=1000)"),
    (lambda: RetryStack(step=RetryConfig()), "RetryStack(provider=false, pipeline=false, workflow=false, step=true)"),
    (lambda: RetryHttpClient(RetryConfig(max_retries=0, initial_delay_ms=5)), "RetryHttpClient(max_retries=0, initial_delay_ms=5)"),
]


@pytest.mark.parametrize("make, text", REPRS)
def test_reprs(make, text):
    assert repr(make()) == text


def test_tts_model_names_read_back_canonical():
    for name, canonical in [("kokoro", "kokoro82m"), ("kokoro_82m", "kokoro82m"), ("kokoro82m", "kokoro82m"),
                            ("vibevoice", "vibevoice"), ("vibe_voice", "vibevoice"), ("qwen3tts", "qwen3_tts"),
                            ("qwen3_tts", "qwen3_tts"), ("qwen3-tts", "qwen3_tts")]:
        assert TtsOptions(model=name).model == canonical
    options = TtsOptions(model=None)
    assert options.model == "kokoro82m", "None given to the constructor means the default model"
    options.model = None
    assert options.model is None and repr(options) == "TtsOptions(model=None, voice=None)"


def test_omniengine_stores_the_texts_of_enumeration_members():
    devices = [(Device.Cpu, "cpu"), (Device.Cuda, "cuda:0"), (Device.Metal, "metal"), (Device.Vulkan, "vulkan:0"),
               (Device.Rocm, "rocm:0")]
    texts = ["f32", "f16", "bf16", "q8_0", "q6_k", "q5_k_m", "q5_k_s", "q4_k_m", "q4_k_s", "q3_k_m", "q2_k",
             "gptq-4bit", "awq-4bit"]
    for device, text in devices:
        assert OmniengineOptions("m", device=device).device == text
    for member, text in zip(ENUMS["Quantization"][1], texts):
        assert OmniengineOptions("m", quantization=getattr(Quantization, member)).quantization == text


# ---- the retry stack ----


def test_resolve_takes_the_first_present_scope_whole():
    seven, one, nine = RetryConfig(max_retries=7, jitter=False), RetryConfig(max_retries=1), RetryConfig(max_retries=9)
    stack = RetryStack(provider=seven, step=one)
    assert stack.resolve().max_retries == 1
    assert stack.resolve(nine).max_retries == 9
    assert stack.resolve(call=None).max_retries == 1
    assert RetryStack(provider=seven, pipeline=one).resolve().max_retries == 1
    assert RetryStack(workflow=nine, pipeline=one).resolve().max_retries == 9
    # A step policy with default values still hides the provider's: policies are never merged.
    resolved = RetryStack(provider=seven, step=RetryConfig()).resolve()
    assert (resolved.max_retries, resolved.jitter) == (3, True)
    stack.step = None
    assert stack.resolve().max_retries == 7
    defaults = RetryStack().resolve()
    assert [defaults.max_retries, defaults.initial_delay_ms, defaults.max_delay_ms, defaults.honor_retry_after,
            defaults.jitter] == [3, 1000, 30000, True, True]
    with pytest.raises(TypeError, match="^argument 'call': 'int' object is not an instance of 'RetryConfig'$"):
        stack.resolve(3)


def test_the_stack_keeps_copies():
    given = RetryConfig(max_retries=5)
    stack = RetryStack(step=given)
    given.max_retries = 6
    assert stack.resolve().max_retries == 5
    stack.resolve().max_retries = 8
    stack.step.max_retries = 8
    assert stack.step.max_retries == 5 and stack.step is not stack.step
    stack.provider = given
    given.max_retries = 0
    assert stack.provider.max_retries == 6
    with pytest.raises(TypeError):
        stack.provider = 3
    assert stack.provider.max_retries == 6
    client = RetryHttpClient(config=given)
    given.max_retries = 4
    assert client.config.max_retries == 0 and RetryHttpClient(None).config.max_retries == 3


# ---- enumerations ----

ENUMS = {
    "CacheStrategy": (CacheStrategy, ["Off", "ContentHash", "AnthropicEphemeral", "Auto"]),
    "FalLlmEndpointKind": (FalLlmEndpointKind, ["OpenAiChat", "OpenAiResponses", "OpenAiEmbeddings", "OpenRouter",
                                                "AnyLlm"]),
    "Device": (Device, ["Cpu", "Cuda", "Metal", "Vulkan", "Rocm"]),
    "Quantization": (Quantization, ["F32", "F16", "BF16", "Q8_0", "Q6K", "Q5KM", "Q5KS", "Q4KM", "Q4KS", "Q3KM",
                                    "Q2K", "Gptq4Bit", "Awq4Bit"]),
    "WhisperModel": (WhisperModel, ["Tiny", "Base", "Small", "Medium", "LargeV3"]),
    "DiffusionScheduler": (DiffusionScheduler, ["Euler", "EulerA", "Dpm", "Ddim"]),
}


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FailingIndex:
    """An object whose `__index__` raises `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


@pytest.mark.parametrize("member", [ploven.Device.Cuda, ploven.ContentKind.Audio], ids=["enum", "content kind"])
def test_equality_with_a_failing_index_is_false_unless_it_stops_the_program(member):
    # A failed `__index__` only means "not an integer"; an interrupt raised there ends the comparison.
    assert member != FailingIndex(ValueError("no")) and not member == FailingIndex(TypeError("no"))
    for error in (KeyboardInterrupt(), SystemExit(3)):
        with pytest.raises(type(error)):
            member == FailingIndex(error)  # noqa: B015


@pytest.mark.parametrize("name", ENUMS)
def test_enumeration_members(name):
    cls, members = ENUMS[name]
    for value, member_name in enumerate(members):
        member = getattr(cls, member_name)
        assert member is getattr(cls, member_name)
        assert repr(member) == str(member) == f"{name}.{member_name}"
        assert int(member) == value
        assert member == value and value == member and member == Index(value) and not member != value
        assert member != value + 1 and member != str(value) and member != member_name and member != float(value)
        assert member != 2**70 and member != None  # noqa: E711
        for op in (operator.lt, operator.le, operator.gt, operator.ge):
            with pytest.raises(TypeError):
                op(member, member)
        with pytest.raises(TypeError):
            hash(member)
        with pytest.raises(TypeError):
            {member}
    assert getattr(cls, members[0]) != getattr(cls, members[1])
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_members_of_different_enumerations_differ():
    assert Quantization.F32 != Device.Cpu and not (Quantization.F32 == Device.Cpu)
    assert Device.Cpu == False and Device.Cuda == True  # noqa: E712
    assert CacheStrategy.ContentHash == 1 and CacheStrategy.Off != CacheStrategy.Auto and not (CacheStrategy.Off != 0)


# ---- class objects ----


def test_text_signatures_and_docs():
    assert RetryConfig.__text_signature__ == (
        "(*, max_retries=3, initial_delay_ms=1000, max_delay_ms=30000, honor_retry_after=True, jitter=True)")
    assert CacheConfig.__text_signature__ == "(*, strategy=None, ttl_seconds=300, max_entries=1000)"
    assert RetryStack.__text_signature__ == "(*, provider=None, pipeline=None, workflow=None, step=None)"
    assert RetryHttpClient.__text_signature__ == "(config=None)"
    assert AzureOptions.__text_signature__ == (
        "(resource_name, deployment_name, *, api_key=None, model=None, base_url=None, api_version=None)")
    assert BedrockOptions.__text_signature__ == "(region, *, api_key=None, model=None, base_url=None)"
    assert FalOptions.__text_signature__ == (
        "(*, api_key=None, model=None, base_url=None, endpoint=None, enterprise=False, auto_route_modality=True)")
    assert OmniengineOptions.__text_signature__ == (
        "(model_id, *, tokenizer_repo=None, quantization=None, device=None, context_length=None, max_batch_size=None,"
        " chat_template=None, cache_dir=None)")
    assert LlamaCppOptions.__text_signature__ == (
        "(*, model_path=None, tokenizer_repo=None, device=None, quantization=None, context_length=None,"
        " n_gpu_layers=None, cache_dir=None, initial_adapters=None)")
    assert WhisperOptions.__text_signature__ == "(*, model=None, device=None, language=None, diarize=None, cache_dir=None)"
    assert TtsOptions.__text_signature__ == "(*, model=None, voice=None, language=None, sample_rate=None, cache_dir=None)"
    assert ProviderOptions.__doc__.startswith("Base options shared by every provider.")
    assert RetryConfig.__doc__.startswith("Create a new RetryConfig.")
    assert RetryStack.resolve.__text_signature__ == "($self, call=None)"
    assert RetryStack.step.__doc__ == "Step-level override (highest priority before per-call)."
    assert Device.__doc__.startswith("Hardware device selection for compute backends.")
    assert DiffusionScheduler.__doc__.endswith(":attr:`EulerA` is a good default for most use cases.")


def test_registered_in_the_module_order():
    names = ploven.__all__
    order = ["ProviderOptions", "FalLlmEndpointKind", "FalOptions", "AzureOptions", "BedrockOptions", "Device",
             "EmbedOptions", "Quantization", "OmniengineOptions", "WhisperModel", "WhisperOptions", "LlamaCppOptions",
             "TensorkitLlmOptions", "TensorkitEmbedOptions", "TtsOptions", "DiffusionScheduler", "DiffusionOptions",
             "OnnxEmbedOptions", "OnnxInterpOptions", "CacheStrategy", "RetryConfig", "CacheConfig", "RetryStack",
             "RetryHttpClient"]
    positions = [names.index(name) for name in order]
    assert positions == sorted(positions)
    assert positions[-3] - positions[0] == len(order) - 3, "run 23 is contiguous"
