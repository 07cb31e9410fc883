"""The custom-provider host dispatch: requests reach Python methods as dicts, results are decoded strictly,
and every failure has its fixed text."""

import asyncio
import dataclasses
import gc
import weakref

import pytest

import ploven
from ploven import _testing

IMAGE = {"images": [], "timing": {}, "metadata": {}}
AUDIO = {"audio": [], "timing": {}, "metadata": {}}
VIDEO = {"videos": [], "timing": {}, "metadata": {}}


class Recorder:
    """A host implementing every capability; it records what each method received."""

    def __init__(self):
        self.seen = []

    async def _record(self, name, arg, result):
        self.seen.append((name, arg))
        return result

    async def complete(self, request):
        return await self._record("complete", request, {"model": "m", "content": "hi"})

    async def embed(self, texts):
        return await self._record("embed", texts, {"embeddings": [[1, 2.5]] * len(texts), "model": "e", "metadata": None})

    async def text_to_speech(self, request):
        return await self._record("text_to_speech", request, AUDIO)

    async def generate_music(self, request):
        return await self._record("generate_music", request, AUDIO)

    async def generate_sfx(self, request):
        return await self._record("generate_sfx", request, AUDIO)

    async def clone_voice(self, request):
        return await self._record("clone_voice", request, {"id": "v", "name": request["name"], "provider": "me", "metadata": None})

    async def list_voices(self):
        return await self._record("list_voices", None, [{"id": "v", "name": "n", "provider": "me", "metadata": {}}])

    async def delete_voice(self, voice):
        return await self._record("delete_voice", voice, object())

    async def generate_image(self, request):
        return await self._record("generate_image", request, IMAGE)

    async def upscale_image(self, request):
        return await self._record("upscale_image", request, IMAGE)

    async def text_to_video(self, request):
        return await self._record("text_to_video", request, VIDEO)

    async def image_to_video(self, request):
        return await self._record("image_to_video", request, VIDEO)

    async def transcribe(self, request):
        return await self._record("transcribe", request, {"text": "t", "segments": [{"text": "t", "start": 0, "end": 1}], "timing": {}, "metadata": None})

    async def generate_3d(self, request):
        return await self._record("generate_3d", request, {"models": [], "timing": {}, "metadata": {}})

    async def remove_background(self, request):
        return await self._record("remove_background", request, IMAGE)


def message_of(excinfo):
    return str(excinfo.value)


async def test_every_capability_reaches_its_method_with_its_request_dict():
    host = Recorder()
    call = _testing.custom_host_call
    speech = ploven.SpeechRequest(text="hi", voice="v", speed=1.1)
    music = ploven.MusicRequest(prompt="p", duration_seconds=2)
    video = ploven.VideoRequest(prompt="p", width=4)
    cases = [
        ("text_to_speech", speech, ploven.AudioResult,
         {"text": "hi", "voice": "v", "speed": pytest.approx(1.100000023841858, abs=0), "parameters": None}),
        ("generate_music", music, ploven.AudioResult, {"prompt": "p", "duration_seconds": 2.0, "parameters": None}),
        ("generate_sfx", music, ploven.AudioResult, {"prompt": "p", "duration_seconds": 2.0, "parameters": None}),
        ("clone_voice", ploven.VoiceCloneRequest(name="n", reference_urls=("a",)), ploven.VoiceHandle,
         {"name": "n", "reference_urls": ["a"], "parameters": None}),
        ("generate_image", ploven.ImageRequest(prompt="cat"), ploven.ImageResult, {"prompt": "cat", "parameters": None}),
        ("upscale_image", ploven.UpscaleRequest(image_url="u", scale=2, parameters={"k": [1]}), ploven.ImageResult,
         {"image_url": "u", "scale": 2.0, "parameters": {"k": [1]}}),
        ("text_to_video", video, ploven.VideoResult, {"prompt": "p", "width": 4, "parameters": None}),
        ("image_to_video", video, ploven.VideoResult, {"prompt": "p", "width": 4, "parameters": None}),
        ("transcribe", ploven.TranscriptionRequest.from_file("a.wav", language="en"), ploven.TranscriptionResult,
         {"audio_url": "", "audio_source": {"type": "file", "path": "a.wav"}, "language": "en", "diarize": False,
          "parameters": {}}),
        ("generate_3d", ploven.ThreeDRequest(), ploven.ThreeDResult, {"prompt": "", "parameters": None}),
        ("remove_background", ploven.BackgroundRemovalRequest(image_url="u"), ploven.ImageResult,
         {"image_url": "u", "parameters": None}),
        ("delete_voice", ploven.VoiceHandle(id="v", name="n", provider="p"), type(None),
         {"id": "v", "name": "n", "provider": "p", "metadata": {}}),
    ]
    for method, request, result_type, expected in cases:
        result = await call(host, method, request)
        assert isinstance(result, result_type), method
        name, received = host.seen[-1]
        assert name == method
        assert received == expected, method
        assert list(received) == list(expected), method  # the request's own field order

    voices = await call(host, "list_voices")
    assert [v.id for v in voices] == ["v"] and host.seen[-1] == ("list_voices", None)
    assert await call(host, "embed", ["a"]) == 1
    assert host.seen[-1] == ("embed", ["a"])


