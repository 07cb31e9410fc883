"""Writes a BERT encoder as an ONNX file, laid out as exported sentence encoders are (embeddings, a
stack of self-attention layers with erf GELU, the additive attention mask), with random weights.

    python3 onnx_bert.py OUT.onnx [--vocab N] [--hidden N] [--layers N] [--heads N] [--intermediate N]
                         [--quantized] [--external] [--seed N] [--inputs NAME,NAME,NAME]

The defaults are the MiniLM-L6 shape (384 wide, 6 layers, 12 heads, 1536 inner) with a small vocabulary.
`--quantized` writes the matrix products as dynamic quantisation does (DynamicQuantizeLinear,
MatMulInteger, Cast and two Muls, with u8 weights); `--external` keeps the weights in OUT.onnx_data.
Inputs input_ids, attention_mask, token_type_ids ([batch, seq] int64), declared in that order unless
`--inputs` names another; output last_hidden_state.
"""

import argparse
import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class Builder:
    def __init__(self, rng, quantized):
        self.rng = rng
        self.quantized = quantized
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def const(self, stem, array):
        n = self.name(stem)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def op(self, op_type, inputs, outputs=1, **attrs):
        outs = [self.name(op_type.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, outs, name=self.name(op_type), **attrs))
        return outs[0] if outputs == 1 else outs

    def weight(self, rows, cols):
        return (self.rng.standard_normal((rows, cols)) * 0.05).astype(np.float32)

    def linear(self, x, rows, cols):
        w = self.weight(rows, cols)
        b = self.const("bias", (self.rng.standard_normal(cols) * 0.02).astype(np.float32))
        if not self.quantized:
            y = self.op("MatMul", [x, self.const("weight", w)])
        else:
            # u8 weights with one scale and zero point, activations quantised per run
            lo, hi = min(float(w.min()), 0.0), max(float(w.max()), 0.0)
            scale = (hi - lo) / 255.0
            zero = int(np.clip(round(-lo / scale), 0, 255))
            wq = np.clip(np.round(w / scale) + zero, 0, 255).astype(np.uint8)
            xq, xs, xz = self.op("DynamicQuantizeLinear", [x], outputs=3)
            prod = self.op("MatMulInteger", [xq, self.const("weight_q", wq), xz,
                                              self.const("weight_zero", np.array(zero, dtype=np.uint8))])
            prod = self.op("Cast", [prod], to=TensorProto.FLOAT)
            s = self.op("Mul", [xs, self.const("weight_scale", np.array(scale, dtype=np.float32))])
            y = self.op("Mul", [prod, s])
        return self.op("Add", [y, b])

    def layer_norm(self, x, width):
        gamma = self.const("ln_gamma", (1 + self.rng.standard_normal(width) * 0.02).astype(np.float32))
        beta = self.const("ln_beta", (self.rng.standard_normal(width) * 0.02).astype(np.float32))
        axes = self.const("axes", np.array([-1], dtype=np.int64))
        mean = self.op("ReduceMean", [x], axes=[-1])
        centred = self.op("Sub", [x, mean])
        var = self.op("ReduceMean", [self.op("Pow", [centred, self.const("two", np.array(2.0, dtype=np.float32))])],
                      axes=[-1])
        del axes
        std = self.op("Sqrt", [self.op("Add", [var, self.const("eps", np.array(1e-12, dtype=np.float32))])])
        return self.op("Add", [self.op("Mul", [self.op("Div", [centred, std]), gamma]), beta])


