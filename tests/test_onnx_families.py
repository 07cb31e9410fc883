"""The catalogue's architecture families on the ONNX interpreter: for each family a tiny random-weight
encoder written in python3-torch (tests/support/torch_embed_families.py) is exported with
torch.onnx.export into a model cache under a catalogue row that uses that family, loaded by
OnnxInterpEmbedModel and by OnnxEmbedModel (ONNX Runtime), and embedded.

The vectors must agree with ONNX Runtime's and with the torch model's own output pooled and normalised
as the row says (first token or masked mean), and a text's vector must not depend on the batch it is
padded in. Random weights mean nothing: only the structure and the agreement are checked."""

import asyncio
import math

import pytest

import ploven
from ploven import OnnxEmbedOptions, OnnxInterpOptions

torch = pytest.importorskip("torch", reason="python3-torch not installed")

from support import torch_embed_families as families  # noqa: E402

# (family, catalogue name, repository, model file, width, pooling, the extra file holding the weights)
ROWS = [
    ("bert", "BGESmallENV15", "Orvanti/bge-small-en-v1.5", "onnx/model.onnx", 384, "cls", None),
    ("bert", "AllMiniLML6V2", "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx", 384, "mean", None),
    ("xlmr", "MultilingualE5Small", "pellamor/multilingual-e5-small", "onnx/model.onnx", 384, "mean", None),
    ("xlmr", "MultilingualE5Large", "Qdrant/multilingual-e5-large-onnx", "model.onnx", 1024, "mean", "model.onnx_data"),
    ("mpnet", "AllMpnetBaseV2", "Orvanti/all-mpnet-base-v2", "onnx/model.onnx", 768, "mean", None),
    ("nomic", "NomicEmbedTextV15", "nomic-ai/nomic-embed-text-v1.5", "onnx/model.onnx", 768, "mean", None),
    ("nomic", "SnowflakeArcticEmbedMLong", "snowflake/snowflake-arctic-embed-m-long", "onnx/model.onnx", 768, "cls",
     None),
    ("gte", "GTEBaseENV15", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model.onnx", 768, "cls", None),
    ("jina", "JinaEmbeddingsV2BaseEN", "jinaai/jina-embeddings-v2-base-en", "model.onnx", 768, "mean", None),
    ("modernbert", "ModernBertEmbedLarge", "lightonai/modernbert-embed-large", "onnx/model.onnx", 1024, "mean", None),
    ("clip", "ClipVitB32", "Qdrant/clip-ViT-B-32-text", "model.onnx", 512, "projected", None),
    ("gemma", "EmbeddingGemma300M", "onnx-community/embeddinggemma-300m-ONNX", "onnx/model.onnx", 768, "mean",
     "onnx/model.onnx_data"),
]

TEXTS = [
    "a short text",
    "rotary and linear position schemes reach further along a much longer sentence than the others do here",
    "z",
    "a text of middle length with a few words",
]


def encode(text):
    """The ids of the module's test tokenizer: [CLS]=1, each space-separated word's 32-bit FNV-1a hash
    mapped to 3..999, [SEP]=2."""
    ids = [1]
    for word in text.split(" "):
        if not word:
            continue
        h = 2166136261
        for byte in word.encode():
            h = ((h ^ byte) * 16777619) & 0xFFFFFFFF
        ids.append(3 + h % 997)
    return ids + [2]


def reference(model, texts, pooling):
    """The torch model's vectors for one padded batch, pooled as the catalogue row says and normalised."""
    rows = [encode(t) for t in texts]
    length = max(len(r) for r in rows)
    ids = torch.tensor([r + [0] * (length - len(r)) for r in rows])
    mask = (torch.arange(length)[None, :] < torch.tensor([len(r) for r in rows])[:, None]).long()
    with torch.no_grad():
        args = (ids, mask, torch.zeros_like(ids)) if model.takes_types else (ids, mask)
        hidden = model(*args)
    if pooling == "projected":
        vectors = hidden
    elif pooling == "cls":
        vectors = hidden[:, 0]
    else:
        m = mask[:, :, None].float()
        vectors = (hidden * m).sum(1) / m.sum(1).clamp(min=1e-12)
    return torch.nn.functional.normalize(vectors, dim=-1).tolist()


def largest_difference(a, b):
    return max(abs(x - y) for x, y in zip(a, b))


@pytest.mark.parametrize("family,name,repository,model_file,width,pooling,extra", ROWS, ids=[row[1] for row in ROWS])
async def test_an_exported_family_embeds_as_onnx_runtime_and_torch_do(tmp_path, family, name, repository, model_file,
                                                                       width, pooling, extra):
    model = families.build(family, width)
    target = tmp_path / repository / model_file
    target.parent.mkdir(parents=True, exist_ok=True)
    families.export(model, family, target, external=extra and extra.rsplit("/", 1)[-1])
    if extra:
        assert (tmp_path / repository / extra).stat().st_size > target.stat().st_size
    (tmp_path / repository / "tokenizer.json").write_text("{}")

    interp = ploven._testing.onnx_interp_model(OnnxInterpOptions(model_name=name, cache_dir=str(tmp_path)))
    runtime = ploven._testing.onnx_embed_model(OnnxEmbedOptions(model_name=name, cache_dir=str(tmp_path),
                                                                show_download_progress=False))
    assert interp.model_id == runtime.model_id == repository
    assert interp.dimensions == width

    ours, theirs = await asyncio.gather(interp.embed(TEXTS), runtime.embed(TEXTS))
    expected = reference(model, TEXTS, pooling)
    assert len(ours.embeddings) == len(theirs.embeddings) == len(TEXTS)
    for i, (a, b, c) in enumerate(zip(ours.embeddings, theirs.embeddings, expected)):
        assert len(a) == len(b) == width, i
        assert abs(math.sqrt(sum(x * x for x in a)) - 1) < 1e-5, i
        assert largest_difference(a, b) < 1e-5, (i, "ONNX Runtime")
        assert largest_difference(a, c) < 1e-5, (i, "torch")
    # Random weights still give each text its own vector.
    assert largest_difference(ours.embeddings[0], ours.embeddings[2]) > 1e-3

    # Padded in a batch or alone, a text embeds alike: the padding is masked out of every position scheme.
    for i in (1, 2):
        alone = (await interp.embed([TEXTS[i]])).embeddings[0]
        assert largest_difference(alone, ours.embeddings[i]) < 1e-5, i
