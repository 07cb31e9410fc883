"""Writes tiny random-weight voice-conversion models and reference outputs (python3-torch, onnx).

Layout under OUT:
  cache/models/lj1995/VoiceConversionWebUI/{rmvpe.onnx,hubert_base.pt}   the shared models (`serve` puts
                                                                          them behind the mock hub)
  voices/tiny/{model.pth,index.bin,meta.toml}                              one voice
  ref/*.bin                                                                 float32 little-endian references
  pth/*.pth                                                                 reader cases, hostile ones included

The networks below are written from the description of the models (HuBERT-base encoder, NSF-HiFiGAN
generator with its sine source), at small widths: the fixed depths, kernels and strides are kept.
"""

import argparse
import io
import json
import os
import struct
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

REPO = "lj1995/VoiceConversionWebUI"
# Small widths: extractor channels, model width, feed-forward width, positional kernel.
HC, HD, HF, HK = 32, 64, 32, 16
# Generator: content width, initial channels, speakers, speaker width.
GC, GI, GS, GW = HD, 16, 4, 8
RATES, KERNELS = [10, 10, 2, 2], [16, 16, 4, 4]
RES_KERNELS, RES_DILATIONS = [3, 7, 11], [[1, 3, 5]] * 3
HUBERT_KERNELS = [10, 3, 3, 3, 3, 2, 2]
HUBERT_STRIDES = [5, 2, 2, 2, 2, 2, 2]


def rnd(g, *shape, scale=0.2):
    return (torch.randn(*shape, generator=g) * scale).float()