def build(args):
    rng = np.random.default_rng(args.seed)
    b = Builder(rng, args.quantized)
    hidden, heads = args.hidden, args.heads
    head = hidden // heads

    word = b.const("word_embeddings", (rng.standard_normal((args.vocab, hidden)) * 0.5).astype(np.float32))
    pos = b.const("position_embeddings", (rng.standard_normal((512, hidden)) * 0.5).astype(np.float32))
    typ = b.const("token_type_embeddings", (rng.standard_normal((2, hidden)) * 0.5).astype(np.float32))

    # position ids 0..seq-1, from the input's own shape
    shape = b.op("Shape", ["input_ids"])
    seq = b.op("Gather", [shape, b.const("one_index", np.array(1, dtype=np.int64))], axis=0)
    positions = b.op("Range", [b.const("zero", np.array(0, dtype=np.int64)), seq,
                               b.const("step", np.array(1, dtype=np.int64))])
    positions = b.op("Unsqueeze", [positions, b.const("axis0", np.array([0], dtype=np.int64))])
    x = b.op("Add", [b.op("Gather", [word, "input_ids"], axis=0), b.op("Gather", [pos, positions], axis=0)])
    x = b.op("Add", [x, b.op("Gather", [typ, "token_type_ids"], axis=0)])
    x = b.layer_norm(x, hidden)

    # additive mask: 0 where attended, the float minimum elsewhere
    ext = b.op("Unsqueeze", ["attention_mask", b.const("axes12", np.array([1, 2], dtype=np.int64))])
    ext = b.op("Cast", [ext], to=TensorProto.FLOAT)
    ext = b.op("Sub", [b.const("onef", np.array(1.0, dtype=np.float32)), ext])
    ext = b.op("Mul", [ext, b.const("minf", np.array(np.finfo(np.float32).min, dtype=np.float32))])

    split_shape = b.const("split_shape", np.array([0, 0, heads, head], dtype=np.int64))
    merge_shape = b.const("merge_shape", np.array([0, 0, hidden], dtype=np.int64))
    scale = b.const("scale", np.array(math.sqrt(head), dtype=np.float32))
    for _ in range(args.layers):
        q = b.op("Transpose", [b.op("Reshape", [b.linear(x, hidden, hidden), split_shape])], perm=[0, 2, 1, 3])
        k = b.op("Transpose", [b.op("Reshape", [b.linear(x, hidden, hidden), split_shape])], perm=[0, 2, 3, 1])
        v = b.op("Transpose", [b.op("Reshape", [b.linear(x, hidden, hidden), split_shape])], perm=[0, 2, 1, 3])
        scores = b.op("Add", [b.op("Div", [b.op("MatMul", [q, k]), scale]), ext])
        probs = b.op("Softmax", [scores], axis=-1)
        ctx = b.op("Transpose", [b.op("MatMul", [probs, v])], perm=[0, 2, 1, 3])
        ctx = b.op("Reshape", [ctx, merge_shape])
        x = b.layer_norm(b.op("Add", [b.linear(ctx, hidden, hidden), x]), hidden)
        inner = b.linear(x, hidden, args.intermediate)
        gelu = b.op("Erf", [b.op("Div", [inner, b.const("sqrt2", np.array(math.sqrt(2), dtype=np.float32))])])
        gelu = b.op("Add", [gelu, b.const("onef", np.array(1.0, dtype=np.float32))])
        gelu = b.op("Mul", [b.op("Mul", [inner, gelu]), b.const("half", np.array(0.5, dtype=np.float32))])
        x = b.layer_norm(b.op("Add", [b.linear(gelu, args.intermediate, hidden), x]), hidden)
    b.nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"], name="output"))

    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"])
              for n in getattr(args, "inputs", "input_ids,attention_mask,token_type_ids").split(",")]
    outputs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", hidden])]
    graph = helper.make_graph(b.nodes, "bert", inputs, outputs, b.inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)], ir_version=8)


def add_shape_arguments(p: argparse.ArgumentParser) -> None:
    """The output path, the model's shape and its seed (bert_models.py takes the same)."""
    p.add_argument("out")
    p.add_argument("--vocab", type=int, default=1000)
    p.add_argument("--hidden", type=int, default=384)
    p.add_argument("--layers", type=int, default=6)
    p.add_argument("--heads", type=int, default=12)
    p.add_argument("--intermediate", type=int, default=1536)
    p.add_argument("--seed", type=int, default=7)


def main():
    p = argparse.ArgumentParser()
    add_shape_arguments(p)
    p.add_argument("--quantized", action="store_true")
    p.add_argument("--external", action="store_true")
    p.add_argument("--inputs", default="input_ids,attention_mask,token_type_ids")
    args = p.parse_args()
    model = build(args)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    if args.external:
        onnx.save_model(model, args.out, save_as_external_data=True, all_tensors_to_one_file=True,
                        location=os.path.basename(args.out) + "_data", size_threshold=1024)
    else:
        onnx.save_model(model, args.out)


if __name__ == "__main__":
    main()
