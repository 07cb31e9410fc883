"""Compute records (requests, results, voice handles, job records), the compute job front end and the
capability provider base classes."""

import asyncio

import pytest

import ploven
from ploven import _testing

REQUESTS = [
    ploven.ImageRequest, ploven.UpscaleRequest, ploven.VideoRequest, ploven.SpeechRequest, ploven.VoiceCloneRequest,
    ploven.MusicRequest, ploven.ThreeDRequest, ploven.BackgroundRemovalRequest, ploven.TranscriptionRequest,
]


def test_request_fields_defaults_and_reprs():
    image = ploven.ImageRequest(prompt="a cat")
    assert (image.negative_prompt, image.width, image.height, image.num_images, image.model) == (None,) * 5
    assert repr(image) == 'ImageRequest(prompt="a cat")'
    assert not hasattr(image, "parameters")
    three_d = ploven.ThreeDRequest()
    assert three_d.prompt == "" and repr(three_d) == 'ThreeDRequest(prompt="")'
    up = ploven.UpscaleRequest(image_url="u", scale=2)
    assert up.scale == 2.0 and repr(up) == 'UpscaleRequest(image_url="u", scale=2)'
    up = ploven.UpscaleRequest(image_url="u", scale=0.1)
    assert up.scale == 0.10000000149011612 and repr(up) == 'UpscaleRequest(image_url="u", scale=0.1)'
    transcription = ploven.TranscriptionRequest(audio_url="u")
    assert transcription.diarize is False
    from_file = ploven.TranscriptionRequest.from_file("no/such.wav", diarize=True)
    assert from_file.audio_url == "" and from_file.diarize and repr(from_file) == 'TranscriptionRequest(audio_url="")'
    voice = ploven.VoiceCloneRequest(name="n", reference_urls=("a", "b"))
    urls = voice.reference_urls
    urls.append("c")
    assert voice.reference_urls == ["a", "b"]
    assert repr(ploven.VoiceCloneRequest(name="n", reference_urls=[])) == 'VoiceCloneRequest(name="n", reference_urls=[])'
    assert repr(ploven.SpeechRequest(text="say \"hi\"\\\n'é")) == 'SpeechRequest(text="say \\"hi\\"\\\\\\n\'é")'
    assert ploven.ThreeDRequest.__text_signature__ == "(*, prompt=..., image_url=None, format=None, model=None, parameters=None)"


@pytest.mark.parametrize(
    "build,error",
    [
        (lambda: ploven.ImageRequest("p"), TypeError),
        (lambda: ploven.UpscaleRequest(image_url="u"), TypeError),
        (lambda: ploven.ThreeDRequest(prompt=None), TypeError),
        (lambda: ploven.ImageRequest(prompt="p", width=-1), OverflowError),
        (lambda: ploven.ImageRequest(prompt="p", width=4294967296), OverflowError),
        (lambda: ploven.ImageRequest(prompt="p", width=1.5), TypeError),
        (lambda: ploven.TranscriptionRequest(audio_url="u", diarize=None), TypeError),
        (lambda: ploven.TranscriptionRequest(audio_url="u", diarize=1), TypeError),
        (lambda: ploven.TranscriptionRequest.from_file(__import__("pathlib").Path("a.wav")), TypeError),
        (lambda: ploven.VoiceCloneRequest(name="n", reference_urls="abc"), TypeError),
        (lambda: ploven.VoiceCloneRequest(name="n", reference_urls=["a", 1]), TypeError),
        (lambda: ploven.ImageRequest(prompt="p", parameters={"x": object()}), TypeError),
    ],
)
def test_request_refusals(build, error):
    with pytest.raises(error):
        build()


def test_request_classes_are_final_and_immutable():
    assert ploven.ImageRequest(prompt="p", width=4294967295).width == 4294967295
    assert ploven.ImageRequest(prompt="p", width=True).width == 1
    for cls in REQUESTS:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    request = ploven.ImageRequest(prompt="p")
    with pytest.raises(AttributeError):
        request.prompt = "q"
    with pytest.raises(AttributeError):
        request.other = 1


def test_voice_handle_and_job_status():
    voice = ploven.VoiceHandle(id="i", name="n", provider="p")
    assert (voice.language, voice.description, voice.metadata) == (None, None, {})
    assert repr(voice) == 'VoiceHandle(id="i", name="n", provider="p")'
    with pytest.raises(TypeError):
        ploven.VoiceHandle("i", "n", "p")
    with pytest.raises(TypeError, match="argument 'id'"):
        ploven.VoiceHandle(id=1, name="n", provider="p")

    failed = ploven.JobStatus.failed("")
    assert failed.error == "" and repr(failed) == 'JobStatus.failed("")'
    assert ploven.JobStatus.failed(error="a") == ploven.JobStatus.failed("a")
    assert ploven.JobStatus.failed("a") != ploven.JobStatus.failed("b")
    assert ploven.JobStatus.failed("a") != ploven.JobStatus.cancelled()
    queued = ploven.JobStatus.queued()
    assert repr(queued) == "JobStatus.queued" and queued.error is None
    assert (queued == "queued") is False and (queued != "queued") is True
    assert queued.kind == ploven.JobStatus.QUEUED and ploven.JobStatus.FAILED == "failed"
    assert repr(ploven.JobStatus.failed('say "x"\n\'')) == 'JobStatus.failed("say \\"x\\"\\n\'")'
    with pytest.raises(TypeError):
        hash(queued)
    with pytest.raises(TypeError):
        sorted([queued, ploven.JobStatus.running()])
    with pytest.raises(TypeError):
        ploven.JobStatus()
    with pytest.raises(TypeError):
        ploven.JobStatus.failed(3)


