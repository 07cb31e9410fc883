"""Stable Audio fixtures, written at test time: tiny random checkpoints in the published key layout,
reference outputs of the diffusion transformer and the Oobleck decoder computed with plain torch
operations written from the model description (independently of the engine's code), the seeded noise
and the Karras schedule, and zero-sparse full-size checkpoints.

    python3 stable_audio_models.py tiny <dir>     # model.safetensors, tokenizer.json, reference.safetensors
    python3 stable_audio_models.py noise <file>   # noise.safetensors: seeded noise and sigma lists
    python3 stable_audio_models.py full <file> [--drop KEY] [--reshape KEY] [--no-proj]
                                                  # the small model's shapes, all zeros, sparse on disk
"""

import ctypes
import json
import math
import struct
import sys
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
from music_models import t5_reference, t5_weights, tokenizer_json, write_safetensors  # noqa: E402
from safetensors_files import write_sparse  # noqa: E402

# ---- shapes ----

T5_TINY = dict(vocab=40, d_model=16, d_kv=8, heads=2, d_ff=32, layers=2, buckets=8, max_distance=16, eps=1e-6)
DIT_TINY = dict(depth=2, dim=64, heads=2, dim_heads=32, ff_mult=2.0, io=8, cond=16, tfeat=16, max_positions=64)
OOBLECK_TINY = dict(channels=[4, 8, 8], strides=[4, 8], dilations=[1, 3], latent=8, audio=2)

T5_BASE = dict(vocab=32128, d_model=768, d_kv=64, heads=12, d_ff=3072, layers=12, buckets=32, max_distance=128, eps=1e-6)
DIT_SMALL = dict(depth=12, dim=768, heads=8, dim_heads=96, ff_mult=4.0, io=64, cond=768, tfeat=256, max_positions=1032)
OOBLECK_FULL = dict(channels=[128, 256, 512, 1024, 1024], strides=[2, 4, 8, 8], dilations=[1, 3, 9], latent=64, audio=2)


def rope_dim(cfg):
    return 32 if cfg["dim_heads"] <= 64 else cfg["dim_heads"] // 2


# ---- weight shapes in the checkpoint's layout ----

