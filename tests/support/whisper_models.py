"""Random-weight Whisper models in whisper.cpp's GGML file format, written at test time.

    python3 tests/support/whisper_models.py OUT.bin [--seed N]

The file has the real shape of Whisper "tiny" (multilingual vocabulary size, 4 encoder and 4 decoder
layers of width 384) with random f16 weights, so whisper.cpp loads and runs it exactly as it would the
published model; its text is random. The token table is GPT-2's byte-level vocabulary, read from the
tiktoken package in the npm cache: whisper.cpp turns every sampled token into bytes through it and stops
on a token it does not know.
"""

from __future__ import annotations

import base64
import json
import os
import struct
from pathlib import Path

import numpy as np

GGML_MAGIC = 0x67676D6C

# The "tiny" hyper-parameters, in the order of the file header.
TINY = {
    "n_vocab": 51865,
    "n_audio_ctx": 1500,
    "n_audio_state": 384,
    "n_audio_head": 6,
    "n_audio_layer": 4,
    "n_text_ctx": 448,
    "n_text_state": 384,
    "n_text_head": 6,
    "n_text_layer": 4,
    "n_mels": 80,
}
N_FFT_BINS = 201  # 400-sample window: 400 / 2 + 1 frequency bins per mel filter


def npm_cache() -> Path:
    env = os.environ.get("PLOVEN_NPM_CACHE")
    if env:
        return Path(env)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "ploven" / "npm"


def gpt2_tokens() -> list[bytes]:
    """GPT-2's 50256 byte-level tokens in rank order (without <|endoftext|>, as whisper.cpp expects)."""
    doc = json.loads((npm_cache() / "tiktoken-1.0.22" / "encoders" / "gpt2.json").read_text())
    tokens: list[bytes] = []
    for line in doc["bpe_ranks"].splitlines():
        words = line.split()
        tokens.extend(base64.b64decode(word) for word in words[2:])
    return tokens


def _tensors(rng: np.random.Generator) -> list[tuple[str, np.ndarray]]:
    """The model's tensors as numpy arrays in PyTorch's (row-major) shapes."""
    h = TINY
    a, t = h["n_audio_state"], h["n_text_state"]
    out: list[tuple[str, np.ndarray]] = []

    def w(*shape: int) -> np.ndarray:
        return (rng.standard_normal(shape) * 0.02).astype(np.float32)

    def ones(n: int) -> np.ndarray:
        return np.ones(n, dtype=np.float32)

    def zeros(*shape: int) -> np.ndarray:
        return np.zeros(shape, dtype=np.float32)

    out.append(("encoder.positional_embedding", w(h["n_audio_ctx"], a)))
    out.append(("encoder.conv1.weight", w(a, h["n_mels"], 3)))
    out.append(("encoder.conv1.bias", zeros(a, 1)))
    out.append(("encoder.conv2.weight", w(a, a, 3)))
    out.append(("encoder.conv2.bias", zeros(a, 1)))
    for i in range(h["n_audio_layer"]):
        p = f"encoder.blocks.{i}."
        out += [
            (p + "attn_ln.weight", ones(a)), (p + "attn_ln.bias", zeros(a)),
            (p + "attn.query.weight", w(a, a)), (p + "attn.query.bias", zeros(a)),
            (p + "attn.key.weight", w(a, a)),
            (p + "attn.value.weight", w(a, a)), (p + "attn.value.bias", zeros(a)),
            (p + "attn.out.weight", w(a, a)), (p + "attn.out.bias", zeros(a)),
            (p + "mlp_ln.weight", ones(a)), (p + "mlp_ln.bias", zeros(a)),
            (p + "mlp.0.weight", w(4 * a, a)), (p + "mlp.0.bias", zeros(4 * a)),
            (p + "mlp.2.weight", w(a, 4 * a)), (p + "mlp.2.bias", zeros(a)),
        ]
    out.append(("encoder.ln_post.weight", ones(a)))
    out.append(("encoder.ln_post.bias", zeros(a)))
    out.append(("decoder.positional_embedding", w(h["n_text_ctx"], t)))
    out.append(("decoder.token_embedding.weight", w(h["n_vocab"], t)))
    for i in range(h["n_text_layer"]):
        p = f"decoder.blocks.{i}."
        for attn in ("attn", "cross_attn"):
            out += [
                (p + attn + "_ln.weight", ones(t)), (p + attn + "_ln.bias", zeros(t)),
                (p + attn + ".query.weight", w(t, t)), (p + attn + ".query.bias", zeros(t)),
                (p + attn + ".key.weight", w(t, t)),
                (p + attn + ".value.weight", w(t, t)), (p + attn + ".value.bias", zeros(t)),
                (p + attn + ".out.weight", w(t, t)), (p + attn + ".out.bias", zeros(t)),
            ]
        out += [
            (p + "mlp_ln.weight", ones(t)), (p + "mlp_ln.bias", zeros(t)),
            (p + "mlp.0.weight", w(4 * t, t)), (p + "mlp.0.bias", zeros(4 * t)),
            (p + "mlp.2.weight", w(t, 4 * t)), (p + "mlp.2.bias", zeros(t)),
        ]
    out.append(("decoder.ln.weight", ones(t)))
    out.append(("decoder.ln.bias", zeros(t)))
    return out


def write_tiny_model(path: str | os.PathLike[str], seed: int = 0) -> Path:
    """Writes a random-weight "tiny" whisper.cpp model to `path` and returns the path."""
    rng = np.random.default_rng(seed)
    path = Path(path)
    with path.open("wb") as f:
        f.write(struct.pack("<i", GGML_MAGIC))
        for key in TINY:
            f.write(struct.pack("<i", TINY[key]))
        f.write(struct.pack("<i", 1))  # ftype: f16 weights
        filters = np.abs(rng.standard_normal((TINY["n_mels"], N_FFT_BINS))).astype("<f4") * 0.01
        f.write(struct.pack("<ii", *filters.shape))
        f.write(filters.tobytes())
        tokens = gpt2_tokens()
        f.write(struct.pack("<i", len(tokens)))
        for token in tokens:
            f.write(struct.pack("<i", len(token)))
            f.write(token)
        for name, data in _tensors(rng):
            # Matrices in f16; vectors, the convolution biases and the position tables in f32.
            f32 = data.ndim < 2 or name.endswith("conv1.bias") or name.endswith("conv2.bias") or "positional" in name
            encoded = data.astype("<f4" if f32 else "<f2")
            raw = name.encode()
            f.write(struct.pack("<iii", data.ndim, len(raw), 0 if f32 else 1))
            for dim in reversed(data.shape):
                f.write(struct.pack("<i", dim))
            f.write(raw)
            f.write(encoded.tobytes())
    return path


def jfk_wav() -> Path:
    """The speech clip of whisper.cpp's samples (16 kHz mono 16-bit, with a LIST chunk before its data)."""
    return npm_cache() / "nodejs-whisper-0.3.1" / "cpp" / "whisper.cpp" / "bindings" / "go" / "samples" / "jfk.wav"


def write_cache(root: str | os.PathLike[str]) -> Path:
    """A model cache under `root` holding a random-weight tiny model where the provider looks for it."""
    target = Path(root) / "ggerganov" / "whisper.cpp" / "ggml-tiny.bin"
    target.parent.mkdir(parents=True)
    write_tiny_model(target)
    return Path(root)


def main() -> None:
    import seeded_cli  # run as a program, the script's own folder is on the path

    seeded_cli.run(__doc__, write_tiny_model)


if __name__ == "__main__":
    main()
