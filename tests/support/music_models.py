"""Tiny music models and their reference outputs, written at test time.

Run with Debian's python3 (numpy and torch from python3-torch). Every network here is written from the
published architectures with plain torch operations, independently of the engine's own code:

    python3 music_models.py t5 <dir>        # t5.safetensors (weights under "text_encoder."), t5_ref.safetensors
    python3 music_models.py musicgen <dir>  # a whole tiny MusicGen checkpoint and tokenizer.json
    python3 music_models.py wide_f16 <dir> <hidden> <ffn> <layers> [name...]
                                            # the same in F16 (but the names) with a wider decoder
"""

import json
import math
import sys
from pathlib import Path

import torch

import safetensors_files

DTYPES = {torch.float32: "F32", torch.int64: "I64", torch.float16: "F16", torch.int32: "I32"}


def write_safetensors(path, tensors):
    """Torch tensors in their own dtype."""
    safetensors_files.write_blobs(path, {name: (DTYPES[t.dtype], tuple(t.shape), t.contiguous().numpy().tobytes())
                                         for name, t in tensors.items()})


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


# ---- MusicGen: EnCodec decoder, token decoder, the token loop ----

TINY = dict(
    t5=T5_TINY,
    encodec=dict(hidden=8, filters=2, ratios=[8, 5, 4, 4], channels=1, kernel=7, last_kernel=7, res_kernel=3,
                 compress=2, lstm_layers=2, codebook_size=32, sampling_rate=32000),
    decoder=dict(hidden=24, layers=2, heads=4, ffn=48, vocab=32, max_positions=8, codebooks=4, pad=32),
)


def tiny_config_json():
    """The configuration the engine's test hook reads for the tiny checkpoint."""
    t, e, d = TINY["t5"], TINY["encodec"], TINY["decoder"]
    return {
        "text_encoder": {"vocab_size": t["vocab"], "d_model": t["d_model"], "d_kv": t["d_kv"], "d_ff": t["d_ff"],
                         "num_layers": t["layers"], "num_heads": t["heads"],
                         "relative_attention_num_buckets": t["buckets"],
                         "relative_attention_max_distance": t["max_distance"]},
        "audio_encoder": {"sampling_rate": e["sampling_rate"], "upsampling_ratios": e["ratios"],
                          "hidden_size": e["hidden"], "num_filters": e["filters"],
                          "codebook_size": e["codebook_size"], "codebook_dim": e["hidden"]},
        "decoder": {"hidden_size": d["hidden"], "num_hidden_layers": d["layers"], "num_attention_heads": d["heads"],
                    "ffn_dim": d["ffn"], "vocab_size": d["vocab"], "max_position_embeddings": d["max_positions"],
                    "pad_token_id": d["pad"]},
    }


def wn_conv(w, prefix, out_ch, in_ch, k, gen, transposed=False):
    shape = (in_ch, out_ch, k) if transposed else (out_ch, in_ch, k)
    w[prefix + "conv.weight_v"] = torch.randn(*shape, generator=gen) * 0.5
    w[prefix + "conv.weight_g"] = (1 + 0.2 * torch.rand(shape[0], 1, 1, generator=gen))
    w[prefix + "conv.bias"] = 0.1 * torch.randn(out_ch, generator=gen)


