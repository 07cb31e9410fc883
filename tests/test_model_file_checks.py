"""Model files from outside that llama.cpp or ggml would assert on: LlamaCppProvider, TensorkitLlmProvider and
the Spark backend refuse them at load with the key they get wrong, instead of ending the process. Each case
runs in a child interpreter with a time limit (an abort there fails the case, not pytest), on the tiny GGUF
model of tests/support/gguf_models.py written with the bad value, the tensor engine's safetensors model of
tests/support/tensorkit_models.py, or the Spark bundle of tests/support/spark_bundle.py."""

import json
import os
import re
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import ploven
from ploven import ChatMessage, LlamaCppError, LlamaCppOptions, ModelOptions
from support import gguf_models

SUPPORT = Path(__file__).parent / "support"

# Loads the model at argv[1] with both providers (the tensor engine reads the folder holding it) and
# prints one line each: the error's type and text, or "answered".
CHILD = textwrap.dedent(
    """
    import asyncio, os, sys, ploven
    from ploven import ChatMessage, LlamaCppOptions, ModelOptions, TensorkitLlmOptions, TensorkitLlmProvider
    ploven._testing.use_stand_in_tokenizer()
    path = sys.argv[1]
    providers = {
        "llamacpp": lambda: ploven._testing.llama_cpp_provider(LlamaCppOptions(model_path=path, context_length=64), 1),
        "tensorkit": lambda: TensorkitLlmProvider(
            options=TensorkitLlmOptions(model_id=os.path.dirname(path), context_length=64)),
    }
    async def main():
        for name in sys.argv[2:]:
            try:
                await providers[name]().complete([ChatMessage.user("hi")], ModelOptions(max_tokens=2))
                print(name, "answered", flush=True)
            except Exception as error:
                print(name, type(error).__name__, str(error), flush=True)
    asyncio.run(main())
    """
)


