"""Tiny random-weight llama, qwen2 and mistral base models for the fine-tuning tests, and their logits
computed with python3-torch from the architectures' own description (independently of the C++ code).

    python3 tests/support/training_models.py model ARCH DTYPE OUTDIR [--seed N] [--shape tiny|135m|wide]
    python3 tests/support/training_models.py reference MODELDIR IDS OUT [--lora LORA] [--plain PLAIN]

`model` writes OUTDIR/config.json, OUTDIR/model.safetensors (DTYPE f32 or bf16), a word-level
OUTDIR/tokenizer.json with tokenizer_config.json, and (tiny shape) OUTDIR/lora.safetensors: random LoRA pairs (rank 4)
for q_proj, v_proj and gate_proj of every layer, under the trainer's variable names.
`reference` reads the model, the token ids (a text file: one sequence of integers per line, equal
lengths) and optionally the LoRA pairs (alpha 8, rank 4), and writes the f32 logits (batch, seq, vocab)
as raw little-endian floats to OUT (and, with --plain, the logits without the pairs to PLAIN). Everything is computed in float32 (the f32 models of the tests).
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import safetensors_files  # noqa: E402
from safetensors_files import write_safetensors  # noqa: E402

VOCAB = 64
HIDDEN = 32
INTER = 48
LAYERS = 2
MAX_POS = 32
EPS = 1e-5
LORA_RANK = 4
LORA_ALPHA = 8.0
LORA_TARGETS = ("q_proj", "v_proj", "gate_proj")

CONFIGS = {
    # llama: grouped heads, llama3 rope scaling with all three bands, separate head.
    "llama": {
        "model_type": "llama", "architectures": ["LlamaForCausalLM"], "hidden_size": HIDDEN,
        "intermediate_size": INTER, "vocab_size": VOCAB, "num_hidden_layers": LAYERS, "num_attention_heads": 4,
        "num_key_value_heads": 2, "rms_norm_eps": EPS, "rope_theta": 10000.0, "max_position_embeddings": MAX_POS,
        "bos_token_id": 1, "eos_token_id": 2, "tie_word_embeddings": False,
        "rope_scaling": {"factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
                         "original_max_position_embeddings": 16, "rope_type": "llama3"},
    },
    # qwen2: q/k/v biases, one key/value head, tied embeddings, a sliding window that is not applied.
    "qwen2": {
        "model_type": "qwen2", "architectures": ["Qwen2ForCausalLM"], "hidden_size": HIDDEN,
        "intermediate_size": INTER, "vocab_size": VOCAB, "num_hidden_layers": LAYERS, "num_attention_heads": 4,
        "num_key_value_heads": 1, "rms_norm_eps": EPS, "rope_theta": 1000000.0, "max_position_embeddings": MAX_POS,
        "sliding_window": 2, "use_sliding_window": False, "tie_word_embeddings": True, "hidden_act": "silu",
        "bos_token_id": 1, "eos_token_id": 2,
    },
    # mistral: head_dim given (attention width 64 over hidden 32), sliding window 3, gelu activation.
    "mistral": {
        "model_type": "mistral", "architectures": ["MistralForCausalLM"], "hidden_size": HIDDEN,
        "intermediate_size": INTER, "vocab_size": VOCAB, "num_hidden_layers": LAYERS, "num_attention_heads": 4,
        "head_dim": 16, "num_key_value_heads": 2, "rms_norm_eps": EPS, "rope_theta": 100000.0,
        "max_position_embeddings": MAX_POS, "sliding_window": 3, "hidden_act": "gelu", "bos_token_id": 1,
        "eos_token_id": 2,
    },
}


def head_dim(c: dict) -> int:
    return c.get("head_dim") or c["hidden_size"] // c["num_attention_heads"]


def shapes(c: dict) -> dict[str, tuple[int, ...]]:
    h, i, v = c["hidden_size"], c["intermediate_size"], c["vocab_size"]
    nh, nkv, hd = c["num_attention_heads"], c.get("num_key_value_heads", c["num_attention_heads"]), head_dim(c)
    out = {"model.embed_tokens.weight": (v, h), "model.norm.weight": (h,)}
    if not (c.get("tie_word_embeddings") and c["model_type"] != "mistral"):
        out["lm_head.weight"] = (v, h)
    for layer in range(c["num_hidden_layers"]):
        p = f"model.layers.{layer}"
        out[f"{p}.self_attn.q_proj.weight"] = (nh * hd, h)
        out[f"{p}.self_attn.k_proj.weight"] = (nkv * hd, h)
        out[f"{p}.self_attn.v_proj.weight"] = (nkv * hd, h)
        out[f"{p}.self_attn.o_proj.weight"] = (h, nh * hd)
        if c["model_type"] == "qwen2":
            out[f"{p}.self_attn.q_proj.bias"] = (nh * hd,)
            out[f"{p}.self_attn.k_proj.bias"] = (nkv * hd,)
            out[f"{p}.self_attn.v_proj.bias"] = (nkv * hd,)
        out[f"{p}.mlp.gate_proj.weight"] = (i, h)
        out[f"{p}.mlp.up_proj.weight"] = (i, h)
        out[f"{p}.mlp.down_proj.weight"] = (h, i)
        out[f"{p}.input_layernorm.weight"] = (h,)
        out[f"{p}.post_attention_layernorm.weight"] = (h,)
    return out


def read_safetensors(path: Path) -> dict:
    """The f32 or bf16 tensors of `path` as float32 torch tensors."""
    import torch

    return {name: torch.from_numpy(np.array(values, dtype=np.float32))
            for name, values in safetensors_files.read_safetensors(path, only=("F32", "BF16")).items()}


def write_tokenizer(out: Path) -> None:
    """A word-level tokenizer over the words w4 .. w63 with the specials <unk>, <s>, </s>, <pad>."""
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2, "<pad>": 3}
    for i in range(4, VOCAB):
        vocab[f"w{i}"] = i
    added = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
              "special": True} for t, i in list(vocab.items())[:4]]
    tokenizer = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
        "pre_tokenizer": {"type": "Whitespace"}, "post_processor": None, "decoder": None,
        "model": {"type": "WordLevel", "vocab": vocab, "unk_token": "<unk>"},
    }
    (out / "tokenizer.json").write_text(json.dumps(tokenizer, indent=1))
    config = {
        "bos_token": "<s>", "eos_token": "</s>", "pad_token": "<pad>", "unk_token": "<unk>",
        "chat_template": "{% for m in messages %}{{ m['role'] }} {{ m['content'] }} </s> {% endfor %}"
                         "{% if add_generation_prompt %}assistant {% endif %}",
    }
    (out / "tokenizer_config.json").write_text(json.dumps(config, indent=1))


# A SmolLM-135M-shaped llama (134.5M parameters), for the benchmarks.
LLAMA_135M = {
    "model_type": "llama", "architectures": ["LlamaForCausalLM"], "hidden_size": 576, "intermediate_size": 1536,
    "vocab_size": 49152, "num_hidden_layers": 30, "num_attention_heads": 9, "num_key_value_heads": 3,
    "rms_norm_eps": 1e-5, "rope_theta": 10000.0, "max_position_embeddings": 2048, "bos_token_id": 1,
    "eos_token_id": 2, "tie_word_embeddings": True,
}


# A llama of 21M parameters in matrices of 0.5-4 MiB, for the tests of a base model's memory.
LLAMA_WIDE = {**LLAMA_135M, "hidden_size": 512, "intermediate_size": 2048, "vocab_size": 4096,
              "num_hidden_layers": 4, "num_attention_heads": 8, "num_key_value_heads": 8, "tie_word_embeddings": False}


def write_model(arch: str, dtype: str, out: Path, seed: int, shape: str = "tiny") -> None:
    out.mkdir(parents=True, exist_ok=True)
    config = {"135m": LLAMA_135M, "wide": LLAMA_WIDE}.get(shape) or CONFIGS[arch]
    rng = np.random.default_rng(seed)
    tensors = {}
    shape_name = shape
    for name, shape in shapes(config).items():
        if name.endswith("layernorm.weight") or name == "model.norm.weight":
            tensors[name] = 1.0 + 0.1 * rng.standard_normal(shape)
        else:
            tensors[name] = (0.2 if shape_name == "tiny" else 0.02) * rng.standard_normal(shape, dtype=np.float32)
    write_safetensors(out / "model.safetensors", tensors, dtype)
    (out / "config.json").write_text(json.dumps(config, indent=2))
    write_tokenizer(out)
    if shape_name != "tiny":
        return
    lora = {}
    all_shapes = shapes(config)
    for layer in range(config["num_hidden_layers"]):
        for target in LORA_TARGETS:
            module = "self_attn" if target.endswith(("q_proj", "v_proj")) else "mlp"
            out_dim, in_dim = all_shapes[f"model.layers.{layer}.{module}.{target}.weight"]
            prefix = f"model.layers.{layer}.{module}.{target}"
            lora[f"{prefix}.lora_A.weight"] = 0.3 * rng.standard_normal((LORA_RANK, in_dim))
            lora[f"{prefix}.lora_B.weight"] = 0.3 * rng.standard_normal((out_dim, LORA_RANK))
    write_safetensors(out / "lora.safetensors", lora, "f32")


# ---- the reference forward, in float32 ----

def rms_norm(x: torch.Tensor, w: torch.Tensor, eps: float) -> torch.Tensor:
    return x / torch.sqrt((x * x).mean(dim=-1, keepdim=True) + eps) * w


def softmax(x: torch.Tensor) -> torch.Tensor:
    e = torch.exp(x - x.max(dim=-1, keepdim=True).values)
    return e / e.sum(dim=-1, keepdim=True)


def rope_tables(c: dict) -> tuple[torch.Tensor, torch.Tensor]:
    hd = head_dim(c)
    n = (hd + 1) // 2
    theta = c["rope_theta"]
    if c["model_type"] == "qwen2":
        inv = np.array([1.0 / np.float32(theta ** ((2 * k) / hd)) for k in range(n)], dtype=np.float32)
    else:
        theta32 = np.float32(theta)
        inv = np.array([np.float32(1.0) / (theta32 ** (np.float32(2 * k) / np.float32(hd))) for k in range(n)],
                       dtype=np.float32)
    scaling = c.get("rope_scaling")
    if c["model_type"] == "llama" and scaling and scaling["rope_type"] == "llama3":
        old = scaling["original_max_position_embeddings"]
        low, high, factor = scaling["low_freq_factor"], scaling["high_freq_factor"], scaling["factor"]
        scaled = []
        for f in inv:
            wavelength = 2 * math.pi / f
            if wavelength < old / high:
                scaled.append(f)
            elif wavelength > old / low:
                scaled.append(f / factor)
            else:
                s = (old / wavelength - low) / (high - low)
                scaled.append(s * f + (1 - s) * f / factor)
        inv = np.array(scaled, dtype=np.float32)
    positions = torch.arange(c["max_position_embeddings"], dtype=torch.float32)[:, None]
    angles = positions * torch.from_numpy(inv)[None, :]
    return torch.cos(angles), torch.sin(angles)


def rotate(x: torch.Tensor, cos: torch.Tensor, sin: torch.Tensor) -> torch.Tensor:
    t, hd = x.shape[-2], x.shape[-1]
    c = torch.cat([cos[:t], cos[:t]], dim=-1)
    s = torch.cat([sin[:t], sin[:t]], dim=-1)
    half = hd // 2
    rotated = torch.cat([-x[..., half:], x[..., :half]], dim=-1)
    return x * c + rotated * s


def activation(name: str, x: torch.Tensor) -> torch.Tensor:
    if name == "gelu":
        return torch.nn.functional.gelu(x)
    if name in ("silu", "swish"):
        return x / (1 + torch.exp(-x))
    raise SystemExit(f"activation {name} not in the reference")


def reference_logits(model_dir: Path, ids: torch.Tensor, lora: dict[str, torch.Tensor] | None) -> torch.Tensor:
    c = json.loads((model_dir / "config.json").read_text())
    return forward(c, read_safetensors(model_dir / "model.safetensors"), ids, lora)


def forward(c: dict, w: dict, ids: torch.Tensor, lora: dict | None, lora_alpha: float = LORA_ALPHA,
            lora_rank: int = LORA_RANK) -> torch.Tensor:
    """The logits of `ids` for the configuration `c` and weights `w` (a dict of tensors), with the LoRA
    pairs of `lora` (named like the trainer's variables) added to their projections."""
    arch = c["model_type"]
    nh = c["num_attention_heads"]
    nkv = c.get("num_key_value_heads", nh)
    hd = head_dim(c)
    eps = c["rms_norm_eps"]
    act = "silu" if arch == "llama" else c.get("hidden_act", "silu")
    cos, sin = rope_tables(c)
    scale = lora_alpha / lora_rank

    def proj(name: str, x: torch.Tensor) -> torch.Tensor:
        y = x @ w[name + ".weight"].T
        if name + ".bias" in w:
            y = y + w[name + ".bias"]
        if lora is not None and name + ".lora_A.weight" in lora:
            y = y + scale * ((x @ lora[name + ".lora_A.weight"].T) @ lora[name + ".lora_B.weight"].T)
        return y

    b, t = ids.shape
    allowed = torch.ones(t, t, dtype=torch.bool).tril()
    if arch == "mistral" and c.get("sliding_window") is not None:
        window = c["sliding_window"]
        rows = torch.arange(t)[:, None]
        cols = torch.arange(t)[None, :]
        allowed = allowed & (cols >= rows - window)
    x = w["model.embed_tokens.weight"][ids]
    for layer in range(c["num_hidden_layers"]):
        p = f"model.layers.{layer}"
        h = rms_norm(x, w[f"{p}.input_layernorm.weight"], eps)
        q = proj(f"{p}.self_attn.q_proj", h).view(b, t, nh, hd).transpose(1, 2)
        k = proj(f"{p}.self_attn.k_proj", h).view(b, t, nkv, hd).transpose(1, 2)
        v = proj(f"{p}.self_attn.v_proj", h).view(b, t, nkv, hd).transpose(1, 2)
        q, k = rotate(q, cos, sin), rotate(k, cos, sin)
        k = k.repeat_interleave(nh // nkv, dim=1)
        v = v.repeat_interleave(nh // nkv, dim=1)
        scores = (q @ k.transpose(-1, -2)) / math.sqrt(hd)
        scores = scores.masked_fill(~allowed, float("-inf"))
        y = (softmax(scores) @ v).transpose(1, 2).reshape(b, t, nh * hd)
        x = x + proj(f"{p}.self_attn.o_proj", y)
        m = rms_norm(x, w[f"{p}.post_attention_layernorm.weight"], eps)
        x = x + proj(f"{p}.mlp.down_proj", activation(act, proj(f"{p}.mlp.gate_proj", m)) * proj(f"{p}.mlp.up_proj", m))
    x = rms_norm(x, w["model.norm.weight"], eps)
    head = w.get("lm_head.weight", w["model.embed_tokens.weight"])
    return x @ head.T


def main() -> None:
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("model")
    m.add_argument("arch", choices=sorted(CONFIGS))
    m.add_argument("dtype", choices=["f32", "bf16"])
    m.add_argument("out", type=Path)
    m.add_argument("--seed", type=int, default=7)
    m.add_argument("--shape", choices=["tiny", "135m", "wide"], default="tiny")
    r = sub.add_parser("reference")
    r.add_argument("model", type=Path)
    r.add_argument("ids", type=Path)
    r.add_argument("out", type=Path)
    r.add_argument("--lora", type=Path)
    r.add_argument("--plain", type=Path)
    args = parser.parse_args()
    if args.command == "model":
        write_model(args.arch, args.dtype, args.out, args.seed, args.shape)
        return
    global torch
    import torch  # only the reference needs it
    torch.set_num_threads(1)
    rows = [[int(v) for v in line.split()] for line in args.ids.read_text().splitlines() if line.strip()]
    ids = torch.tensor(rows, dtype=torch.long)
    lora = read_safetensors(args.lora) if args.lora else None
    with torch.no_grad():
        logits = reference_logits(args.model, ids, lora)
        args.out.write_bytes(logits.to(torch.float32).contiguous().numpy().astype("<f4").tobytes())
        if args.plain:
            plain = reference_logits(args.model, ids, None)
            args.plain.write_bytes(plain.to(torch.float32).contiguous().numpy().astype("<f4").tobytes())


if __name__ == "__main__":
    main()
