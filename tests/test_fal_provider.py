"""FalProvider and FalEmbeddingModel against the mock server's fal queue and direct-run routes."""

import asyncio
import json

import pytest

import ploven
from ploven import ChatMessage, FalLlmEndpointKind, FalOptions, FalProvider, ModelOptions, RetryConfig, ToolDefinition

hooks = ploven._testing


def fal(mock, **options):
    options.setdefault("api_key", "test-key")
    provider = FalProvider(options=FalOptions(base_url=mock.url("/fal-queue"), **options))
    return hooks.fal_for_mock(provider, 0.001, mock.url("/fal-run"))


def test_construction_repr_and_http_client(monkeypatch):
    monkeypatch.delenv("FAL_KEY", raising=False)
    with pytest.raises(ploven.AuthError, match="no API key for fal: set the FAL_KEY environment variable"):
        FalProvider()
    monkeypatch.setenv("FAL_KEY", "env-key")
    provider = FalProvider(options=None)
    assert provider.model_id == "anthropic/claude-sonnet-4.5"
    assert repr(FalProvider(options=FalOptions(model="it's"))) == "FalProvider(model_id='it's')"
    with pytest.raises(TypeError, match="options"):
        FalProvider(options={"api_key": "x"})
    with pytest.raises(TypeError):
        FalProvider(FalOptions())
    first, second = provider.http_client(), provider.http_client()
    assert first is not second and hooks.http_same_client(first, second)
    assert "env-key" not in repr(provider) + repr(first)


async def test_complete_sends_the_chat_body_and_drops_tool_choice(mock):
    provider = fal(mock)
    options = ModelOptions(temperature=0.5, max_tokens=7, model="m/x", tool_choice="auto",
                           tools=[ToolDefinition(name="t", description="d", parameters={"type": "object"})])
    response = await provider.complete([ChatMessage.user("hello")], options)
    assert (response.content, response.model, response.finish_reason) == ("Hi", "m/x", "stop")
    [request] = mock.log()
    assert request.path == "/fal-run/openrouter/router/openai/v1/chat/completions"
    assert request.header("authorization") == "Key test-key"
    body = request.json()
    assert "tool_choice" not in body
    assert body["max_tokens"] == 7 and body["model"] == "m/x" and body["tools"][0]["function"]["name"] == "t"
    assert list(json.loads(request.body)) == sorted(body)


async def test_complete_through_the_queue_and_its_errors(mock):
    provider = fal(mock, endpoint=FalLlmEndpointKind.AnyLlm)
    mock.script("GET", "/fal-queue/fal-ai/any-llm/requests/req-1", {"body": json.dumps({"output": "from queue"})})
    response = await provider.complete([ChatMessage.user("hi")])
    assert response.content == "from queue"
    assert [r.method + " " + r.path for r in mock.log()][0] == "POST /fal-queue/fal-ai/any-llm"
    mock.script("POST", "/fal-queue/fal-ai/any-llm", {"status": 401})
    with pytest.raises(ploven.AuthError):
        await provider.complete([ChatMessage.user("hi")])
    mock.script("POST", "/fal-queue/fal-ai/any-llm", {"status": 500, "body": "{\"detail\": \"down\"}"})
    with pytest.raises(ploven.ProviderError) as error:
        await provider.complete([ChatMessage.user("hi")])
    assert error.value.status == 500 and error.value.detail == "down"


