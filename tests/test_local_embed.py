"""The local catalogue embedding models (OnnxEmbedModel on ONNX Runtime, OnnxInterpEmbedModel on the ONNX
interpreter, EmbeddingModel.local) on a random-weight BERT written at test time into a model cache
(tests/support/onnx_bert.py), and DiffusionProvider, which validates its options and has no engine.

The constructors load the models from a model directory laid out as the cache keeps it, with a WordPiece
tokenizer.json written by tests/support/tokenizer_fixtures.py; further models come from `ploven._testing`
hooks that load them as the constructors do but with a word-hash tokenizer that pads and fails on request.
Vectors of random weights mean nothing: the tests check their structure, their agreement and their
independence from the batch."""

import asyncio
import math
import os
import subprocess
import sys

import pytest

import ploven
from ploven import (DiffusionError, DiffusionOptions, DiffusionProvider, DiffusionScheduler, EmbeddingModel,
                    EmbedOptions, ImageRequest, OnnxEmbedError, OnnxEmbedModel, OnnxEmbedOptions, OnnxInterpEmbedModel,
                    OnnxInterpError, OnnxInterpOptions, OnnxInterpResponse)

BERT = os.path.join(os.path.dirname(__file__), "support", "onnx_bert.py")
TOKENIZER = os.path.join(os.path.dirname(__file__), "support", "tokenizer_fixtures.py")
DEFAULT_REPO = "Orvanti/bge-small-en-v1.5"  # BGESmallENV15, the default row: 384 wide, first-token pooling
MEAN_REPO = "Qdrant/all-MiniLM-L6-v2-onnx"  # AllMiniLML6V2: mean pooling, model at the repository root


def write_bert(path, *extra):
    subprocess.run([sys.executable, BERT, str(path), "--layers", "1", "--heads", "6", "--intermediate", "384", *extra],
                   check=True)


@pytest.fixture(scope="module")
def cache(tmp_path_factory):
    root = tmp_path_factory.mktemp("embed-cache")
    for repo, file in ((DEFAULT_REPO, "onnx/model.onnx"), (MEAN_REPO, "model.onnx")):
        write_bert(root / repo / file)
        (root / repo / "tokenizer.json").write_text("{}")
    return root


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    """The two repositories with a real tokenizer.json."""
    root = tmp_path_factory.mktemp("embed-models")
    for repo, file in ((DEFAULT_REPO, "onnx/model.onnx"), (MEAN_REPO, "model.onnx")):
        write_bert(root / repo / file)
        subprocess.run([sys.executable, TOKENIZER, "wordpiece", str(root / repo / "tokenizer.json")], check=True)
    return root


def norm(vector):
    return math.sqrt(sum(x * x for x in vector))


TEXTS = ["first text", "a second and rather longer text", "z"]


async def test_both_backends_embed_alike_and_independently_of_the_batch(cache):
    interp = ploven._testing.onnx_interp_model(OnnxInterpOptions(model_name="allminilml6v2", cache_dir=str(cache)))
    runtime = ploven._testing.onnx_embed_model(OnnxEmbedOptions(model_name="AllMiniLML6V2", cache_dir=str(cache),
                                                                show_download_progress=False))
    assert interp.model_id == runtime.model_id == MEAN_REPO
    assert interp.dimensions == runtime.dimensions == 384
    assert repr(interp) == f"OnnxInterpEmbedModel(model_id='{MEAN_REPO}', dimensions=384)"
    assert repr(runtime) == f"OnnxEmbedModel(model_id='{MEAN_REPO}', dimensions=384)"

    ours, theirs = await asyncio.gather(interp.embed(TEXTS), runtime.embed(tuple(TEXTS)))
    assert isinstance(ours, OnnxInterpResponse) and ours.model == MEAN_REPO
    assert repr(ours) == f'OnnxInterpResponse(model="{MEAN_REPO}", count=3)'
    assert isinstance(theirs, ploven.EmbeddingResponse) and theirs.model == MEAN_REPO
    for a, b in zip(ours.embeddings, theirs.embeddings):
        assert len(a) == len(b) == 384
        assert abs(norm(a) - 1) < 1e-5 and abs(norm(b) - 1) < 1e-5
        assert max(abs(x - y) for x, y in zip(a, b)) < 1e-4
    assert ours.embeddings == ours.embeddings and ours.embeddings is not ours.embeddings

    alone = await runtime.embed([TEXTS[1]])
    assert max(abs(x - y) for x, y in zip(alone.embeddings[0], theirs.embeddings[1])) < 1e-5