def dit_shapes(c, prefix="model.diffusion_model."):
    d, io, cond, inner = c["dim"], c["io"], c["cond"], int(c["dim"] * c["ff_mult"])
    s = {
        "preprocess_conv.weight": (io, io),
        "postprocess_conv.weight": (io, io),
        "transformer.project_in.weight": (d, io),
        "transformer.project_out.weight": (io, d),
        "timestep_features.weight": (c["tfeat"] // 2, 1),
        "to_timestep_embed.0.weight": (d, c["tfeat"]),
        "to_timestep_embed.0.bias": (d,),
        "to_timestep_embed.2.weight": (d, d),
        "to_timestep_embed.2.bias": (d,),
        "to_cond_embed.0.weight": (d, cond),
        "to_cond_embed.2.weight": (d, d),
    }
    for i in range(c["depth"]):
        p = f"transformer.layers.{i}."
        s.update({
            p + "pre_norm.gamma": (d,),
            p + "self_attn.to_qkv.weight": (3 * d, d),
            p + "self_attn.to_out.weight": (d, d),
            p + "cross_attend_norm.gamma": (d,),
            p + "cross_attn.to_q.weight": (d, d),
            p + "cross_attn.to_kv.weight": (2 * d, d),
            p + "cross_attn.to_out.weight": (d, d),
            p + "ff_norm.gamma": (d,),
            p + "ff.ff.0.proj.weight": (2 * inner, d),
            p + "ff.ff.2.weight": (d, inner),
            p + "to_scale_shift_gate.1.weight": (6 * d, d),
        })
    return {prefix + k: v for k, v in s.items()}


def unit_shapes(p, ch):
    return {p + "snake1.alpha": (1, ch, 1), p + "conv1.weight": (ch, ch, 7), p + "conv1.bias": (ch,),
            p + "snake2.alpha": (1, ch, 1), p + "conv2.weight": (ch, ch, 1), p + "conv2.bias": (ch,)}


def oobleck_shapes(c, prefix="pretransform.model."):
    ch, st, dil, n = c["channels"], c["strides"], c["dilations"], len(c["strides"])
    s = {"encoder.pre_conv.weight": (ch[0], c["audio"], 7), "encoder.pre_conv.bias": (ch[0],)}
    for i in range(n):
        for j, _ in enumerate(dil):
            s.update(unit_shapes(f"encoder.blocks.{i}.res{j + 1}.", ch[i]))
        s[f"encoder.blocks.{i}.snake.alpha"] = (1, ch[i], 1)
        s[f"encoder.blocks.{i}.conv.weight"] = (ch[i + 1], ch[i], 2 * st[i])
        s[f"encoder.blocks.{i}.conv.bias"] = (ch[i + 1],)
    s.update(unit_shapes("encoder.post_block.", ch[n]))
    s["encoder.post_snake.alpha"] = (1, ch[n], 1)
    s["encoder.final_conv.weight"] = (2 * c["latent"], ch[n], 3)
    s["encoder.final_conv.bias"] = (2 * c["latent"],)
    s["decoder.pre_conv.weight"] = (ch[n], c["latent"], 7)
    s["decoder.pre_conv.bias"] = (ch[n],)
    s.update(unit_shapes("decoder.pre_block.", ch[n]))
    for i in range(n):
        cin, cout, stride = ch[n - i], ch[n - i - 1], st[n - i - 1]
        s[f"decoder.blocks.{i}.snake.alpha"] = (1, cin, 1)
        s[f"decoder.blocks.{i}.conv.weight"] = (cin, cout, 2 * stride)
        s[f"decoder.blocks.{i}.conv.bias"] = (cout,)
        for j, _ in enumerate(dil):
            s.update(unit_shapes(f"decoder.blocks.{i}.res{j + 1}.", cout))
    s["decoder.post_snake.alpha"] = (1, ch[0], 1)
    s["decoder.final_conv.weight"] = (c["audio"], ch[0], 7)
    s["decoder.final_conv.bias"] = (c["audio"],)
    return {prefix + k: v for k, v in s.items()}


def t5_shapes(c, prefix="conditioner.conditioners.prompt.model."):
    inner, d = c["heads"] * c["d_kv"], c["d_model"]
    s = {"shared.weight": (c["vocab"], d), "encoder.final_layer_norm.weight": (d,)}
    for i in range(c["layers"]):
        b = f"encoder.block.{i}.layer."
        for n in "qkv":
            s[b + f"0.SelfAttention.{n}.weight"] = (inner, d)
        s[b + "0.SelfAttention.o.weight"] = (d, inner)
        if i == 0:
            s[b + "0.SelfAttention.relative_attention_bias.weight"] = (c["buckets"], c["heads"])
        s[b + "0.layer_norm.weight"] = (d,)
        s[b + "1.DenseReluDense.wi.weight"] = (c["d_ff"], d)
        s[b + "1.DenseReluDense.wo.weight"] = (d, c["d_ff"])
        s[b + "1.layer_norm.weight"] = (d,)
    return {prefix + k: v for k, v in s.items()}


# ---- reference networks ----

def layer_norm(x, gamma):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), gamma, None, 1e-5)


def rotary_tables(max_positions, rdim):
    n = rdim // 2
    inv = torch.pow(torch.tensor(10000.0), -torch.arange(n, dtype=torch.float32) / n)
    freqs = torch.arange(max_positions, dtype=torch.float32)[:, None] * inv[None, :]
    return freqs.cos(), freqs.sin()


def rotate(x, cos, sin):
    h = cos.shape[-1]
    d = 2 * h
    T = x.shape[2]
    c, s = cos[:T], sin[:T]
    x1, x2, rest = x[..., :h], x[..., h:d], x[..., d:]
    return torch.cat([x1 * c - x2 * s, x1 * s + x2 * c, rest], -1)


