"""Tiny random-weight llama, qwen2 and mistral models for the tensor-engine tests, each written in two
forms with the same weights: a Hugging Face directory (config.json, model.safetensors) and a GGUF file
for llama.cpp (with the Phi-3 vocabulary of the llama.cpp tree, and q/k rows reordered for the llama
family as llama.cpp's converter does). A PEFT LoRA adapter and the matching llama.cpp GGUF adapter can be
written beside a model.

    python3 tests/support/tensorkit_models.py model ARCH DTYPE OUTDIR
    python3 tests/support/tensorkit_models.py lora ARCH OUTDIR

DTYPE is the safetensors element type (f32, f16, bf16); the GGUF file holds the same values as f32.
OUTDIR receives hf/ (config.json, model.safetensors), model.gguf and, for `lora`, peft/
(adapter_config.json, adapter_model.safetensors) and lora.gguf.
"""

from __future__ import annotations

import json
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import gguf_models  # noqa: E402
from safetensors_files import write_safetensors  # noqa: E402

VOCABULARY = "phi-3"

SHAPES = {
    # hidden, layers, heads, kv heads, head dim, feed-forward
    "llama": dict(hidden=32, layers=2, heads=4, kv_heads=2, head_dim=8, ffn=48),
    "qwen2": dict(hidden=32, layers=2, heads=4, kv_heads=1, head_dim=8, ffn=48),
    "mistral": dict(hidden=32, layers=2, heads=2, kv_heads=1, head_dim=16, ffn=48),
}
# llama3 scaling on the llama model, with an original context short enough that all three bands occur.
LLAMA3_SCALING = dict(factor=8.0, low_freq_factor=1.0, high_freq_factor=4.0, original_max_position_embeddings=64,
                      rope_type="llama3")
THETA = {"llama": 10000.0, "qwen2": 1000000.0, "mistral": 100000.0}
EPS = 1e-5


def _round(values: np.ndarray, dtype: str) -> np.ndarray:
    """The f32 values that `dtype` can hold (round to nearest even)."""
    values = values.astype(np.float32)
    if dtype == "f32":
        return values
    if dtype == "f16":
        return values.astype(np.float16).astype(np.float32)
    bits = values.view(np.uint32).astype(np.uint64)
    rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16) << 16
    return rounded.astype(np.uint32).view(np.float32)


def llama3_factors(head_dim: int, theta: float, scaling: dict) -> np.ndarray:
    """Per frequency pair, base frequency over scaled frequency (the divisor llama.cpp applies)."""
    old = scaling["original_max_position_embeddings"]
    low_wavelen = old / scaling["low_freq_factor"]
    high_wavelen = old / scaling["high_freq_factor"]
    out = []
    for i in range(0, head_dim, 2):
        freq = 1.0 / theta ** (i / head_dim)
        wavelen = 2 * math.pi / freq
        if wavelen < high_wavelen:
            new = freq
        elif wavelen > low_wavelen:
            new = freq / scaling["factor"]
        else:
            smooth = (old / wavelen - scaling["low_freq_factor"]) / (scaling["high_freq_factor"] - scaling["low_freq_factor"])
            new = (1 - smooth) * freq / scaling["factor"] + smooth * freq
        out.append(freq / new)
    return np.array(out, dtype=np.float32)