async def test_completion_request_dict():
    host = Recorder()
    request = ploven.ModelRequest(messages=[ploven.ChatMessage.user("hi")], temperature=0.7)
    response = await _testing.custom_host_call(host, "complete", request)
    assert response.content == "hi"
    received = host.seen[-1][1]
    assert received["temperature"] == 0.699999988079071
    assert received["tools"] == []
    assert not {"top_p", "model", "modalities", "image_config", "audio_config", "tool_choice"} & received.keys()


async def test_missing_methods_and_stream_are_unsupported():
    class OnlyTranscribe:
        async def transcribe(self, request):
            return {}

    host = OnlyTranscribe()
    for method, argument in [("generate_image", ploven.ImageRequest(prompt="p")), ("list_voices", None),
                             ("complete", ploven.ModelRequest(messages=[]))]:
        with pytest.raises(ploven.UnsupportedError) as excinfo:
            await _testing.custom_host_call(host, method, argument)
        assert message_of(excinfo) == f"CustomProvider::{method} not implemented on Python class"

    class Streams(Recorder):
        async def stream(self, request):
            raise AssertionError("never called")

    with pytest.raises(ploven.UnsupportedError) as excinfo:
        await _testing.custom_host_call(Streams(), "stream")
    assert message_of(excinfo) == (
        "CustomProvider::stream() over a Python instance is not yet supported; call stream() directly on the "
        "Python object")
    assert len(message_of(excinfo)) == 113


class Failing:
    async def generate_image(self, request):
        raise ValueError("boom")

    def upscale_image(self, request):  # not async
        return IMAGE

    def remove_background(self, request):
        raise KeyError("nope")

    text_to_video = 5  # not callable

    async def image_to_video(self, request):
        return None

    async def transcribe(self, request):
        return {"text": "t", "timing": {}, "metadata": None}

    async def delete_voice(self, voice):
        return None

    async def generate_3d(self, request):
        return ploven.VoiceHandle(id="i", name="n", provider="p")


@pytest.mark.parametrize(
    "method,argument,message",
    [
        ("generate_image", ploven.ImageRequest(prompt="p"), "custom error: host method `generate_image` raised: ValueError: boom"),
        ("upscale_image", ploven.UpscaleRequest(image_url="u", scale=1),
         "custom error: dispatch setup failed: TypeError: host method `upscale_image` did not return an awaitable "
         "coroutine (custom providers require `async def` methods): TypeError: object dict can't be used in 'await' "
         "expression"),
        ("remove_background", ploven.BackgroundRemovalRequest(image_url="u"),
         "custom error: dispatch setup failed: RuntimeError: host method `remove_background` raised before "
         "yielding a coroutine: KeyError: 'nope'"),
        ("text_to_video", ploven.VideoRequest(prompt="p"),
         "custom error: dispatch setup failed: RuntimeError: host method `text_to_video` raised before yielding a "
         "coroutine: TypeError: 'int' object is not callable"),
        ("image_to_video", ploven.VideoRequest(prompt="p"),
         "custom error: failed to decode result of `image_to_video`: ValueError: result did not match expected "
         "schema: invalid type: null, expected struct VideoResult"),
        ("transcribe", ploven.TranscriptionRequest(audio_url="u"),
         "custom error: failed to decode result of `transcribe`: ValueError: result did not match expected schema: "
         "missing field `segments`"),
        ("generate_3d", ploven.ThreeDRequest(),
         "custom error: failed to decode result of `generate_3d`: ValueError: failed to depythonize result: "
         "unsupported type VoiceHandle"),
    ],
)
async def test_failures_have_their_texts(method, argument, message):
    with pytest.raises(ploven.ProviderError) as excinfo:
        await _testing.custom_host_call(Failing(), method, argument)
    assert message_of(excinfo) == message
    assert excinfo.value.provider == "custom"