def attention(x, ctx, w, p, heads, hd, rot=None):
    B, T, _ = x.shape
    if ctx is None:
        qkv = x @ w[p + "to_qkv.weight"].T
        F = qkv.shape[-1] // 3
        q, k, v = qkv[..., :F], qkv[..., F:2 * F], qkv[..., 2 * F:]
    else:
        q = x @ w[p + "to_q.weight"].T
        kv = ctx @ w[p + "to_kv.weight"].T
        W = kv.shape[-1] // 2
        k, v = kv[..., :W], kv[..., W:]
    q, k, v = (t.reshape(B, t.shape[1], heads, hd).transpose(1, 2) for t in (q, k, v))
    if rot is not None:
        q, k = rotate(q, *rot), rotate(k, *rot)
    a = torch.softmax((q @ k.transpose(-1, -2)) / math.sqrt(hd), -1)
    o = (a @ v).transpose(1, 2).reshape(B, T, heads * hd)
    return o @ w[p + "to_out.weight"].T


def dit_reference(w, c, x, tokens, t, ss, st, prefix="model.diffusion_model."):
    def W(k):
        return w[prefix + k]

    d = c["dim"]
    rot = rotary_tables(c["max_positions"], rope_dim(c))

    def scalar(v):
        f = 2 * math.pi * (v[:, None].float() @ W("timestep_features.weight").T)
        f = torch.cat([f.cos(), f.sin()], -1)
        h = f @ W("to_timestep_embed.0.weight").T + W("to_timestep_embed.0.bias")
        return torch.nn.functional.silu(h) @ W("to_timestep_embed.2.weight").T + W("to_timestep_embed.2.bias")

    h = x.transpose(1, 2)
    h = h + h @ W("preprocess_conv.weight").T
    h = h @ W("transformer.project_in.weight").T
    ctx = torch.nn.functional.silu(tokens @ W("to_cond_embed.0.weight").T) @ W("to_cond_embed.2.weight").T
    g = scalar(t) + scalar(ss) + scalar(st)
    for i in range(c["depth"]):
        p = f"transformer.layers.{i}."
        m = (torch.nn.functional.silu(g) @ W(p + "to_scale_shift_gate.1.weight").T)[:, None, :]
        sc_s, sh_s, g_s, sc_f, sh_f, g_f = (m[..., k * d:(k + 1) * d] for k in range(6))
        a = layer_norm(h, W(p + "pre_norm.gamma")) * (1 + sc_s) + sh_s
        h = h + attention(a, None, w, prefix + p + "self_attn.", c["heads"], c["dim_heads"], rot) * torch.sigmoid(1 - g_s)
        h = h + attention(layer_norm(h, W(p + "cross_attend_norm.gamma")), ctx, w, prefix + p + "cross_attn.",
                          c["heads"], c["dim_heads"])
        f = layer_norm(h, W(p + "ff_norm.gamma")) * (1 + sc_f) + sh_f
        f = f @ W(p + "ff.ff.0.proj.weight").T
        half = f.shape[-1] // 2
        f = (f[..., :half] * torch.nn.functional.silu(f[..., half:])) @ W(p + "ff.ff.2.weight").T
        h = h + f * torch.sigmoid(1 - g_f)
    o = h @ W("transformer.project_out.weight").T
    o = o + o @ W("postprocess_conv.weight").T
    return o.transpose(1, 2)


def snake(x, alpha):
    return x + (1.0 / (alpha + 1e-9)) * torch.sin(alpha * x) ** 2