async def test_padding_configured_by_the_tokenizer_does_not_change_the_vectors(cache):
    options = OnnxEmbedOptions(model_name="AllMiniLML6V2", cache_dir=str(cache), show_download_progress=False)
    plain = await ploven._testing.onnx_embed_model(options).embed(TEXTS)
    padded = await ploven._testing.onnx_embed_model(options, pad_to=32).embed(TEXTS)
    for a, b in zip(plain.embeddings, padded.embeddings):
        assert max(abs(x - y) for x, y in zip(a, b)) < 1e-5


async def test_empty_input_runs_nothing_and_failures_leave_the_model_usable(cache):
    interp = ploven._testing.onnx_interp_model(OnnxInterpOptions(cache_dir=str(cache), max_batch_size=2))
    runtime = ploven._testing.onnx_embed_model(OnnxEmbedOptions(cache_dir=str(cache), show_download_progress=False))
    assert interp.model_id == runtime.model_id == DEFAULT_REPO

    empty = await interp.embed([])
    assert empty.embeddings == [] and empty.model == DEFAULT_REPO and repr(empty).endswith("count=0)")
    assert (await runtime.embed([])).embeddings == []

    five = ["one", "two two", "three three three", "four", "five"]
    chunked = await interp.embed(five)
    whole = await runtime.embed(five)
    assert len(chunked.embeddings) == 5
    for a, b in zip(chunked.embeddings, whole.embeddings):
        assert max(abs(x - y) for x, y in zip(a, b)) < 1e-4

    with pytest.raises(OnnxInterpError, match=r"^onnxinterp embed failed: tokenize failed: the test tokenizer refuses"):
        await interp.embed(["fine", "<fail>"])
    with pytest.raises(OnnxEmbedError, match=r"^embed error: onnxembed embed failed: the test tokenizer refuses"):
        await runtime.embed(["<fail>"])
    assert len((await interp.embed(["again"])).embeddings) == 1
    assert len((await runtime.embed(["again"])).embeddings) == 1


@pytest.mark.parametrize("model", [OnnxInterpEmbedModel, OnnxEmbedModel, ploven._testing.onnx_interp_model])
def test_texts_must_be_a_sequence_of_str(cache, model):
    if model is OnnxEmbedModel:
        built = ploven._testing.onnx_embed_model(OnnxEmbedOptions(cache_dir=str(cache), show_download_progress=False))
    else:
        built = ploven._testing.onnx_interp_model(OnnxInterpOptions(cache_dir=str(cache)))
    for bad in ("a bare string", ["ok", 3], 7):
        with pytest.raises(TypeError, match="texts"):
            built.embed(bad)


