"""ONNX model files from outside through the public embedding classes (OnnxInterpEmbedModel on the ONNX
interpreter, OnnxEmbedModel on ONNX Runtime). Hostile graphs are written at test time with python3-onnx,
mostly as small edits of the random-weight BERT of tests/support/onnx_bert.py, into a model cache laid out
as the classes read it. Each is loaded in a child interpreter with a time and an address-space limit,
because some of them once hung the load or made it take gigabytes; the child reports what happened and how
far its peak memory grew. A refused file must fail with a clear error, having grown the peak by no more
than twice the files' size and 256 MiB."""

import json
import os
import re
import resource
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

SUPPORT = os.path.join(os.path.dirname(__file__), "support")
REPO = "Qdrant/all-MiniLM-L6-v2-onnx"  # AllMiniLML6V2: mean pooling, model.onnx at the repository root
MIB = 1 << 20

CHILD = r"""
import asyncio, json, resource, sys
import ploven

backend, root = sys.argv[1], sys.argv[2]
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
before = peak()
report = {}
try:
    if backend == "interp":
        model = ploven.OnnxInterpEmbedModel(options=ploven.OnnxInterpOptions(model_name="AllMiniLML6V2", cache_dir=root))
    else:
        model = ploven.OnnxEmbedModel(options=ploven.OnnxEmbedOptions(model_name="AllMiniLML6V2", cache_dir=root,
                                                                       show_download_progress=False))
    report["load_growth"] = peak() - before
    async def main():
        return await model.embed(["hello world", "a second and longer text"])
    report["vectors"] = asyncio.run(main()).embeddings
except Exception as error:
    report["error"] = f"{type(error).__name__}: {error}"
report["growth"] = peak() - before
print(json.dumps(report))
"""