async def test_stream_calls_back_per_chunk_and_resolves_to_an_empty_tuple(mock):
    chunks = []
    assert await fal(mock).stream([ChatMessage.user("hi")], chunks.append) == ()
    assert chunks == [{"delta": "Hi", "finish_reason": None, "tool_calls": []},
                      {"delta": None, "finish_reason": "stop", "tool_calls": []}]
    chunks.clear()
    assert await fal(mock, endpoint=FalLlmEndpointKind.OpenRouter).stream([ChatMessage.user("hi")], chunks.append) == ()
    assert [c["delta"] for c in chunks] == ["He", "llo"] and chunks[-1]["finish_reason"] == "stop"
    assert mock.log()[-1].path == "/fal-run/openrouter/router/stream"

    awaited = []

    async def coroutine_callback(chunk):  # awaited on the caller's loop, chunk by chunk
        await asyncio.sleep(0)
        awaited.append(chunk["delta"])

    assert await fal(mock).stream([ChatMessage.user("hi")], coroutine_callback) == ()
    assert awaited == ["Hi", None]
    with pytest.raises(TypeError):
        await fal(mock).stream([ChatMessage.user("hi")], None)
    mock.script("POST", "/fal-run/openrouter/router/openai/v1/chat/completions", {"status": 401})
    with pytest.raises(RuntimeError, match="^authentication failed: authentication failed$"):
        await fal(mock).stream([ChatMessage.user("hi")], chunks.append)

    def failing(chunk):
        raise KeyError("mine")

    with pytest.raises(KeyError, match="mine"):
        await fal(mock).stream([ChatMessage.user("hi")], failing)
    with pytest.raises(TypeError):
        await fal(mock).stream("hi", chunks.append)


async def test_embedding_model_embeds_through_the_queue(mock):
    model = fal(mock).embedding_model()
    mock.script("GET", "/fal-queue/openrouter/router/openai/v1/embeddings/requests/req-1",
                {"body": json.dumps({"data": [{"embedding": [0.5, 1]}], "usage": {"prompt_tokens": 2, "total_tokens": 2}})})
    response = await model.embed(["a"])
    assert response.embeddings == [[0.5, 1.0]] and response.usage["total_tokens"] == 2
    assert json.loads(mock.log()[0].body) == {"input": ["a"], "model": "openai/text-embedding-3-small"}
    mock.script("POST", "/fal-queue/openrouter/router/openai/v1/embeddings", {"status": 401})
    with pytest.raises(ValueError):
        await model.embed(["a"])
    with pytest.raises(TypeError, match="texts"):
        model.embed("a")


def test_embedding_models_and_retry_configs(mock):
    provider = fal(mock)
    model = provider.embedding_model()
    assert (model.model_id, model.dimensions) == ("openai/text-embedding-3-small", 1536)
    assert repr(model) == "FalEmbeddingModel(model_id='openai/text-embedding-3-small', dimensions=1536)"
    other = provider.embedding_model("custom/embed", 64)
    assert (other.model_id, other.dimensions) == ("custom/embed", 64)
    with pytest.raises(OverflowError):
        provider.embedding_model(dimensions=-1)
    with pytest.raises(TypeError, match="model"):
        provider.embedding_model(model=3)
    assert hooks.http_same_client(model.http_client(), provider.http_client())
    retried = provider.with_retry_config(RetryConfig(max_retries=1))
    assert isinstance(retried, FalProvider) and retried is not provider
    assert isinstance(model.with_retry_config(RetryConfig()), ploven.FalEmbeddingModel)
    with pytest.raises(TypeError, match="config"):
        provider.with_retry_config({"max_retries": 1})


async def test_calls_run_concurrently_on_one_provider(mock):
    provider = fal(mock, endpoint=FalLlmEndpointKind.AnyLlm)
    results = await asyncio.gather(*(provider.complete([ChatMessage.user(str(i))]) for i in range(8)))
    assert all(r.finish_reason == "stop" for r in results)
    assert sum(1 for r in mock.log() if r.method == "POST") == 8


# ---- compute jobs and media operations ----

URL = "https://files.example/out"


def script_result(mock, model, output):
    mock.script("GET", f"/fal-queue/{model}/requests/req-1", {"body": json.dumps(output)})


def media(result, name):
    return [item.media.url for item in getattr(result, name)]


