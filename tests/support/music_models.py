"""Tiny music models and their reference outputs, written at test time.

Run with Debian's python3 (numpy and torch from python3-torch). Every network here is written from the
published architectures with plain torch operations, independently of the engine's own code:

    python3 music_models.py t5 <dir>        # t5.safetensors (weights under "text_encoder."), t5_ref.safetensors
    python3 music_models.py musicgen <dir>  # a whole tiny MusicGen checkpoint and tokenizer.json
"""

import json
import math
import struct
import sys
from pathlib import Path

import torch

DTYPES = {torch.float32: "F32", torch.int64: "I64", torch.float16: "F16", torch.int32: "I32"}


def write_safetensors(path, tensors):
    """The safetensors format: an 8-byte little-endian header length, a JSON header, the raw bytes."""
    header = {}
    blobs = []
    offset = 0
    for name in sorted(tensors):
        t = tensors[name].contiguous()
        data = t.numpy().tobytes()
        header[name] = {"dtype": DTYPES[t.dtype], "shape": list(t.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    raw = json.dumps(header).encode()
    raw += b" " * ((8 - len(raw) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(raw)))
        f.write(raw)
        for b in blobs:
            f.write(b)


# ---- T5 encoder (t5-base layout) ----

T5_TINY = dict(vocab=50, d_model=16, d_kv=4, heads=3, d_ff=24, layers=2, buckets=8, max_distance=20, eps=1e-6)


def t5_weights(cfg, prefix, gen):
    w = {}
    inner = cfg["heads"] * cfg["d_kv"]
    d = cfg["d_model"]
    w[prefix + "shared.weight"] = torch.randn(cfg["vocab"], d, generator=gen)
    for i in range(cfg["layers"]):
        b = f"{prefix}encoder.block.{i}.layer."
        for n in "qkv":
            w[b + f"0.SelfAttention.{n}.weight"] = torch.randn(inner, d, generator=gen) * 0.3
        w[b + "0.SelfAttention.o.weight"] = torch.randn(d, inner, generator=gen) * 0.3
        if i == 0:
            w[b + "0.SelfAttention.relative_attention_bias.weight"] = torch.randn(cfg["buckets"], cfg["heads"], generator=gen)
        w[b + "0.layer_norm.weight"] = 1 + 0.1 * torch.randn(d, generator=gen)
        w[b + "1.DenseReluDense.wi.weight"] = torch.randn(cfg["d_ff"], d, generator=gen) * 0.3
        w[b + "1.DenseReluDense.wo.weight"] = torch.randn(d, cfg["d_ff"], generator=gen) * 0.3
        w[b + "1.layer_norm.weight"] = 1 + 0.1 * torch.randn(d, generator=gen)
    w[prefix + "encoder.final_layer_norm.weight"] = 1 + 0.1 * torch.randn(d, generator=gen)
    return w


def t5_bucket(rel, num_buckets, max_distance):
    num_buckets //= 2
    ret = (rel > 0).long() * num_buckets
    n = rel.abs()
    max_exact = num_buckets // 2
    is_small = n < max_exact
    large = max_exact + (torch.log(n.float() / max_exact) / math.log(max_distance / max_exact)
                         * (num_buckets - max_exact)).long()
    large = torch.minimum(large, torch.full_like(large, num_buckets - 1))
    return ret + torch.where(is_small, n, large)


def t5_reference(w, cfg, prefix, ids, mask=None):
    def rms(x, weight):
        return weight * (x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + cfg["eps"]))

    b, L = ids.shape
    h = w[prefix + "shared.weight"][ids]
    pos = torch.arange(L)
    rel = pos[None, :] - pos[:, None]
    bias_table = w[prefix + "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"]
    bias = bias_table[t5_bucket(rel, cfg["buckets"], cfg["max_distance"])].permute(2, 0, 1)[None]
    if mask is not None:
        bias = bias + (1.0 - mask.float())[:, None, None, :] * torch.finfo(torch.float32).min
    H, dk = cfg["heads"], cfg["d_kv"]
    for i in range(cfg["layers"]):
        p = f"{prefix}encoder.block.{i}.layer."
        x = rms(h, w[p + "0.layer_norm.weight"])
        q, k, v = (
            (x @ w[p + f"0.SelfAttention.{n}.weight"].T).view(b, L, H, dk).transpose(1, 2) for n in "qkv"
        )
        att = torch.softmax(q @ k.transpose(-1, -2) + bias, dim=-1)
        o = (att @ v).transpose(1, 2).reshape(b, L, H * dk)
        h = h + o @ w[p + "0.SelfAttention.o.weight"].T
        y = rms(h, w[p + "1.layer_norm.weight"])
        h = h + torch.relu(y @ w[p + "1.DenseReluDense.wi.weight"].T) @ w[p + "1.DenseReluDense.wo.weight"].T
    return rms(h, w[prefix + "encoder.final_layer_norm.weight"])


def write_t5(out):
    gen = torch.Generator().manual_seed(5)
    w = t5_weights(T5_TINY, "text_encoder.", gen)
    write_safetensors(out / "t5.safetensors", w)
    ids = torch.randint(0, T5_TINY["vocab"], (2, 13), generator=gen)
    mask = torch.ones(2, 13, dtype=torch.int64)
    mask[1, 9:] = 0
    ref = {
        "ids": ids.float(),
        "mask": mask.float(),
        "plain": t5_reference(w, T5_TINY, "text_encoder.", ids),
        "masked": t5_reference(w, T5_TINY, "text_encoder.", ids, mask),
    }
    write_safetensors(out / "t5_ref.safetensors", ref)


def main():
    what, out = sys.argv[1], Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(0)
    {"t5": write_t5}[what](out)


if __name__ == "__main__":
    main()