def test_compute_request():
    request = ploven.ComputeRequest(model="m", input={"a": [1]}, webhook="https://h")
    assert repr(request) == "ComputeRequest(model='m')"
    got = request.input
    got["a"].append(2)
    assert request.input == {"a": [1]} and request.webhook == "https://h"
    assert ploven.ComputeRequest(model="m", input=None).input is None
    with pytest.raises(TypeError):
        ploven.ComputeRequest("m", {})
    with pytest.raises(TypeError, match="argument 'model'"):
        ploven.ComputeRequest(model=1, input=object())
    with pytest.raises(TypeError):
        ploven.Compute()
    with pytest.raises(TypeError):
        ploven.JobHandle()
    with pytest.raises(TypeError, match="argument 'provider'"):
        ploven.Compute.from_fal(object())


async def test_compute_jobs_through_their_states():
    compute = _testing.scripted_compute()
    job = await compute.submit(ploven.ComputeRequest(model="m", input={"x": 1}))
    assert repr(job) == "JobHandle(id='job-1', provider='scripted', model='m')"
    assert job.submitted_at == job["submitted_at"] == "2024-05-01T12:30:05.250+00:00"
    assert (job["id"], job["model"], job["provider"]) == ("job-1", "m", "scripted")
    with pytest.raises(KeyError) as excinfo:
        job["ID"]
    assert excinfo.value.args == ("ID",)
    with pytest.raises(TypeError):
        job[0]
    assert [await compute.status(job) for _ in range(3)] == ["queued", "running", "completed"]
    result = await compute.await_completion(job=job)
    assert result.output == {"x": 1} and result.cost == 0.5 and result.metadata == {"polls": 3}
    assert result.job == {"id": "job-1", "model": "m", "provider": "scripted",
                          "submitted_at": "2024-05-01T12:30:05.250Z"}

    failing = await compute.submit(ploven.ComputeRequest(model="fail", input=None))
    assert [await compute.status(failing) for _ in range(3)] == ["queued", "running", "failed"]
    with pytest.raises(ploven.PlovenError):
        await compute.await_completion(failing)

    cancelled = await compute.submit(ploven.ComputeRequest(model="m", input=None))
    assert await compute.cancel(cancelled) is None
    assert await compute.status(cancelled) == "cancelled"
    with pytest.raises(ploven.ProviderError, match="submit refused"):
        await compute.submit(ploven.ComputeRequest(model="refuse", input=None))
    with pytest.raises(TypeError, match="argument 'request'"):
        compute.submit(ploven.ImageRequest(prompt="p"))
    with pytest.raises(TypeError, match="argument 'job'"):
        compute.status("job-1")


def test_compute_needs_a_running_loop():
    compute = _testing.scripted_compute()
    with pytest.raises(RuntimeError):
        compute.submit(ploven.ComputeRequest(model="m", input=None))


BASES = {
    ploven.TTSProvider: [("text_to_speech", ploven.SpeechRequest(text="t"))],
    ploven.MusicProvider: [("generate_music", ploven.MusicRequest(prompt="p")), ("generate_sfx", ploven.MusicRequest(prompt="p"))],
    ploven.ImageProvider: [("generate_image", ploven.ImageRequest(prompt="p")),
                           ("upscale_image", ploven.UpscaleRequest(image_url="u", scale=2))],
    ploven.ImageGenProvider: [("generate_image", ploven.ImageRequest(prompt="p")),
                              ("upscale_image", ploven.UpscaleRequest(image_url="u", scale=2))],
    ploven.VideoProvider: [("text_to_video", ploven.VideoRequest(prompt="p")), ("image_to_video", ploven.VideoRequest(prompt="p"))],
    ploven.ThreeDProvider: [("generate_3d", ploven.ThreeDRequest())],
    ploven.BackgroundRemovalProvider: [("remove_background", ploven.BackgroundRemovalRequest(image_url="u"))],
    ploven.VoiceProvider: [("clone_voice", ploven.VoiceCloneRequest(name="n", reference_urls=[])),
                           ("delete_voice", ploven.VoiceHandle(id="i", name="n", provider="p"))],
    ploven.LLMProvider: [("complete", ploven.ModelRequest(messages=[])), ("stream", ploven.ModelRequest(messages=[]))],
    ploven.EmbeddingProvider: [("embed", ["a", "b"]), ("embed", ("a",))],
    ploven.VcProvider: [("convert_voice", ploven.VoiceCloneRequest(name="n", reference_urls=[])),
                        ("clone_voice", ploven.VoiceCloneRequest(name="n", reference_urls=[]))],
}