def test_constructors_report_the_backend_errors(cache, monkeypatch):
    cases = [
        (lambda: OnnxInterpEmbedModel(options=OnnxInterpOptions(model_name="")), OnnxInterpError,
         "unknown onnxinterp embed model: "),
        (lambda: OnnxInterpEmbedModel(options=OnnxInterpOptions(model_name="BGESmallENV15 ")), OnnxInterpError,
         "unknown onnxinterp embed model: BGESmallENV15 "),
        (lambda: OnnxEmbedModel(options=OnnxEmbedOptions(model_name=" BGESmallENV15")), OnnxEmbedError,
         'unknown onnxembed model: " BGESmallENV15": Unknown embedding model:  BGESmallENV15'),
        (lambda: EmbeddingModel.local(options=EmbedOptions(model_name="nope")), RuntimeError,
         'unknown onnxembed model: "nope": Unknown embedding model: nope'),
        # a NUL from the caller neither cuts the text nor hides in it
        (lambda: OnnxInterpEmbedModel(options=OnnxInterpOptions(model_name="X\0tail")), OnnxInterpError,
         "unknown onnxinterp embed model: X\\0tail"),
    ]
    for build, error, text in cases:
        with pytest.raises(error) as raised:
            build()
        assert str(raised.value) == text

    # The files are found in the cache (nothing is fetched); its tokenizer.json "{}" has no model.
    with pytest.raises(OnnxInterpError, match=r"^onnxinterp model init failed: tokenizer load failed: invalid "
                                              r"tokenizer\.json: "):
        OnnxInterpEmbedModel(options=OnnxInterpOptions(cache_dir=str(cache)))
    monkeypatch.setenv("ONNXEMBED_CACHE_DIR", str(cache))
    with pytest.raises(OnnxEmbedError, match=r"^onnxembed init failed: invalid tokenizer\.json: "):
        OnnxEmbedModel(options=OnnxEmbedOptions(show_download_progress=False))
    with pytest.raises(RuntimeError, match=r"^onnxembed init failed: invalid tokenizer\.json: "):
        EmbeddingModel.local(options=EmbedOptions(model_name="bgesmallenv15", show_download_progress=False))

    for build in (OnnxInterpEmbedModel, OnnxEmbedModel, EmbeddingModel.local):
        with pytest.raises(TypeError, match="options"):
            build(options=DiffusionOptions())
    with pytest.raises(TypeError):
        OnnxInterpResponse()


async def test_the_constructors_embed_through_the_models_tokenizer(model_dir):
    options = dict(cache_dir=str(model_dir), model_name="AllMiniLML6V2")
    interp = OnnxInterpEmbedModel(options=OnnxInterpOptions(**options))
    runtime = OnnxEmbedModel(options=OnnxEmbedOptions(show_download_progress=False, **options))
    local = EmbeddingModel.local(options=EmbedOptions(show_download_progress=False, **options))
    assert interp.model_id == runtime.model_id == local.model_id == MEAN_REPO
    assert local.dimensions == 384

    # The tokenizer lower-cases, and maps characters it does not know to [UNK]: such texts embed alike.
    texts = ["Hello World", "hello WORLD", "\u2603", "\u2602", "a much longer text than the others, with more words"]
    ours, theirs, layer = await asyncio.gather(interp.embed(texts), runtime.embed(texts), local.embed(texts))
    assert layer.model == MEAN_REPO and layer.embeddings == theirs.embeddings
    for a, b in zip(ours.embeddings, theirs.embeddings):
        assert len(a) == len(b) == 384
        assert abs(norm(a) - 1) < 1e-5 and abs(norm(b) - 1) < 1e-5
        assert max(abs(x - y) for x, y in zip(a, b)) < 1e-4
    for vectors in (ours.embeddings, theirs.embeddings):
        assert max(abs(x - y) for x, y in zip(vectors[0], vectors[1])) < 1e-6
        assert max(abs(x - y) for x, y in zip(vectors[2], vectors[3])) < 1e-6
        assert max(abs(x - y) for x, y in zip(vectors[0], vectors[2])) > 1e-3
    # Padded to the longest text in the batch, each text still has its own vector.
    for i in (0, 2):
        alone = (await runtime.embed([texts[i]])).embeddings[0]
        assert max(abs(x - y) for x, y in zip(alone, theirs.embeddings[i])) < 1e-5
        alone = (await interp.embed([texts[i]])).embeddings[0]
        assert max(abs(x - y) for x, y in zip(alone, ours.embeddings[i])) < 1e-4

    default = OnnxInterpEmbedModel(options=OnnxInterpOptions(cache_dir=str(model_dir)))
    assert default.model_id == DEFAULT_REPO
    assert [len(v) for v in (await default.embed(["first token pooling"])).embeddings] == [384]


@pytest.mark.parametrize("content", [b"", b"not json", b'{"model": {"type": "WordPiece", "vocab": {}',
                                     b'{"model": {"type": "Nonesuch"}}', b"\xff\xfe{}"])
