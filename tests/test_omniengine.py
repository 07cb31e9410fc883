"""OmniengineProvider and Model.omniengine: the provider of an engine this module does not carry. Options
are checked, image sources are refused before the engine is missed, and everything that needs the
engine fails with its fixed text. Also the local-model life cycle of a remote Model."""

import base64

import pytest

import ploven
from ploven import ChatMessage, ContentPart, Model, OmniengineError, OmniengineOptions, OmniengineProvider

UNAVAILABLE = "omniengine error: omniengine engine not available: compile with the `engine` feature"


def test_construction():
    provider = OmniengineProvider(options=OmniengineOptions("org/model", tokenizer_repo=""))
    assert (provider.model_id, repr(provider)) == ("org/model", "OmniengineProvider(model_id='org/model')")
    assert repr(OmniengineProvider(options=OmniengineOptions("it's"))) == "OmniengineProvider(model_id='it's')"
    with pytest.raises(OmniengineError) as raised:
        OmniengineProvider(options=OmniengineOptions("", tokenizer_repo="t"))
    assert str(raised.value) == "omniengine invalid options: model_id must not be empty"
    assert issubclass(OmniengineError, ploven.ProviderError)
    for call in (lambda: OmniengineProvider(), lambda: OmniengineProvider(options=None),
                 lambda: OmniengineProvider(OmniengineOptions("m"))):
        with pytest.raises(TypeError):
            call()


async def test_everything_that_needs_the_engine_fails_with_its_text():
    provider = OmniengineProvider(options=OmniengineOptions("org/model"))
    assert await provider.is_loaded() is False
    with pytest.raises(OmniengineError) as raised:
        await provider.load()
    assert str(raised.value) == UNAVAILABLE
    assert await provider.is_loaded() is False
    assert await provider.unload() is None
    called = []
    for call in (provider.complete([ChatMessage.user("hi")]),
                 provider.stream([ChatMessage.user("hi")], called.append),
                 provider.stream([ChatMessage.user("hi")], "not callable"),
                 provider.complete([ChatMessage.user_audio(text="", url="http://x/a.wav")])):
        with pytest.raises(OmniengineError) as raised:
            await call
        assert str(raised.value) == UNAVAILABLE
    assert called == []
    with pytest.raises(TypeError):
        provider.complete("hi")


@pytest.mark.parametrize("message, refusal", [
    (ChatMessage.user_image_url(text="look", url="http://x/i.png"),
     "unsupported: omniengine backend does not fetch image URLs -- pass an ImageSource::File or ImageSource::Base64 "
     "instead"),
    (ChatMessage.user_image_base64(text="look", data="!!not base64!!", media_type="image/png"),
     "unsupported: omniengine backend could not decode base64 image data: "),
])
async def test_image_refusals_come_before_the_missing_engine(message, refusal):
    provider = OmniengineProvider(options=OmniengineOptions("org/model"))
    for call in (provider.complete([ChatMessage.user("first"), message]), provider.stream([message], print)):
        with pytest.raises(OmniengineError) as raised:
            await call
        assert str(raised.value).startswith(refusal)
    # A decodable image converts; then the engine is missed.
    good = ChatMessage.user_parts(parts=[ContentPart.text(text="a"),
                                         ContentPart.image_base64(data=base64.b64encode(b"png").decode(),
                                                                  media_type="image/png")])
    with pytest.raises(OmniengineError, match="engine not available"):
        await provider.complete([good])


async def test_model_life_cycle_local_and_remote(monkeypatch):
    with pytest.raises(RuntimeError) as raised:
        Model.omniengine(options=OmniengineOptions(""))
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == "omniengine invalid options: model_id must not be empty"
    omni = Model.omniengine(options=OmniengineOptions("org/model"))
    assert omni.model_id == "org/model"
    for model in (omni, omni.with_retry(), omni.with_cache()):
        assert (await model.is_loaded(), await model.memory_bytes(), await model.unload()) == (False, None, None)
        with pytest.raises(ploven.ProviderError, match="omniengine engine not available"):
            await model.load()

    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    for remote in (Model.openai(), Model.with_fallback([omni])):
        assert (await remote.is_loaded(), await remote.memory_bytes()) == (False, None)
        pending = remote.load()  # raises when awaited, not when called
        with pytest.raises(NotImplementedError) as refused:
            await pending
        assert str(refused.value) == ("load() is only supported for local in-process providers (omniengine, "
                                      "llama.cpp, tensorkit)")
        with pytest.raises(NotImplementedError, match=r"^unload\(\) is only supported for local in-process providers$"):
            await remote.unload()
