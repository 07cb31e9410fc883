"""Random-weight GGUF models for the llama.cpp tests and benchmark, written with the gguf-py of the
llama.cpp tree that scripts/install-deps builds, and numpy.

The models are qwen2 models with a real vocabulary of the tree (models/ggml-vocab-*.gguf) and, unless
asked otherwise, a real chat template of models/templates/. Weights are random, so the
text they write is noise, but it is the same noise for the same file, seed and settings.

    python3 tests/support/gguf_models.py tiny OUT.gguf [--no-template]
    python3 tests/support/gguf_models.py lora MODEL.gguf OUT.gguf [--zero]
    python3 tests/support/gguf_models.py bench OUT.gguf

`tiny`: two layers of width 8 with Phi-3's vocabulary and chat format (about 1 MB). `lora`: an adapter for
every attention output matrix of MODEL.gguf (a zero adapter with --zero). `bench`: the layer shapes of
Qwen2.5-0.5B (24 layers, width 896, 14 query and 2 key-value heads, feed-forward 4864) in the tensor
types of a Q4_K_M file (Q4_K and Q6_K where rows allow, Q5_0 and Q8_0 where they do not), with random
quantized blocks.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import numpy as np


def llama_cpp_tree() -> Path:
    """The llama.cpp checkout: $PLOVEN_LLAMA_CPP, else where scripts/install-deps puts it."""
    if "PLOVEN_LLAMA_CPP" in os.environ:
        root = Path(os.environ["PLOVEN_LLAMA_CPP"])
    else:
        npm = os.environ.get("PLOVEN_NPM_CACHE") or os.path.join(
            os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "ploven", "npm")
        root = Path(npm) / "llama.cpp-3.21.1"
    return root / "src"


def _gguf():
    tree = llama_cpp_tree()
    if not (tree / "gguf-py").is_dir():
        raise FileNotFoundError(f"no llama.cpp tree at {tree}: run scripts/install-deps")
    if str(tree / "gguf-py") not in sys.path:
        sys.path.insert(0, str(tree / "gguf-py"))
    import gguf  # noqa: PLC0415  (found only once the tree is on the path)
    return gguf


ARCH = "qwen2"
# The tests' model speaks Phi-3's chat format with Phi-3's vocabulary (32k tokens, quick to write and
# load); the benchmark's is Qwen2.5's throughout, vocabulary of 151,936 tokens included.
TINY_VOCABULARY, TINY_TEMPLATE = "phi-3", "microsoft-Phi-3.5-mini-instruct.jinja"
BENCH_VOCABULARY, BENCH_TEMPLATE = "qwen2", "Qwen-Qwen2.5-7B-Instruct.jinja"


def _copy_vocabulary(gguf, writer, vocabulary: str) -> int:
    """Copies the tokenizer of models/ggml-vocab-<vocabulary>.gguf; returns its number of tokens."""
    reader = gguf.GGUFReader(llama_cpp_tree() / "models" / f"ggml-vocab-{vocabulary}.gguf")
    n_vocab = 0
    for name, field in reader.fields.items():
        if not name.startswith("tokenizer.") or name == "tokenizer.chat_template":
            continue
        kind = field.types[0]
        sub = field.types[-1] if kind == gguf.GGUFValueType.ARRAY else None
        value = field.contents()
        if name == "tokenizer.ggml.tokens":
            n_vocab = len(value)
        writer.add_key_value(name, value, kind, sub)
    return n_vocab


def _write_hparams(writer, *, n_embd, n_layer, n_head, n_head_kv, n_ff, n_ctx) -> None:
    writer.add_context_length(n_ctx)
    writer.add_embedding_length(n_embd)
    writer.add_block_count(n_layer)
    writer.add_feed_forward_length(n_ff)
    writer.add_head_count(n_head)
    writer.add_head_count_kv(n_head_kv)
    writer.add_rope_freq_base(1000000.0)
    writer.add_layer_norm_rms_eps(1e-6)


def _start(path, arch: str, name: str, sizes: dict, file_type=None):
    """A writer of a model named `name` with the hyperparameters `sizes` (as `_write_hparams` takes them)."""
    writer = _gguf().GGUFWriter(str(path), arch)
    writer.add_name(name)
    if file_type is not None:
        writer.add_file_type(file_type)
    _write_hparams(writer, **sizes)
    return writer


def _qwen2_tensors(n_vocab, *, n_embd, n_layer, n_head, n_head_kv, n_ff, n_ctx):
    """The tensors of a qwen2 model in the order they are written: (name, shape, role, layer), role one of
    "embedding", "norm", "bias" and "matrix", layer None for the model's own."""
    kv = n_embd // n_head * n_head_kv
    yield "token_embd.weight", (n_vocab, n_embd), "embedding", None
    yield "output_norm.weight", (n_embd,), "norm", None
    for i in range(n_layer):
        yield f"blk.{i}.attn_norm.weight", (n_embd,), "norm", i
        yield f"blk.{i}.attn_q.weight", (n_embd, n_embd), "matrix", i
        yield f"blk.{i}.attn_k.weight", (kv, n_embd), "matrix", i
        yield f"blk.{i}.attn_v.weight", (kv, n_embd), "matrix", i
        yield f"blk.{i}.attn_q.bias", (n_embd,), "bias", i
        yield f"blk.{i}.attn_k.bias", (kv,), "bias", i
        yield f"blk.{i}.attn_v.bias", (kv,), "bias", i
        yield f"blk.{i}.attn_output.weight", (n_embd, n_embd), "matrix", i
        yield f"blk.{i}.ffn_norm.weight", (n_embd,), "norm", i
        yield f"blk.{i}.ffn_gate.weight", (n_ff, n_embd), "matrix", i
        yield f"blk.{i}.ffn_up.weight", (n_ff, n_embd), "matrix", i
        yield f"blk.{i}.ffn_down.weight", (n_embd, n_ff), "matrix", i