def hubert_state(seed, flat_g=False, width=None, ffn=None):
    """The encoder's tensors, at the module's widths unless `width` (model) or `ffn` (feed-forward) is given."""
    d, f = width or HD, ffn or HF
    g = torch.Generator().manual_seed(seed)
    s = {}
    for i in range(7):
        s[f"feature_extractor.conv_layers.{i}.0.weight"] = rnd(g, HC, 1 if i == 0 else HC, HUBERT_KERNELS[i], scale=0.5)
    s["feature_extractor.conv_layers.0.2.weight"] = 1 + rnd(g, HC, scale=0.1)
    s["feature_extractor.conv_layers.0.2.bias"] = rnd(g, HC, scale=0.1)
    s["layer_norm.weight"] = 1 + rnd(g, HC, scale=0.1)
    s["layer_norm.bias"] = rnd(g, HC, scale=0.1)
    s["post_extract_proj.weight"] = rnd(g, d, HC)
    s["post_extract_proj.bias"] = rnd(g, d)
    s["encoder.pos_conv.0.weight_v"] = rnd(g, d, d // 16, HK)
    wg = 1 + rnd(g, 1, 1, HK, scale=0.1)
    s["encoder.pos_conv.0.weight_g"] = wg.reshape(HK) if flat_g else wg
    s["encoder.pos_conv.0.bias"] = rnd(g, d)
    s["encoder.layer_norm.weight"] = 1 + rnd(g, d, scale=0.1)
    s["encoder.layer_norm.bias"] = rnd(g, d, scale=0.1)
    for i in range(12):
        p = f"encoder.layers.{i}."
        for name in ["q_proj", "k_proj", "v_proj", "out_proj"]:
            s[p + f"self_attn.{name}.weight"] = rnd(g, d, d)
            s[p + f"self_attn.{name}.bias"] = rnd(g, d, scale=0.05)
        for name in ["self_attn_layer_norm", "final_layer_norm"]:
            s[p + f"{name}.weight"] = 1 + rnd(g, d, scale=0.1)
            s[p + f"{name}.bias"] = rnd(g, d, scale=0.1)
        s[p + "fc1.weight"] = rnd(g, f, d)
        s[p + "fc1.bias"] = rnd(g, f, scale=0.05)
        s[p + "fc2.weight"] = rnd(g, d, f)
        s[p + "fc2.bias"] = rnd(g, d, scale=0.05)
    # Parts of the checkpoint the encoder never reads.
    s["label_embs_concat"] = rnd(g, 4, 8)
    s["mask_emb"] = rnd(g, d)
    return s


def hubert_forward(s, samples):
    x = torch.tensor(samples, dtype=torch.float32).reshape(1, 1, -1)
    for i in range(7):
        x = F.conv1d(x, s[f"feature_extractor.conv_layers.{i}.0.weight"], stride=HUBERT_STRIDES[i])
        if i == 0:
            x = F.group_norm(x, 32, s["feature_extractor.conv_layers.0.2.weight"], s["feature_extractor.conv_layers.0.2.bias"], 1e-5)
        x = F.gelu(x)
    x = x.transpose(1, 2)
    x = F.layer_norm(x, (HC,), s["layer_norm.weight"], s["layer_norm.bias"], 1e-5)
    x = F.linear(x, s["post_extract_proj.weight"], s["post_extract_proj.bias"])
    t = x.shape[1]
    v = s["encoder.pos_conv.0.weight_v"]
    gain = s["encoder.pos_conv.0.weight_g"].reshape(1, 1, HK)
    w = v * gain / torch.sqrt((v * v).sum(dim=(0, 1), keepdim=True))
    pos = F.conv1d(x.transpose(1, 2), w, s["encoder.pos_conv.0.bias"], padding=HK // 2, groups=16)
    pos = F.gelu(pos)[:, :, :t].transpose(1, 2)
    x = x + pos
    x = F.layer_norm(x, (HD,), s["encoder.layer_norm.weight"], s["encoder.layer_norm.bias"], 1e-5)
    heads = HD // 64 if HD >= 64 else 1
    width = HD // heads
    for i in range(12):
        p = f"encoder.layers.{i}."
        h = F.layer_norm(x, (HD,), s[p + "self_attn_layer_norm.weight"], s[p + "self_attn_layer_norm.bias"], 1e-5)

        def proj(name):
            y = F.linear(h, s[p + f"self_attn.{name}.weight"], s[p + f"self_attn.{name}.bias"])
            return y.reshape(1, t, heads, width).transpose(1, 2)

        q, k, vv = proj("q_proj"), proj("k_proj"), proj("v_proj")
        scores = torch.softmax(q @ k.transpose(-2, -1) * (width ** -0.5), dim=-1)
        a = (scores @ vv).transpose(1, 2).reshape(1, t, HD)
        x = x + F.linear(a, s[p + "self_attn.out_proj.weight"], s[p + "self_attn.out_proj.bias"])
        h = F.layer_norm(x, (HD,), s[p + "final_layer_norm.weight"], s[p + "final_layer_norm.bias"], 1e-5)
        h = F.linear(F.gelu(F.linear(h, s[p + "fc1.weight"], s[p + "fc1.bias"])), s[p + "fc2.weight"], s[p + "fc2.bias"])
        x = x + h
    return x[0]


def after(i):
    out = 1
    for r in RATES[i + 1:]:
        out *= r
    return out


def generator_state(seed, content=None, initial=None):
    """The generator's tensors under the names of a voice file (before the name mapping), at the module's
    widths unless `content` (the encoder's width) or `initial` (the first upsampling's channels) is given."""
    content, initial = content or GC, initial or GI
    g = torch.Generator().manual_seed(seed)
    s = {}
    s["enc_p.emb_pitch.weight"] = rnd(g, 256, content)
    s["emb_g.weight"] = rnd(g, GS, GW)
    s["dec.conv_pre.weight"] = rnd(g, initial, content, 7)
    s["dec.conv_pre.bias"] = rnd(g, initial, scale=0.05)
    s["dec.m_source.l_linear.weight"] = rnd(g, 1, 9, scale=0.5)  # stored as a linear layer
    s["dec.m_source.l_linear.bias"] = rnd(g, 1, scale=0.05)
    for i in range(len(RATES)):
        cin, c = initial >> i, initial >> (i + 1)
        s[f"dec.ups.{i}.weight_v"] = rnd(g, cin, c, KERNELS[i])
        s[f"dec.ups.{i}.weight_g"] = 1 + rnd(g, cin, 1, 1, scale=0.1)
        s[f"dec.ups.{i}.bias"] = rnd(g, c, scale=0.05)
        a = after(i)
        k = 2 * a if a >= 2 else 1
        s[f"dec.noise_convs.{i}.weight"] = rnd(g, c, 1, k)
        s[f"dec.noise_convs.{i}.bias"] = rnd(g, c, scale=0.05)
        s[f"dec.cond.{i}.weight"] = rnd(g, c, GW, 1)
        s[f"dec.cond.{i}.bias"] = rnd(g, c, scale=0.05)
        for j, kj in enumerate(RES_KERNELS):
            n = i * len(RES_KERNELS) + j
            for m in range(3):
                s[f"dec.resblocks.{n}.convs1.{m}.weight_v"] = rnd(g, c, c, kj)
                s[f"dec.resblocks.{n}.convs1.{m}.weight_g"] = 1 + rnd(g, c, 1, 1, scale=0.1)
                s[f"dec.resblocks.{n}.convs1.{m}.bias"] = rnd(g, c, scale=0.05)
                s[f"dec.resblocks.{n}.convs2.{m}.weight"] = rnd(g, c, c, kj)
                s[f"dec.resblocks.{n}.convs2.{m}.bias"] = rnd(g, c, scale=0.05)
    s["dec.conv_post.weight"] = rnd(g, 1, initial >> len(RATES), 7)
    s["dec.conv_post.bias"] = rnd(g, 1, scale=0.05)
    s["enc_p.encoder.attn_layers.0.conv_q.weight"] = rnd(g, 4, 4, 1)  # not the generator's
    return s


def fold(v, gain):
    norm = torch.sqrt((v * v).sum(dim=tuple(range(1, v.dim())), keepdim=True))
    return v * gain / norm


def generator_forward(s, content, coarse, hz, speaker, seed, sample_rate=40000):
    def w(name):
        if f"dec.{name}.weight" in s:
            return s[f"dec.{name}.weight"]
        return fold(s[f"dec.{name}.weight_v"], s[f"dec.{name}.weight_g"])

    def b(name):
        return s[f"dec.{name}.bias"]

    x = torch.tensor(content, dtype=torch.float32).reshape(1, GC, -1)
    pc = torch.tensor(coarse, dtype=torch.int64).reshape(1, -1)
    f0 = torch.tensor(hz, dtype=torch.float32).reshape(1, -1)
    x = x + F.embedding(pc, s["enc_p.emb_pitch.weight"]).transpose(1, 2)
    x = F.conv1d(x, w("conv_pre"), b("conv_pre"), padding=3)
    gvec = F.embedding(torch.tensor([speaker]), s["emb_g.weight"]).unsqueeze(-1)
    # The sine source.
    u = 1
    for r in RATES:
        u *= r
    torch.manual_seed(seed)
    f = f0.repeat_interleave(u, dim=1)
    uv = (f > 10.0).float()
    waves = []
    for k in range(1, 10):
        phase = torch.cumsum(f * (np.float32(k) / np.float32(sample_rate)), dim=1)
        waves.append((torch.sin(phase * 6.2831855) * uv * 0.1).unsqueeze(1))
    sines = torch.cat(waves, dim=1)
    amp = (0.003 * (1 - uv) + 0.033333335 * uv).unsqueeze(1)
    exc = sines + torch.randn(sines.shape) * amp
    har = torch.tanh(F.conv1d(exc, s["dec.m_source.l_linear.weight"].reshape(1, 9, 1), b("m_source.l_linear")))
    for i in range(len(RATES)):
        x = F.leaky_relu(x, 0.1)
        kernel, rate = KERNELS[i], RATES[i]
        x = F.conv_transpose1d(x, w(f"ups.{i}"), b(f"ups.{i}"), stride=rate, padding=(kernel - rate) // 2)
        a = after(i)
        if a >= 2:
            n = F.conv1d(har, w(f"noise_convs.{i}"), b(f"noise_convs.{i}"), stride=a, padding=a // 2)
        else:
            n = F.conv1d(har, w(f"noise_convs.{i}"), b(f"noise_convs.{i}"))
        length = min(x.shape[2], n.shape[2])
        x = x[:, :, :length] + n[:, :, :length]
        x = x + F.conv1d(gvec, w(f"cond.{i}"), b(f"cond.{i}"))
        total = None
        for j, kj in enumerate(RES_KERNELS):
            nidx = i * len(RES_KERNELS) + j
            y = x
            for m, d in enumerate(RES_DILATIONS[j]):
                t = F.leaky_relu(y, 0.1)
                t = F.conv1d(t, w(f"resblocks.{nidx}.convs1.{m}"), b(f"resblocks.{nidx}.convs1.{m}"), padding=d * (kj - 1) // 2, dilation=d)
                t = F.leaky_relu(t, 0.1)
                t = F.conv1d(t, w(f"resblocks.{nidx}.convs2.{m}"), b(f"resblocks.{nidx}.convs2.{m}"), padding=(kj - 1) // 2)
                y = y + t
            total = y if total is None else total + y
        x = total / len(RES_KERNELS)
    x = torch.tanh(F.conv1d(F.leaky_relu(x, 0.1), w("conv_post"), b("conv_post"), padding=3))
    return x.reshape(-1)


def write_rmvpe(path, seed):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(seed)
    weight = (rng.standard_normal((160, 360)) * 40).astype(np.float32)
    bias = np.zeros(360, dtype=np.float32)
    nodes = [
        helper.make_node("Reshape", ["input", "frame_shape"], ["frames"]),
        helper.make_node("MatMul", ["frames", "weight"], ["mm"]),
        helper.make_node("Add", ["mm", "bias"], ["output"]),
    ]
    graph = helper.make_graph(
        nodes, "rmvpe_tiny",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, "n"])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["t", 360])],
        [numpy_helper.from_array(np.array([-1, 160], dtype=np.int64), "frame_shape"),
         numpy_helper.from_array(weight, "weight"), numpy_helper.from_array(bias, "bias")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    onnx.save(model, str(path))


def write_rmvpe_unplannable(path):
    """An RMVPE graph that opens but holds an operator no interpreter plan has."""
    import onnx
    from onnx import TensorProto, helper

    graph = helper.make_graph(
        [helper.make_node("NoSuchOperator", ["input"], ["output"])], "rmvpe_unplannable",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, "n"])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["t", 360])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), str(path))