def test_a_broken_tokenizer_json_fails_every_constructor(tmp_path, content):
    repo = tmp_path / MEAN_REPO
    write_bert(repo / "model.onnx")
    (repo / "tokenizer.json").write_bytes(content)
    options = dict(cache_dir=str(tmp_path), model_name="AllMiniLML6V2")
    cases = [
        (lambda: OnnxInterpEmbedModel(options=OnnxInterpOptions(**options)), OnnxInterpError,
         "onnxinterp model init failed: tokenizer load failed: invalid tokenizer.json: "),
        (lambda: OnnxEmbedModel(options=OnnxEmbedOptions(show_download_progress=False, **options)), OnnxEmbedError,
         "onnxembed init failed: invalid tokenizer.json: "),
        (lambda: EmbeddingModel.local(options=EmbedOptions(show_download_progress=False, **options)), RuntimeError,
         "onnxembed init failed: invalid tokenizer.json: "),
    ]
    for build, error, prefix in cases:
        with pytest.raises(error) as raised:
            build()
        assert str(raised.value).startswith(prefix), str(raised.value)


async def test_diffusion_provider_validates_and_reports_its_settings():
    default = DiffusionProvider()
    assert (default.width, default.height, default.num_inference_steps, default.guidance_scale) == (512, 512, 20, 7.5)
    assert default.scheduler is DiffusionScheduler.EulerA and default.scheduler is default.scheduler
    assert repr(default) == "DiffusionProvider(width=512, height=512, steps=20)"
    assert repr(DiffusionProvider(options=DiffusionOptions(width=768, height=512))) == \
        "DiffusionProvider(width=768, height=512, steps=20)"
    assert DiffusionProvider(options=DiffusionOptions(guidance_scale=0.1)).guidance_scale == pytest.approx(0.1)
    assert DiffusionProvider(options=None).width == 512

    refusals = [
        (dict(width=0), "width must be greater than zero"),
        (dict(device="", width=0), "device must not be empty when specified"),
        (dict(guidance_scale=0.0), "guidance_scale must be positive"),
        (dict(guidance_scale=-2.0), "guidance_scale must be positive"),
        (dict(model_id=""), "model_id must not be empty when specified"),
        (dict(num_inference_steps=0), "num_inference_steps must be greater than zero"),
    ]
    for fields, message in refusals:
        with pytest.raises(DiffusionError) as raised:
            DiffusionProvider(options=DiffusionOptions(**fields))
        assert str(raised.value) == "diffusion-engine invalid options: " + message
    with pytest.raises(TypeError, match="options"):
        DiffusionProvider(options={"width": 1})

    with pytest.raises(TypeError):
        default.generate_image({"prompt": "a cat"})
    with pytest.raises(DiffusionError) as raised:
        await default.generate_image(_request=ImageRequest(prompt="a cat"))
    assert str(raised.value) == ("diffusion-engine image generation is not yet wired to the engine pipeline "
                                 "(would have rendered 512x512 with 20 steps, scheduler=euler_a)")


def test_the_module_works_without_onnx_runtime(cache, tmp_path):
    """The Runtime's library is opened on first use: without it the module imports, the interpreter
    embeds, and the Runtime backend refuses to load with the reason."""
    script = f"""
import asyncio, ploven
from ploven import OnnxEmbedError, OnnxEmbedOptions, OnnxInterpOptions
cache = {str(cache)!r}
interp = ploven._testing.onnx_interp_model(OnnxInterpOptions(cache_dir=cache))
async def main():
    return await interp.embed(["still works"])
print(len(asyncio.run(main()).embeddings[0]))
try:
    ploven._testing.onnx_embed_model(OnnxEmbedOptions(cache_dir=cache, show_download_progress=False))
except OnnxEmbedError as error:
    print(error)
"""
    env = dict(os.environ, PLOVEN_ONNXRUNTIME_LIBRARY=str(tmp_path / "missing" / "libonnxruntime.so"),
               PYTHONPATH=os.path.dirname(os.path.abspath(ploven.__file__)))
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "384"
    assert lines[1].startswith("onnxembed init failed: ONNX Runtime is not available: ")
