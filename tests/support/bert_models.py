"""A random-weight BERT sentence encoder written in three forms with the same weights, for the tests and
benchmark of the tensor-engine embedding model:

- OUTDIR/model.onnx: the graph of tests/support/onnx_bert.py (erf GELU, additive mask), for ONNX Runtime;
- OUTDIR/config.json and OUTDIR/model.safetensors: a Hugging Face BertModel repository (f32, or `--dtype`);
- OUTDIR/model.gguf: the same weights for llama.cpp's "bert" architecture (f32, mean pooling), with a
  vocabulary of placeholder tokens ([PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, [MASK] 4, then "tok<i>").

    python3 tests/support/bert_models.py OUTDIR [--vocab N] [--hidden N] [--layers N] [--heads N]
                                         [--intermediate N] [--act gelu|gelu_new] [--seed N]
                                         [--dtype f32|f16|bf16] [--no-onnx] [--no-gguf]

The defaults are the MiniLM-L6 shape (384 wide, 6 layers, 12 heads, 1536 inner) with a vocabulary of
1000. `--act` is the config's hidden_act: "gelu" (erf, as the ONNX graph computes it) or "gelu_new" (the
tanh form, as llama.cpp computes every BERT's GELU). The weights are taken from the ONNX graph's
initializers, so the three files hold the same numbers.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import numpy as np
from onnx import numpy_helper

sys.path.insert(0, str(Path(__file__).resolve().parent))
import gguf_models  # noqa: E402
import onnx_bert  # noqa: E402
from safetensors_files import write_safetensors  # noqa: E402


def _weights(model, layers: int) -> dict[str, np.ndarray]:
    """The Hugging Face tensors, read from the initializers in the order onnx_bert.py creates them."""
    inits = [numpy_helper.to_array(t) for t in model.graph.initializer]
    names = [t.name for t in model.graph.initializer]
    by_stem: dict[str, list[np.ndarray]] = {}
    for name, value in zip(names, inits):
        by_stem.setdefault(name.rsplit("_", 1)[0], []).append(value)
    weights = iter(by_stem["weight"])
    biases = iter(by_stem["bias"])
    gammas = iter(by_stem["ln_gamma"])
    betas = iter(by_stem["ln_beta"])
    t = {
        "embeddings.word_embeddings.weight": by_stem["word_embeddings"][0],
        "embeddings.position_embeddings.weight": by_stem["position_embeddings"][0],
        "embeddings.token_type_embeddings.weight": by_stem["token_type_embeddings"][0],
        "embeddings.LayerNorm.weight": next(gammas),
        "embeddings.LayerNorm.bias": next(betas),
    }

    def linear(prefix: str) -> None:
        # ONNX multiplies x @ W ([in, out]); a Linear stores [out, in].
        t[prefix + ".weight"] = np.ascontiguousarray(next(weights).T)
        t[prefix + ".bias"] = next(biases)

    for i in range(layers):
        p = f"encoder.layer.{i}."
        linear(p + "attention.self.query")
        linear(p + "attention.self.key")
        linear(p + "attention.self.value")
        linear(p + "attention.output.dense")
        t[p + "attention.output.LayerNorm.weight"] = next(gammas)
        t[p + "attention.output.LayerNorm.bias"] = next(betas)
        linear(p + "intermediate.dense")
        linear(p + "output.dense")
        t[p + "output.LayerNorm.weight"] = next(gammas)
        t[p + "output.LayerNorm.bias"] = next(betas)
    return {k: np.asarray(v, dtype=np.float32) for k, v in t.items()}


def config(args) -> dict:
    return {
        "architectures": ["BertModel"],
        "attention_probs_dropout_prob": 0.1,
        "hidden_act": args.act,
        "hidden_dropout_prob": 0.1,
        "hidden_size": args.hidden,
        "initializer_range": 0.02,
        "intermediate_size": args.intermediate,
        "layer_norm_eps": 1e-12,
        "max_position_embeddings": 512,
        "model_type": "bert",
        "num_attention_heads": args.heads,
        "num_hidden_layers": args.layers,
        "pad_token_id": 0,
        "position_embedding_type": "absolute",
        "type_vocab_size": 2,
        "use_cache": True,
        "vocab_size": args.vocab,
    }


def write_gguf(path: Path, args, t: dict[str, np.ndarray]) -> None:
    gguf = gguf_models._gguf()
    writer = gguf.GGUFWriter(str(path), "bert")
    writer.add_name("ploven-bert")
    writer.add_context_length(512)
    writer.add_embedding_length(args.hidden)
    writer.add_block_count(args.layers)
    writer.add_feed_forward_length(args.intermediate)
    writer.add_head_count(args.heads)
    writer.add_layer_norm_eps(1e-12)
    writer.add_causal_attention(False)
    writer.add_pooling_type(gguf.PoolingType.MEAN)
    writer.add_token_type_count(2)
    special = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    tokens = special + [f"tok{i}" for i in range(len(special), args.vocab)]
    writer.add_tokenizer_model("bert")
    writer.add_token_list(tokens)
    writer.add_token_types([gguf.TokenType.CONTROL] * len(special) + [gguf.TokenType.NORMAL] * (args.vocab - len(special)))
    writer.add_pad_token_id(0)
    writer.add_unk_token_id(1)
    writer.add_bos_token_id(2)
    writer.add_sep_token_id(3)
    writer.add_mask_token_id(4)

    def put(name: str, hf: str) -> None:
        writer.add_tensor(name, t[hf])

    put("token_embd.weight", "embeddings.word_embeddings.weight")
    put("position_embd.weight", "embeddings.position_embeddings.weight")
    put("token_types.weight", "embeddings.token_type_embeddings.weight")
    put("token_embd_norm.weight", "embeddings.LayerNorm.weight")
    put("token_embd_norm.bias", "embeddings.LayerNorm.bias")
    for i in range(args.layers):
        p, b = f"encoder.layer.{i}.", f"blk.{i}."
        for ours, theirs in (("attn_q", "attention.self.query"), ("attn_k", "attention.self.key"),
                             ("attn_v", "attention.self.value"), ("attn_output", "attention.output.dense"),
                             ("ffn_up", "intermediate.dense"), ("ffn_down", "output.dense")):
            put(b + ours + ".weight", p + theirs + ".weight")
            put(b + ours + ".bias", p + theirs + ".bias")
        put(b + "attn_output_norm.weight", p + "attention.output.LayerNorm.weight")
        put(b + "attn_output_norm.bias", p + "attention.output.LayerNorm.bias")
        put(b + "layer_output_norm.weight", p + "output.LayerNorm.weight")
        put(b + "layer_output_norm.bias", p + "output.LayerNorm.bias")
    gguf_models._finish(writer)


def main() -> None:
    p = argparse.ArgumentParser()
    onnx_bert.add_shape_arguments(p)
    p.add_argument("--act", default="gelu", choices=["gelu", "gelu_new"])
    p.add_argument("--dtype", default="f32", choices=["f32", "f16", "bf16"], help="of model.safetensors")
    p.add_argument("--no-onnx", action="store_true")
    p.add_argument("--no-gguf", action="store_true")
    args = p.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    graph_args = argparse.Namespace(vocab=args.vocab, hidden=args.hidden, layers=args.layers, heads=args.heads,
                                    intermediate=args.intermediate, quantized=False, seed=args.seed)
    model = onnx_bert.build(graph_args)
    tensors = _weights(model, args.layers)
    if not args.no_onnx:
        import onnx  # noqa: PLC0415

        onnx.save_model(model, str(out / "model.onnx"))
    (out / "config.json").write_text(json.dumps(config(args), indent=2))
    write_safetensors(out / "model.safetensors", tensors, args.dtype)
    if not args.no_gguf:
        write_gguf(out / "model.gguf", args, tensors)


if __name__ == "__main__":
    main()
