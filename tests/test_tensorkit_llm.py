"""TensorkitLlmProvider on tiny random-weight models written at test time (tests/support/
tensorkit_models.py) into local directories: construction and option errors, one engine behind load,
complete, stream and unload, the chunk dicts of a stream, finish reasons, callback failures, and
TensorkitInferenceResult.

The directories carry a tokenizer.json for the byte-per-token stand-in tokenizer of the C++ tests
(`ploven._testing.use_stand_in_tokenizer`); the models' text is noise, the same noise for the same
request."""

import json
import os
import subprocess
import sys

import pytest

import ploven
from ploven import ChatMessage, ModelOptions, TensorkitInferenceResult, TensorkitLlmError, TensorkitLlmOptions, TensorkitLlmProvider
from support import gguf_models, tensorkit_models
from support.process_memory import peak_above_now, reset_peak


@pytest.fixture(scope="module")
def model_dirs(tmp_path_factory):
    """A Hugging Face directory (qwen2, f32 safetensors) and a GGUF directory of the same weights."""
    root = tmp_path_factory.mktemp("tensorkit")
    try:
        gguf = tensorkit_models.write_gguf_dir(root)
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    ploven._testing.use_stand_in_tokenizer()
    hf = root / "qwen2" / "hf"
    (hf / "tokenizer.json").write_text(json.dumps({"specials": {}}))
    return {"safetensors": hf, "gguf": gguf}


def provider(path, **options):
    return TensorkitLlmProvider(options=TensorkitLlmOptions(model_id=str(path), context_length=64, **options))


HELLO = [ChatMessage.user("hello")]


async def test_construction_and_option_errors():
    bare = TensorkitLlmProvider()
    assert (bare.model_id, repr(bare)) == ("tensorkit-local", "TensorkitLlmProvider(model_id='tensorkit-local')")
    with pytest.raises(TensorkitLlmError, match=r"^tensorkit-llm error: tensorkit LLM invalid options: model_id is "
                                                r"required for engine init$"):
        await bare.complete(HELLO)
    assert await bare.is_loaded() is False
    for options, message in [
        (TensorkitLlmOptions(model_id="", device=""), "model_id must not be empty when specified"),
        (TensorkitLlmOptions(model_id="m", device=""), "device must not be empty when specified"),
    ]:
        with pytest.raises(TensorkitLlmError) as raised:
            TensorkitLlmProvider(options=options)
        assert str(raised.value) == "tensorkit LLM invalid options: " + message
    assert issubclass(TensorkitLlmError, ploven.ProviderError)
    with pytest.raises(TypeError):
        TensorkitLlmProvider(options="m")
    with pytest.raises(TypeError):
        bare.complete("hello")
    with pytest.raises(TypeError):
        bare.complete(HELLO, options=1)


@pytest.mark.parametrize("kind", ["safetensors", "gguf"])
async def test_a_prompt_cut_to_the_context_counts_the_tokens_fed(model_dirs, kind):
    # 500 bytes of prompt (one token each) in a context of 64 with 2 to generate: the last 62 are fed.
    response = await provider(model_dirs[kind]).complete([ChatMessage.user("x" * 500)], options=ModelOptions(max_tokens=2))
    assert (response.usage.prompt_tokens, response.usage.completion_tokens) == (62, 2)


@pytest.mark.parametrize("kind", ["safetensors", "gguf"])
async def test_one_engine_serves_load_complete_and_unload(model_dirs, kind):
    p = provider(model_dirs[kind])
    response = await p.complete(tuple(HELLO), options=ModelOptions(max_tokens=4, temperature=0.8))
    assert await p.is_loaded() is True  # complete loaded the engine that is_loaded reports
    again = await p.complete(HELLO, options=ModelOptions(max_tokens=4, temperature=0.8))
    assert (response.content, response.model) == (again.content, str(model_dirs[kind]))
    assert response.finish_reason == "length"  # no stop token: the budget ended it
    assert response.usage.completion_tokens == 4
    assert response.usage.total_tokens == response.usage.prompt_tokens + 4
    await p.unload()
    assert await p.is_loaded() is False
    await p.load()
    await p.load()
    assert await p.is_loaded() is True
    empty = await p.complete(HELLO, options=ModelOptions(max_tokens=0))
    assert (empty.content, empty.usage.completion_tokens) == ("", 0)


async def test_a_gguf_load_holds_its_weights_once(tmp_path):
    """The weights are copied out of the mapped GGUF file as it loads, and each copied tensor's pages of the
    file leave resident memory as it goes: the load's peak is about one copy of the weights, not two."""
    folder = tmp_path / "q4k"
    folder.mkdir()
    sizes = dict(n_embd=256, n_layer=2, n_head=4, n_head_kv=4, n_ff=65536)
    model = gguf_models.write_tiny(folder / "model.gguf", sizes=sizes, matrix_type="Q4_K")
    (folder / "tokenizer.json").write_text(json.dumps({"specials": {}}))
    ploven._testing.use_stand_in_tokenizer()
    p = provider(folder)
    reset_peak()  # the peak starts again from here
    await p.load()
    above = peak_above_now()  # how far the load's peak stood above its end
    assert above < 0.25 * model.stat().st_size, (above, model.stat().st_size)
    assert (await p.complete(HELLO, options=ModelOptions(max_tokens=2))).usage.completion_tokens == 2
    await p.unload()


