"""LlamaCppProvider and Model.llamacpp on random-weight GGUF models written at test time
(tests/support/gguf_models.py): loading, completion and streaming, the token budget and the context,
user text kept out of special tokens, cancellation, unload, the memory a context and the repacked weights
hold, several models at once, LoRA adapters
through the model manager and as initial adapters of the options, and the model-trait life cycle.

Generations run on one thread (`ploven._testing.llama_cpp_provider`), so that a loaded machine does not
slow the tests; the models' text is noise, the same noise for the same request."""

import asyncio
import json
import os
import pathlib
import subprocess
import sys

import pytest

import ploven
from ploven import ChatMessage, LlamaCppError, LlamaCppOptions, LlamaCppProvider, Model, ModelManager, ModelOptions
from support import gguf_models
from support.process_memory import anonymous_mib, mapped_kib
from support.waiting import until


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    """tiny (with a chat template), plain (none), lora and zero_lora adapters of tiny."""
    root = tmp_path_factory.mktemp("gguf")
    try:
        tiny = gguf_models.write_tiny(root / "tiny.gguf")
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    return {
        "tiny": tiny,
        "plain": gguf_models.write_tiny(root / "plain.gguf", template=False),
        "lora": gguf_models.write_lora(tiny, root / "lora.gguf"),
        "zero_lora": gguf_models.write_lora(tiny, root / "zero.gguf", zero=True),
    }


def provider(path, **options):
    return ploven._testing.llama_cpp_provider(LlamaCppOptions(model_path=str(path), **options), 1)


HELLO = [ChatMessage.user("Say something")]


async def test_construction_and_option_errors(tmp_path):
    bare = LlamaCppProvider()
    assert (bare.model_id, repr(bare)) == ("llamacpp", "LlamaCppProvider(model_id='llamacpp')")
    assert await bare.is_loaded() is False
    with pytest.raises(LlamaCppError, match=r"^llamacpp error: llama.cpp invalid options: model_id is required for "
                                            r"llama.cpp inference$"):
        await bare.load()
    assert await bare.is_loaded() is False

    named = LlamaCppProvider(options=LlamaCppOptions(model_path="/nowhere/m.gguf"))
    assert repr(named) == "LlamaCppProvider(model_id='/nowhere/m.gguf')"
    for options, message in [
        (LlamaCppOptions(model_path=""), "model_id must not be empty when specified"),
        (LlamaCppOptions(model_path="", device=""), "model_id must not be empty when specified"),
        (LlamaCppOptions(model_path="m.gguf", device=""), "device must not be empty when specified"),
        (LlamaCppOptions(model_path="m.gguf", context_length=2**31), "context_length must not exceed 2147483647"),
    ]:
        with pytest.raises(LlamaCppError) as raised:
            LlamaCppProvider(options=options)
        assert str(raised.value) == "llama.cpp invalid options: " + message
    assert issubclass(LlamaCppError, ploven.ProviderError)
    for call in (lambda: LlamaCppProvider(options=3), lambda: LlamaCppProvider(LlamaCppOptions())):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError):
        type("Sub", (LlamaCppProvider,), {})

    not_gguf = tmp_path / "not.gguf"
    not_gguf.write_bytes(b"not a model")
    for model_path, message in [
        ("missing.gguf", "llama.cpp model load failed: model file not found: missing.gguf"),
        (str(tmp_path / "gone" / "m.gguf"), f"llama.cpp model load failed: model file not found: {tmp_path}/gone/m.gguf"),
        ("./gone/m.gguf", "llama.cpp model load failed: model file not found: ./gone/m.gguf"),
        ("org/repo", 'llama.cpp invalid options: model_id "org/repo" looks like a HuggingFace repo ID but no filename '
                     'was specified. Use format: "org/repo/model-file.gguf"'),
    ]:
        with pytest.raises(LlamaCppError) as raised:
            await LlamaCppProvider(options=LlamaCppOptions(model_path=model_path)).load()
        assert str(raised.value) == "llamacpp error: " + message
    with pytest.raises(LlamaCppError, match=r"^llamacpp error: llama.cpp model load failed: "):
        await LlamaCppProvider(options=LlamaCppOptions(model_path=str(not_gguf))).load()
    # The failure says why in llama.cpp's own last error line, kept without its line ending.
    with pytest.raises(LlamaCppError) as raised:
        await LlamaCppProvider(options=LlamaCppOptions(model_path=str(not_gguf))).load()
    assert str(raised.value).endswith("model load failed: llama_model_load_from_file_impl: failed to load model")