def write_index(path, points, values, graph0, upper, breadth, hidden):
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", breadth))
        f.write(struct.pack("<Q", len(points)))
        for p in points:
            f.write(struct.pack("<Q", len(p)))
            f.write(np.asarray(p, dtype="<f4").tobytes())
        f.write(struct.pack("<Q", len(graph0)))
        for node in graph0:
            f.write(np.asarray(node, dtype="<u4").tobytes())
        f.write(struct.pack("<Q", len(upper)))
        for layer in upper:
            f.write(struct.pack("<Q", len(layer)))
            for node in layer:
                f.write(np.asarray(node, dtype="<u4").tobytes())
        f.write(struct.pack("<Q", len(values)))
        for v in values:
            f.write(struct.pack("<Q", len(v)))
            f.write(np.asarray(v, dtype="<f4").tobytes())
        f.write(struct.pack("<Q", hidden))


def neighbour_lists(points, ids, width, keep):
    """Each node's `keep` nearest among `ids` (cosine), padded with the empty slot."""
    empty = 0xFFFFFFFF
    out = []
    for i in range(len(ids)):
        d = [(1 - float(np.dot(points[ids[i]], points[j])), j) for j in ids if j != ids[i]]
        d.sort()
        row = [j for _, j in d[:keep]] + [empty] * (width - min(keep, len(d)))
        out.append(row[:width])
    return out