async def test_stream_hands_chunk_dicts_and_ends_with_the_finish_reason(model_dirs):
    p = provider(model_dirs["safetensors"])
    chunks = []
    assert await p.stream(HELLO, chunks.append, options=ModelOptions(max_tokens=5, temperature=0.0)) is None
    assert all(list(chunk) == ["delta", "finish_reason", "tool_calls"] for chunk in chunks)
    *pieces, last = chunks
    assert last == {"delta": None, "finish_reason": "length", "tool_calls": []}
    assert all(isinstance(c["delta"], str) and c["delta"] and c["finish_reason"] is None and c["tool_calls"] == []
               for c in pieces)
    whole = await p.complete(HELLO, options=ModelOptions(max_tokens=5, temperature=0.0))
    assert "".join(c["delta"] for c in pieces) == whole.content

    calls = []

    def failing(chunk):
        calls.append(chunk)
        raise ValueError("no thanks")

    with pytest.raises(ValueError, match="no thanks"):
        await p.stream(HELLO, failing, options=ModelOptions(max_tokens=5, temperature=0.0))
    assert len(calls) == 1
    with pytest.raises(TypeError):
        await p.stream(HELLO, None, options=ModelOptions(max_tokens=2))
    assert (await p.complete(HELLO, options=ModelOptions(max_tokens=1))).usage.completion_tokens == 1


async def test_a_load_failure_reaches_the_stream_call(tmp_path):
    (tmp_path / "notes.txt").write_text("no weights here")
    with pytest.raises(TensorkitLlmError, match=r"^tensorkit-llm error: tensorkit LLM invalid options: repo '.*' "
                                                r"contains neither GGUF nor safetensors weights$"):
        await provider(tmp_path).stream(HELLO, lambda chunk: None)


def test_inference_result_values():
    result = TensorkitInferenceResult(content="x", prompt_tokens=3, completion_tokens=5, total_time_secs=2.0)
    assert repr(result) == "TensorkitInferenceResult(prompt_tokens=3, completion_tokens=5, total_time_secs=2)"
    assert (result.content, result.prompt_tokens, result.completion_tokens, result.total_time_secs) == ("x", 3, 5, 2.0)
    quarter = TensorkitInferenceResult(content="", prompt_tokens=0, completion_tokens=0, total_time_secs=0.25)
    assert repr(quarter).endswith("total_time_secs=0.25)")
    assert TensorkitInferenceResult(content="", prompt_tokens=0, completion_tokens=0, total_time_secs=1).total_time_secs == 1.0
    with pytest.raises(OverflowError):
        TensorkitInferenceResult(content="x", prompt_tokens=-1, completion_tokens=0, total_time_secs=0.0)
    with pytest.raises(TypeError):
        TensorkitInferenceResult(prompt_tokens=1, completion_tokens=0, total_time_secs=0.0)


# Run in a child interpreter: mounting an adapter once freed memory twice and aborted the process.
ADAPTER_CHILD = """
import asyncio, json, sys
import ploven
from ploven import ChatMessage, ModelManager, ModelOptions, TensorkitLlmOptions, TensorkitLlmProvider
ploven._testing.use_stand_in_tokenizer()
model_dir, adapter_dir = sys.argv[1], sys.argv[2]

def text(response):  # the noise of a random model need not be UTF-8: its bytes then
    try:
        return response.content
    except UnicodeDecodeError as undecodable:
        return undecodable.object.hex()

async def main():
    manager = ModelManager()
    await manager.register("tk", TensorkitLlmProvider(options=TensorkitLlmOptions(model_id=model_dir, context_length=64)))
    options = ModelOptions(max_tokens=6, temperature=0.8)
    async def answer():
        return text(await manager.complete("tk", [ChatMessage.user("hello")], options=options))
    async def rebuilt():
        await manager.unload("tk")
        await manager.load("tk")
        return await answer()
    out = {"base": await answer()}
    out["mounted_as"] = await manager.load_adapter("tk", adapter_dir, adapter_id="a")
    out["adapters"] = [(a.adapter_id, a.source_dir, a.scale) for a in await manager.list_adapters("tk")]
    out["adapted"] = await rebuilt()   # merged into the next build of the engine
    out["again"] = await rebuilt()     # and into every later one
    await manager.unload_adapter("tk", "a")
    out["adapters_after"] = await manager.list_adapters("tk")
    out["unmounted"] = await rebuilt()
    print(json.dumps(out))

asyncio.run(main())
"""


def test_a_peft_adapter_mounted_through_the_model_manager_is_merged_into_later_builds(model_dirs, tmp_path):
    tensorkit_models.write_lora("qwen2", tmp_path)
    peft = str(tmp_path / "peft")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PLOVEN_LOG="off")
    run = subprocess.run([sys.executable, "-c", ADAPTER_CHILD, str(model_dirs["safetensors"]), peft], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    out = json.loads(run.stdout.splitlines()[-1])
    assert out["mounted_as"] == "a"
    assert out["adapters"] == [["a", peft, 1.0]]
    assert out["adapted"] != out["base"]
    assert out["again"] == out["adapted"]
    assert out["adapters_after"] == []
    assert out["unmounted"] == out["base"]
