"""Writes one-node models of the operators that ONNX Runtime's optimiser and quantiser put into encoder
graphs (the GELU forms, skip and RMS layer normalisation, the fused and quantised products, fused
attention), of the com.microsoft domain unless a case names another (":Op" for the default domain), each
with random inputs, in the layout of ONNX's node tests:
OUT/<name>/model.onnx and OUT/<name>/test_data_set_0/input_<i>.pb (no recorded outputs: the Runtime is
the reference).

    python3 onnx_contrib_nodes.py OUT
"""

import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(3)
F = np.float32


def f32(*shape):
    return rng.standard_normal(shape).astype(F)


def u8(*shape):
    return rng.integers(0, 256, shape).astype(np.uint8)


def i8(*shape):
    return rng.integers(-128, 128, shape).astype(np.int8)


def i32(*rows):
    return np.array(rows, np.int32)


ELEM = {np.dtype(F): TensorProto.FLOAT, np.dtype(np.uint8): TensorProto.UINT8, np.dtype(np.int8): TensorProto.INT8,
        np.dtype(np.int32): TensorProto.INT32}

CASES = {
    "gelu": ("Gelu", [f32(2, 5, 16)], 1, {}),
    "bias_gelu": ("BiasGelu", [f32(2, 5, 16), f32(16)], 1, {}),
    "fast_gelu": ("FastGelu", [f32(2, 5, 16)], 1, {}),
    "fast_gelu_bias": ("FastGelu", [f32(2, 5, 16), f32(16)], 1, {}),
    "skip_layer_norm": ("SkipLayerNormalization", [f32(2, 5, 16), f32(2, 5, 16), f32(16), f32(16), f32(16)], 1,
                        {"epsilon": 1e-5}),
    "skip_layer_norm_sum": ("SkipLayerNormalization", [f32(2, 5, 16), f32(2, 5, 16), f32(16)], 4, {}),
    "matmul_integer_to_float": ("MatMulIntegerToFloat",
                                [u8(2, 5, 16), i8(16, 8), np.array([0.02], F)[0:1].reshape(()), f32(8) * 0.01 + 0.05,
                                 np.array(128, np.uint8), np.zeros(8, np.int8), f32(8)], 1, {}),
    "dynamic_quantize_matmul": ("DynamicQuantizeMatMul", [f32(2, 5, 16), i8(16, 8), np.array(0.03, F), np.array(0, np.int8),
                                                          f32(8)], 1, {}),
    "dynamic_quantize_matmul_u8": ("DynamicQuantizeMatMul", [f32(3, 16), u8(16, 8), f32(8) * 0.01 + 0.05,
                                                             np.full(8, 120, np.uint8)], 1, {}),
    # the Runtime's RMS normalisation, in the default domain (its optimiser writes it for Gemma's norms)
    "simplified_layer_norm": (":SimplifiedLayerNormalization", [f32(2, 5, 16), f32(16)], 2, {"epsilon": 1e-6}),
    "quick_gelu": ("QuickGelu", [f32(2, 5, 16)], 1, {}),
    "quick_gelu_silu": ("QuickGelu", [f32(2, 5, 16)], 1, {"alpha": 1.0}),
    "fused_matmul_scores": ("FusedMatMul", [f32(2, 4, 5, 8), f32(2, 4, 7, 8)], 1, {"transB": 1, "alpha": 0.35}),
    "fused_matmul_trans_a": ("FusedMatMul", [f32(6, 3), f32(6, 4)], 1, {"transA": 1}),
    # the fused attention of encoder graphs: a 1/0 mask per key, key lengths, start and end positions,
    # a causal mask, an attention bias, unequal value width and an explicit scale
    "attention_mask": ("Attention", [f32(2, 5, 16), f32(16, 48) * 0.4, f32(48), i32([1, 1, 1, 1, 1], [1, 1, 1, 0, 0])],
                       1, {"num_heads": 4}),
    "attention_lengths": ("Attention", [f32(3, 5, 16), f32(16, 48) * 0.4, f32(48), i32(5, 3, 1)], 1, {"num_heads": 2}),
    "attention_start_end": ("Attention", [f32(2, 5, 16), f32(16, 48) * 0.4, f32(48), i32(4, 5, 1, 2)], 1,
                            {"num_heads": 4}),
    "attention_per_query": ("Attention", [f32(2, 5, 16), f32(16, 48) * 0.4, f32(48),
                                          (rng.integers(0, 2, (2, 5, 5)) | np.eye(5, dtype=int)).astype(np.int32)], 1,
                            {"num_heads": 4}),
    "attention_causal_bias": ("Attention", [f32(2, 5, 16), f32(16, 48) * 0.4, f32(48), None, None, f32(1, 4, 5, 5)], 1,
                              {"num_heads": 4, "unidirectional": 1}),
    "attention_sizes_scale": ("Attention", [f32(2, 4, 16), f32(16, 40) * 0.4, f32(40),
                                            i32([1, 1, 0, 1], [1, 1, 1, 1])], 1,
                              {"num_heads": 4, "qkv_hidden_sizes": [16, 16, 8], "scale": 0.3}),
    "multi_head_attention": ("MultiHeadAttention", [f32(2, 5, 16), f32(2, 7, 16), f32(2, 7, 8), f32(40),
                                                    i32([1] * 7, [1, 1, 1, 1, 0, 0, 0])], 1, {"num_heads": 2}),
    "multi_head_attention_bias": ("MultiHeadAttention", [f32(2, 5, 16), f32(2, 5, 16), f32(2, 5, 16), None, None,
                                                         f32(2, 4, 5, 5)], 1, {"num_heads": 4, "scale": 0.5}),
}


def write(root):
    for name, (op, inputs, outputs, attrs) in CASES.items():
        # None is an omitted optional input; the others are the graph's inputs, numbered in order.
        names = ["" if a is None else f"in{i}" for i, a in enumerate(inputs)]
        given = [(n, a) for n, a in zip(names, inputs) if a is not None]
        outs = [f"out{i}" for i in range(outputs)]
        domain, _, op = op.rpartition(":") if ":" in op else ("com.microsoft", "", op)
        node = helper.make_node(op, names, outs, domain=domain, **attrs)
        graph = helper.make_graph(
            [node], name,
            [helper.make_tensor_value_info(n, ELEM[a.dtype], list(a.shape)) for n, a in given],
            [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in outs])
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14),
                                                        helper.make_opsetid("com.microsoft", 1)], ir_version=8)
        data = os.path.join(root, name, "test_data_set_0")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(root, name, "model.onnx"), "wb") as f:
            f.write(model.SerializeToString())
        for i, (n, a) in enumerate(given):
            with open(os.path.join(data, f"input_{i}.pb"), "wb") as f:
                f.write(numpy_helper.from_array(a, n).SerializeToString())


if __name__ == "__main__":
    write(sys.argv[1])
