"""Provider and model descriptions: ProviderId, the capability records, ProviderConfig, ProviderInfo,
CapabilityKind, ProviderMetadata, BaseProvider, ApiProtocol, OpenAiCompatConfig with AuthMethod and
ModelInfo; and the helper functions over API keys, context windows, HTTP error tails and artifacts."""

import pytest

import ploven
from ploven import (
    ApiProtocol,
    AuthError,
    AuthMethod,
    BaseProvider,
    CapabilityKind,
    ModelCapabilities,
    ModelInfo,
    OpenAiCompatConfig,
    ProviderCapabilities,
    ProviderConfig,
    ProviderId,
    ProviderInfo,
    ProviderMetadata,
)

SECRET = "sk-secret-0123456789"

WIRE_NAMES = ["openai", "openai_compat", "azure", "anthropic", "gemini", "responses", "fal"]


def config(**overrides):
    arguments = dict(provider_name="ollama", base_url="http://localhost:11434/v1", api_key=SECRET,
                     default_model="llama3.1")
    arguments.update(overrides)
    return OpenAiCompatConfig(**arguments)


# ---- enumerations ----

@pytest.mark.parametrize("value, wire", list(enumerate(WIRE_NAMES)))
def test_provider_id_members(value, wire):
    member = ProviderId.from_str(wire)
    assert member is ProviderId.from_str(wire)
    assert int(member) == value and member == value and member != wire
    assert member.name_str == wire
    assert repr(member) == str(member) == f"ProviderId.{wire}"


def test_provider_id_refusals():
    assert ProviderId.from_str("openai_compat") is ProviderId.OpenAiCompat
    with pytest.raises(ValueError, match=r"^unknown provider id: 'OpenAI'$"):
        ProviderId.from_str("OpenAI")
    with pytest.raises(TypeError, match="value"):
        ProviderId.from_str(1)
    with pytest.raises(TypeError):
        ProviderId()
    with pytest.raises(TypeError):
        {ProviderId.Fal}
    with pytest.raises(TypeError):
        ProviderId.Fal < ProviderId.OpenAi
    with pytest.raises(TypeError):
        type("Sub", (ProviderId,), {})


CAPABILITY_KINDS = [("Llm", "llm"), ("Tts", "tts"), ("Stt", "stt"), ("Music", "music"), ("Vc", "vc"),
                    ("ThreeD", "three_d"), ("ImageGen", "image_gen"), ("Embedding", "embedding"), ("Codec", "codec"),
                    ("BackgroundRemoval", "background_removal"), ("Video", "video")]


@pytest.mark.parametrize("value, name, text", [(i, n, t) for i, (n, t) in enumerate(CAPABILITY_KINDS)])
def test_capability_kind_members(value, name, text):
    member = getattr(CapabilityKind, name)
    assert member is getattr(CapabilityKind, name)
    assert member.as_str() == str(member) == text
    assert repr(member) == f"CapabilityKind.{name}"
    assert int(member) == value and member == value and member != text


def test_capability_kind_and_auth_method_refusals():
    for cls in (CapabilityKind, AuthMethod):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        hash(AuthMethod.Bearer)
    assert int(AuthMethod.KeyPrefix) == 3 and repr(AuthMethod.AzureApiKey) == "AuthMethod.AzureApiKey"
    assert AuthMethod.Bearer is AuthMethod.Bearer and AuthMethod.ApiKeyHeader == 1


# ---- capability records and ProviderConfig ----

def test_capability_records():
    caps = ModelCapabilities(chat=True, vision=True)
    assert repr(caps) == "ModelCapabilities(chat=true, streaming=false, tool_use=false, vision=true)"
    assert caps.chat and caps.vision and not caps.three_d_generation
    assert repr(ProviderCapabilities(model_listing=True)) == \
        "ProviderCapabilities(streaming=false, tool_calling=false, vision=false, embeddings=false)"
    assert ProviderCapabilities(model_listing=True).model_listing
    for bad in (1, None, "yes"):
        with pytest.raises(TypeError, match="chat"):
            ModelCapabilities(chat=bad)
        with pytest.raises(TypeError, match="vision"):
            ProviderCapabilities(vision=bad)
    with pytest.raises(AttributeError):
        caps.chat = False
    assert caps != ModelCapabilities(chat=True, vision=True)  # identity, no value equality


