"""A tiny Spark bundle (LLM/ and BiCodec/) written at test time.

    python3 tests/support/spark_bundle.py OUT_DIR N_GLOBAL N_SEMANTIC [--codec tiny|full] [--no-eos] [--no-head]

The language model is a one-layer Qwen2 whose attention and feed-forward weights are zero, so each
next-token distribution depends only on the current token: its output head is crafted so that the
prompt's last marker is followed by N_GLOBAL global tokens, then N_SEMANTIC semantic tokens (codes 0, 1,
...), then the end token 151645 (unless --no-eos: the last semantic token then repeats; --no-head leaves
the output head out, which the untied configuration needs). The weight
file is sparse: only the rows in use are written, the rest of the 151646-row tables are holes.
The codec is `tiny` (random weights of small widths with 32 global tokens, one quantizer; see
SPARK_TINY_CODEC), `full` (the published widths, zero-sparse: decodes to silence) or `random-full` (the
published widths with random weights, about 625 MB: for benchmarks).
"""
import importlib.util
import json
import sys
from pathlib import Path

import torch

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import safetensors_files  # noqa: E402
_spec = importlib.util.spec_from_file_location(
    "bicodec_reference", HERE.parent.parent / "audio/tts/spark/library/tests/bicodec_reference.py")
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)

VOCAB = 151646
EOS = 151645
HIDDEN = 32
MARKERS = ["<|task_tts|>", "<|start_content|>", "<|end_content|>", "<|start_global_token|>"]
WORDS = ["[UNK]", "Hello", ".", "world", ",", "a", "b"]
GLOBAL_BASE, SEMANTIC_BASE, N_CODES = 100, 300, 200

SPARK_TINY_CODEC = dict(ref.TINY)
SPARK_TINY_CODEC["speaker"] = dict(ref.TINY["speaker"], token_num=32, num_quantizers=1, levels=[4, 4, 3])


def tokenizer_json():
    added = []

    def add(content, token_id):
        added.append({"id": token_id, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
                      "normalized": False, "special": True})
    for i, m in enumerate(MARKERS):
        add(m, 10 + i)
    for i in range(N_CODES):
        add(f"<|bicodec_global_{i}|>", GLOBAL_BASE + i)
        add(f"<|bicodec_semantic_{i}|>", SEMANTIC_BASE + i)
    add("<|im_end|>", EOS)
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "Whitespace"}, "post_processor": None, "decoder": None,
            "model": {"type": "WordLevel", "vocab": {w: i for i, w in enumerate(WORDS)}, "unk_token": "[UNK]"}}


def write_sparse_safetensors(path, shapes, rows):
    """shapes: name -> shape; rows: name -> {row index: values}; everything else stays a hole (zero)."""
    base, starts = safetensors_files.write_sparse(path, shapes)
    with open(path, "r+b") as f:
        for name, table in rows.items():
            width = 1
            for d in shapes[name][1:]:
                width *= d
            for row, values in table.items():
                f.seek(base + starts[name] + row * width * 4)
                f.write(torch.as_tensor(values, dtype=torch.float32).numpy().tobytes())


def write_llm(out, n_global, n_semantic, eos=True, output_head=True):
    llm = out / "LLM"
    llm.mkdir(parents=True, exist_ok=True)
    config = {"vocab_size": VOCAB, "hidden_size": HIDDEN, "intermediate_size": 32, "num_hidden_layers": 1,
              "num_attention_heads": 2, "num_key_value_heads": 1, "max_position_embeddings": 4096,
              "sliding_window": 4096, "max_window_layers": 1, "tie_word_embeddings": False, "rope_theta": 10000.0,
              "rms_norm_eps": 1e-6, "use_sliding_window": False, "hidden_act": "silu", "model_type": "qwen2"}
    (llm / "config.json").write_text(json.dumps(config))
    (llm / "tokenizer.json").write_text(json.dumps(tokenizer_json()))
    gen = torch.Generator().manual_seed(7)
    used = list(range(len(WORDS))) + [10 + i for i in range(4)] + [GLOBAL_BASE + i for i in range(N_CODES)] + \
        [SEMANTIC_BASE + i for i in range(N_CODES)] + [EOS]
    embed = {i: torch.randn(HIDDEN, generator=gen) for i in used}
    unit = {i: v / v.pow(2).mean().sqrt() for i, v in embed.items()}  # what the final RMS norm makes of it
    chain = [13] + [GLOBAL_BASE + i for i in range(n_global)] + [SEMANTIC_BASE + i for i in range(n_semantic)]
    chain.append(EOS if eos else chain[-1])
    head = {}
    for a, b in zip(chain, chain[1:]):
        # (The repeated last token follows its predecessor and itself.)
        head[b] = head.get(b, 0) + 4.0 * unit[a]
    shapes = {"model.embed_tokens.weight": (VOCAB, HIDDEN), "lm_head.weight": (VOCAB, HIDDEN),
              "model.norm.weight": (HIDDEN,)}
    p = "model.layers.0."
    for name, shape in (("self_attn.q_proj.weight", (32, 32)), ("self_attn.q_proj.bias", (32,)),
                        ("self_attn.k_proj.weight", (16, 32)), ("self_attn.k_proj.bias", (16,)),
                        ("self_attn.v_proj.weight", (16, 32)), ("self_attn.v_proj.bias", (16,)),
                        ("self_attn.o_proj.weight", (32, 32)), ("mlp.gate_proj.weight", (32, 32)),
                        ("mlp.up_proj.weight", (32, 32)), ("mlp.down_proj.weight", (32, 32)),
                        ("input_layernorm.weight", (32,)), ("post_attention_layernorm.weight", (32,))):
        shapes[p + name] = shape
    rows = {"model.embed_tokens.weight": embed, "lm_head.weight": head,
            "model.norm.weight": {0: torch.ones(HIDDEN)},
            p + "input_layernorm.weight": {0: torch.ones(32)}, p + "post_attention_layernorm.weight": {0: torch.ones(32)}}
    if not output_head:
        del shapes["lm_head.weight"], rows["lm_head.weight"]
    write_sparse_safetensors(llm / "model.safetensors", shapes, rows)


def main():
    out = Path(sys.argv[1])
    n_global, n_semantic = int(sys.argv[2]), int(sys.argv[3])
    codec = "tiny"
    if "--codec" in sys.argv:
        codec = sys.argv[sys.argv.index("--codec") + 1]
    write_llm(out, n_global, n_semantic, eos="--no-eos" not in sys.argv, output_head="--no-head" not in sys.argv)
    target = out / "BiCodec" / "model.safetensors"
    target.parent.mkdir(parents=True, exist_ok=True)
    (out / "BiCodec" / "config.yaml").write_text("# not read\n")
    if codec == "full":
        ref.zero_sparse(target)
    elif codec == "random-full":
        torch.manual_seed(5)
        ref.write_safetensors(target, ref.codec_weights(ref.FULL, ref.scaled_random_value))
    else:
        torch.manual_seed(5)
        ref.write_safetensors(target, ref.codec_weights(SPARK_TINY_CODEC, ref.random_value))


if __name__ == "__main__":
    main()
