"""Model files from outside: a FIFO or a device where a loader expects a file is refused at once, naming
it "not a regular file" (a FIFO nobody writes once held a load for ever), and a hostile config.json value
is refused naming its key and the value as given, by the tensor engine and by fine-tuning alike."""

import asyncio
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import ploven
from ploven import (FullFineTuneConfig, JsonlDataset, MixedPrecision, ModelManager, TensorkitLlmOptions,
                    TensorkitLlmProvider, TrainCoreConfig)
SUPPORT = pathlib.Path(__file__).resolve().parent / "support"

# Each load runs in a child: the fault was a hang, which must fail this test, not stall the run.
CHILD = r'''
import asyncio, sys, ploven
async def main():
    kind, path = sys.argv[1:]
    try:
        if kind == "llamacpp":
            await ploven.LlamaCppProvider(options=ploven.LlamaCppOptions(model_path=path)).load()
        elif kind == "tokenizer":
            ploven.JsonlDataset.from_path(path + ".jsonl", path)
        elif kind == "beside the tokenizer":
            # Every dataset reads the configuration beside its tokenizer; each outcome on a line of its own.
            for dataset in (ploven.JsonlDataset, ploven.PreferenceJsonlDataset, ploven.RatedJsonlDataset):
                try:
                    dataset.from_path(path + ".jsonl", path)
                    print("accepted")
                except Exception as e:
                    print(f"refused: {e}")
            return
        print("accepted")
    except Exception as e:
        print(f"refused: {e}")
asyncio.run(main())
'''


def run_child(kind, path):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(ploven.__file__)))
    return subprocess.run([sys.executable, "-c", CHILD, kind, str(path)], capture_output=True, text=True, timeout=60,
                          env=env)


@pytest.mark.parametrize("kind", ["llamacpp", "tokenizer"])
def test_a_fifo_as_a_model_file_is_refused_at_once(kind, tmp_path):
    fifo = tmp_path / "model.gguf"
    os.mkfifo(fifo)
    (tmp_path / "model.gguf.jsonl").write_text("")
    out = run_child(kind, fifo)
    assert out.stdout.startswith("refused: ") and f"{fifo}: not a regular file" in out.stdout, (out.stdout, out.stderr)


def test_a_fifo_config_beside_the_tokenizer_is_refused_at_once(llama, tmp_path):
    tokenizer = tmp_path / "tokenizer.json"
    shutil.copyfile(llama / "tokenizer.json", tokenizer)
    os.mkfifo(tmp_path / "tokenizer_config.json")
    (tmp_path / "tokenizer.json.jsonl").write_text("")
    out = run_child("beside the tokenizer", tokenizer)
    lines = out.stdout.splitlines()
    assert len(lines) == 3, (out.stdout, out.stderr)
    for name, line in zip(["JsonlDataset", "PreferenceJsonlDataset", "RatedJsonlDataset"], lines):
        assert line.startswith(f"refused: {name} load failed: "), line
        assert line.endswith(f"tokenizer_config.json at {tmp_path / 'tokenizer_config.json'}: not a regular file"), line


@pytest.mark.parametrize("make", [os.mkfifo, lambda path: os.symlink("/dev/zero", path)], ids=["FIFO", "/dev/zero link"])
async def test_something_other_than_a_file_in_the_model_cache_is_refused(make, tmp_path):
    entry = tmp_path / "models" / "org" / "model" / "weights.bin"
    entry.parent.mkdir(parents=True)
    make(entry)
    # An endpoint nobody serves: the entry must be refused before any request.
    cache = ploven._testing.model_cache_with_hub(tmp_path / "models", "http://127.0.0.1:9", tmp_path / "hub", retries=0)
    with pytest.raises(ploven.CacheError, match=r"^IO error: .*weights\.bin: not a regular file$"):
        await cache.download("org/model", "weights.bin")


HOSTILE_VALUES = [
    ("hidden_size", 0), ("num_hidden_layers", 0), ("num_attention_heads", 0), ("num_key_value_heads", 0),
    ("intermediate_size", 0), ("vocab_size", 0), ("hidden_size", 2**31), ("num_hidden_layers", 2**31),
    ("num_attention_heads", -32), ("vocab_size", 1.5), ("rms_norm_eps", "1e-5"), ("model_type", 5),
    ("hidden_size", None),
]


@pytest.fixture(scope="module")
def llama(tmp_path_factory):
    out = tmp_path_factory.mktemp("llama")
    subprocess.run(["/usr/bin/python3", str(SUPPORT / "training_models.py"), "model", "llama", "f32", str(out)],
                   check=True)
    return out


def model_dir(llama, root, key, value):
    """A copy of the tiny llama with `value` under `key` in its config.json."""
    shutil.copytree(llama, root)
    config = dict(json.loads((llama / "config.json").read_text()), **{key: value})
    (root / "config.json").write_text(json.dumps(config))
    return root


def as_given(value):
    """How a refusal shows a config.json value."""
    if value is None:
        return "null"
    if isinstance(value, str):
        return f'string "{value}"'
    return f"{'floating point' if isinstance(value, float) else 'integer'} `{value}`"


def names_the_key(text, key, value):
    """Whether the refusal names the key and the value as given."""
    return (f"{key} is {value};" in text
            or re.search(f"{key}: invalid (type|value): {re.escape(as_given(value))}, expected ", text) is not None)


@pytest.mark.parametrize("key, value", HOSTILE_VALUES)
async def test_the_tensor_engine_names_the_hostile_config_key(key, value, llama, tmp_path):
    provider = TensorkitLlmProvider(options=TensorkitLlmOptions(model_id=str(model_dir(llama, tmp_path / "m", key, value)),
                                                                context_length=16))
    with pytest.raises(ploven.TensorkitLlmError) as caught:
        await provider.load()
    assert names_the_key(str(caught.value), key, value), str(caught.value)


@pytest.mark.parametrize("key, value", HOSTILE_VALUES)
def test_fine_tune_names_the_hostile_config_key(key, value, llama, tmp_path):
    base = model_dir(llama, tmp_path / "m", key, value)
    rows = tmp_path / "rows.jsonl"
    rows.write_text(json.dumps({"prompt": "w4 w5", "completion": " w6"}) + "\n")
    dataset = JsonlDataset.from_path(str(rows), str(base / "tokenizer.json"), None, 16)
    core = TrainCoreConfig(base_model_repo=str(base), output_dir=str(tmp_path / "out"), max_steps=1, batch_size=1,
                           max_seq_len=16, mixed_precision=MixedPrecision.NONE)

    async def body():
        await ModelManager().fine_tune(FullFineTuneConfig(core=core), dataset)
    with pytest.raises(RuntimeError, match=r"model load failed: (llama Config parse|config\.json arch probe) failed: ") \
            as caught:
        asyncio.run(body())
    assert names_the_key(str(caught.value), key, value), str(caught.value)