async def test_delete_voice_accepts_any_value_and_host_stays_usable():
    host = Failing()
    voice = ploven.VoiceHandle(id="v", name="n", provider="p")
    assert await _testing.custom_host_call(host, "delete_voice", voice) is None
    with pytest.raises(ploven.ProviderError):
        await _testing.custom_host_call(host, "generate_image", ploven.ImageRequest(prompt="p"))
    assert await _testing.custom_host_call(host, "delete_voice", voice) is None


def test_no_event_loop_fails_the_setup():
    assert _testing.custom_host_call_without_loop(Recorder()) == (
        "custom error: dispatch setup failed: RuntimeError: no running event loop")


def test_ids_come_from_the_object():
    class Named:
        def provider_id(self):
            return "svc"

    class Broken:
        @property
        def provider_id(self):
            raise RuntimeError("no")

        model_id = 3

    assert _testing.custom_host_ids(Named(), "d") == ("svc", "svc")
    assert _testing.custom_host_ids(Broken(), "d") == ("d", "d")


async def test_context_variables_reach_the_host_and_calls_run_concurrently():
    import contextvars

    var = contextvars.ContextVar("who", default="nobody")
    all_in = asyncio.Barrier(3)  # no call returns before all three are running

    class Waiting:
        async def generate_image(self, request):
            await all_in.wait()
            return {**IMAGE, "metadata": {"who": var.get()}}

    var.set("caller")
    host = Waiting()
    calls = [asyncio.ensure_future(_testing.custom_host_call(host, "generate_image", ploven.ImageRequest(prompt="p")))
             for _ in range(3)]
    results = await asyncio.gather(*calls)
    assert [r.metadata for r in results] == [{"who": "caller"}] * 3


async def test_reentry_through_the_same_method_is_refused():
    class Recursing:
        async def generate_image(self, request):
            # What awaiting the base class's method does: the same dispatch again, from inside this one.
            return await _testing.custom_host_call(self, "generate_image", ploven.ImageRequest(prompt="again"))

        async def list_voices(self):
            return await _testing.custom_host_call(self, "list_voices")

        async def upscale_image(self, request):
            # Another method of the same host is not re-entry.
            await _testing.custom_host_call(self, "remove_background", ploven.BackgroundRemovalRequest(image_url="u"))
            return IMAGE

        async def remove_background(self, request):
            return IMAGE

    host = Recursing()
    with pytest.raises(ploven.ProviderError) as excinfo:
        await asyncio.wait_for(_testing.custom_host_call(host, "generate_image", ploven.ImageRequest(prompt="p")), 30)
    assert message_of(excinfo) == (
        "custom error: host method `generate_image` raised: UnsupportedError: CustomProvider::generate_image not "
        "implemented on Python class")
    with pytest.raises(ploven.ProviderError) as excinfo:
        await asyncio.wait_for(_testing.custom_host_call(host, "list_voices"), 30)
    assert "CustomProvider::list_voices not implemented on Python class" in message_of(excinfo)
    assert isinstance(await _testing.custom_host_call(host, "upscale_image", ploven.UpscaleRequest(image_url="u", scale=2)),
                      ploven.ImageResult)


async def test_a_released_host_is_refused():
    with pytest.raises(ploven.ProviderError) as excinfo:
        await _testing.custom_host_call(Recorder(), "generate_image", ploven.ImageRequest(prompt="p"), released=True)
    assert message_of(excinfo).startswith("custom error: dispatch setup failed: ReferenceError: ")