def oobleck_decode(w, c, z, prefix="pretransform.model.decoder."):
    F = torch.nn.functional

    def conv(x, p, pad, dil=1):
        return F.conv1d(x, w[prefix + p + ".weight"], w[prefix + p + ".bias"], padding=pad, dilation=dil)

    def unit(x, p, dil):
        y = conv(snake(x, w[prefix + p + "snake1.alpha"]), p + "conv1", 3 * dil, dil)
        y = conv(snake(y, w[prefix + p + "snake2.alpha"]), p + "conv2", 0)
        return x + y

    n = len(c["strides"])
    x = conv(z, "pre_conv", 3)
    x = unit(x, "pre_block.", 1)
    for i in range(n):
        s = c["strides"][n - i - 1]
        p = f"blocks.{i}."
        x = snake(x, w[prefix + p + "snake.alpha"])
        x = F.conv_transpose1d(x, w[prefix + p + "conv.weight"], w[prefix + p + "conv.bias"], stride=s,
                               padding=math.ceil(s / 2))
        for j, dil in enumerate(c["dilations"]):
            x = unit(x, p + f"res{j + 1}.", dil)
    x = snake(x, w[prefix + "post_snake.alpha"])
    return torch.tanh(conv(x, "final_conv", 3))


# ---- fixtures ----

def random_weights(shapes, gen):
    w = {}
    for name, shape in shapes.items():
        if name.endswith(".alpha"):
            w[name] = 0.5 + torch.rand(shape, generator=gen)
        elif name.endswith(".gamma"):
            w[name] = 1 + 0.1 * torch.randn(shape, generator=gen)
        else:
            fan_in = shape[1] * (shape[2] if len(shape) > 2 else 1) if len(shape) > 1 else shape[0]
            w[name] = torch.randn(shape, generator=gen) / math.sqrt(fan_in)
    return w


def write_tiny(out):
    gen = torch.Generator().manual_seed(31)
    w = {}
    w.update(t5_weights(dict(T5_TINY, vocab=T5_TINY["vocab"]), "conditioner.conditioners.prompt.model.", gen))
    d = T5_TINY["d_model"]
    w["conditioner.conditioners.prompt.t5_proj.weight"] = torch.randn(d, d, generator=gen) / math.sqrt(d)
    w["conditioner.conditioners.prompt.t5_proj.bias"] = 0.1 * torch.randn(d, generator=gen)
    w.update(random_weights(dit_shapes(DIT_TINY), gen))
    w.update(random_weights(oobleck_shapes(OOBLECK_TINY), gen))
    w["conditioner.conditioners.seconds_total.embedder.weight"] = torch.randn(4, generator=gen)  # no rule maps it
    write_safetensors(out / "model.safetensors", w)
    (out / "tokenizer.json").write_text(json.dumps(tokenizer_json(T5_TINY["vocab"], first_word=0)))

    frames = 11
    x = torch.randn(1, DIT_TINY["io"], frames, generator=gen)
    tokens = torch.randn(1, 8, T5_TINY["d_model"], generator=gen)
    t, ss, st = torch.tensor([0.7]), torch.tensor([0.0]), torch.tensor([3.5])
    z = torch.randn(1, OOBLECK_TINY["latent"], 5, generator=gen)
    # Partial rotation: head_dim 64, rope_dim 32, a time axis shorter than the tables.
    rx = torch.randn(1, 2, 5, 64, generator=gen)
    cos, sin = rotary_tables(9, 32)
    fx = torch.tensor([[0.0], [0.3], [-1.25]])
    fw = torch.randn(4, 1, generator=gen)
    f = 2 * math.pi * (fx @ fw.T)
    ids = torch.tensor([[4, 9, 17, 1, 0, 0, 0, 0]])
    hidden = t5_reference(w, T5_TINY, "conditioner.conditioners.prompt.model.", ids)
    cond = hidden @ w["conditioner.conditioners.prompt.t5_proj.weight"].T + w["conditioner.conditioners.prompt.t5_proj.bias"]
    ref = {
        "cond.ids": ids.float(), "cond.out": cond,
        "dit.x": x, "dit.tokens": tokens, "dit.t": t, "dit.seconds_start": ss, "dit.seconds_total": st,
        "dit.out": dit_reference(w, DIT_TINY, x, tokens, t, ss, st),
        "dit.out_total9": dit_reference(w, DIT_TINY, x, tokens, t, ss, torch.tensor([9.0])),
        "oobleck.z": z, "oobleck.out": oobleck_decode(w, OOBLECK_TINY, z),
        "rotary.x": rx, "rotary.out": rotate(rx, cos, sin),
        "fourier.x": fx, "fourier.weight": fw, "fourier.out": torch.cat([f.cos(), f.sin()], -1),
    }
    write_safetensors(out / "reference.safetensors", ref)