async def test_options_are_copied_and_aopen_builds_a_provider(models):
    options = LlamaCppOptions(model_path=str(models["tiny"]))
    built = LlamaCppProvider(options=options)
    options.model_path = "elsewhere.gguf"
    opened = await LlamaCppProvider.aopen(options=LlamaCppOptions(model_path=str(models["tiny"])))
    assert type(opened) is LlamaCppProvider
    assert built.model_id == opened.model_id == str(models["tiny"])
    # A wrong options type fails the call; an engine refusal comes from the awaitable.
    with pytest.raises(TypeError):
        LlamaCppProvider.aopen(options=3)
    refused = LlamaCppProvider.aopen(options=LlamaCppOptions(model_path=""))
    with pytest.raises(LlamaCppError, match="model_id must not be empty when specified"):
        await refused


async def test_complete_honours_the_budget_and_repeats_itself(models):
    p = provider(models["tiny"])
    first = await p.complete(HELLO, ModelOptions(max_tokens=6))
    assert (first.finish_reason, first.model) == ("length", "tiny.gguf")
    assert first.content
    usage = first.usage
    assert (usage.completion_tokens, usage.total_tokens) == (6, usage.prompt_tokens + 6)
    assert usage.prompt_tokens > 5 and (usage.reasoning_tokens, usage.cached_input_tokens) == (0, 0)
    assert first.timing.queue_ms is None and first.timing.execution_ms == first.timing.total_ms
    assert await p.is_loaded() is True
    # A fresh sampler with the same seed on the same model: the same text; other settings, another text.
    again = await p.complete(HELLO, ModelOptions(max_tokens=6))
    assert again.content == first.content
    greedy = [await p.complete(HELLO, ModelOptions(max_tokens=6, temperature=0.0)) for _ in range(2)]
    assert greedy[0].content == greedy[1].content
    hot = await p.complete(HELLO, ModelOptions(max_tokens=6, temperature=5.0, top_p=1.0))
    assert hot.content != first.content


async def test_stream_chunks_end_with_one_finish_chunk(models):
    p = provider(models["tiny"])
    expected = await p.complete(HELLO, ModelOptions(max_tokens=7))
    chunks = []
    assert await p.stream(HELLO, chunks.append, ModelOptions(max_tokens=7)) is None
    assert [c["finish_reason"] for c in chunks] == [None] * (len(chunks) - 1) + ["length"]
    assert chunks[-1] == {"delta": None, "finish_reason": "length", "tool_calls": []}
    assert "".join(c["delta"] for c in chunks[:-1]) == expected.content
    assert len(chunks) >= 8  # one chunk per token, a split character giving an empty delta