@dataclasses.dataclass
class ImageShape:
    images: list
    timing: dict
    metadata: dict


@pytest.mark.parametrize(
    "kind,value,message",
    [
        ("image", None, "invalid type: null, expected struct ImageResult"),
        ("voices", None, "invalid type: null, expected a sequence"),
        ("image", {"images": [], "timing": {}}, "missing field `metadata`"),
        ("image", {"timing": {}}, "missing field `images`"),
        ("image", {"images": [], "timing": None, "metadata": {}}, "invalid type: null, expected struct RequestTiming"),
        ("image", {"images": [], "timing": {}, "metadata": {}, "cost": "1", "usage": 3},
         "invalid type: string \"1\", expected f64"),
        ("image", {"images": [], "timing": {}, "metadata": {}, "image_count": True},
         "invalid type: boolean `true`, expected u32"),
        ("image", {"images": [{"media": {"media_type": {"type": "png"}, "metadata": {}}, "width": 1.0}], "timing": {},
                   "metadata": {}}, "invalid type: floating point `1.0`, expected u32"),
        ("image", {"images": [{"media": {"media_type": {"type": "png"}, "metadata": {}}, "width": -1}], "timing": {},
                   "metadata": {}}, "invalid value: integer `-1`, expected u32"),
        ("image", {"images": [{"media": {"media_type": "png", "metadata": {}}}], "timing": {}, "metadata": {}},
         "invalid type: string \"png\", expected internally tagged enum MediaType"),
        ("image", {"images": [{"media": {"media_type": {"type": "other"}, "metadata": {}}}], "timing": {},
                   "metadata": {}}, "missing field `mime`"),
        ("audio", {"audio": [{"media": {"media_type": {"type": "mp3"}, "metadata": {}}, "channels": 300}],
                   "timing": {}, "metadata": {}}, "invalid value: integer `300`, expected u8"),
        ("audio", {"audio": [], "timing": {}, "metadata": {}, "audio_seconds": float("nan")},
         "invalid type: null, expected f64"),
        ("model", {}, "missing field `model`"),
        ("image", [[], {}, None], "invalid length 5, expected struct ImageResult with 6 elements"),
        ("image", [[], {}, None, None, 0, {}, 1], "invalid length 7, expected fewer elements in array"),
        ("embedding", {"embeddings": [[1, None]], "model": "m", "metadata": None}, "invalid type: null, expected f32"),
    ],
)
def test_schema_failures(kind, value, message):
    with pytest.raises(ValueError) as excinfo:
        _testing.decode_host_result(kind, value)
    assert message_of(excinfo) == "result did not match expected schema: " + message


@pytest.mark.parametrize(
    "value,message",
    [
        ({"images": [], "timing": {}, "metadata": {}, "x": b"1"}, "invalid type: byte array, expected any valid JSON value"),
        ({"images": [], "timing": {}, "metadata": {1: 2}}, "key must be a string"),
        ({"images": [], "timing": {}, "metadata": {"n": 2**64}}, "JSON number out of range"),
        (ploven.ImageRequest(prompt="p"), "unsupported type ImageRequest"),
    ],
)
def test_conversion_failures(value, message):
    with pytest.raises(ValueError) as excinfo:
        _testing.decode_host_result("image", value)
    assert message_of(excinfo) == "failed to depythonize result: " + message


def test_accepted_shapes():
    result = _testing.decode_host_result("image", {"images": [], "timing": {}, "metadata": {}, "cost": float("nan")})
    assert result.cost is None and result.images == [] and result.timing.total_ms is None
    assert _testing.decode_host_result("image", ImageShape([], {}, {})).metadata == {}
    assert _testing.decode_host_result("image", ([], {}, None, None, 0, {})).cost is None
    assert _testing.decode_host_result("model", {"model": "m"}).model == "m"
    assert _testing.decode_host_result("voices", []) == []
    assert _testing.decode_host_result("embedding", {"embeddings": [[1, 2]], "model": "m", "metadata": None}) == 1
    usage = {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}
    assert _testing.decode_host_result("transcription", {"text": "t", "segments": [], "timing": {}, "metadata": None,
                                                         "usage": usage}).text == "t"
