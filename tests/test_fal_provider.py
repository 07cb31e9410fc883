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