def encodec_weights(e, n_q, prefix, gen):
    w = {}
    for k in range(n_q):
        w[f"{prefix}quantizer.layers.{k}.codebook.embed"] = torch.randn(e["codebook_size"], e["hidden"], generator=gen)
    L = prefix + "decoder.layers."
    scaling = 2 ** len(e["ratios"])
    i = 0
    wn_conv(w, f"{L}{i}.", scaling * e["filters"], e["hidden"], e["kernel"], gen); i += 1
    dim = scaling * e["filters"]
    for n in range(e["lstm_layers"]):
        for kind, cols in (("ih", dim), ("hh", dim)):
            w[f"{L}{i}.lstm.weight_{kind}_l{n}"] = torch.randn(4 * dim, cols, generator=gen) * 0.4
            w[f"{L}{i}.lstm.bias_{kind}_l{n}"] = torch.randn(4 * dim, generator=gen) * 0.1
    i += 1
    for r in e["ratios"]:
        scale = scaling * e["filters"]
        i += 1  # ELU
        wn_conv(w, f"{L}{i}.", scale // 2, scale, 2 * r, gen, transposed=True); i += 1
        dim = scale // 2
        hidden = dim // e["compress"]
        wn_conv(w, f"{L}{i}.block.1.", hidden, dim, e["res_kernel"], gen)
        wn_conv(w, f"{L}{i}.block.3.", dim, hidden, 1, gen)
        i += 1
        scaling //= 2
    i += 1  # ELU
    wn_conv(w, f"{L}{i}.", e["channels"], e["filters"], e["last_kernel"], gen)
    return w


def pad1d_reflect(x, left, right):
    length = x.shape[-1]
    max_pad = max(left, right)
    extra = 0
    if length <= max_pad:
        extra = max_pad - length + 1
        x = torch.nn.functional.pad(x, (0, extra))
    padded = torch.nn.functional.pad(x, (left, right), mode="reflect")
    return padded[..., : padded.shape[-1] - extra]


def wn_weight(w, prefix):
    v = w[prefix + "conv.weight_v"]
    g = w[prefix + "conv.weight_g"]
    return g * v / v.pow(2).sum(dim=(1, 2), keepdim=True).sqrt()


def conv_ref(w, prefix, x, stride=1, dilation=1):
    weight = wn_weight(w, prefix)
    k = weight.shape[2]
    k_eff = (k - 1) * dilation + 1
    total = k_eff - stride
    n_frames = (x.shape[-1] - k_eff + total) / stride + 1
    ideal = (math.ceil(n_frames) - 1) * stride + (k_eff - total)
    extra = ideal - x.shape[-1]
    right = total // 2
    left = total - right
    x = pad1d_reflect(x, left, right + extra)
    return torch.nn.functional.conv1d(x, weight, w[prefix + "conv.bias"], stride=stride, dilation=dilation)


def conv_t_ref(w, prefix, x, stride):
    weight = wn_weight(w, prefix)
    y = torch.nn.functional.conv_transpose1d(x, weight, w[prefix + "conv.bias"], stride=stride)
    total = weight.shape[2] - stride
    right = total // 2
    left = total - right
    return y[..., left: y.shape[-1] - right]


def encodec_decode_ref(w, e, prefix, codes):
    """codes (1, K, T) -> waveform (1, channels, T * hop)."""
    x = sum(w[f"{prefix}quantizer.layers.{k}.codebook.embed"][codes[:, k]] for k in range(codes.shape[1]))
    x = x.transpose(1, 2)
    L = prefix + "decoder.layers."
    scaling = 2 ** len(e["ratios"])
    i = 0
    x = conv_ref(w, f"{L}{i}.", x); i += 1
    dim = scaling * e["filters"]
    lstm = torch.nn.LSTM(dim, dim, e["lstm_layers"])
    with torch.no_grad():
        for n in range(e["lstm_layers"]):
            for kind in ("ih", "hh"):
                getattr(lstm, f"weight_{kind}_l{n}").copy_(w[f"{L}{i}.lstm.weight_{kind}_l{n}"])
                getattr(lstm, f"bias_{kind}_l{n}").copy_(w[f"{L}{i}.lstm.bias_{kind}_l{n}"])
        seq = x.permute(2, 0, 1)
        x = (lstm(seq)[0] + seq).permute(1, 2, 0)
    i += 1
    for r in e["ratios"]:
        x = torch.nn.functional.elu(x); i += 1
        x = conv_t_ref(w, f"{L}{i}.", x, r); i += 1
        y = conv_ref(w, f"{L}{i}.block.1.", torch.nn.functional.elu(x))
        y = conv_ref(w, f"{L}{i}.block.3.", torch.nn.functional.elu(y))
        x = x + y
        i += 1
    x = torch.nn.functional.elu(x); i += 1
    return conv_ref(w, f"{L}{i}.", x)


def layer_norm_weights(w, prefix, n, gen):
    w[prefix + ".weight"] = 1 + 0.1 * torch.randn(n, generator=gen)
    w[prefix + ".bias"] = 0.1 * torch.randn(n, generator=gen)


def decoder_weights(d, gen):
    w = {}
    h = d["hidden"]
    body = "decoder.model.decoder."
    for k in range(d["codebooks"]):
        w[f"{body}embed_tokens.{k}.weight"] = torch.randn(d["vocab"] + 1, h, generator=gen) * 0.5
    for i in range(d["layers"]):
        p = f"{body}layers.{i}."
        for att in ("self_attn", "encoder_attn"):
            for proj in ("k_proj", "v_proj", "q_proj", "out_proj"):
                w[f"{p}{att}.{proj}.weight"] = torch.randn(h, h, generator=gen) * 0.3
            layer_norm_weights(w, f"{p}{att}_layer_norm", h, gen)
        w[p + "fc1.weight"] = torch.randn(d["ffn"], h, generator=gen) * 0.3
        w[p + "fc2.weight"] = torch.randn(h, d["ffn"], generator=gen) * 0.3
        layer_norm_weights(w, p + "final_layer_norm", h, gen)
    layer_norm_weights(w, body + "layer_norm", h, gen)
    for k in range(d["codebooks"]):
        w[f"decoder.lm_heads.{k}.weight"] = torch.randn(d["vocab"], h, generator=gen) * 0.5
    return w


def sinusoidal(n, d):
    half = d // 2
    p = torch.arange(n, dtype=torch.float32)[:, None]
    step = -math.log(10000) / (half - 1)
    freq = torch.exp(torch.arange(half, dtype=torch.float64) * step).float()[None, :]
    arg = p * freq
    t = torch.cat([torch.cos(arg), torch.sin(arg)], dim=1)
    if d % 2:
        t = torch.cat([t, torch.zeros(n, 1)], dim=1)
    return t


def attention_ref(w, p, x, kv, heads, mask):
    b, t, h = x.shape
    hd = h // heads
    q = (x @ w[p + "q_proj.weight"].T) * (1 / math.sqrt(hd))
    k = kv @ w[p + "k_proj.weight"].T
    v = kv @ w[p + "v_proj.weight"].T
    q = q.view(b, t, heads, hd).transpose(1, 2)
    k = k.view(b, -1, heads, hd).transpose(1, 2)
    v = v.view(b, -1, heads, hd).transpose(1, 2)
    s = q @ k.transpose(-1, -2)
    if mask is not None:
        s = s + mask
    o = torch.softmax(s, -1) @ v
    return o.transpose(1, 2).reshape(b, t, h) @ w[p + "out_proj.weight"].T


def decoder_ref(w, d, ids, enc):
    """ids (b, K, seq) -> list of K logits (b, seq, vocab)."""
    body = "decoder.model.decoder."
    b, K, seq = ids.shape
    h = torch.zeros(b, seq, d["hidden"])
    for k in range(K):
        h = h + w[f"{body}embed_tokens.{k}.weight"][ids[:, k]]
    h = h + sinusoidal(max(d["max_positions"], seq), d["hidden"])[:seq][None]
    i = torch.arange(seq)[:, None]
    j = torch.arange(seq)[None, :]
    mask = torch.zeros(seq, seq).masked_fill(j > i, float("-inf"))
    ln = lambda x, p: torch.nn.functional.layer_norm(x, (d["hidden"],), w[p + ".weight"], w[p + ".bias"], 1e-5)
    for n in range(d["layers"]):
        p = f"{body}layers.{n}."
        h = h + attention_ref(w, p + "self_attn.", ln(h, p + "self_attn_layer_norm"), ln(h, p + "self_attn_layer_norm"), d["heads"], mask)
        h = h + attention_ref(w, p + "encoder_attn.", ln(h, p + "encoder_attn_layer_norm"), enc, d["heads"], None)
        h = h + torch.nn.functional.gelu(ln(h, p + "final_layer_norm") @ w[p + "fc1.weight"].T) @ w[p + "fc2.weight"].T
    h = ln(h, body + "layer_norm")
    return [h @ w[f"decoder.lm_heads.{k}.weight"].T for k in range(K)]


def greedy_codes_ref(w, cfg, prompt_ids, max_steps, guidance):
    """The delay-pattern loop with classifier-free guidance and arg-max choice."""
    d = cfg["decoder"]
    K, pad = d["codebooks"], d["pad"]

    def encode(ids):
        states = t5_reference(w, cfg["t5"], "text_encoder.", ids)
        return states @ w["enc_to_dec_proj.weight"].T + w["enc_to_dec_proj.bias"]

    cond = encode(torch.tensor([prompt_ids]))
    uncond = encode(torch.tensor([[0]]))
    history = [[pad] * k for k in range(K)]
    for s in range(max_steps):
        grid = torch.full((K, s + 1), pad, dtype=torch.int64)
        for k in range(K):
            for j in range(s):
                if k <= j < len(history[k]):
                    grid[k, j + 1] = history[k][j]
        c = decoder_ref(w, d, grid[None], cond)
        u = decoder_ref(w, d, grid[None], uncond)
        for k in range(K):
            if s >= k:
                guided = u[k][0, s] + guidance * (c[k][0, s] - u[k][0, s])
                history[k].append(int(torch.argmax(guided)))
    frames = min(len(history[k]) - k for k in range(K))
    return torch.tensor([history[k][k: k + frames] for k in range(K)])


def musicgen_weights(cfg, gen):
    w = t5_weights(cfg["t5"], "text_encoder.", gen)
    w.update(encodec_weights(cfg["encodec"], cfg["decoder"]["codebooks"], "audio_encoder.", gen))
    w.update(decoder_weights(cfg["decoder"], gen))
    w["enc_to_dec_proj.weight"] = torch.randn(cfg["decoder"]["hidden"], cfg["t5"]["d_model"], generator=gen) * 0.3
    w["enc_to_dec_proj.bias"] = 0.1 * torch.randn(cfg["decoder"]["hidden"], generator=gen)
    return w


def tokenizer_json(vocab, first_word=3):
    """A word-level tokenizer of `vocab` ids: id 0 "<pad>", 1 "</s>", 2 "<unk>", then the words
    w<first_word>, w<first_word + 1>, ...; the post-processor appends "</s>" like T5's."""
    words = {"<pad>": 0, "</s>": 1, "<unk>": 2}
    for i in range(3, vocab):
        words[f"w{i - 3 + first_word}"] = i
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": 0, "content": "<pad>", "single_word": False, "lstrip": False, "rstrip": False, "normalized": False, "special": True},
            {"id": 1, "content": "</s>", "single_word": False, "lstrip": False, "rstrip": False, "normalized": False, "special": True},
            {"id": 2, "content": "<unk>", "single_word": False, "lstrip": False, "rstrip": False, "normalized": False, "special": True},
        ],
        "normalizer": None,
        "pre_tokenizer": {"type": "WhitespaceSplit"},
        "model": {"type": "WordLevel", "vocab": words, "unk_token": "<unk>"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}},
        },
        "decoder": None,
    }


