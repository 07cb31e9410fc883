"""EmbeddingModel and EmbeddingResponse: factories, embeddings through hosted providers against the mock
server, Python subclasses (directly, through Memory and through the adapter's errors), and usage recording
of embeddings with sync and async emitters."""

import ast
import asyncio
import dataclasses
import json
import os
import subprocess
import sys
import textwrap

import pytest

import ploven
from ploven import (
    BlockingEmbeddingModel,
    RetryConfig,
    RetryEmbeddingModel,
    CohereProvider,
    EmbeddingModel,
    EmbeddingResponse,
    FireworksProvider,
    InMemoryBackend,
    Memory,
    ModelPricing,
    NoopUsageEmitter,
    OpenAiCompatConfig,
    OpenAiCompatEmbeddingModel,
    OpenAiCompatProvider,
    OpenAiEmbeddingModel,
    ProviderOptions,
    TogetherProvider,
    UsageEmitter,
    UsageRecordingEmbeddingModel,
    register_pricing,
)


def embeddings_reply(vectors, model="emb", prompt_tokens=5):
    data = [{"embedding": v, "index": i} for i, v in enumerate(vectors)]
    return {"status": 200, "headers": [["content-type", "application/json"]],
            "body": json.dumps({"data": data, "model": model,
                                "usage": {"prompt_tokens": prompt_tokens, "total_tokens": prompt_tokens}})}


def compat_config(mock):
    return OpenAiCompatConfig(provider_name="local", base_url=mock.url("/v1"), api_key="sk-test", default_model="m")


# ---- factories ----