def _finish(writer) -> None:
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def write_tiny(path: str | Path, *, template: bool = True, seed: int = 7, arch: str = ARCH, metadata: dict | None = None,
               norm_dtype=np.float32, nan_weights: bool = False, chat_template: str | None = None,
               sizes: dict | None = None, matrix_type: str | None = None) -> Path:
    """A two-layer qwen2 model of width 8 with the Phi-3 vocabulary and template (or `chat_template` when
    given); training context 512; `sizes` overrides those hyperparameters (as `_write_hparams` takes them).
    The layers' matrices are float32, or random blocks of the quantized type `matrix_type` (one of
    `_BLOCKS`; their rows must be whole blocks).

    For the load checks: `arch` another architecture name on the same tensors, `metadata` further keys
    ("expert_count": 4 becomes "<arch>.expert_count"; ints are written as UINT32, floats as FLOAT32),
    `norm_dtype` the type of the norm vectors, `nan_weights` a token table of NaN."""
    gguf = _gguf()
    rng = np.random.default_rng(seed)
    sizes = dict(n_embd=8, n_layer=2, n_head=2, n_head_kv=1, n_ff=16, n_ctx=512) | (sizes or {})
    writer = _start(path, arch, "ploven-tiny", sizes)
    for key, value in (metadata or {}).items():
        (writer.add_float32 if isinstance(value, float) else writer.add_uint32)(f"{arch}.{key}", value)
    n_vocab = _copy_vocabulary(gguf, writer, TINY_VOCABULARY)
    if chat_template is not None:
        writer.add_chat_template(chat_template)
    elif template:
        writer.add_chat_template((llama_cpp_tree() / "models" / "templates" / TINY_TEMPLATE).read_text())

    def weight(*shape, scale=0.5):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    for name, shape, role, _ in _qwen2_tensors(n_vocab, **sizes):
        if role == "embedding":
            data = weight(*shape, scale=1.0).astype(np.float16)
            if nan_weights:
                data[:] = np.nan
        elif role == "norm":
            data = np.ones(shape, dtype=norm_dtype)
        elif role == "matrix" and matrix_type is not None:
            data, qtype = _random_quantized(gguf, rng, matrix_type, *shape)
            writer.add_tensor(name, data, raw_dtype=qtype)
            continue
        else:
            data = weight(*shape, scale=0.1 if role == "bias" else 0.5)
        writer.add_tensor(name, data)
    _finish(writer)
    return Path(path)


def patch(path: str | Path, key: str, value) -> Path:
    """Overwrites the value of the scalar key `key` of the GGUF file at `path` in place (same type)."""
    reader = _gguf().GGUFReader(str(path), "r+")
    field = reader.fields[key]
    field.parts[field.data[0]][0] = value
    del reader
    return Path(path)


def write_deep(path: str | Path, n_layer: int) -> Path:
    """A qwen2 model of width 8 with `n_layer` layers (no biases, no template), for the graph size."""
    gguf = _gguf()
    rng = np.random.default_rng(1)
    n_embd, n_head, n_head_kv, n_ff = 8, 2, 1, 8
    head = n_embd // n_head
    writer = gguf.GGUFWriter(str(path), ARCH)
    _write_hparams(writer, n_embd=n_embd, n_layer=n_layer, n_head=n_head, n_head_kv=n_head_kv, n_ff=n_ff, n_ctx=512)
    n_vocab = _copy_vocabulary(gguf, writer, TINY_VOCABULARY)

    def weight(*shape):
        return (rng.standard_normal(shape) * 0.3).astype(np.float32)

    writer.add_tensor("token_embd.weight", weight(n_vocab, n_embd))
    writer.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
    for i in range(n_layer):
        for name in ("attn_norm", "ffn_norm"):
            writer.add_tensor(f"blk.{i}.{name}.weight", np.ones(n_embd, dtype=np.float32))
        for name, shape in (("attn_q", (n_embd, n_embd)), ("attn_k", (head * n_head_kv, n_embd)),
                            ("attn_v", (head * n_head_kv, n_embd)), ("attn_output", (n_embd, n_embd)),
                            ("ffn_gate", (n_ff, n_embd)), ("ffn_up", (n_ff, n_embd)), ("ffn_down", (n_embd, n_ff))):
            writer.add_tensor(f"blk.{i}.{name}.weight", weight(*shape))
    _finish(writer)
    return Path(path)