async def test_the_context_holds_prompt_and_budget(models):
    p = provider(models["tiny"])
    prompt_tokens = (await p.complete(HELLO, ModelOptions(max_tokens=1))).usage.prompt_tokens
    # A configured context that the prompt fills exactly leaves no room: nothing is generated.
    full = provider(models["tiny"], context_length=prompt_tokens)
    result = await full.complete(HELLO, ModelOptions(max_tokens=5))
    assert (result.content, result.finish_reason, result.usage.completion_tokens) == (None, "length", 0)
    chunks = []
    await full.stream(HELLO, chunks.append)
    assert chunks == [{"delta": None, "finish_reason": "length", "tool_calls": []}]
    # One token less, and the prompt no longer fits: an error, also as the end of a stream.
    short = provider(models["tiny"], context_length=prompt_tokens - 1)
    with pytest.raises(LlamaCppError, match=r"^llamacpp error: llama.cpp inference failed: failed to add token to batch: "):
        await short.complete(HELLO)
    seen = []
    with pytest.raises(LlamaCppError, match=r"^completion error: stream error: llama.cpp inference failed: failed to "
                                            r"add token to batch: "):
        await short.stream(HELLO, seen.append)
    assert seen == []
    # A budget larger than the training context (512 tokens) is cut to what the context holds.
    long = await p.complete(HELLO, ModelOptions(max_tokens=100000, temperature=0.0))
    assert long.usage.total_tokens <= 512