def test_factories(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env")
    for key in ("TOGETHER_API_KEY", "COHERE_API_KEY", "FIREWORKS_API_KEY"):
        monkeypatch.delenv(key, raising=False)
    default = EmbeddingModel.openai()
    assert (default.model_id, default.dimensions) == ("text-embedding-3-small", 1536)
    assert repr(default) == "EmbeddingModel(model_id='text-embedding-3-small', dimensions=1536)"
    assert (EmbeddingModel.openai(model="big").model_id, EmbeddingModel.openai(model="big").dimensions) == ("big", 1536)
    assert EmbeddingModel.openai(dimensions=256).dimensions == 256
    ignored = EmbeddingModel.openai(options=ProviderOptions(model="x", base_url="http://elsewhere"))
    assert ignored.model_id == "text-embedding-3-small"
    key = ProviderOptions(api_key="k")
    assert (EmbeddingModel.cohere(options=ProviderOptions(api_key="k", model="c")).model_id,
            EmbeddingModel.cohere(options=key).dimensions) == ("c", 1024)
    assert EmbeddingModel.together(options=ProviderOptions(api_key="k", model="t")).dimensions == 768
    assert EmbeddingModel.fireworks(options=key).model_id == "nomic-ai/nomic-embed-text-v1.5"
    with pytest.raises(ploven.AuthError):
        EmbeddingModel.together()
    assert (TogetherProvider(options=key).embedding_model().model_id,
            FireworksProvider(options=key).embedding_model().dimensions,
            CohereProvider(options=key).embedding_model().model_id) == (
        "togethercomputer/m2-bert-80M-8k-retrieval", 768, "embed-v4.0")
    with pytest.raises(OverflowError):
        EmbeddingModel.openai(dimensions=-1)
    # __init__ on a factory-built model changes nothing
    default.__init__(model_id="other")
    assert default.model_id == "text-embedding-3-small"


def test_compat_provider_embedding_model(mock):
    provider = OpenAiCompatProvider(config=compat_config(mock))
    with pytest.raises(TypeError):
        provider.embedding_model(model="m")
    with pytest.raises(OverflowError):
        provider.embedding_model(model="m", dimensions=-1)
    model = provider.embedding_model(model="m", dimensions=8)
    assert type(model) is EmbeddingModel and (model.model_id, model.dimensions) == ("m", 8)


# ---- embed through providers ----


async def test_embed_through_providers(mock):
    mock.script("POST", "/v1/embeddings", embeddings_reply([[0.5, 1.0], [2.0, -1.0]], model="served"))
    mock.script("POST", "/v1/embeddings", embeddings_reply([[1.0]]))
    mock.script("POST", "/v1/embeddings", embeddings_reply([[3.0]]))
    model = OpenAiCompatProvider(config=compat_config(mock)).embedding_model(model="m", dimensions=2)
    response = await model.embed(["a", "b"])
    assert isinstance(response, EmbeddingResponse)
    assert response.embeddings == [[0.5, 1.0], [2.0, -1.0]] and response.model == "served"
    assert response.usage == {"prompt_tokens": 5, "completion_tokens": 0, "total_tokens": 5, "reasoning_tokens": 0,
                              "cached_input_tokens": 0, "audio_input_tokens": 0, "audio_output_tokens": 0}
    assert repr(response) == "EmbeddingResponse(model='served', embeddings=2)"
    assert response.embeddings is not response.embeddings
    free = OpenAiCompatEmbeddingModel(config=compat_config(mock), model="m", dimensions=1)
    assert (await free.embed(("x",))).embeddings == [[1.0]]
    preset = EmbeddingModel.together(options=ProviderOptions(api_key="k", base_url=mock.url("/v1")))
    assert (await preset.embed(["y"])).embeddings == [[3.0]]
    sent = [r.json() for r in mock.log()]
    assert sent[0]["input"] == ["a", "b"] and sent[0]["model"] == "m" and sent[1]["input"] == ["x"]
    with pytest.raises(TypeError, match="texts"):
        model.embed("abc")
    with pytest.raises(TypeError):
        EmbeddingResponse()


async def test_embed_errors_map_to_builtin_exceptions(mock):
    mock.script("POST", "/v1/embeddings", {"status": 500, "body": "down"})
    mock.script("POST", "/v1/embeddings", {"status": 401, "body": "no"})
    model = OpenAiCompatProvider(config=compat_config(mock)).embedding_model(model="m", dimensions=2)
    with pytest.raises(RuntimeError, match="^LLM error: "):
        await model.embed(["a"])
    with pytest.raises(ValueError):
        await model.embed(["a"])


# ---- subclasses ----


class Hashing(EmbeddingModel):
    def __init__(self, size, shape="response"):
        super().__init__(model_id="hashing", dimensions=size)
        self.size, self.shape, self.seen = size, shape, []

    async def embed(self, texts):
        self.seen.append(list(texts))
        await asyncio.sleep(0)
        vectors = [[float(len(t))] * self.size for t in texts]
        if self.shape == "dict":
            return {"embeddings": vectors, "model": "hashing", "metadata": None, "usage": {
                "prompt_tokens": 2, "completion_tokens": 0, "total_tokens": 2}, "cost": 0.25}
        if self.shape == "dataclass":
            return Reply(vectors, "hashing", {"k": 1})
        if self.shape == "bad":
            return {"embeddings": vectors}
        return await super().embed(texts)


@dataclasses.dataclass
class Reply:
    embeddings: list
    model: str
    metadata: dict


def test_subclass_description():
    bare = EmbeddingModel()
    assert (bare.model_id, bare.dimensions) == ("", 0)
    described = EmbeddingModel(model_id="a", dimensions=3, pricing=ModelPricing(input_per_million=1.0))
    assert (described.model_id, described.dimensions) == ("a", 3)
    with pytest.raises(NotImplementedError, match="subclass must override embed"):
        described.embed(["x"])
    with pytest.raises(TypeError, match="texts"):
        described.embed("x")

    class Positional(EmbeddingModel):
        def __init__(self, a, b):
            pass

    assert (Positional(1, 2).model_id, Positional(1, 2).dimensions) == ("", 0)
    twice = Hashing(2)
    EmbeddingModel.__init__(twice, dimensions=4)
    assert (twice.model_id, twice.dimensions) == ("", 4)
    with pytest.raises(TypeError, match="pricing"):
        EmbeddingModel(pricing=1.0)


async def test_memory_uses_a_subclass_through_the_adapter():
    for shape in ("dict", "dataclass"):
        model = Hashing(64, shape)
        memory = Memory(model, InMemoryBackend())
        entry_id = await memory.add("e1", "hello")
        assert entry_id and model.seen == [["hello"]]
    bad = Memory(Hashing(64, "bad"), InMemoryBackend())
    with pytest.raises(Exception, match="missing field `model`"):
        await bad.add("e1", "x")
    raising = Memory(Hashing(64, "response"), InMemoryBackend())  # calls the base embed: NotImplementedError
    with pytest.raises(Exception, match="subclass embed\\(\\) raised"):
        await raising.add("e1", "x")


class Sink(UsageEmitter):
    def __init__(self):
        self.events = []

    def emit(self, event):
        self.events.append(event)


class AsyncSink(Sink):
    async def emit(self, event):
        await asyncio.sleep(0)
        self.events.append(event)


async def test_usage_recording_of_embeddings(mock):
    model_id = "emb-recorded-model-x1"
    register_pricing(model_id, ModelPricing(input_per_million=2.0, output_per_million=0.0))
    for sink in (Sink(), AsyncSink()):
        mock.script("POST", "/v1/embeddings", embeddings_reply([[1.0, 2.0]], prompt_tokens=500000))
        mock.script("POST", "/v1/embeddings", {"status": 500, "body": "down"})
        inner = OpenAiCompatProvider(config=compat_config(mock)).embedding_model(model=model_id, dimensions=2)
        recorder = UsageRecordingEmbeddingModel(inner, sink, "label", run_id="12345678-1234-5678-1234-567812345678")
        assert (recorder.model_id, recorder.dimensions) == (model_id, 2)
        assert repr(recorder) == f"UsageRecordingEmbeddingModel(model_id='{model_id}', dimensions=2)"
        assert (await recorder.embed(["a"])).embeddings == [[1.0, 2.0]]
        assert len(sink.events) == 1, "the event arrived before embed returned"
        event = sink.events[0]
        assert (event.provider, event.model, event.total_tokens) == ("label", model_id, 500000)
        assert event.cost_usd == pytest.approx(1.0)
        assert str(event.run_id) == "12345678-1234-5678-1234-567812345678"
        with pytest.raises(RuntimeError, match="^LLM error: "):
            await recorder.embed(["a"])
        assert len(sink.events) == 1, "a failed call emits nothing"


def test_usage_recording_embedding_refusals():
    inner = EmbeddingModel.openai(options=ProviderOptions(api_key="k"))
    with pytest.raises(ValueError, match="^UsageRecordingEmbeddingModel: source EmbeddingModel has no inner provider$"):
        UsageRecordingEmbeddingModel(Hashing(2), Sink(), "x")
    with pytest.raises(TypeError, match="model"):
        UsageRecordingEmbeddingModel(object(), Sink(), "x")
    with pytest.raises(TypeError, match="^expected NoopUsageEmitter or UsageEmitter subclass$"):
        UsageRecordingEmbeddingModel(inner, object(), "x")
    with pytest.raises(ValueError, match="^invalid run_id UUID: "):
        UsageRecordingEmbeddingModel(inner, NoopUsageEmitter(), "x", run_id="nope")


# ---- retry and blocking wrappers ----


async def test_retry_embedding_model(mock):
    mock.script("POST", "/v1/embeddings", {"status": 503, "body": "busy"}, embeddings_reply([[1.0, 2.0]]))
    inner = OpenAiCompatProvider(config=compat_config(mock)).embedding_model(model="m", dimensions=2)
    retrying = RetryEmbeddingModel(inner, RetryConfig(max_retries=2, initial_delay_ms=1, jitter=False))
    assert (retrying.model_id, retrying.dimensions) == ("m", 2)
    assert repr(retrying).startswith("RetryEmbeddingModel(model_id='m'")
    assert (await retrying.embed(["a"])).embeddings == [[1.0, 2.0]]
    assert len(mock.log()) == 2
    with pytest.raises(TypeError, match="texts"):
        retrying.embed("a")
    with pytest.raises(ValueError, match="^RetryEmbeddingModel: source EmbeddingModel has no inner provider$"):
        RetryEmbeddingModel(Hashing(2))
    with pytest.raises(TypeError, match="config"):
        RetryEmbeddingModel(inner, 3)


def test_the_wrappers_document_their_attributes_and_give_an_example():
    assert RetryEmbeddingModel.model_id.__doc__ == "The model id reported by the underlying provider."
    assert RetryEmbeddingModel.dimensions.__doc__ == "Output dimensionality."
    for cls in (RetryEmbeddingModel, OpenAiCompatEmbeddingModel):
        # The example is Python that awaits `embed`, and the classes it names are the module's.
        example = textwrap.dedent(cls.__doc__.split("Example:", 1)[1].lstrip(":\n"))
        tree = compile(example, cls.__name__, "exec", ast.PyCF_ONLY_AST | ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
        named = {node.id for node in ast.walk(tree) if isinstance(node, ast.Name) and node.id[0].isupper()}
        assert cls.__name__ in named and all(hasattr(ploven, name) for name in named), named
        assert any(isinstance(node, ast.Await) for node in ast.walk(tree)), cls.__name__


def test_blocking_embedding_model(mock):
    mock.script("POST", "/v1/embeddings", embeddings_reply([[1.0, 2.0], [3.0, 4.0]], model="served"))
    mock.script("POST", "/v1/embeddings", {"status": 500, "body": "down"})
    inner = OpenAiCompatProvider(config=compat_config(mock)).embedding_model(model="m", dimensions=2)
    blocking = BlockingEmbeddingModel(inner)
    assert repr(blocking) == "BlockingEmbeddingModel(model_id='m', dimensions=2)"
    response = blocking.embed(["a", "b"])
    assert isinstance(response, EmbeddingResponse) and response.embeddings == [[1.0, 2.0], [3.0, 4.0]]
    with pytest.raises(RuntimeError, match="^LLM error: "):
        blocking.embed(["a"])
    with pytest.raises(TypeError, match="texts"):
        blocking.embed("a")
    with pytest.raises(ValueError, match="^BlockingEmbeddingModel: source EmbeddingModel has no inner provider$"):
        BlockingEmbeddingModel(Hashing(2))


async def test_blocking_embedding_model_refuses_a_running_loop():
    blocking = BlockingEmbeddingModel(EmbeddingModel.openai(options=ProviderOptions(api_key="k")))
    with pytest.raises(RuntimeError, match="blocks its thread"):
        blocking.embed(["a"])


def test_an_async_emitter_that_raises_is_logged_and_the_call_succeeds(mock):
    mock.script("POST", "/v1/embeddings", embeddings_reply([[1.0]]))
    script = textwrap.dedent("""
        import asyncio, sys
        from ploven import OpenAiCompatConfig, OpenAiCompatProvider, UsageEmitter, UsageRecordingEmbeddingModel
        class Sink(UsageEmitter):
            async def emit(self, event):
                await asyncio.sleep(0)
                raise RuntimeError("sink down")
        config = OpenAiCompatConfig(provider_name="p", base_url=sys.argv[1], api_key="k", default_model="m")
        inner = OpenAiCompatProvider(config=config).embedding_model(model="m", dimensions=1)
        async def main():
            return await UsageRecordingEmbeddingModel(inner, Sink(), "label").embed(["a"])
        print(asyncio.run(main()).embeddings)
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(ploven.__file__)), PLOVEN_LOG="warn",
               NO_COLOR="1")
    done = subprocess.run([sys.executable, "-c", script, mock.url("/v1")], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[[1.0]]"
    assert "PyHostUsageEmitter: subclass emit() raised: RuntimeError: sink down" in done.stderr