# method, request, model submitted, scripted output, reading of the result, expected reading
MEDIA_CASES = [
    ("generate_image", lambda: ploven.ImageRequest(prompt="cat"), "fal-ai/flux/schnell",
     {"images": [{"url": URL + "1.png", "width": 8, "height": 8}, {"url": URL + "2.png"}]},
     lambda r: media(r, "images"), [URL + "1.png", URL + "2.png"]),
    ("upscale_image", lambda: ploven.UpscaleRequest(image_url="https://in/a.png", scale=2), "fal-ai/esrgan",
     {"image": {"url": URL + ".png"}}, lambda r: media(r, "images"), [URL + ".png"]),
    ("upscale_image_aura", lambda: ploven.UpscaleRequest(image_url="https://in/a.png", scale=2), "fal-ai/aura-sr",
     {"image": {"url": URL + ".png"}}, lambda r: media(r, "images"), [URL + ".png"]),
    ("upscale_image_clarity", lambda: ploven.UpscaleRequest(image_url="https://in/a.png", scale=2),
     "fal-ai/clarity-upscaler", {"image": {"url": URL + ".png"}}, lambda r: media(r, "images"), [URL + ".png"]),
    ("upscale_image_creative", lambda: ploven.UpscaleRequest(image_url="https://in/a.png", scale=2, model=""), "",
     None, None, None),
    ("upscale_image_creative", lambda: ploven.UpscaleRequest(image_url="https://in/a.png", scale=2, model="fal-ai/esrgan"),
     "fal-ai/esrgan", {"image": {"url": URL + ".png"}}, lambda r: media(r, "images"), [URL + ".png"]),
    ("remove_background", lambda: ploven.BackgroundRemovalRequest(image_url="https://in/a.png"), "fal-ai/birefnet",
     {"image": {"url": URL + ".png"}}, lambda r: media(r, "images"), [URL + ".png"]),
    ("text_to_video", lambda: ploven.VideoRequest(prompt="waves"), "fal-ai/minimax/video-01",
     {"video": {"url": URL + ".mp4"}}, lambda r: media(r, "videos"), [URL + ".mp4"]),
    ("image_to_video", lambda: ploven.VideoRequest(prompt="waves", image_url="https://in/a.png"),
     "fal-ai/kling-video/v2.1/pro/image-to-video", {"video": {"url": URL + ".mp4"}},
     lambda r: media(r, "videos"), [URL + ".mp4"]),
    ("text_to_speech", lambda: ploven.SpeechRequest(text="hello"), "fal-ai/kokoro",
     {"audio": {"url": URL + ".wav"}}, lambda r: media(r, "audio"), [URL + ".wav"]),
    ("text_to_speech", lambda: ploven.SpeechRequest(text="hello", model="my/tts"), "my/tts",
     {"audio_url": URL + ".mp3"}, lambda r: media(r, "audio"), [URL + ".mp3"]),
    ("generate_music", lambda: ploven.MusicRequest(prompt="jazz"), "fal-ai/stable-audio",
     {"audio_file": {"url": URL + ".wav"}}, lambda r: media(r, "audio"), [URL + ".wav"]),
    ("generate_sfx", lambda: ploven.MusicRequest(prompt="jazz"), "fal-ai/stable-audio",
     {"audio_file": {"url": URL + ".wav"}}, lambda r: media(r, "audio"), [URL + ".wav"]),
    ("transcribe", lambda: ploven.TranscriptionRequest(audio_url="https://in/a.wav", diarize=True), "fal-ai/whisper",
     {"text": "hi there", "chunks": [{"text": "hi", "timestamp": [0.0, 0.5], "speaker": "A"},
                                     {"text": "there", "timestamp": [0.5, 1.0], "speaker": "B"}]},
     lambda r: (r.text, [(s.text, s.speaker) for s in r.segments]), ("hi there", [("hi", "A"), ("there", "B")])),
    ("generate_3d", lambda: ploven.ThreeDRequest(prompt="cube"), "fal-ai/triposr",
     {"model_mesh": {"url": URL + ".glb"}}, lambda r: media(r, "models"), [URL + ".glb"]),
]