def write_voice_index(path, seed, hidden, count=48):
    rng = np.random.default_rng(seed)
    pts = rng.standard_normal((count, hidden)).astype(np.float32)
    pts /= np.linalg.norm(pts, axis=1, keepdims=True)
    vals = rng.standard_normal((count, hidden)).astype(np.float32)
    graph0 = neighbour_lists(pts, list(range(count)), 64, 12)
    upper = [neighbour_lists(pts, list(range(count // 4)), 32, 6)]
    write_index(path, pts, vals, graph0, upper, 64, hidden)


def torch_zip(path, pickle_bytes, storages=None):
    """A zip laid out as torch.save lays it out, with a pickle of our own."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("archive/data.pkl", pickle_bytes)
        for key, data in (storages or {}).items():
            z.writestr(f"archive/data/{key}", data)
        z.writestr("archive/version", "3\n")


# Pickle opcodes for files torch.save never writes: reader cases beyond what pickle.dumps produces.
P2 = b"\x80\x02"


def op_global(module, name):
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n"


def op_text(text):
    data = text.encode()
    return b"X" + struct.pack("<I", len(data)) + data


def op_int(n):
    return b"J" + struct.pack("<i", n)


def op_tuple(*items):
    return b"(" + b"".join(items) + b"t"


def op_tensor(key, elements, shape, stride, offset=0):
    """A float tensor record: _rebuild_tensor_v2(storage `key` of `elements`, offset, shape, stride)."""
    storage = op_tuple(op_text("storage"), op_global("torch", "FloatStorage"), op_text(key), op_text("cpu"), op_int(elements))
    return (op_global("torch._utils", "_rebuild_tensor_v2") + b"(" + storage + b"Q" + op_int(offset) +
            op_tuple(*map(op_int, shape)) + op_tuple(*map(op_int, stride)) + b"\x89" +
            op_global("collections", "OrderedDict") + b")R" + b"tR")


def op_checkpoint(entries):
    """{"weight": {name: record, ...}}, as RVC voices store their generator."""
    return P2 + b"}(" + op_text("weight") + b"}(" + b"".join(op_text(k) + v for k, v in entries) + b"uu."


def hostile_pickles():
    """name -> (pickle, storages): pickles whose shape or size a reader must survive. Each is small on disk
    and asks for much: deep nesting, floods of values, repeated copies, views larger than their storage."""
    floats = struct.pack("<65536f", *([0.5] * 65536))
    n = 100_000
    key_flood = b"".join(op_text(f"k{i}") + b"N" for i in range(300_000))
    return {
        # 10**6 lists, each inside the one before.
        "nested_lists": (P2 + b"]" * 1_000_000 + b"a" * 999_999 + b".", None),
        "nested_tuples": (P2 + b")" + b"\x85" * 1_000_000 + b".", None),
        "none_flood": (P2 + b"N" * 2_000_000 + b".", None),
        # One list of n items handed to torch.Size n times: n * n slots from 5 * n bytes.
        "size_copies": (P2 + op_global("torch", "Size") + b"q\x00]q\x01(" + b"K\x00" * n + b"e\x85q\x02" +
                        b"h\x00h\x02R0" * n + b"h\x01.", None),
        # One 1 MB text decoded n times.
        "bytes_copies": (P2 + op_global("_codecs", "encode") + b"q\x00" + op_text("x" * 1_000_000) + b"\x85q\x01" +
                         b"h\x00h\x01R0" * n + b"N.", None),
        # 300000 keys set one by one into a dict.
        "key_flood": (P2 + b"}(" + key_flood + b"u.", None),
        # Views: 256 KB of storage seen as 2 GB, 17 GB, a storage that claims more than it holds, an
        # offset past the end.
        "stride0_view": (op_checkpoint([("dec.conv_pre.weight", op_tensor("0", 65536, (8192, 65536), (0, 1)))]),
                         {"0": floats}),
        "huge_view": (op_checkpoint([("dec.conv_pre.weight", op_tensor("0", 65536, (65536, 65536), (65536, 1)))]),
                      {"0": floats}),
        "storage_claim": (op_checkpoint([("dec.conv_pre.weight", op_tensor("0", 1 << 30, (4,), (1,)))]), {"0": floats[:16]}),
        "offset_past_end": (op_checkpoint([("dec.conv_pre.weight", op_tensor("0", 65536, (2,), (1,), offset=65535))]),
                            {"0": floats}),
        # A weight-norm pair whose direction has an empty dimension.
        "empty_weight_norm": (op_checkpoint([("dec.ups.0.weight_g", op_tensor("0", 65536, (4, 1, 1), (1, 1, 1))),
                                             ("dec.ups.0.weight_v", op_tensor("0", 65536, (4, 0, 3), (0, 3, 1)))]),
                              {"0": floats}),
    }


def zip_claiming(path, count):
    """A torch.save-like zip whose end record claims `count` entries."""
    torch_zip(path, pickle_bytes=P2 + b"}.")
    data = bytearray(Path(path).read_bytes())
    end = data.rindex(b"PK\x05\x06")
    data[end + 8:end + 12] = struct.pack("<HH", count & 0xFFFF, count & 0xFFFF)
    Path(path).write_bytes(bytes(data))


class _Hostile:
    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return (os.system, (self.command,))


class _BadView:
    """A tensor record whose view reaches far beyond its storage."""

    def __init__(self, storage, stride):
        self.storage, self.stride = storage, stride

    def __reduce__(self):
        import collections
        return (torch._utils._rebuild_tensor_v2, (self.storage, 0, (2,), (self.stride,), False, collections.OrderedDict()))


def write_pth_cases(out):
    import argparse as ap
    import pickle

    out.mkdir(parents=True, exist_ok=True)
    base = torch.arange(24, dtype=torch.float32).reshape(4, 6)
    torch.save({
        "f32": base,
        "f16": torch.tensor([1.5, -2.0, 65504.0], dtype=torch.float16),
        "bf16": torch.tensor([1.0, -0.5, 3.0], dtype=torch.bfloat16),
        "f64": torch.tensor([0.25, 8.0], dtype=torch.float64),
        "i64": torch.tensor([3, -7], dtype=torch.int64),
        "transposed": base.t(),
        "view": base[1:3, 2:5],
        "param": torch.nn.Parameter(torch.ones(2, 3)),
        "scalar": torch.tensor(2.5),
        "empty": torch.zeros(0, 3),
        "nested": {"inner": torch.full((2,), 7.0), "n": 3},
        "args": ap.Namespace(lr=0.1, name="x"),
        "text": "hello",
        "number": 4,
        "items": [1, 2.5, None, True],
    }, out / "plain.pth")
    # The same tensor twice shares one storage.
    shared = torch.arange(6, dtype=torch.float32)
    torch.save({"a": shared, "b": shared[2:]}, out / "shared.pth")
    storage = torch.arange(4, dtype=torch.float32).storage()
    torch.save({"bad": _BadView(storage, 2 ** 62)}, out / "bad_stride.pth")
    torch.save({"bad": _BadView(storage, 4)}, out / "bad_view.pth")
    marker = out / "hostile-ran"
    torch_zip(out / "hostile_os.pth", pickle.dumps({"x": _Hostile(f"touch {marker}")}, protocol=2))
    torch_zip(out / "hostile_eval.pth",
              b"\x80\x02cbuiltins\neval\nq\x00X\x0a\x00\x00\x00print(1)+1q\x01\x85q\x02Rq\x03.")
    torch_zip(out / "hostile_import.pth", b"\x80\x04\x95\x1a\x00\x00\x00\x00\x00\x00\x00\x8c\x0aimportlib\x94\x8c\x0dimport_module\x94\x93\x94.")
    (out / "not_zip.pth").write_bytes(pickle.dumps({"a": 1}))
    torch_zip(out / "truncated.pth", pickle.dumps({"a": [1, 2, 3]}, protocol=2)[:-4])
    for name, (data, storages) in hostile_pickles().items():
        torch_zip(out / f"hostile_{name}.pth", data, storages)
    for count in (65534, 65535):
        zip_claiming(out / f"zip_claims_{count}.pth", count)


def serve(out):
    """Starts tests/support/mock_hub.py on the shared models `write_all` wrote under `out`: (its endpoint, its
    process). The hub stops when its standard input closes (at the latest when this process ends)."""
    script = Path(__file__).resolve().parent / "mock_hub.py"
    hub = subprocess.Popen([sys.executable, str(script), str(Path(out) / "cache" / "models")], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
    return f"http://127.0.0.1:{json.loads(hub.stdout.readline())['hub']}", hub


def use_full_size():
    """The published widths: hubert_base (512, 768, 3072, kernel 128) and the default generator."""
    global HC, HD, HF, HK, GC, GI, GS, GW
    HC, HD, HF, HK = 512, 768, 3072, 128
    GC, GI, GS, GW = HD, 512, 109, 256


def write_wide(out, width, ffn, initial, seed=0):
    """The shared models and one voice "wide" under `out`, laid out as `write_all` lays them, at the widths
    given: HuBERT of model width `width` and feed-forward `ffn` (float32, as hubert_base.pt is), a generator
    of `initial` channels stored in float16 (as published voices are). Returns the bytes of the tensors of
    both checkpoints as float32, the form the engine holds them in."""
    out = Path(out)
    shared = out / "cache" / "models" / REPO
    shared.mkdir(parents=True, exist_ok=True)
    hs = hubert_state(seed, width=width, ffn=ffn)
    torch.save({"args": argparse.Namespace(encoder_layers=12, label_rate=50), "model": hs}, shared / "hubert_base.pt")
    write_rmvpe(shared / "rmvpe.onnx", seed)
    voice = out / "voices" / "wide"
    voice.mkdir(parents=True, exist_ok=True)
    gs = generator_state(seed + 1, content=width, initial=initial)
    half = {k: v.half() for k, v in gs.items()}
    torch.save({"weight": half, "sr": "40k", "f0": 1, "version": "v2"}, voice / "model.pth")
    write_voice_index(voice / "index.bin", seed + 2, width)
    (voice / "meta.toml").write_text('rvc_version = "v2"\n')
    return 4 * sum(v.numel() for v in [*hs.values(), *gs.values()])


def write_all(out, seed=0, full_size=False):
    if full_size:
        use_full_size()
    out = Path(out)
    shared = out / "cache" / "models" / REPO
    shared.mkdir(parents=True, exist_ok=True)
    hs = hubert_state(seed)
    torch.save({"args": argparse.Namespace(encoder_layers=12, label_rate=50), "cfg": {"model": {"name": "hubert"}},
                "model": hs}, shared / "hubert_base.pt")
    write_rmvpe(shared / "rmvpe.onnx", seed)
    write_rmvpe_unplannable(out / "rmvpe_unplannable.onnx")
    voice = out / "voices" / "tiny"
    voice.mkdir(parents=True, exist_ok=True)
    gs = generator_state(seed + 1)
    torch.save({"weight": gs, "config": [513, 32, 192], "info": "tiny", "sr": "40k", "f0": 1, "version": "v2"},
               voice / "model.pth")
    write_voice_index(voice / "index.bin", seed + 2, HD)
    (voice / "meta.toml").write_text('rvc_version = "v2"\nspeaker_id = 2  # the third speaker\n')
    # References.
    ref = out / "ref"
    ref.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed + 3)
    samples = (rng.standard_normal(3200) * 0.1).astype(np.float32)
    samples.tofile(ref / "hubert_in.bin")
    if full_size:
        return
    with torch.no_grad():
        hubert_forward(hs, samples).numpy().astype("<f4").tofile(ref / "hubert_out.bin")
        flat = hubert_state(seed, flat_g=True)
        torch.save({"model": flat}, ref / "hubert_flat_g.pt")
        frames = 6
        content = (rng.standard_normal((GC, frames)) * 0.5).astype(np.float32)
        hz = np.array([0.0, 110.0, 220.0, 440.0, 10.0, 300.0], dtype=np.float32)
        coarse = np.array([0, 30, 60, 122, 0, 90], dtype=np.int64)
        content.tofile(ref / "gen_content.bin")
        hz.tofile(ref / "gen_hz.bin")
        coarse.astype("<i8").tofile(ref / "gen_coarse.bin")
        generator_forward(gs, content, coarse, hz, 2, 1234).numpy().astype("<f4").tofile(ref / "gen_out.bin")
    if not full_size:
        write_pth_cases(out / "pth")


def main():
    import seeded_cli  # run as a program, the script's own folder is on the path

    seeded_cli.run(__doc__, write_all)


if __name__ == "__main__":
    main()