def write_lora(model: str | Path, path: str | Path, *, zero: bool = False, rank: int = 4, seed: int = 11) -> Path:
    """A LoRA adapter for every `attn_output` matrix of `model`; with `zero` its B matrices are zero, so
    it changes nothing."""
    gguf = _gguf()
    rng = np.random.default_rng(seed)
    reader = gguf.GGUFReader(str(model))
    writer = gguf.GGUFWriter(str(path), ARCH)
    writer.add_type("adapter")
    writer.add_string("adapter.type", "lora")
    writer.add_float32("adapter.lora.alpha", float(rank))
    for tensor in reader.tensors:
        if not tensor.name.endswith("attn_output.weight"):
            continue
        n_in, n_out = (int(n) for n in tensor.shape[:2])  # ggml order: columns first
        base = tensor.name[: -len(".weight")]
        a = (rng.standard_normal((rank, n_in)) * 2.0).astype(np.float32)
        b = np.zeros((n_out, rank), dtype=np.float32) if zero else (rng.standard_normal((n_out, rank)) * 2.0).astype(np.float32)
        writer.add_tensor(f"{base}.weight.lora_a", a)
        writer.add_tensor(f"{base}.weight.lora_b", b)
    _finish(writer)
    return Path(path)


# Bytes per block and weights per block of the quantized types the benchmark model uses.
_BLOCKS = {"Q4_K": (144, 256), "Q6_K": (210, 256), "Q5_0": (22, 32), "Q8_0": (34, 32)}


def _random_quantized(gguf, rng, kind: str, n_out: int, n_in: int) -> tuple[np.ndarray, object]:
    """Random blocks of `kind` for an n_out x n_in matrix, with small scales so activations stay finite."""
    size, per_block = _BLOCKS[kind]
    blocks = n_out * (n_in // per_block)
    data = rng.integers(0, 256, size=(blocks, size), dtype=np.uint8)
    scale = np.frombuffer(np.float16(0.002).tobytes(), dtype=np.uint8)
    if kind == "Q4_K":  # d and dmin lead the block
        data[:, 0:2] = scale
        data[:, 2:4] = scale
    elif kind == "Q6_K":  # d ends the block
        data[:, 208:210] = scale
    else:  # Q5_0, Q8_0: d leads the block
        data[:, 0:2] = scale
    return data.reshape(n_out, (n_in // per_block) * size), getattr(gguf.GGMLQuantizationType, kind)


def write_bench(path: str | Path, *, seed: int = 5) -> Path:
    """Qwen2.5-0.5B's shapes in a Q4_K_M mix of random quantized blocks (about 400 MB)."""
    gguf = _gguf()
    rng = np.random.default_rng(seed)
    sizes = dict(n_embd=896, n_layer=24, n_head=14, n_head_kv=2, n_ff=4864, n_ctx=32768)
    writer = _start(path, ARCH, "ploven-bench-qwen2.5-0.5b-shape", sizes, gguf.LlamaFileType.MOSTLY_Q4_K_M)
    n_vocab = _copy_vocabulary(gguf, writer, BENCH_VOCABULARY)
    writer.add_chat_template((llama_cpp_tree() / "models" / "templates" / BENCH_TEMPLATE).read_text())

    def matrix(name, n_out, n_in, wanted):
        # Rows that are not whole K-quant blocks fall back as llama-quantize does (Q4_K -> Q5_0, Q6_K -> Q8_0).
        kind = wanted if n_in % 256 == 0 else {"Q4_K": "Q5_0", "Q6_K": "Q8_0"}.get(wanted, wanted)
        data, qtype = _random_quantized(gguf, rng, kind, n_out, n_in)
        writer.add_tensor(name, data, raw_dtype=qtype)

    def vector(name, n, scale=0.0):
        writer.add_tensor(name, (np.ones(n) if scale == 0.0 else rng.standard_normal(n) * scale).astype(np.float32))

    n_layer = sizes["n_layer"]
    for name, shape, role, i in _qwen2_tensors(n_vocab, **sizes):
        if role in ("norm", "bias"):
            vector(name, *shape, 0.02 if role == "bias" else 0.0)
        elif role == "embedding":
            matrix(name, *shape, "Q8_0")
        else:
            more_bits = i < n_layer // 8 or i >= 7 * n_layer // 8 or (i - n_layer // 8) % 3 == 2  # Q4_K_M's rule
            wider = more_bits and name.endswith((".attn_v.weight", ".ffn_down.weight"))
            matrix(name, *shape, "Q6_K" if wider else "Q4_K")
    _finish(writer)
    return Path(path)


def main(argv: list[str]) -> int:
    if len(argv) >= 2 and argv[0] == "tiny":
        write_tiny(argv[1], template="--no-template" not in argv[2:])
    elif len(argv) >= 3 and argv[0] == "lora":
        write_lora(argv[1], argv[2], zero="--zero" in argv[3:])
    elif len(argv) == 2 and argv[0] == "bench":
        write_bench(argv[1])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