def write_musicgen(out):
    """A whole tiny checkpoint in the published layout, its tokenizer and configuration, and references:
    the greedy codes of a prompt, a decoded grid, the decoder's logits over a grid."""
    gen = torch.Generator().manual_seed(7)
    w = musicgen_weights(TINY, gen)
    write_safetensors(out / "model.safetensors", w)
    (out / "tokenizer.json").write_text(json.dumps(tokenizer_json(TINY["t5"]["vocab"])))
    (out / "config.json").write_text(json.dumps(tiny_config_json()))
    prompt = [5, 9, 17, 1]
    d = TINY["decoder"]
    codes = greedy_codes_ref(w, TINY, prompt, 6 + d["codebooks"] - 1, 3.0)
    grid = torch.randint(0, d["vocab"], (1, d["codebooks"], 5), generator=gen)
    wave = encodec_decode_ref(w, TINY["encodec"], "audio_encoder.", grid)
    one = torch.randint(0, d["vocab"], (1, d["codebooks"], 1), generator=gen)
    wave_one = encodec_decode_ref(w, TINY["encodec"], "audio_encoder.", one)
    dec_ids = torch.randint(0, d["vocab"] + 1, (2, d["codebooks"], 11), generator=gen)
    enc = torch.randn(2, 3, d["hidden"], generator=gen)
    logits = decoder_ref(w, d, dec_ids, enc)
    ref = {
        "prompt": torch.tensor(prompt, dtype=torch.float32),
        "greedy_codes": codes.float(),
        "grid": grid.float(),
        "wave": wave,
        "grid_one": one.float(),
        "wave_one": wave_one,
        "dec_ids": dec_ids.float(),
        "dec_enc": enc,
    }
    for k, l in enumerate(logits):
        ref[f"logits{k}"] = l
    write_safetensors(out / "ref.safetensors", ref)