def load_in_child(backend, root):
    """What loading (and, when that succeeds, one embed) did in a child limited to 60 s and 4 GiB."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    try:
        result = subprocess.run([sys.executable, "-c", CHILD, backend, str(root)], capture_output=True, text=True,
                                timeout=60, preexec_fn=limit, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    except subprocess.TimeoutExpired:
        pytest.fail(f"{backend}: loading did not finish in 60 s")
    assert result.returncode == 0, f"{backend}: child died ({result.returncode}): {result.stderr[-2000:]}"
    return json.loads(result.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def bert(tmp_path_factory):
    """The BERT with its weights inline and with them in model.onnx_data, and a WordPiece tokenizer.json."""
    work = tmp_path_factory.mktemp("bert")
    for name, extra in (("plain.onnx", []), ("model.onnx", ["--external"])):
        subprocess.run([sys.executable, os.path.join(SUPPORT, "onnx_bert.py"), str(work / name), "--layers", "1",
                        "--heads", "6", "--intermediate", "384", *extra], check=True)
    subprocess.run([sys.executable, os.path.join(SUPPORT, "tokenizer_fixtures.py"), "wordpiece",
                    str(work / "tokenizer.json")], check=True)
    return work


def plain(bert):
    return onnx.load(str(bert / "plain.onnx"))


def external(bert):
    return onnx.load(str(bert / "model.onnx"), load_external_data=False)


def place(bert, root, model=None, raw=None, data=False):
    """A model cache at `root` holding `model` (or the bytes `raw`) as the repository's model.onnx, the
    tokenizer and, with `data`, the external weights beside it. Returns the repository folder."""
    repo = root / REPO
    repo.mkdir(parents=True)
    os.link(bert / "tokenizer.json", repo / "tokenizer.json")
    if data:
        os.link(bert / "model.onnx_data", repo / "model.onnx_data")
    (repo / "model.onnx").write_bytes(raw if raw is not None else model.SerializeToString())
    return repo


def with_external_entry(model, key, value):
    for entry in model.graph.initializer[0].external_data:
        if entry.key == key:
            entry.value = value
            break
    else:
        model.graph.initializer[0].external_data.add(key=key, value=value)
    return model


def with_constant_of_shape(model, count):
    """`model` whose output has the mean of a ConstantOfShape([count]) of zeros added to it: the same
    numbers, and a constant of `count` f32 values for whoever folds it."""
    out = model.graph.output[0].name
    for node in model.graph.node:
        node.output[:] = ["unpadded" if name == out else name for name in node.output]
    model.graph.initializer.append(numpy_helper.from_array(np.array([count], dtype=np.int64), "big_shape"))
    model.graph.node.extend([
        helper.make_node("ConstantOfShape", ["big_shape"], ["big"], value=helper.make_tensor("v", TensorProto.FLOAT, [1], [0.0])),
        helper.make_node("ReduceMean", ["big"], ["zero"], keepdims=0),
        helper.make_node("Add", ["unpadded", "zero"], [out])])
    return model


def with_wrong_axes(model):
    node = next(n for n in model.graph.node if n.op_type == "ReduceMean")
    node.attribute[0].CopyFrom(helper.make_attribute("axes", "notints"))
    return model


def with_opset(model, version):
    model.opset_import[0].version = version
    return model


def with_declared_shape(model, dims):
    """`model` whose word embeddings declare `dims` while their data stays as it was."""
    words = next(t for t in model.graph.initializer if t.name.startswith("word_embeddings"))
    words.dims[:] = dims
    return model


def without_inputs():
    graph = helper.make_graph([helper.make_node("Constant", [], ["y"], value_floats=[1.0, 2.0])], "constant", [],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)], ir_version=8)


def fifo_data(bert, root):
    repo = place(bert, root, with_external_entry(external(bert), "location", "weights.fifo"), data=True)
    os.mkfifo(repo / "weights.fifo")


# (case, how to write it, the interpreter's error, whether ONNX Runtime refuses it too)
HOSTILE = [
    ("external data in a FIFO", fifo_data, r"onnx parse failed: external data weights\.fifo is not a regular file", True),
    ("external data offset that is no number",
     lambda b, r: place(b, r, with_external_entry(external(b), "offset", "abc"), data=True),
     r'onnx parse failed: external data offset of tensor word_embeddings_1 is not a byte count: "abc"', False),
    ("external data length that is no number",
     lambda b, r: place(b, r, with_external_entry(external(b), "length", "12k"), data=True),
     r'onnx parse failed: external data length of tensor word_embeddings_1 is not a byte count: "12k"', False),
    ("empty model.onnx", lambda b, r: place(b, r, raw=b""), r"onnx parse failed: .*model\.onnx is empty", True),
    ("graph without inputs", lambda b, r: place(b, r, without_inputs()), r"onnx parse failed: the graph has no inputs",
     False),
    ("ReduceMean axes given as a string", lambda b, r: place(b, r, with_wrong_axes(plain(b))),
     r"onnx optimize failed: ReduceMean \S+: attribute axes must be ints, not a string", True),
    ("operator set 999", lambda b, r: place(b, r, with_opset(plain(b), 999)),
     r"onnx optimize failed: operator set version 999 is not supported \(the interpreter runs 1 to 21\)", True),
    ("initialiser declaring 977 MiB it does not hold", lambda b, r: place(b, r, with_declared_shape(plain(b), [250000, 1024])),
     r"onnx parse failed: tensor word_embeddings_1 data does not match its shape", True),
    ("initialiser declaring 4 TiB", lambda b, r: place(b, r, with_declared_shape(plain(b), [1 << 20, 1 << 20])),
     r"onnx parse failed: tensor word_embeddings_1 of shape \[1048576, 1048576\] is larger than the 1024 MiB", True),
    ("ConstantOfShape of 10^9 floats", lambda b, r: place(b, r, with_constant_of_shape(plain(b), 10**9)),
     r"onnx optimize failed: ConstantOfShape: a constant of 4000000000 bytes is larger than the 1024 MiB", False),
]


@pytest.mark.parametrize("case,write,message,runtime_refuses", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_model_files_are_refused_cleanly(bert, tmp_path, case, write, message, runtime_refuses):
    write(bert, tmp_path)
    size = sum(f.stat().st_size for f in (tmp_path / REPO).iterdir() if f.is_file())
    report = load_in_child("interp", tmp_path)
    assert "error" in report, f"{case}: loaded"
    assert report["error"].startswith("OnnxInterpError: onnxinterp model init failed: "), report["error"]
    assert re.search(message, report["error"]), report["error"]
    assert report["growth"] <= 2 * size + 256 * MIB, f"{case}: peak grew by {report['growth'] >> 20} MiB"
    if runtime_refuses:
        report = load_in_child("runtime", tmp_path)
        assert report.get("error", "").startswith("OnnxEmbedError: onnxembed init failed: "), report


def test_a_constant_past_the_folding_allowance_runs_with_the_graph(bert, tmp_path):
    """A 120 MB constant fits the bound on one tensor but not what folding may add to a model this small:
    the load does not keep it, and the vectors are those of the graph without it."""
    place(bert, tmp_path / "intact", plain(bert))
    place(bert, tmp_path / "padded", with_constant_of_shape(plain(bert), 30_000_000))
    intact = load_in_child("interp", tmp_path / "intact")
    padded = load_in_child("interp", tmp_path / "padded")
    assert "error" not in padded, padded["error"]
    assert padded["load_growth"] < 64 * MIB, f"load grew the peak by {padded['load_growth'] >> 20} MiB"
    for a, b in zip(intact["vectors"], padded["vectors"]):
        assert max(abs(x - y) for x, y in zip(a, b)) < 1e-6


def layer_norm_model(bias):
    """Embeddings and one LayerNormalization whose bias is `bias`: "" (left out), or a tensor name."""
    rng = np.random.default_rng(5)
    inits = [numpy_helper.from_array(rng.standard_normal((1000, 384)).astype(np.float32), "words"),
             numpy_helper.from_array((1 + 0.1 * rng.standard_normal(384)).astype(np.float32), "gamma"),
             numpy_helper.from_array(np.zeros(384, dtype=np.float32), "zeros")]
    nodes = [helper.make_node("Gather", ["words", "input_ids"], ["embedded"], axis=0),
             helper.make_node("Add", ["embedded", "embedded"], ["doubled"]),
             helper.make_node("LayerNormalization", ["doubled", "gamma", bias], ["last_hidden_state"], epsilon=1e-5)]
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"])
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    outputs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", 384])]
    model = helper.make_model(helper.make_graph(nodes, "layer_norm", inputs, outputs, inits),
                              opset_imports=[helper.make_opsetid("", 17)], ir_version=8)
    onnx.checker.check_model(model)
    return model


def test_layer_normalization_without_its_bias_loads_on_both_backends(bert, tmp_path):
    """Left out as "", the bias once killed the process while ONNX Runtime built its session. The Runtime's
    vectors for it equal its vectors for the same graph with an explicit zero bias, and the interpreter's."""
    place(bert, tmp_path / "empty", layer_norm_model(""))
    place(bert, tmp_path / "zero", layer_norm_model("zeros"))
    runtime = load_in_child("runtime", tmp_path / "empty")
    assert "error" not in runtime, runtime["error"]
    reference = load_in_child("runtime", tmp_path / "zero")
    interp = load_in_child("interp", tmp_path / "empty")
    for ours in (reference, interp):
        for a, b in zip(runtime["vectors"], ours["vectors"]):
            assert len(a) == len(b) == 384
            assert max(abs(x - y) for x, y in zip(a, b)) < 1e-5