@pytest.mark.parametrize("method,make_request,model,output,read,expected", MEDIA_CASES,
                         ids=[f"{case[0]}-{case[2] or 'empty-model'}" for case in MEDIA_CASES])
async def test_media_operations_run_one_queue_job_and_read_its_output(mock, method, make_request, model, output,
                                                                      read, expected):
    provider = fal(mock)
    request = make_request()
    before = repr(request)
    if output is None:
        # An empty model is a model given: neither the preset nor the default replaces it.
        with pytest.raises(ploven.PlovenError):
            await getattr(provider, method)(request)
        assert mock.log()[0].path == "/fal-queue/"
        return
    script_result(mock, model, output)
    result = await getattr(provider, method)(request=request)
    assert read(result) == expected
    assert result.timing is not None
    assert repr(request) == before
    log = mock.log()
    assert [(r.method, r.path) for r in log][0] == ("POST", f"/fal-queue/{model}")
    assert [r.path for r in log].count(f"/fal-queue/{model}/requests/req-1/status") == 3
    assert all(r.header("authorization") == "Key test-key" for r in log)


async def test_compute_jobs_submit_status_run_and_cancel(mock):
    provider = fal(mock)
    request = ploven.ComputeRequest(model="fal-ai/echo", input={"x": 1}, webhook="https://hooks.example/done")
    job = await provider.submit(request)
    assert (job.id, job.provider, job.model) == ("req-1", "fal", "fal-ai/echo")
    assert mock.log()[0].query == "fal_webhook=https%3A%2F%2Fhooks.example%2Fdone"
    assert await provider.cancel(job) == ()
    assert [await provider.status(job) for _ in range(4)] == ["queued", "running", "completed", "completed"]
    assert await provider.cancel(job) == ()  # already finished: nothing to stop

    result = await provider.run(ploven.ComputeRequest(model="fal-ai/echo", input={"y": [2]}))
    assert result.output == {"echo": {"y": [2]}, "model": "fal-ai/echo"}
    assert [r.query for r in mock.log() if r.method == "POST"] == [mock.log()[0].query, ""]

    compute = ploven.Compute.from_fal(provider)
    second = await compute.submit(ploven.ComputeRequest(model="fal-ai/echo", input={}))
    assert (second.id, await compute.status(second)) == ("req-3", "queued")

    mock.script("GET", "/fal-queue/fal-ai/echo/requests/req-4/status",
                {"body": json.dumps({"status": "COMPLETED", "error": "out of memory"})})
    failed = await provider.submit(ploven.ComputeRequest(model="fal-ai/echo", input={}))
    assert await provider.status(failed) == "failed"


async def test_argument_and_engine_errors(mock):
    provider = fal(mock)
    job_request = ploven.ComputeRequest(model="fal-ai/echo", input={})
    for call, name in [(lambda: provider.status(job_request), "job"),
                       (lambda: provider.upscale_image({"image_url": "x"}), "request"),
                       (lambda: provider.generate_image(ploven.VideoRequest(prompt="p")), "request"),
                       (lambda: provider.transcribe(ploven.SpeechRequest(text="t")), "request"),
                       (lambda: provider.run(None), "request")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            call()
    with pytest.raises(TypeError):
        provider.generate_3d()
    with pytest.raises(TypeError, match="provider"):
        ploven.Compute.from_fal(object())
    assert mock.log() == []

    pending = provider.image_to_video(ploven.VideoRequest(prompt="p"))
    with pytest.raises(ploven.ValidationError, match="image_url is required for image-to-video"):
        await pending
    mock.script("POST", "/fal-queue/fal-ai/flux/schnell", {"status": 401})
    with pytest.raises(ploven.AuthError):
        await provider.generate_image(ploven.ImageRequest(prompt="p"))
    script_result(mock, "fal-ai/minimax/video-01", {"nothing": True})
    with pytest.raises(ploven.PlovenError, match="missing 'video' field in response"):
        await provider.text_to_video(ploven.VideoRequest(prompt="p"))