def libm():
    m = ctypes.CDLL("libm.so.6")
    for name in ("logf", "sqrtf", "cosf", "sinf"):
        getattr(m, name).restype = ctypes.c_float
        getattr(m, name).argtypes = [ctypes.c_float]
    return m


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def seeded_noise(count, seed, scale, m):
    mask = (1 << 64) - 1
    phi = 0x9e3779b97f4a7c15

    def fin(z):
        z &= mask
        z ^= z >> 30
        z = (z * 0xbf58476d1ce4e5b9) & mask
        z ^= z >> 27
        z = (z * 0x94d049bb133111eb) & mask
        return z ^ (z >> 31)

    s = [fin(seed + k * phi) for k in (2, 3, 4, 5)]

    def rotl(x, k):
        return ((x << k) | (x >> (64 - k))) & mask

    def draw():
        out = (rotl((s[1] * 5) & mask, 7) * 9) & mask
        t = (s[1] << 17) & mask
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return f32(((out >> 40) + 0.5) * 2.0 ** -24)

    values = []
    while len(values) < count:
        u1, u2 = draw(), draw()
        rho = m.sqrtf(f32(-2.0 * m.logf(u1)))
        theta = f32(u2 * f32(6.2831855))
        values.append(f32(f32(rho * m.cosf(theta)) * scale))
        if len(values) < count:
            values.append(f32(f32(rho * m.sinf(theta)) * scale))
    return torch.tensor(values, dtype=torch.float32)


def karras(steps, sigma_min, sigma_max):
    a = sigma_max ** 0.14285714285714285
    b = sigma_min ** 0.14285714285714285
    return torch.tensor([f32((a + i / (steps - 1) * (b - a)) ** 7) for i in range(steps)], dtype=torch.float32)


def write_noise(path):
    m = libm()
    ref = {
        "noise.seed0": seeded_noise(1000, 0, 1.0, m),
        "noise.seed42.odd": seeded_noise(3, 42, 1.0, m),
        "noise.big_seed.scaled": seeded_noise(257, 2 ** 64 - 1, 80.0, m),
        "karras.100": karras(100, f32(0.002), f32(80.0)),
    }
    write_safetensors(path, ref)


def write_full(path, drop, reshape, proj):
    shapes = {}
    shapes.update(t5_shapes(T5_BASE))
    if proj:
        shapes["conditioner.conditioners.prompt.t5_proj.weight"] = (768, 768)
        shapes["conditioner.conditioners.prompt.t5_proj.bias"] = (768,)
    shapes.update(dit_shapes(DIT_SMALL))
    shapes.update(oobleck_shapes(OOBLECK_FULL))
    for key in drop:
        del shapes[key]
    for key in reshape:
        shapes[key] = tuple(shapes[key][:-1]) + (shapes[key][-1] + 1,)
    write_sparse(path, shapes)


def main():
    what, out = sys.argv[1], Path(sys.argv[2])
    if what == "tiny":
        out.mkdir(parents=True, exist_ok=True)
        write_tiny(out)
    elif what == "noise":
        write_noise(out)
    elif what == "full":
        args = sys.argv[3:]
        drop = [args[i + 1] for i, a in enumerate(args) if a == "--drop"]
        reshape = [args[i + 1] for i, a in enumerate(args) if a == "--reshape"]
        write_full(out, drop, reshape, "--no-proj" not in args)
    else:
        raise SystemExit(f"unknown fixture {what}")


if __name__ == "__main__":
    main()
