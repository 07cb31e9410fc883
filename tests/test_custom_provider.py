"""CustomProvider: construction, subclass mode through the host dispatch, re-entry, collection, copies."""

import asyncio
import gc
import weakref

import pytest

import ploven

IMAGE = {"images": [], "timing": {}, "metadata": {}}


class Images(ploven.CustomProvider):
    async def generate_image(self, request):
        self.seen = request
        return {**IMAGE, "metadata": {"prompt": request["prompt"]}}

    async def list_voices(self):
        return [{"id": "v1", "name": "one", "provider": "mine", "metadata": None}]

    async def delete_voice(self, voice):
        self.deleted = voice["id"]
        return None


def test_construction_modes_and_refusals():
    with pytest.raises(ValueError, match=r"^CustomProvider\(\.\.\.\) without subclassing requires a `protocol` argument"):
        ploven.CustomProvider("x")
    with pytest.raises(ValueError, match=r"^ApiProtocol\.custom\(\) requires subclassing CustomProvider"):
        ploven.CustomProvider("x", ploven.ApiProtocol.custom())
    with pytest.raises(TypeError):
        ploven.CustomProvider(1)
    with pytest.raises(TypeError):
        ploven.CustomProvider("x", protocol=3)
    provider = Images("my-\"id\\")
    assert provider.provider_id == 'my-"id\\'
    assert repr(provider) == 'CustomProvider(provider_id="my-\\"id\\\\")'
    assert provider.http_client() is None
    assert isinstance(provider, ploven.LlmProviderDefaults)

    class Named(ploven.CustomProvider):
        provider_id = "custom-id"

    assert repr(Named("p")) == 'CustomProvider(provider_id="custom-id")'

    class Keyword(ploven.CustomProvider):
        def __init__(self, api_key):
            super().__init__("k")

    with pytest.raises(TypeError):
        Keyword(api_key="secret")


async def test_base_methods_reach_the_subclass_through_the_engine():
    provider = Images("p")
    result = await ploven.CustomProvider.generate_image(provider, ploven.ImageRequest(prompt="cat", width=3))
    assert isinstance(result, ploven.ImageResult) and result.metadata == {"prompt": "cat"}
    assert provider.seen == {"prompt": "cat", "width": 3, "parameters": None}
    voices = await ploven.CustomProvider.list_voices(provider)
    assert [v.id for v in voices] == ["v1"]
    assert await ploven.CustomProvider.delete_voice(provider, voice=voices[0]) == ()
    assert provider.deleted == "v1"


async def test_inherited_methods_and_placeholders():
    class Nothing(ploven.CustomProvider):
        pass

    provider = Nothing("p")
    with pytest.raises(ploven.UnsupportedError) as excinfo:
        await provider.list_voices()
    assert str(excinfo.value) == "CustomProvider::list_voices not implemented on Python class"
    with pytest.raises(ploven.ProviderError) as excinfo:
        await provider.generate_image(ploven.ImageRequest(prompt="p"))
    assert str(excinfo.value).startswith("custom error: dispatch setup failed: RuntimeError: host method `generate_image` "
                                         "raised before yielding a coroutine: TypeError: argument 'request'")

    class NoInit(ploven.CustomProvider):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        NoInit()

    class Placeholder(ploven.CustomProvider):
        def __init__(self, provider_id):
            pass

    with pytest.raises(ploven.UnsupportedError) as excinfo:
        await Placeholder("p").generate_image(ploven.ImageRequest(prompt="p"))
    assert str(excinfo.value) == "CustomProvider::generate_image not implemented"
    with pytest.raises(TypeError, match="argument 'request'"):
        ploven.CustomProvider.generate_image(Images("p"), {"prompt": "p"})
    with pytest.raises(TypeError):
        ploven.CustomProvider.delete_voice(Images("p"), request=ploven.VoiceHandle(id="i", name="n", provider="p"))


async def test_super_calls_do_not_recurse_for_ever():
    class Super(ploven.CustomProvider):
        async def generate_image(self, request):
            return await super().generate_image(ploven.ImageRequest(prompt=request["prompt"]))

        async def list_voices(self):
            return await super().list_voices()

    provider = Super("p")
    with pytest.raises(ploven.ProviderError) as excinfo:
        await asyncio.wait_for(ploven.CustomProvider.generate_image(provider, ploven.ImageRequest(prompt="p")), 30)
    assert str(excinfo.value) == ("custom error: host method `generate_image` raised: UnsupportedError: "
                                  "CustomProvider::generate_image not implemented on Python class")
    with pytest.raises(ploven.ProviderError):
        await asyncio.wait_for(ploven.CustomProvider.list_voices(provider), 30)


def test_a_subclass_instance_is_collected():
    provider = Images("p")
    provider.me = provider  # and a plain cycle of its own
    ref = weakref.ref(provider)
    del provider
    gc.collect()
    assert ref() is None


async def test_copies_keep_dispatching_to_the_instance():
    provider = Images("p")
    ref = weakref.ref(provider)
    copy = provider.with_retry_config(ploven.RetryConfig(max_retries=1))
    assert type(copy) is ploven.CustomProvider and copy is not provider
    del provider
    gc.collect()
    assert ref() is not None
    result = await copy.generate_image(ploven.ImageRequest(prompt="kept"))
    assert result.metadata == {"prompt": "kept"}
    del copy
    gc.collect()
    assert ref() is None


async def test_a_call_keeps_its_instance_alive():
    release = asyncio.Event()

    class Slow(ploven.CustomProvider):
        async def generate_image(self, request):
            await release.wait()
            return IMAGE

    pending = ploven.CustomProvider.generate_image(Slow("p"), ploven.ImageRequest(prompt="p"))
    gc.collect()
    release.set()
    assert isinstance(await pending, ploven.ImageResult)


def test_derived_providers_keep_the_instance_and_let_it_go_with_them():
    provider = Images("p")
    ref = weakref.ref(provider)
    derived = provider.with_system_prompt("Be brief.")
    model = provider.inner
    del provider
    gc.collect()
    assert ref() is not None  # the derived provider and the model reach the instance
    del derived
    gc.collect()
    assert ref() is not None
    del model
    gc.collect()
    assert ref() is None


async def test_inner_model_and_defaults_over_a_subclass():
    class Chat(ploven.CustomProvider):
        async def complete(self, request):
            return {"model": "chat-model", "content": request["messages"][-1]["content"]}

    provider = Chat("p")
    assert provider.model_id == "p"
    reply = await provider.inner.complete([ploven.ChatMessage.user("hello")])
    assert reply.content == "hello"
    with pytest.raises(ploven.ProviderError, match="dispatch setup failed: RuntimeError: host method `transcribe`"):
        await provider.transcribe(ploven.TranscriptionRequest(audio_url="u"))


async def test_concurrent_calls_on_one_instance():
    all_in = asyncio.Barrier(4)  # no call returns before all four are running

    class Many(ploven.CustomProvider):
        async def transcribe(self, request):
            await all_in.wait()
            return {"text": request["audio_url"], "segments": [], "timing": {}, "metadata": None}

    provider = Many("p")
    calls = [asyncio.ensure_future(ploven.CustomProvider.transcribe(provider, ploven.TranscriptionRequest(audio_url=str(i))))
             for i in range(4)]
    assert sorted(r.text for r in await asyncio.gather(*calls)) == ["0", "1", "2", "3"]