def test_provider_config():
    empty = ProviderConfig()
    for name in ("name", "model_id", "provider_id", "base_url", "context_length", "max_output_tokens",
                 "memory_estimate_bytes", "capabilities"):
        assert getattr(empty, name) is None
    assert repr(empty) == "ProviderConfig(name=None, provider_id=None, model_id=None)"
    assert repr(ProviderConfig(name="x")) == 'ProviderConfig(name=Some("x"), provider_id=None, model_id=None)'
    caps = ModelCapabilities(embeddings=True)
    full = ProviderConfig(name="n", model_id="m", provider_id="not-a-wire-name", base_url="u", context_length=2**64 - 1,
                          max_output_tokens=0, memory_estimate_bytes=5, capabilities=caps)
    assert repr(full) == 'ProviderConfig(name=Some("n"), provider_id=Some("not-a-wire-name"), model_id=Some("m"))'
    assert full.provider_id == "not-a-wire-name" and full.context_length == 2**64 - 1
    first, second = full.capabilities, full.capabilities
    assert first is not second and first is not caps and first.embeddings and second.embeddings
    with pytest.raises(AttributeError):
        full.name = "other"


@pytest.mark.parametrize("arguments, error, name", [
    (dict(name=1), TypeError, "name"),
    (dict(base_url=b"u"), TypeError, "base_url"),
    (dict(memory_estimate_bytes=-1), OverflowError, None),
    (dict(context_length=2**64), OverflowError, None),
    (dict(max_output_tokens=1.5), TypeError, "max_output_tokens"),
    (dict(capabilities=ProviderCapabilities()), TypeError, "capabilities"),
    (dict(unknown=1), TypeError, "unknown"),
])
def test_provider_config_refusals(arguments, error, name):
    with pytest.raises(error, match=name):
        ProviderConfig(**arguments)
    with pytest.raises(TypeError):
        ProviderConfig("positional")


def test_provider_info_subclassing():
    base = ProviderInfo()
    for method in ("provider_name", "base_url", "capabilities"):
        with pytest.raises(NotImplementedError, match=rf"^subclass must override {method}\(\)$"):
            getattr(base, method)()
    with pytest.raises(TypeError):
        ProviderInfo(1)

    class Partial(ProviderInfo):
        def provider_name(self):
            return "mine"

    partial = Partial()
    assert partial.provider_name() == "mine"
    with pytest.raises(NotImplementedError, match="base_url"):
        partial.base_url()
    with pytest.raises(NotImplementedError, match="capabilities"):
        partial.capabilities()
    for final in (ProviderConfig, ModelCapabilities, ProviderCapabilities, ProviderMetadata, ApiProtocol,
                  OpenAiCompatConfig, ModelInfo):
        with pytest.raises(TypeError):
            type("Sub", (final,), {})


# ---- ProviderMetadata and BaseProvider ----

def test_provider_metadata():
    plain = ProviderMetadata("openai", CapabilityKind.Llm)
    assert plain.display() == "openai" and plain.display_name is None and plain.version is None
    assert ProviderMetadata("openai", CapabilityKind.Llm, display_name="OpenAI").display() == "OpenAI"
    assert ProviderMetadata("openai", CapabilityKind.Llm, display_name="").display() == ""
    pinned = ProviderMetadata("openai", CapabilityKind.ImageGen, None, "gpt-4o")
    assert repr(pinned) == \
        'ProviderMetadata(provider_id="openai", capability=ImageGen, display_name=None, version=Some("gpt-4o"))'
    assert ProviderMetadata(provider_id="", capability=CapabilityKind.Tts).capability is CapabilityKind.Tts
    with pytest.raises(AttributeError):
        pinned.version = "x"


