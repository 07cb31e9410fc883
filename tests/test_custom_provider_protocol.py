"""CustomProvider in the OpenAI protocol mode and its factories, against the mock provider server."""

import json

import pytest

import ploven

REPLY = {"model": "served-model", "choices": [{"message": {"content": "hello"}, "finish_reason": "stop"}],
         "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}}


def config(base_url, **extra):
    return ploven.OpenAiCompatConfig(provider_name="srv", base_url=base_url, api_key="sk-test",
                                     default_model="m1", **extra)


async def test_protocol_mode_completes_at_the_endpoint_and_refuses_the_rest(mock):
    mock.script("POST", "/v1/chat/completions", {"status": 200, "body": json.dumps(REPLY)})
    provider = ploven.CustomProvider("x", ploven.ApiProtocol.openai(config(mock.url("/v1"))))
    assert repr(provider) == 'CustomProvider(provider_id="x")' and provider.provider_id == "x"
    assert provider.model_id == "m1"
    assert isinstance(provider.http_client(), ploven.HttpClientHandle)
    reply = await provider.inner.complete([ploven.ChatMessage.user("hi")])
    assert reply.content == "hello"
    [request] = mock.log()
    assert request.path == "/v1/chat/completions" and request.header("authorization") == "Bearer sk-test"
    assert request.json()["model"] == "m1"
    calls = [
        ("text_to_speech", ploven.SpeechRequest(text="t")), ("generate_music", ploven.MusicRequest(prompt="p")),
        ("generate_sfx", ploven.MusicRequest(prompt="p")),
        ("clone_voice", ploven.VoiceCloneRequest(name="n", reference_urls=[])),
        ("delete_voice", ploven.VoiceHandle(id="i", name="n", provider="p")),
        ("generate_image", ploven.ImageRequest(prompt="p")), ("upscale_image", ploven.UpscaleRequest(image_url="u", scale=2)),
        ("text_to_video", ploven.VideoRequest(prompt="p")), ("image_to_video", ploven.VideoRequest(prompt="p")),
        ("transcribe", ploven.TranscriptionRequest(audio_url="u")), ("generate_3d", ploven.ThreeDRequest()),
        ("remove_background", ploven.BackgroundRemovalRequest(image_url="u")),
    ]
    for name, argument in calls:
        awaitable = getattr(provider, name)(argument)
        with pytest.raises(ploven.UnsupportedError) as excinfo:
            await awaitable
        assert str(excinfo.value) == f"CustomProvider::{name} not implemented"
    with pytest.raises(ploven.UnsupportedError, match=r"^CustomProvider::list_voices not implemented$"):
        await provider.list_voices()
    assert len(mock.log()) == 1


def test_local_factories_build_their_configuration():
    for factory, name, port in [(ploven.CustomProvider.ollama, "ollama", 11434),
                                (ploven.CustomProvider.lm_studio, "lm_studio", 1234)]:
        provider = factory("llama3.1")
        assert type(provider) is ploven.CustomProvider
        assert provider.provider_id == name and provider.model_id == "llama3.1"
        assert factory("m", host=None, port=None).provider_id == name
        assert repr(factory("m", host="10.0.0.2", port=8080)) == f'CustomProvider(provider_id="{name}")'
        for bad in (70000, -1):
            with pytest.raises(OverflowError):
                factory("m", port=bad)
        with pytest.raises(TypeError):
            factory(1)

    class Sub(ploven.CustomProvider):
        pass

    assert type(Sub.ollama("m")) is ploven.CustomProvider
    provider = ploven.CustomProvider.openai_compat("mine", config("http://127.0.0.1:1/v1"))
    assert provider.provider_id == "mine" and provider.model_id == "m1"
    with pytest.raises(TypeError, match="argument 'config'"):
        ploven.CustomProvider.openai_compat("mine", {"base_url": "x"})


async def test_with_retry_config_returns_new_providers(mock):
    provider = ploven.CustomProvider.ollama("m", host="127.0.0.1", port=1)
    first = provider.with_retry_config(ploven.RetryConfig(max_retries=0))
    second = first.with_retry_config(ploven.RetryConfig(max_retries=2))
    assert first is not provider and second is not first and type(second) is ploven.CustomProvider
    with pytest.raises(TypeError, match="argument 'config'"):
        provider.with_retry_config({"max_retries": 1})
    with pytest.raises(ploven.UnsupportedError, match="CustomProvider::text_to_speech not implemented"):
        await second.text_to_speech(ploven.SpeechRequest(text="t"))


def local_host(mock):
    # The host goes into "http://{host}:{port}/v1" exactly as given: one that carries the mock's port and this
    # session's prefix reaches this session, at "/srv:{port}/v1/...".
    return f"127.0.0.1:{mock.server.http}/s/{mock.id}/srv"


MODEL_FACTORIES = [  # factory, arguments, path reached, model id, key sent
    ("ollama", lambda mock: (local_host(mock), 11434, "llama3.1"), "/srv:11434/v1/chat/completions", "llama3.1", ""),
    ("lm_studio", lambda mock: (local_host(mock), 0, "qwen"), "/srv:0/v1/chat/completions", "qwen", ""),
    ("openai_compat", lambda mock: ("mine", config(mock.url("/v1"))), "/v1/chat/completions", "m1", "sk-test"),
    ("openai_compat", lambda mock: ("mine", ploven.OpenAiCompatConfig(provider_name="srv", base_url=mock.url("/v1"),
                                                                      api_key="", default_model="m2")),
     "/v1/chat/completions", "m2", ""),
]


@pytest.mark.parametrize("name, arguments, path, model_id, key", MODEL_FACTORIES)
async def test_model_factories_over_openai_format_servers(mock, name, arguments, path, model_id, key):
    mock.script("POST", path, {"status": 200, "body": json.dumps(REPLY)})
    model = getattr(ploven.Model, name)(*arguments(mock))
    assert type(model) is ploven.Model and model.model_id == model_id
    assert (await model.complete([ploven.ChatMessage.user("hi")])).content == "hello"
    [request] = mock.log()
    assert request.path == path and request.json()["model"] == model_id
    assert request.header("authorization") == f"Bearer {key}"


def test_model_factory_argument_errors():
    model = ploven.Model
    cases = [
        (lambda: model.ollama("localhost", 11434), TypeError, "model"),
        (lambda: model.lm_studio("localhost", 65536, "m"), OverflowError, "^out of range integral type conversion"),
        (lambda: model.ollama("localhost", -1, "m"), OverflowError, "^out of range integral type conversion"),
        (lambda: model.ollama("localhost", "1234", "m"), TypeError, "argument 'port'"),
        (lambda: model.ollama(b"localhost", 1, "m"), TypeError, "argument 'host'"),
        (lambda: model.lm_studio("localhost", 1, None), TypeError, "argument 'model'"),
        (lambda: model.openai_compat(1, config("http://127.0.0.1:1/v1")), TypeError, "argument 'provider_id'"),
        (lambda: model.openai_compat("p", {"base_url": "x"}), TypeError, "argument 'config'"),
        (lambda: model.custom(object(), provider_id=1), TypeError, "argument 'provider_id'"),
        (lambda: model.custom(), TypeError, "host_object"),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=text):
            call()
    assert model.ollama("::1", 0, "m").model_id == model.ollama("", 11434, "m").model_id == "m"


class Host:
    def __init__(self, **attributes):
        self.requests = []
        self.__dict__.update(attributes)

    async def complete(self, request):
        self.requests.append(request)
        return {"model": "served", "content": "from host"}


def raises():
    raise RuntimeError("no id")


@pytest.mark.parametrize("host, provider_id, model_id", [
    (Host(), None, "custom"),
    (Host(), "mine", "mine"),
    (Host(provider_id="theirs"), "mine", "theirs"),
    (Host(provider_id=lambda: "p"), None, "p"),
    (Host(provider_id=raises, model_id=7), "mine", "mine"),
    (Host(model_id="the-model"), None, "the-model"),
])
async def test_custom_model_factory_over_a_host_object(host, provider_id, model_id):
    model = ploven.Model.custom(host, provider_id) if provider_id else ploven.Model.custom(host)
    assert type(model) is ploven.Model and model.model_id == model_id
    reply = await model.complete([ploven.ChatMessage.user("hi")])
    assert reply.content == "from host"
    [request] = host.requests
    assert request["messages"][0]["content"] == "hi"


async def test_custom_model_factory_fails_at_the_first_request_without_complete():
    model = ploven.Model.custom(object())
    assert model.model_id == "custom"
    with pytest.raises(Exception, match="CustomProvider::complete not implemented on Python class"):
        await model.complete([ploven.ChatMessage.user("hi")])