def _permute(w: np.ndarray, n_head: int) -> np.ndarray:
    """llama.cpp's converter: rows of each head from rotate-half order into adjacent pairs."""
    return w.reshape(n_head, 2, w.shape[0] // n_head // 2, *w.shape[1:]).swapaxes(1, 2).reshape(w.shape)


def _vocab_size() -> int:
    gguf = gguf_models._gguf()
    reader = gguf.GGUFReader(gguf_models.llama_cpp_tree() / "models" / f"ggml-vocab-{VOCABULARY}.gguf")
    return len(reader.fields["tokenizer.ggml.tokens"].contents())


def hf_weights(arch: str, dtype: str, seed: int = 3) -> tuple[dict, dict[str, np.ndarray]]:
    s = SHAPES[arch]
    rng = np.random.default_rng(seed)
    vocab = _vocab_size()
    h, q_dim, kv_dim = s["hidden"], s["heads"] * s["head_dim"], s["kv_heads"] * s["head_dim"]

    def w(*shape, scale=0.3):
        return _round(rng.standard_normal(shape) * scale, dtype)

    t = {"model.embed_tokens.weight": w(vocab, h, scale=1.0), "model.norm.weight": _round(1 + rng.standard_normal(h) * 0.1, dtype)}
    if arch != "qwen2":
        t["lm_head.weight"] = w(vocab, h)
    for i in range(s["layers"]):
        p = f"model.layers.{i}."
        t[p + "input_layernorm.weight"] = _round(1 + rng.standard_normal(h) * 0.1, dtype)
        t[p + "post_attention_layernorm.weight"] = _round(1 + rng.standard_normal(h) * 0.1, dtype)
        t[p + "self_attn.q_proj.weight"] = w(q_dim, h)
        t[p + "self_attn.k_proj.weight"] = w(kv_dim, h)
        t[p + "self_attn.v_proj.weight"] = w(kv_dim, h)
        t[p + "self_attn.o_proj.weight"] = w(h, q_dim)
        if arch == "qwen2":
            t[p + "self_attn.q_proj.bias"] = w(q_dim, scale=0.5)
            t[p + "self_attn.k_proj.bias"] = w(kv_dim, scale=0.5)
            t[p + "self_attn.v_proj.bias"] = w(kv_dim, scale=0.5)
        t[p + "mlp.gate_proj.weight"] = w(s["ffn"], h)
        t[p + "mlp.up_proj.weight"] = w(s["ffn"], h)
        t[p + "mlp.down_proj.weight"] = w(h, s["ffn"])
    common = dict(vocab_size=vocab, hidden_size=h, intermediate_size=s["ffn"], num_hidden_layers=s["layers"],
                  num_attention_heads=s["heads"], num_key_value_heads=s["kv_heads"], max_position_embeddings=512,
                  rms_norm_eps=EPS, rope_theta=THETA[arch], model_type=arch, torch_dtype={"f32": "float32", "f16": "float16", "bf16": "bfloat16"}[dtype])
    if arch == "llama":
        config = dict(common, rope_scaling=LLAMA3_SCALING, bos_token_id=1, eos_token_id=[32000, 32007], tie_word_embeddings=False)
    elif arch == "qwen2":
        config = dict(common, tie_word_embeddings=True, use_sliding_window=False, sliding_window=4096, max_window_layers=2,
                      hidden_act="silu")
    else:
        config = dict(common, head_dim=s["head_dim"], sliding_window=4096, hidden_act="silu", eos_token_id=32000)
    return config, t


def write_gguf(path: Path, arch: str, config: dict, t: dict[str, np.ndarray]) -> None:
    gguf = gguf_models._gguf()
    s = SHAPES[arch]
    gguf_arch = "qwen2" if arch == "qwen2" else "llama"
    writer = gguf.GGUFWriter(str(path), gguf_arch)
    writer.add_name(f"ploven-tiny-{arch}")
    writer.add_context_length(config["max_position_embeddings"])
    writer.add_embedding_length(s["hidden"])
    writer.add_block_count(s["layers"])
    writer.add_feed_forward_length(s["ffn"])
    writer.add_head_count(s["heads"])
    writer.add_head_count_kv(s["kv_heads"])
    writer.add_key_length(s["head_dim"])
    writer.add_value_length(s["head_dim"])
    writer.add_rope_dimension_count(s["head_dim"])
    writer.add_rope_freq_base(config["rope_theta"])
    writer.add_layer_norm_rms_eps(EPS)
    gguf_models._copy_vocabulary(gguf, writer, VOCABULARY)
    f32 = lambda a: np.ascontiguousarray(a, dtype=np.float32)  # noqa: E731
    writer.add_tensor("token_embd.weight", f32(t["model.embed_tokens.weight"]))
    writer.add_tensor("output_norm.weight", f32(t["model.norm.weight"]))
    if "lm_head.weight" in t:
        writer.add_tensor("output.weight", f32(t["lm_head.weight"]))
    if config.get("rope_scaling"):
        writer.add_tensor("rope_freqs.weight", llama3_factors(s["head_dim"], config["rope_theta"], config["rope_scaling"]))
    names = {"input_layernorm": "attn_norm", "post_attention_layernorm": "ffn_norm", "self_attn.q_proj": "attn_q",
             "self_attn.k_proj": "attn_k", "self_attn.v_proj": "attn_v", "self_attn.o_proj": "attn_output",
             "mlp.gate_proj": "ffn_gate", "mlp.up_proj": "ffn_up", "mlp.down_proj": "ffn_down"}
    for i in range(s["layers"]):
        for hf, gg in names.items():
            for kind in ("weight", "bias"):
                key = f"model.layers.{i}.{hf}.{kind}"
                if key not in t:
                    continue
                value = t[key]
                if gguf_arch == "llama" and hf == "self_attn.q_proj":
                    value = _permute(value, s["heads"])
                elif gguf_arch == "llama" and hf == "self_attn.k_proj":
                    value = _permute(value, s["kv_heads"])
                writer.add_tensor(f"blk.{i}.{gg}.{kind}", f32(value))
    gguf_models._finish(writer)


def write_model(arch: str, dtype: str, out: Path) -> None:
    config, tensors = hf_weights(arch, dtype)
    (out / "hf").mkdir(parents=True, exist_ok=True)
    (out / "hf" / "config.json").write_text(json.dumps(config, indent=2))
    write_safetensors(out / "hf" / "model.safetensors", tensors, dtype)
    write_gguf(out / "model.gguf", arch, config, tensors)


def write_lora(arch: str, out: Path, rank: int = 4, alpha: float = 8.0, seed: int = 9) -> None:
    """A PEFT adapter on every q_proj and v_proj, and the same adapter as a llama.cpp GGUF LoRA."""
    gguf = gguf_models._gguf()
    s = SHAPES[arch]
    rng = np.random.default_rng(seed)
    h, q_dim, kv_dim = s["hidden"], s["heads"] * s["head_dim"], s["kv_heads"] * s["head_dim"]
    peft, pairs = {}, []
    for i in range(s["layers"]):
        for module, rows in (("q_proj", q_dim), ("v_proj", kv_dim)):
            a = (rng.standard_normal((rank, h)) * 0.3).astype(np.float32)
            b = (rng.standard_normal((rows, rank)) * 0.3).astype(np.float32)
            key = f"base_model.model.model.layers.{i}.self_attn.{module}"
            peft[key + ".lora_A.weight"], peft[key + ".lora_B.weight"] = a, b
            pairs.append((i, module, a, b))
    (out / "peft").mkdir(parents=True, exist_ok=True)
    (out / "peft" / "adapter_config.json").write_text(json.dumps(
        {"r": rank, "lora_alpha": alpha, "target_modules": ["q_proj", "v_proj"], "base_model_name_or_path": None,
         "lora_dropout": 0.0, "bias": "none", "task_type": "CAUSAL_LM", "peft_type": "LORA"}))
    write_safetensors(out / "peft" / "adapter_model.safetensors", peft, "f32")
    gguf_arch = "qwen2" if arch == "qwen2" else "llama"
    writer = gguf.GGUFWriter(str(out / "lora.gguf"), gguf_arch)
    writer.add_type("adapter")
    writer.add_string("adapter.type", "lora")
    writer.add_float32("adapter.lora.alpha", alpha)
    for i, module, a, b in pairs:
        if gguf_arch == "llama" and module == "q_proj":
            b = _permute(b, s["heads"])
        name = {"q_proj": "attn_q", "v_proj": "attn_v"}[module]
        writer.add_tensor(f"blk.{i}.{name}.weight.lora_a", np.ascontiguousarray(a))
        writer.add_tensor(f"blk.{i}.{name}.weight.lora_b", np.ascontiguousarray(b))
    gguf_models._finish(writer)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "model":
        write_model(sys.argv[2], sys.argv[3], Path(sys.argv[4]))
    elif len(sys.argv) == 4 and sys.argv[1] == "lora":
        write_lora(sys.argv[2], Path(sys.argv[3]))
    else:
        sys.exit(__doc__)


def write_gguf_dir(root: Path, folder: str = "gguf") -> Path:
    """A tensor-engine model folder under `root`: the tiny qwen2 model as `model.gguf` beside a stand-in
    tokenizer.json (tests load it with the stand-in tokenizer). The safetensors form stays in
    `root / "qwen2" / "hf"`."""
    root = Path(root)
    write_model("qwen2", "f32", root / "qwen2")
    out = root / folder
    out.mkdir()
    (root / "qwen2" / "model.gguf").replace(out / "model.gguf")
    (out / "tokenizer.json").write_text(json.dumps({"specials": {}}))
    return out
