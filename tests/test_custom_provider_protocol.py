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