def run_child(code, *args, timeout=180):
    """Runs `code` in a new interpreter; returns its output lines. A crash or a hang fails the test."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PLOVEN_LOG="off", PLOVEN_TESTING="1")
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stdout}{done.stderr}"
    return done.stdout.splitlines()


def model_folder(root, name):
    folder = root / name
    folder.mkdir()
    (folder / "tokenizer.json").write_text(json.dumps({"specials": {}}))
    return folder


LLAMA = "llama.cpp model load failed: GGUF "
TENSORKIT = "tensorkit LLM model load failed: model weight load error: GGUF "

# (case, how the tiny model is written, patched keys, the text both providers' errors hold after their
# prefixes; a pair when they differ).
CASES = [
    ("no layers", {}, {"qwen2.block_count": 0}, "metadata qwen2.block_count is 0; the engine builds 1 to "),
    ("2^31 layers", {}, {"qwen2.block_count": 2**31}, "metadata qwen2.block_count is 2147483648; the engine builds 1 to "),
    ("negative epsilon", {}, {"qwen2.attention.layer_norm_rms_epsilon": -1.0},
     "metadata qwen2.attention.layer_norm_rms_epsilon is -1; an epsilon must be a finite number that is not negative"),
    ("NaN epsilon", {}, {"qwen2.attention.layer_norm_rms_epsilon": float("nan")},
     "metadata qwen2.attention.layer_norm_rms_epsilon is NaN; an epsilon must be"),
    ("NaN rope base", {}, {"qwen2.rope.freq_base": float("nan")},
     "metadata qwen2.rope.freq_base is NaN; it must be a finite positive number"),
    ("F16 norms", {"norm_dtype": np.float16}, {}, "tensor output_norm.weight is f16; norm vectors must be F32"),
    ("rope dimension 0", {"metadata": {"rope.dimension_count": 0}}, {},
     "metadata qwen2.rope.dimension_count must be positive"),
    ("rope dimension 3", {"metadata": {"rope.dimension_count": 3}}, {},
     "metadata qwen2.rope.dimension_count gives a rotary dimension of 3, which must be even"),
    ("rope dimension 64", {"metadata": {"rope.dimension_count": 64}}, {},
     "metadata qwen2.rope.dimension_count (64) is wider than the head of 4"),
    ("key-value heads", {}, {"qwen2.attention.head_count_kv": 3},
     "metadata qwen2.attention.head_count_kv (3) does not divide qwen2.attention.head_count (2)"),
    ("experts on a dense model", {"metadata": {"expert_count": 4, "expert_used_count": 2}}, {},
     "metadata qwen2.expert_count is 4 but the qwen2 architecture has no expert layers here"),
    ("more experts used than there are", {"arch": "llama", "metadata": {"expert_count": 4, "expert_used_count": 8}}, {},
     ("metadata llama.expert_used_count is 8, more than the 4 experts of llama.expert_count",
      "metadata llama.expert_count is 4 but the llama architecture has no expert layers here")),
    ("odd head", {"metadata": {"attention.key_length": 7}}, {},
     "metadata qwen2.attention.key_length gives a rotary dimension of 7, which must be even"),
]


def test_gguf_metadata_the_engines_assert_on_is_refused_at_load(tmp_path):
    folders = []
    for i, (_, variant, patches, _) in enumerate(CASES):
        folder = model_folder(tmp_path, f"case{i}")
        try:
            path = gguf_models.write_tiny(folder / "model.gguf", **variant)
        except FileNotFoundError as missing:
            pytest.skip(str(missing))
        for key, value in patches.items():
            gguf_models.patch(path, key, value)
        folders.append(path)
    with ThreadPoolExecutor(4) as pool:
        outputs = list(pool.map(lambda path: run_child(CHILD, path, "llamacpp", "tensorkit"), folders))
    for (case, _, _, expected), lines in zip(CASES, outputs):
        llama_text, tensorkit_text = expected if isinstance(expected, tuple) else (expected, expected)
        assert len(lines) == 2, (case, lines)
        assert lines[0].startswith(f"llamacpp LlamaCppError llamacpp error: {LLAMA}{llama_text}"), (case, lines)
        assert lines[1].startswith(f"tensorkit TensorkitLlmError tensorkit-llm error: {TENSORKIT}{tensorkit_text}"), \
            (case, lines)


def test_an_assertion_the_checks_do_not_foresee_fails_the_load(tmp_path):
    # llama.cpp asserts that the next-token prediction layers are among the model's layers; nothing checks
    # that before it, so the assertion itself becomes the load error. Its output is a pipe: a debugger
    # started for a backtrace would keep it open past the child's end.
    folder = model_folder(tmp_path, "nextn")
    try:
        path = gguf_models.write_tiny(folder / "model.gguf", metadata={"nextn_predict_layers": 5})
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    [line] = run_child(CHILD, path, "llamacpp")
    assert re.fullmatch(r"llamacpp LlamaCppError llamacpp error: llama.cpp model load failed: \S*llama-model.cpp:\d+: "
                        r"GGML_ASSERT\(hparams.n_layer_nextn <= hparams.n_layer_all\) failed", line), line


def test_the_tensor_engine_runs_a_model_deeper_than_its_old_graph(tmp_path):
    folder = model_folder(tmp_path, "deep")
    try:
        path = gguf_models.write_deep(folder / "model.gguf", 300)
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    assert run_child(CHILD, path, "tensorkit", timeout=600) == ["tensorkit answered"]


def test_a_safetensors_configuration_with_a_negative_epsilon_is_refused(tmp_path):
    from support import tensorkit_models
    try:
        tensorkit_models.write_model("qwen2", "f32", tmp_path / "qwen2")
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    hf = tmp_path / "qwen2" / "hf"
    config = json.loads((hf / "config.json").read_text())
    (hf / "config.json").write_text(json.dumps(dict(config, rms_norm_eps=-1e-6)))
    (hf / "tokenizer.json").write_text(json.dumps({"specials": {}}))
    [line] = run_child(CHILD, hf / "model.safetensors", "tensorkit")
    assert line == ("tensorkit TensorkitLlmError tensorkit-llm error: tensorkit LLM model load failed: qwen2::Model::new "
                    "failed: rms_norm_eps is -1e-06; it must be a finite number that is not negative")


SPARK = textwrap.dedent(
    """
    import asyncio, sys
    from ploven import SparkTtsBackend, SparkTtsConfig
    async def main():
        try:
            await SparkTtsBackend(SparkTtsConfig(model_dir=sys.argv[1])).to_handle().synthesize("Hello.")
            print("spoke")
        except Exception as error:
            print(type(error).__name__, str(error))
    asyncio.run(main())
    """
)


@pytest.mark.parametrize("case, option, config, expected", [
    ("no output head", "--no-head", {}, "llm: the weights have no lm_head.weight and tie_word_embeddings is false"),
    ("negative epsilon", None, {"rms_norm_eps": -1.0}, "llm: rms_norm_eps is -1; it must be a finite number that is "
                                                        "not negative"),
])
def test_a_spark_bundle_the_engine_cannot_run_is_refused(tmp_path, case, option, config, expected):
    subprocess.run([sys.executable, str(SUPPORT / "spark_bundle.py"), str(tmp_path), "4", "4", "--codec", "tiny",
                    *([option] if option else [])], check=True, timeout=300)
    path = tmp_path / "LLM" / "config.json"
    path.write_text(json.dumps(dict(json.loads(path.read_text()), **config)))
    [line] = run_child(SPARK, tmp_path)
    assert line == "ProviderError tts error: tts synthesis failed: " + expected, case


async def test_llamacpp_refuses_to_sample_from_logits_that_are_not_finite(tmp_path):
    try:
        path = gguf_models.write_tiny(tmp_path / "nan.gguf", nan_weights=True)
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    provider = ploven._testing.llama_cpp_provider(LlamaCppOptions(model_path=str(path)), 1)
    with pytest.raises(LlamaCppError, match=r"^llamacpp error: llama.cpp inference failed: sampling failed: logits are "
                                            r"not finite$"):
        await provider.complete([ChatMessage.user("hi")], ModelOptions(max_tokens=3))
    await provider.unload()