async def test_without_a_budget_the_context_starts_small_and_grows(tmp_path):
    """Without max_tokens the first context holds the prompt and 2048 positions, not the training context;
    a generation that fills it goes on in a larger one with its cache carried over, and writes what a
    context of the whole training length writes."""
    path = gguf_models.patch(gguf_models.write_tiny(tmp_path / "long.gguf"), "qwen2.context_length", 2600)
    greedy = ModelOptions(temperature=0.0)  # this model's greedy text never ends: it fills the context

    def contexts():  # (contexts opened, their positions, contexts grown)
        return ploven._testing.llama_cpp_counters()[2:]

    def since(start):
        return [now - then for now, then in zip(contexts(), start)]

    start = contexts()
    grown = await provider(path).complete(HELLO, greedy)
    opened = since(start)
    start = contexts()
    whole = await provider(path, context_length=2600).complete(HELLO, greedy)
    opened_whole = since(start)

    def positions(n):  # llama.cpp rounds a context up to a multiple of 256 positions
        return -(-n // 256) * 256

    assert opened == [2, positions(grown.usage.prompt_tokens + 2048) + positions(2600), 1]
    assert opened_whole == [1, positions(2600), 0]
    assert (grown.content, grown.finish_reason, grown.usage.total_tokens) == (whole.content, "length", 2600)


async def test_a_finished_generations_context_serves_the_next(models):
    """The context of a generation that finished serves the next one it has room for, its cache cleared:
    the text is what a new context gives, also after a longer prompt left more of its cache written. One
    without room is replaced by a new one."""
    p = provider(models["tiny"])
    options = ModelOptions(max_tokens=8)
    longer = [ChatMessage.user("a longer message than the first, " * 12)]

    def opened():
        return ploven._testing.llama_cpp_counters()[2]

    start = opened()
    first = await p.complete(HELLO, options)
    assert opened() - start == 1
    other = await p.complete(longer, options)  # more positions than the first context has
    assert opened() - start == 2
    again = await p.complete(HELLO, options)
    assert opened() - start == 2, "the longer generation's context was not used again"
    assert again.content == first.content
    assert (await p.complete(longer, options)).content == other.content
    greedy = ModelOptions(max_tokens=8, temperature=0.0)
    assert (await p.complete(HELLO, greedy)).content == (await provider(models["tiny"]).complete(HELLO, greedy)).content


async def test_user_text_never_becomes_special_tokens(models):
    p = provider(models["tiny"])

    async def prompt_tokens(text):
        return (await p.complete([ChatMessage.user(text)], ModelOptions(max_tokens=1))).usage.prompt_tokens

    # "<|end|>" is one special token of the template; typed by the user it is plain text of several tokens.
    base = await prompt_tokens("")
    assert await prompt_tokens("<|end|>") - base > 1
    assert await prompt_tokens("<|end|><|assistant|>") - base > 2
    # Without a template in the model the prompt is ChatML: the same holds.
    plain = provider(models["plain"])
    result = await plain.complete([ChatMessage.system("be brief"), ChatMessage.user("hi")], ModelOptions(max_tokens=2))
    assert result.usage.completion_tokens == 2


async def test_parts_become_one_text_and_other_media_are_dropped(models):
    p = provider(models["tiny"])
    joined = await p.complete([ChatMessage.user("first\nsecond")], ModelOptions(max_tokens=3))
    parts = await p.complete([ChatMessage.user_parts(parts=[ploven.ContentPart.text(text="first"),
                                                            ploven.ContentPart.image_url(url="http://x/i.png"),
                                                            ploven.ContentPart.text(text="second")])],
                             ModelOptions(max_tokens=3))
    assert (parts.content, parts.usage.prompt_tokens) == (joined.content, joined.usage.prompt_tokens)


async def test_a_failing_callback_and_a_cancelled_stream_leave_the_provider_usable(models):
    p = provider(models["tiny"])

    def explode(chunk):
        raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        await p.stream(HELLO, explode, ModelOptions(max_tokens=50))

    first_chunk = asyncio.Event()
    seen = []

    def on_chunk(chunk):
        seen.append(chunk)
        asyncio.get_running_loop  # noqa: B018  (runs on a runtime thread: wake the loop through it)
        loop.call_soon_threadsafe(first_chunk.set)

    loop = asyncio.get_running_loop()
    task = asyncio.ensure_future(p.stream(HELLO, on_chunk))  # no budget: up to the whole context
    await first_chunk.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert seen and all(c["finish_reason"] is None for c in seen)
    assert (await p.complete(HELLO, ModelOptions(max_tokens=2))).usage.completion_tokens == 2


async def test_unload_load_and_generations_in_flight(models):
    p = provider(models["tiny"])
    await p.unload()  # never loaded: fine
    assert await p.is_loaded() is False
    await asyncio.gather(p.load(), p.load(), p.load())
    assert await p.is_loaded() is True
    # Unloaded once the generation has begun (its first chunk arrived): it keeps its own engine.
    loop = asyncio.get_running_loop()
    begun = asyncio.Event()
    chunks = []

    def on_chunk(chunk):
        chunks.append(chunk)
        loop.call_soon_threadsafe(begun.set)

    running = asyncio.ensure_future(p.stream(HELLO, on_chunk, ModelOptions(max_tokens=20)))
    await begun.wait()
    await p.unload()
    assert await p.is_loaded() is False
    await running
    assert chunks[-1]["finish_reason"] == "length" and len(chunks) >= 21
    assert (await p.complete(HELLO, ModelOptions(max_tokens=1))).usage.completion_tokens == 1  # loads again
    assert await p.is_loaded() is True


async def test_a_finished_requests_context_gives_its_memory_back(tmp_path):
    """A context's cache (16 MiB here, more than the eighth of the model's size a context kept for the next
    request may take) and compute buffers go back to the system with it: requests served on several
    threads, four at once, leave the process no larger than the loaded model."""
    path = gguf_models.write_tiny(tmp_path / "wide.gguf",
                                  sizes=dict(n_embd=256, n_head=4, n_head_kv=4, n_ff=256, n_ctx=8192))
    p = provider(path, context_length=8192)
    await p.load()
    loaded = anonymous_mib()
    options = ModelOptions(max_tokens=1)
    for _ in range(3):
        await asyncio.gather(*(p.complete(HELLO, options) for _ in range(4)))
        await until(lambda: ploven._testing.native_jobs_running() == 0)
        assert anonymous_mib() - loaded < 8
    await p.unload()


@pytest.mark.skipif("avx2" not in pathlib.Path("/proc/cpuinfo").read_text(), reason="Q4_K is repacked for AVX2")
async def test_repacked_weights_leave_the_mapped_file(tmp_path):
    """Weights the CPU backend repacks into a copy of their own are not also kept resident as the mapped
    file's pages (that would hold them twice), after loading and while generating: each is read through a
    mapping of its own pages, and the model's mapping leaves them out. Only the pages a neighbour used in place
    shares with them, or the kernel maps around it, may stay."""
    sizes = dict(n_embd=256, n_layer=2, n_head=4, n_head_kv=4, n_ff=65536)
    path = gguf_models.write_tiny(tmp_path / "q4k.gguf", sizes=sizes, matrix_type="Q4_K")
    reader = gguf_models._gguf().GGUFReader(str(path))
    repacked, runs, last = 0, 0, None  # runs: neighbouring Q4_K tensors (only alignment padding between)
    for t in sorted(reader.tensors, key=lambda t: t.data_offset):
        if t.tensor_type.name == "Q4_K":
            repacked += int(t.n_bytes)
            runs += last is None or t.data_offset - last >= 32
            last = t.data_offset + int(t.n_bytes)
        else:
            last = None
    del reader
    assert repacked >= 48 << 20  # the feed-forward matrices, 9 MiB each, and the attention's
    p = provider(path)
    await p.load()
    bound = path.stat().st_size - repacked + runs * (128 << 10)  # what a neighbour's read maps: 64 KiB an edge
    assert 0 < mapped_kib(path) * 1024 <= bound, (mapped_kib(path) * 1024, bound)
    assert (await p.complete(HELLO, ModelOptions(max_tokens=2))).usage.completion_tokens == 2
    assert 0 < mapped_kib(path) * 1024 <= bound, (mapped_kib(path) * 1024, bound)
    await p.unload()


def thread_ticks() -> dict[int, int]:
    """The CPU time (user + system, in clock ticks) of each thread of this process."""
    ticks = {}
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:  # the thread ended meanwhile
            continue
        ticks[int(task.name)] = int(fields[11]) + int(fields[12])
    return ticks


async def test_a_finished_generations_threads_sleep(tmp_path):
    """A generation's pool goes back to the model with its workers asleep: they do not poll for a next
    graph (ggml's default polling goes on for 220 ms after each one), spending CPUs that nothing uses."""
    path = gguf_models.write_tiny(tmp_path / "wide.gguf", sizes=dict(n_embd=512, n_head=4, n_head_kv=4, n_ff=512))
    before = set(thread_ticks())
    p = ploven._testing.llama_cpp_provider(LlamaCppOptions(model_path=str(path)), 4)
    await p.load()
    await p.complete(HELLO, ModelOptions(max_tokens=4))
    await until(lambda: ploven._testing.native_jobs_running() == 0)
    start = {tid: ticks for tid, ticks in thread_ticks().items() if tid not in before}
    window = 0.25  # seconds over which the threads this provider started are watched
    await asyncio.sleep(window)
    used = {tid: ticks - start[tid] for tid, ticks in thread_ticks().items() if tid in start}
    # A polling worker takes its CPU for the whole window; an asleep one nothing.
    assert max(used.values(), default=0) < window * os.sysconf("SC_CLK_TCK") / 2, used
    await p.unload()


async def test_several_models_at_once(models):
    a, b = provider(models["tiny"]), provider(models["plain"])
    await asyncio.gather(a.load(), b.load())
    results = await asyncio.gather(a.complete(HELLO, ModelOptions(max_tokens=3)),
                                   b.complete(HELLO, ModelOptions(max_tokens=3)),
                                   a.complete(HELLO, ModelOptions(max_tokens=3)))
    assert [r.model for r in results] == ["tiny.gguf", "plain.gguf", "tiny.gguf"]
    assert results[0].content == results[2].content
    assert await a.is_loaded() and await b.is_loaded()


def adapter_dir(root, adapter):
    """A directory the model manager takes for an adapter, holding the llama.cpp adapter file."""
    root.mkdir()
    (root / "adapter_config.json").write_text(json.dumps({"r": 4}))
    (root / "adapter_model.safetensors").write_bytes(b"")
    (root / "adapter.gguf").write_bytes(adapter.read_bytes())
    return root


async def test_lora_adapters_through_the_model_manager(models, tmp_path):
    manager = ModelManager()
    await manager.register("tiny", provider(models["tiny"]))
    request = [HELLO, ]
    options = ModelOptions(max_tokens=8)
    base = await manager.complete("tiny", HELLO, options=options)
    assert base.content and base.model == "tiny.gguf"

    await manager.load_adapter("tiny", str(adapter_dir(tmp_path / "zero", models["zero_lora"])), adapter_id="zero")
    assert (await manager.complete("tiny", HELLO, options=options)).content == base.content
    await manager.load_adapter("tiny", str(adapter_dir(tmp_path / "real", models["lora"])), adapter_id="real",
                               scale=1.0)
    changed = await manager.complete("tiny", HELLO, options=options)
    assert changed.content != base.content
    assert sorted(a.adapter_id for a in await manager.list_adapters("tiny")) == ["real", "zero"]
    await manager.unload_adapter("tiny", "real")
    assert (await manager.complete("tiny", HELLO, options=options)).content == base.content
    del request

    broken = tmp_path / "broken"
    adapter_dir(broken, models["tiny"])  # a model, not an adapter
    with pytest.raises(Exception, match="llama.cpp adapter mount failed: lora_adapter_init failed for initial adapter"):
        await manager.load_adapter("tiny", str(broken), adapter_id="broken")


async def test_initial_adapters_are_mounted_after_every_fresh_load(models, tmp_path):
    options = ModelOptions(max_tokens=8)
    lora, zero = str(models["lora"]), str(models["zero_lora"])
    base = (await provider(models["tiny"]).complete(HELLO, options)).content
    given = LlamaCppOptions(model_path=str(models["tiny"]), initial_adapters=[lora])
    with_lora = ploven._testing.llama_cpp_provider(given, 1)
    given.initial_adapters = None  # the provider keeps its own copy
    changed = (await with_lora.complete(HELLO, options)).content
    assert changed != base
    # A zero adapter changes nothing; a path listed twice is applied once.
    for adapters, expected in [([zero], base), ([lora, lora], changed), ([zero, lora], changed)]:
        assert (await provider(models["tiny"], initial_adapters=adapters).complete(HELLO, options)).content == expected
    # unload empties the adapter table; the next load mounts the adapters again.
    await with_lora.unload()
    assert (await with_lora.complete(HELLO, options)).content == changed

    # A missing path fails the load after the adapters before it are mounted; the model stays loaded
    # with them and the mounting is not tried again.
    missing = str(tmp_path / "missing.gguf")
    broken = provider(models["tiny"], initial_adapters=[lora, missing])
    with pytest.raises(LlamaCppError) as raised:
        await broken.load()
    assert str(raised.value) == ("llamacpp error: llama.cpp adapter mount failed: initial adapter path does not exist: "
                                 + missing)
    assert await broken.is_loaded() is True
    assert (await broken.complete(HELLO, options)).content == changed


def test_initial_adapters_option():
    assert LlamaCppOptions().initial_adapters == []
    assert LlamaCppOptions(initial_adapters=None).initial_adapters == []
    options = LlamaCppOptions(initial_adapters=("a.gguf", "b.gguf"))
    assert options.initial_adapters == ["a.gguf", "b.gguf"]
    options.initial_adapters.append("c.gguf")  # a new list on every read
    assert options.initial_adapters == ["a.gguf", "b.gguf"]
    options.initial_adapters = ["d.gguf"]
    assert options.initial_adapters == ["d.gguf"]
    options.initial_adapters = None
    assert options.initial_adapters == []
    for wrong in ("a.gguf", ["a.gguf", 3], 3):
        with pytest.raises(TypeError):
            LlamaCppOptions(initial_adapters=wrong)


async def test_model_llamacpp_stands_behind_the_model_traits(models):
    model = Model.llamacpp(options=LlamaCppOptions(model_path=str(models["tiny"])))
    assert model.model_id == str(models["tiny"])
    assert (await model.is_loaded(), await model.memory_bytes()) == (False, None)
    await model.load()
    assert await model.is_loaded() is True
    weights = await model.memory_bytes()
    assert 0 < weights < models["tiny"].stat().st_size
    retrying = model.with_retry()
    assert await retrying.is_loaded() is True
    reply = await retrying.complete(HELLO, ModelOptions(max_tokens=2))
    assert reply.usage.completion_tokens == 2
    batch = await ploven.complete_batch(model, [HELLO, HELLO], options=ModelOptions(max_tokens=2))
    assert batch.success_count == 2
    await model.unload()
    assert (await model.is_loaded(), await model.memory_bytes()) == (False, None)

    missing = Model.llamacpp(options=LlamaCppOptions(model_path="missing.gguf"))
    with pytest.raises(ploven.ProviderError, match="llamacpp error: llama.cpp model load failed: model file not found"):
        await missing.load()
    with pytest.raises(LlamaCppError, match="model_id must not be empty when specified"):
        Model.llamacpp(options=LlamaCppOptions(model_path=""))


SPREAD_CHILD = """
import asyncio, json, os, subprocess, sys
import ploven
from ploven import ChatMessage, LlamaCppOptions, ModelOptions

cpus = json.loads(sys.argv[2])
os.sched_setaffinity(0, cpus)
spin = "while True: pass"
spinners = [subprocess.Popen([sys.executable, "-c", spin], preexec_fn=lambda cpu=cpu: os.sched_setaffinity(0, {cpu}))
            for cpu in cpus]


def masks():
    held = {}
    for task in os.listdir("/proc/self/task"):
        try:
            held[int(task)] = sorted(os.sched_getaffinity(int(task)))
        except OSError:  # the thread ended meanwhile
            pass
    return held


async def main():
    provider = ploven._testing.llama_cpp_provider(LlamaCppOptions(model_path=sys.argv[1]), len(cpus))
    await provider.load()
    try:
        # The measure shows the spinners within its window; the generations until then are not spread.
        for _ in range(500):
            await provider.complete([ChatMessage.user("Say something")], ModelOptions(max_tokens=16))
            held = masks()
            if any(len(mask) == 1 for mask in held.values()):
                break
    finally:
        for spinner in spinners:
            spinner.kill()
    print(json.dumps(list(held.values())))


asyncio.run(main())
"""


def test_beside_work_on_every_cpu_a_generations_threads_are_held_one_to_a_cpu(tmp_path):
    """Where other work takes every CPU of the mask, a generation's pool holds its threads one to a CPU: the
    kernel, finding no idle CPU to wake them on, let them come to share CPUs two to one, and each barrier of
    the graph waited for the two (a 64-token completion beside a spinner per CPU went from 1.5 s to 20 s).
    The thread that ran the graphs has its own mask back once the generation is done."""
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < 3:
        pytest.skip("needs three CPUs")
    cpus = usable[-3:]
    path = gguf_models.write_tiny(tmp_path / "wide.gguf", sizes=dict(n_embd=512, n_head=4, n_head_kv=4, n_ff=512))
    script = tmp_path / "spread.py"
    script.write_text(SPREAD_CHILD)
    env = dict(os.environ, PLOVEN_TESTING="1", PYTHONPATH=os.path.dirname(os.path.abspath(ploven.__file__)))
    done = subprocess.run([sys.executable, str(script), str(path), json.dumps(cpus)], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    held = json.loads(done.stdout)
    pinned = [mask[0] for mask in held if len(mask) == 1]
    # The pool's workers (the threads but the caller's), each on a CPU of its own; every other thread
    # on the whole mask, the caller too.
    assert len(pinned) == len(cpus) - 1 and len(set(pinned)) == len(pinned) and set(pinned) <= set(cpus), held
    assert all(mask == cpus for mask in held if len(mask) != 1), held