FULL_SMALL = dict(
    t5=dict(vocab=32128, d_model=768, d_kv=64, heads=12, d_ff=3072, layers=12, buckets=32, max_distance=128, eps=1e-6),
    encodec=dict(hidden=128, filters=64, ratios=[8, 5, 4, 4], channels=1, kernel=7, last_kernel=7, res_kernel=3,
                 compress=2, lstm_layers=2, codebook_size=2048, sampling_rate=32000),
    decoder=dict(hidden=1024, layers=24, heads=16, ffn=4096, vocab=2048, max_positions=2048, codebooks=4, pad=2048),
)


def shapes_of(build):
    """The names and shapes `build` makes, without making the tensors (meta tensors stand in)."""
    real = torch.randn, torch.rand

    def meta(*shape, generator=None):
        return torch.empty(*shape, device="meta")

    torch.randn = torch.rand = meta
    try:
        return {name: tuple(t.shape) for name, t in build().items()}
    finally:
        torch.randn, torch.rand = real


def write_sparse(path, shapes, drop=()):
    """A zero-sparse F32 safetensors file: the real header, then a body of zeros that takes no disk."""
    safetensors_files.write_sparse(path, {name: shape for name, shape in shapes.items() if name not in drop})


def write_sparse_small(out):
    shapes = shapes_of(lambda: musicgen_weights(FULL_SMALL, None))
    write_sparse(out / "model.safetensors", shapes)