@pytest.mark.parametrize("cls", list(BASES), ids=lambda c: c.__name__)
def test_capability_bases_refuse_until_overridden(cls):
    instance = cls()
    assert (instance.provider_id, instance.base_url, instance.memory_estimate_bytes) == (None, None, None)
    for name, argument in BASES[cls]:
        with pytest.raises(NotImplementedError) as excinfo:
            getattr(instance, name)(argument)
        assert str(excinfo.value) == f"subclass must override {name}()"
        with pytest.raises(TypeError):
            getattr(instance, name)(None)
    with pytest.raises(AttributeError):
        instance.provider_id = "x"
    with pytest.raises(AttributeError):
        instance.anything = 1


def test_capability_base_configuration():
    tts = ploven.TTSProvider(provider_id="p", base_url="u", memory_estimate_bytes=0)
    assert (tts.provider_id, tts.base_url, tts.memory_estimate_bytes) == ("p", "u", 0)
    tts.__init__(provider_id="q")
    assert (tts.provider_id, tts.base_url) == ("q", None)
    with pytest.raises(TypeError, match="ModelPricing"):
        tts.__init__(pricing={})
    tts.__init__(provider_id="q", pricing=ploven.ModelPricing(input_per_million=1.0, output_per_million=2.0))
    assert tts.provider_id == "q"
    assert ploven.TTSProvider(memory_estimate_bytes=2**64 - 1).memory_estimate_bytes == 2**64 - 1
    assert ploven.TTSProvider(memory_estimate_bytes=True).memory_estimate_bytes == 1
    for bad, error in [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError), ("1", TypeError)]:
        with pytest.raises(error):
            ploven.TTSProvider(memory_estimate_bytes=bad)
    with pytest.raises(TypeError):
        ploven.VideoProvider(1)
    with pytest.raises(TypeError):
        ploven.VideoProvider(model="m")
    for call in (lambda e: e.embed("abc"), lambda e: e.embed(["a", 1])):
        with pytest.raises(TypeError):
            call(ploven.EmbeddingProvider())
    for name in ("dimensions",):
        with pytest.raises(NotImplementedError):
            getattr(ploven.EmbeddingProvider(), name)()
        with pytest.raises(TypeError):
            getattr(ploven.EmbeddingProvider(), name)(1)
    with pytest.raises(NotImplementedError):
        ploven.VoiceProvider().list_voices()
    with pytest.raises(TypeError):
        ploven.VcProvider().convert_voice(ploven.SpeechRequest(text="t"))

    class Own(ploven.LLMProvider):
        def __init__(self, key):
            self.key = key

        async def complete(self, request):
            return "done"

    own = Own("k")
    assert own.provider_id is None and own.key == "k"
    with pytest.raises(NotImplementedError, match=r"subclass must override stream\(\)"):
        own.stream(ploven.ModelRequest(messages=[]))
    assert asyncio.run(own.complete(None)) == "done"

    class Calls(ploven.TTSProvider):
        def __init__(self):
            super().__init__(provider_id="mine")

    assert Calls().provider_id == "mine" and Calls().base_url is None


def test_result_objects_copy_out_on_every_read():
    image = _testing.decode_host_result("image", {
        "images": [{"media": {"url": "u", "media_type": {"type": "png"}, "metadata": {}}, "width": 2}],
        "timing": {"total_ms": 5}, "metadata": {"b": 1, "a": 2}, "cost": 0.0})
    assert repr(image) == str(image) == "ImageResult(...)"
    first = image.images
    first.append(None)
    assert len(image.images) == 1 and image.images[0].width == 2 and image.images is not image.images
    meta = image.metadata
    meta["c"] = 3
    assert list(image.metadata) == ["a", "b"] and image.cost == 0.0 and image.timing.total_ms == 5
    transcription = _testing.decode_host_result("transcription", {
        "text": "t", "language": "", "timing": {}, "metadata": None,
        "segments": [{"text": 'a "q"\n', "start": 0, "end": 1.5}, {"text": "b", "start": 1e-7, "end": 2, "speaker": "A"}]})
    assert transcription.language == "" and transcription.metadata is None and transcription.cost is None
    first, second = transcription.segments
    assert repr(first) == 'TranscriptionSegment(text="a \\"q\\"\\n", start=0, end=1.5, speaker=None)'
    assert repr(second) == 'TranscriptionSegment(text="b", start=0.0000001, end=2, speaker=Some("A"))'
    assert (first.start, first.end, second.speaker) == (0.0, 1.5, "A")
    with pytest.raises(TypeError):
        ploven.ImageResult()
    with pytest.raises(TypeError):
        ploven.TranscriptionSegment()