@pytest.mark.parametrize("arguments, name", [
    ((1, CapabilityKind.Llm), "provider_id"),
    (("p", "llm"), "capability"),
    (("p", 0), "capability"),
    (("p", CapabilityKind.Llm, 1), "display_name"),
    (("p", CapabilityKind.Llm, None, b"v"), "version"),
])
def test_provider_metadata_refusals(arguments, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        ProviderMetadata(*arguments)


def test_base_provider_delegates_to_metadata():
    calls = []

    class Mine(BaseProvider):
        def metadata(self):
            calls.append(1)
            return ProviderMetadata("mine", CapabilityKind.Llm)

    mine = Mine()
    assert mine.provider_id() == "mine"
    assert mine.capability() is CapabilityKind.Llm
    assert len(calls) == 2  # no caching

    class Duck(BaseProvider):
        def metadata(self):
            return type("Meta", (), {"provider_id": "duck", "capability": CapabilityKind.Video})()

    assert Duck().provider_id() == "duck" and Duck().capability() is CapabilityKind.Video

    for provider in (BaseProvider(), type("Bare", (BaseProvider,), {})()):
        for method in ("metadata", "provider_id", "capability"):
            with pytest.raises(NotImplementedError, match="^BaseProvider.metadata must be overridden by a subclass$"):
                getattr(provider, method)()

    class WrongTypes(BaseProvider):
        def metadata(self):
            return type("Meta", (), {"provider_id": 42, "capability": 0})()

    with pytest.raises(TypeError, match="int"):
        WrongTypes().provider_id()
    with pytest.raises(TypeError, match="CapabilityKind"):
        WrongTypes().capability()

    class Missing(BaseProvider):
        def metadata(self):
            return object()

    with pytest.raises(AttributeError):
        Missing().provider_id()
    with pytest.raises(TypeError):
        BaseProvider(1)

    class WithInit(BaseProvider):
        def __init__(self, x):
            self.x = x

    with pytest.raises(TypeError):
        WithInit(1)


# ---- OpenAiCompatConfig and ApiProtocol ----

def test_openai_compat_config_never_shows_the_key():
    cfg = config(extra_headers=[("X-A", "1")], query_params=(("v", "2"),), supports_model_listing=True)
    assert repr(cfg) == 'OpenAiCompatConfig(provider_name="ollama", base_url="http://localhost:11434/v1", ' \
                        'default_model="llama3.1")'
    assert (cfg.provider_name, cfg.base_url, cfg.default_model) == ("ollama", "http://localhost:11434/v1", "llama3.1")
    for hidden in ("api_key", "auth_method", "api_key_header", "extra_headers", "query_params",
                   "supports_model_listing"):
        with pytest.raises(AttributeError):
            getattr(cfg, hidden)
    with pytest.raises(AttributeError):
        cfg.base_url = "http://other"
    protocol = ApiProtocol.openai(cfg)
    for text in (repr(cfg), str(cfg), repr(protocol), repr(protocol.config)):
        assert SECRET not in text
    assert repr(protocol) == 'ApiProtocol.openai(provider_name="ollama", base_url="http://localhost:11434/v1")'


@pytest.mark.parametrize("arguments", [
    dict(),
    dict(auth_method=None, api_key_header="ignored"),
    dict(auth_method=AuthMethod.Bearer),
    dict(auth_method=AuthMethod.ApiKeyHeader, api_key_header="x-key"),
    dict(auth_method=AuthMethod.ApiKeyHeader, api_key_header=""),
    dict(auth_method=AuthMethod.AzureApiKey, api_key_header="dropped"),
    dict(auth_method=AuthMethod.KeyPrefix, api_key_header="dropped"),
    dict(api_key=""),
    dict(extra_headers=None, query_params=None, supports_model_listing=False),
])
def test_openai_compat_config_accepts(arguments):
    assert config(**arguments).default_model == "llama3.1"


@pytest.mark.parametrize("arguments, error, match", [
    (dict(auth_method=AuthMethod.ApiKeyHeader), ValueError,
     "^AuthMethod.ApiKeyHeader requires api_key_header to be set$"),
    (dict(auth_method=AuthMethod.ApiKeyHeader, api_key_header=None), ValueError, "requires api_key_header"),
    (dict(auth_method=1), TypeError, "auth_method"),
    (dict(extra_headers=[["a", "b"]]), TypeError, "extra_headers"),
    (dict(extra_headers={"a": "b"}), TypeError, "extra_headers"),
    (dict(extra_headers="ab"), TypeError, "extra_headers"),
    (dict(query_params=[("a", "b", "c")]), TypeError, "query_params"),
    (dict(query_params=[("a", 1)]), TypeError, "query_params"),
    (dict(supports_model_listing=None), TypeError, "supports_model_listing"),
    (dict(api_key=None), TypeError, "api_key"),
    # The auth-method check comes after every conversion.
    (dict(auth_method=AuthMethod.ApiKeyHeader, supports_model_listing=1), TypeError, "supports_model_listing"),
])
def test_openai_compat_config_refusals(arguments, error, match):
    with pytest.raises(error, match=match):
        config(**arguments)


def test_openai_compat_config_requires_keywords():
    with pytest.raises(TypeError):
        OpenAiCompatConfig("a", "b", "c", "d")
    with pytest.raises(TypeError, match="default_model"):
        OpenAiCompatConfig(provider_name="a", base_url="b", api_key="c")


def test_api_protocol_forms():
    cfg = config()
    protocol = ApiProtocol.openai(cfg)
    assert protocol.kind == "openai"
    first, second = protocol.config, protocol.config
    assert first is not cfg and first is not second
    assert repr(first) == repr(cfg)
    custom = ApiProtocol.custom()
    assert custom.kind == "custom" and custom.config is None and repr(custom) == "ApiProtocol.custom()"
    with pytest.raises(TypeError, match="^argument 'config': "):
        ApiProtocol.openai(object())
    with pytest.raises(TypeError):
        ApiProtocol.openai()
    with pytest.raises(TypeError):
        ApiProtocol()
    with pytest.raises(AttributeError):
        protocol.kind = "custom"


# ---- ModelInfo ----

def test_model_info():
    info = ModelInfo(id="gpt-4o", provider="openai")
    assert (info.name, info.context_length) == (None, None)
    assert repr(info) == 'ModelInfo(id="gpt-4o", provider="openai", context_length=None)'
    assert repr(ModelInfo(id="m", provider="p", context_length=128000)).endswith("context_length=Some(128000))")
    assert ModelInfo(id="m", provider="p", name="M", capabilities={"chat": True, "unknown": 1}).name == "M"
    with pytest.raises(AttributeError):
        info.id = "x"
    with pytest.raises(AttributeError):
        info.capabilities


@pytest.mark.parametrize("arguments, error, match", [
    (dict(capabilities=["chat"]), TypeError, "capabilities"),
    (dict(capabilities={"vision": 1}), TypeError, "bool"),
    (dict(context_length=-1), OverflowError, None),
    (dict(name=3), TypeError, "name"),
    (dict(id=None), TypeError, "id"),
])
def test_model_info_refusals(arguments, error, match):
    base = dict(id="m", provider="p")
    base.update(arguments)
    with pytest.raises(error, match=match):
        ModelInfo(**base)
    with pytest.raises(TypeError):
        ModelInfo(provider="p")


# ---- helper functions ----

def test_provider_env_vars_and_lookup():
    table = ploven.PROVIDER_ENV_VARS
    assert len(table) == 15
    assert table[0] == ("openai", "OPENAI_API_KEY") and table[-1] == ("bedrock", "AWS_ACCESS_KEY_ID")
    for provider, variable in table:
        assert ploven.env_var_for_provider(provider) == variable
    assert all(type(row) is tuple for row in table)
    for other in ("Anthropic", " groq", "", "openai_compat"):
        assert ploven.env_var_for_provider(other) is None
    with pytest.raises(TypeError, match="provider"):
        ploven.env_var_for_provider(None)


def test_resolve_api_key(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    message = "no API key for openai: set the OPENAI_API_KEY environment variable or pass api_key in options"
    with pytest.raises(AuthError) as raised:
        ploven.resolve_api_key("openai", explicit="")
    assert str(raised.value) == message
    monkeypatch.setenv("OPENAI_API_KEY", "")
    with pytest.raises(AuthError, match="^no API key for openai: set the OPENAI_API_KEY"):
        ploven.resolve_api_key("openai")
    monkeypatch.setenv("OPENAI_API_KEY", "from-env")
    assert ploven.resolve_api_key("openai") == "from-env"
    assert ploven.resolve_api_key("openai", explicit="") == "from-env"
    assert ploven.resolve_api_key("openai", explicit="given") == "given"
    with pytest.raises(AuthError) as raised:
        ploven.resolve_api_key("acme")
    assert str(raised.value) == \
        "no API key for acme: pass api_key in options (no known environment variable for this provider)"
    assert ploven.resolve_api_key("acme", explicit="k") == "k"
    with pytest.raises(TypeError):
        ploven.resolve_api_key("openai", "positional")
    with pytest.raises(TypeError, match="explicit"):
        ploven.resolve_api_key("openai", explicit=1)


@pytest.mark.parametrize("model, window", [
    ("gpt-4o-mini", 128000), ("gpt-4.1-mini", 1048576), ("claude-3-5-sonnet", 200000), ("GPT-4o", 128000),
    ("o3-mini", 200000), ("gemini-1.5-pro", 128000), ("gemini-2.5-pro", 1048576), ("gemini-2.0-flash", 1048576),
    ("photo4ever", 200000), ("", 128000),
])
def test_get_context_window(model, window):
    assert ploven.get_context_window(model) == window


def test_format_provider_http_tail():
    tail = ploven.format_provider_http_tail
    assert tail("x" * 300) == "x" * 200
    assert tail("abc", detail="bad key", request_id="r1") == "bad key (request-id=r1)"
    assert tail("", request_id="r1") == " (request-id=r1)"
    assert tail("abc", detail="") == ""
    assert tail("é" * 250) == "é" * 200
    with pytest.raises(TypeError, match="detail"):
        tail("abc", detail=1)
    with pytest.raises(TypeError):
        tail("abc", None, None)


def test_extract_inline_artifacts():
    assert ploven.extract_inline_artifacts("no artifacts here") == []
    found = ploven.extract_inline_artifacts("see\n```python\nprint(1)\n```\n")
    assert len(found) == 1 and isinstance(found[0], ploven.Artifact)
    with pytest.raises(TypeError, match="content"):
        ploven.extract_inline_artifacts(b"bytes")