def write_audiogen(out):
    """A tiny AudioGen checkpoint: the MusicGen layout with EnCodec at 16 kHz (320 samples per frame)."""
    cfg = json.loads(json.dumps(TINY))
    cfg["encodec"]["ratios"] = [8, 5, 4, 2]
    cfg["encodec"]["sampling_rate"] = 16000
    gen = torch.Generator().manual_seed(11)
    write_safetensors(out / "model.safetensors", musicgen_weights(cfg, gen))
    (out / "tokenizer.json").write_text(json.dumps(tokenizer_json(cfg["t5"]["vocab"])))
    config = tiny_config_json()
    config["audio_encoder"]["upsampling_ratios"] = [8, 5, 4, 2]
    config["audio_encoder"]["sampling_rate"] = 16000
    (out / "config.json").write_text(json.dumps(config))


def write_wide_f16(out, hidden, ffn, layers, keep_f32=()):
    """The tiny MusicGen checkpoint with a decoder of `layers` layers `hidden` wide and `ffn` deep, its
    tensors stored in F16 (which the loader converts to f32 copies) but those named in `keep_f32` (which it
    uses in place): a checkpoint whose size the decoder sets, with no references."""
    cfg = json.loads(json.dumps(TINY))
    cfg["decoder"].update(hidden=hidden, ffn=ffn, layers=layers)
    gen = torch.Generator().manual_seed(13)
    w = musicgen_weights(cfg, gen)
    write_safetensors(out / "model.safetensors", {n: t if n in keep_f32 else t.half() for n, t in w.items()})
    (out / "tokenizer.json").write_text(json.dumps(tokenizer_json(cfg["t5"]["vocab"])))
    config = tiny_config_json()
    config["decoder"].update(hidden_size=hidden, ffn_dim=ffn, num_hidden_layers=layers)
    (out / "config.json").write_text(json.dumps(config))


def main():
    what, out = sys.argv[1], Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(0)
    if what == "wide_f16":  # python3 music_models.py wide_f16 <dir> <hidden> <ffn> <layers> [F32 names]
        write_wide_f16(out, int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6:])
        return
    {"t5": write_t5, "musicgen": write_musicgen, "sparse_musicgen_small": write_sparse_small,
     "audiogen": write_audiogen}[what](out)


if __name__ == "__main__":
    main()
