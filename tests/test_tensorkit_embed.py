"""`TensorkitEmbedModel`: a random-weight BERT (tests/support/bert_models.py) with a WordPiece tokenizer.json
(tests/support/tokenizer_fixtures.py) served by the mock hub (tests/support/mock_hub.py), loaded through the
`ploven._testing.tensorkit_embed_model` hook, which builds the class as its constructor does with a hub
client pointed at the mock hub. Vectors of random weights mean nothing: the tests check their structure,
their independence from the batch, the engine slot's life and the error texts (the numerics are checked
against llama.cpp and ONNX Runtime in the C++ tests)."""

import asyncio
import json
import math
import pathlib
import subprocess
import sys

import pytest

import ploven
from ploven import EmbeddingResponse, TensorkitEmbedError, TensorkitEmbedModel, TensorkitEmbedOptions
from support.process_memory import peak_above_now, reset_peak
from test_model_cache_download import MockHub

SUPPORT = pathlib.Path(__file__).resolve().parent / "support"
DEFAULT = "sentence-transformers/all-MiniLM-L6-v2"
TEXTS = ["the quick brown fox", "a much longer sentence about a lazy dog", "hello"]


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    """The mock hub serving the model as DEFAULT and as org/bert, and org/sharded without model.safetensors."""
    root = tmp_path_factory.mktemp("served")
    model = tmp_path_factory.mktemp("bert")
    subprocess.run([sys.executable, str(SUPPORT / "bert_models.py"), str(model), "--layers", "1", "--heads", "6",
                    "--intermediate", "384", "--no-onnx", "--no-gguf"], check=True)
    subprocess.run([sys.executable, str(SUPPORT / "tokenizer_fixtures.py"), "wordpiece", str(model / "tokenizer.json")],
                   check=True)
    for repo, weights in ((DEFAULT, "model.safetensors"), ("org/bert", "model.safetensors"),
                          ("org/sharded", "model-00001-of-00001.safetensors")):
        (root / repo).mkdir(parents=True)
        for name in ("config.json", "tokenizer.json"):
            (root / repo / name).write_bytes((model / name).read_bytes())
        (root / repo / weights).write_bytes((model / "model.safetensors").read_bytes())
    process = subprocess.Popen([sys.executable, str(SUPPORT / "mock_hub.py"), str(root)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    ports = json.loads(process.stdout.readline())
    yield f"http://127.0.0.1:{ports['hub']}"
    process.stdin.close()
    process.wait(timeout=30)


def open_model(hub, cache, options):
    return ploven._testing.tensorkit_embed_model(options, str(hub), str(cache), threads=2)


def norm(vector):
    return math.sqrt(sum(x * x for x in vector))


async def test_default_model_embeds_lists_and_tuples_alike_and_independently_of_the_batch(hub, tmp_path):
    model = open_model(hub, tmp_path, None)
    assert isinstance(model, TensorkitEmbedModel)
    assert (model.model_id, model.dimensions) == (DEFAULT, 384)
    assert repr(model) == f"TensorkitEmbedModel(model_id='{DEFAULT}', dimensions=384)"
    assert await model.is_loaded() is True

    batch, again = await asyncio.gather(model.embed(TEXTS), model.embed(tuple(TEXTS)))
    assert isinstance(batch, EmbeddingResponse) and batch.model == DEFAULT
    assert batch.usage is None
    assert len(batch.embeddings) == 3
    for vector in batch.embeddings:
        assert len(vector) == 384 and abs(norm(vector) - 1) < 1e-5
    assert again.embeddings == batch.embeddings
    for text, vector in zip(TEXTS, batch.embeddings):
        (alone,) = (await model.embed([text])).embeddings
        assert max(abs(x - y) for x, y in zip(alone, vector)) < 1e-5

    with pytest.raises(TypeError, match="texts"):
        model.embed("a bare string")


async def test_unload_load_and_embedding_on_an_unloaded_model(hub, tmp_path):
    model = open_model(hub, tmp_path, TensorkitEmbedOptions(model_id="org/bert", revision="main"))
    assert model.model_id == "org/bert"
    assert await model.unload() is None
    assert await model.unload() is None
    assert await model.is_loaded() is False
    empty = await model.embed([])
    assert (empty.embeddings, empty.model) == ([], "org/bert")
    assert await model.is_loaded() is False, "an empty call loads nothing"

    assert len((await model.embed(["hello"])).embeddings) == 1
    assert await model.is_loaded() is True
    await model.unload()
    assert await asyncio.gather(model.load(), model.load()) == [None, None]
    assert await model.is_loaded() is True
    assert await model.load() is None
    assert model.dimensions == 384


@pytest.mark.parametrize("dtype, shape, bound", [
    # twelve 4.5 MiB products (six layers, 3072 inner): a 70 MiB file; the peak may stand a tensor above
    ("f32", ["--layers", "6", "--heads", "6", "--intermediate", "3072"], 0.25),
    # a word table of 60,000 tokens, 44 MiB of f16 of the file's 46 and 88 MiB once in f32, converted a part
    # at a time (a whole conversion peaks at the file's pages, a copy of them and the floats twice)
    ("f16", ["--layers", "1", "--vocab", "60000"], 0.1),
])
async def test_a_load_holds_its_weights_once(tmp_path, dtype, shape, bound):
    """The weights are copied out of the mapped safetensors file a part at a time, and each part's pages of
    the file leave resident memory once copied: the load's peak stands above its end by a few parts, not by
    the file, nor by its largest tensor."""
    model = tmp_path / "bert"
    subprocess.run([sys.executable, str(SUPPORT / "bert_models.py"), str(model), *shape, "--dtype", dtype,
                    "--no-onnx", "--no-gguf"], check=True)
    subprocess.run([sys.executable, str(SUPPORT / "tokenizer_fixtures.py"), "wordpiece", str(model / "tokenizer.json")],
                   check=True)
    served = MockHub(tmp_path / "served")
    try:
        for name in ("config.json", "tokenizer.json", "model.safetensors"):
            served.add("org/wide", name, (model / name).read_bytes())
        # The first load fetches the files; the second, measured, finds them in the cache.
        loaded = open_model(served.endpoint, tmp_path / "cache", TensorkitEmbedOptions(model_id="org/wide"))
        await loaded.unload()
        size = (model / "model.safetensors").stat().st_size
        reset_peak()  # the peak starts again from here
        await loaded.load()
        above = peak_above_now()  # how far the load's peak stood above its end
        assert above < bound * size, (above, size)
        (vector,) = (await loaded.embed(["hello"])).embeddings
        assert len(vector) == 384 and abs(norm(vector) - 1) < 1e-5
    finally:
        served.stop()


async def test_16_bit_checkpoints_embed_as_their_f32_weights_do(tmp_path):
    """F16 and BF16 weights are converted to floats on loading (a part at a time, the products stacked from
    three tensors included): the vectors are the f32 checkpoint's, to the rounding of the stored weights."""
    served = MockHub(tmp_path / "served")
    try:
        for dtype in ("f32", "f16", "bf16"):
            model = tmp_path / dtype
            subprocess.run([sys.executable, str(SUPPORT / "bert_models.py"), str(model), "--layers", "2",
                            "--vocab", "3000", "--dtype", dtype, "--no-onnx", "--no-gguf"], check=True)
            subprocess.run([sys.executable, str(SUPPORT / "tokenizer_fixtures.py"), "wordpiece",
                            str(model / "tokenizer.json")], check=True)
            for name in ("config.json", "tokenizer.json", "model.safetensors"):
                served.add(f"org/{dtype}", name, (model / name).read_bytes())
        texts = ["hello world", "the quick brown fox"]
        vectors = {}
        for dtype in ("f32", "f16", "bf16"):
            model = open_model(served.endpoint, tmp_path / "cache", TensorkitEmbedOptions(model_id=f"org/{dtype}"))
            vectors[dtype] = (await model.embed(texts)).embeddings
            await model.unload()
        for dtype, tolerance in (("f16", 5e-4), ("bf16", 4e-3)):
            for ours, reference in zip(vectors[dtype], vectors["f32"]):
                assert max(abs(a - b) for a, b in zip(ours, reference)) < tolerance, dtype
                assert ours != reference, dtype  # the rounded weights were used, not a copy of the f32 ones
    finally:
        served.stop()


async def test_failures_raise_tensorkit_embed_error_with_the_engine_text(hub, tmp_path):
    model = open_model(hub, tmp_path, TensorkitEmbedOptions(model_id="org/bert"))
    with pytest.raises(TensorkitEmbedError) as raised:
        await model.embed(["hello", "fox " * 600])
    assert str(raised.value).startswith(
        "tensorkit-embed error: tensorkit embed operation failed: model forward pass failed: sequence length ")
    assert issubclass(TensorkitEmbedError, ploven.ProviderError)
    assert await model.is_loaded() is True
    assert len((await model.embed(["hello"])).embeddings) == 1

    with pytest.raises(TensorkitEmbedError) as raised:
        open_model(hub, tmp_path, TensorkitEmbedOptions(model_id="org/sharded"))
    assert str(raised.value).startswith("tensorkit embed model load failed: failed to download model.safetensors: ")


@pytest.mark.parametrize("options, message", [
    (TensorkitEmbedOptions(model_id=""), "model_id must not be empty when specified"),
    (TensorkitEmbedOptions(model_id="", device=""), "device must not be empty when specified"),
    (TensorkitEmbedOptions(model_id="m", revision=""), "revision must not be empty when specified"),
    (TensorkitEmbedOptions(model_id="m", device="CPU"), "unrecognised device specifier: CPU"),
    (TensorkitEmbedOptions(model_id="m", device="cuda:-1"), "invalid CUDA device ordinal: invalid digit found in string"),
])
async def test_invalid_options_fail_construction_before_any_download(options, message):
    with pytest.raises(TensorkitEmbedError) as raised:
        TensorkitEmbedModel(options=options)
    assert str(raised.value) == "tensorkit embed invalid options: " + message
    with pytest.raises(TensorkitEmbedError) as raised:
        await TensorkitEmbedModel.aopen(options=options)
    assert str(raised.value) == "tensorkit embed invalid options: " + message


def test_options_must_be_tensorkit_embed_options():
    with pytest.raises(TypeError, match="options"):
        TensorkitEmbedModel(options=1)
    with pytest.raises(TypeError, match="options"):
        TensorkitEmbedModel.aopen(options="x")
    with pytest.raises(TypeError):
        TensorkitEmbedModel(TensorkitEmbedOptions(model_id=""))
