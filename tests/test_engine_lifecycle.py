"""The life of a local engine, the same cases over every backend with a Python load state: load is
idempotent and concurrent first calls load once; a failed load leaves the backend unloaded and the next
call loads; an unload during a call does what the backend promises to the work in flight; a cancelled
call or a dropped stream stops its native work within one step (the steps the engine's loop checks
after its token was cancelled, as the native-job registry counts them). Model files are written at test
time (tests/support/). The exits with native work in flight are in test_native_work_exit.py."""

import asyncio
import concurrent.futures
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import pytest

import ploven
from ploven import ChatMessage, LlamaCppOptions, LlamaCppProvider, ModelOptions
from support import bert_hub, gguf_models, tensorkit_models, whisper_models
from support.waiting import until

SUPPORT = Path(__file__).parent / "support"
HELLO = [ChatMessage.user("Say something")]

if not hasattr(ploven, "_testing"):
    pytest.skip("needs the test hooks (PLOVEN_TESTING=1 and a build with PLOVEN_TEST_HOOKS)", allow_module_level=True)
testing = ploven._testing


# ---- the backends ----

@dataclass
class Backend:
    """How the cases drive one backend. `make(files)` builds it unloaded; `call(b)` starts a long call;
    `short(b)` a short one; `stream(b, on_chunk)` a long streamed call, None when it has none;
    `unload_waits`: whether an unload waits for the call in flight (otherwise the call keeps its
    engine); `broken(files)` a backend whose load fails until `mend(files)` puts its model in place, with
    the exception class and the start of the text of `load_failure`;
    `steps()` the backend's count of the steps its calls have taken; `bounded(b)` a call of some dozens
    of steps, for an unload that waits for it (`call` when not given)."""
    make: Callable[[Any], Any]
    call: Callable[[Any], Any]
    short: Callable[[Any], Any]
    stream: Callable[[Any, Any], Any] | None
    unload_waits: bool
    broken: Callable[[Any], Any] | None = None
    mend: Callable[[Any], None] | None = None
    load_failure: tuple[type, str] | None = None
    steps: Callable[[], int] | None = None
    bounded: Callable[[Any], Any] | None = None


def llama_files(root):
    return {"gguf": gguf_models.write_tiny(root / "tiny.gguf")}


def tensorkit_files(root):
    gguf = tensorkit_models.write_gguf_dir(root)
    testing.use_stand_in_tokenizer()
    return {"dir": gguf}


def whisper_files(root):
    if not whisper_models.jfk_wav().is_file():
        pytest.skip("jfk.wav is missing (scripts/install-deps)")
    return {"cache": whisper_models.write_cache(root / "cache"), "wav": whisper_models.jfk_wav()}


def bert_files(root):
    endpoint, hub = bert_hub.start(root)
    return {"hub": endpoint, "cache": root / "cache", "process": hub}


def unloaded_bert(files):
    # The class exists only loaded; the cases begin with it unloaded.
    model = testing.tensorkit_embed_model(ploven.TensorkitEmbedOptions(model_id=bert_hub.REPOSITORY), files["hub"],
                                          str(files["cache"]), threads=2)

    async def unload():
        await model.unload()

    with concurrent.futures.ThreadPoolExecutor(1) as thread:
        thread.submit(asyncio.run, unload()).result()
    return model


def llama(path):
    # No budget but the 32768-token context: a call runs until it is stopped.
    return LlamaCppProvider(options=LlamaCppOptions(model_path=str(path), context_length=32768))


def tensorkit(path):
    return ploven.TensorkitLlmProvider(options=ploven.TensorkitLlmOptions(model_id=str(path), context_length=4096))


def whisper(files):
    options = ploven.WhisperOptions(model=ploven.WhisperModel.Tiny, cache_dir=str(files["cache"]))
    return testing.whisper_cpp_provider(options, 2)


def transcribe(provider, files):
    return provider.transcribe(ploven.TranscriptionRequest.from_file(str(files["wav"]), language="en"))


BACKENDS = {
    "llama.cpp": (llama_files, Backend(
        make=lambda f: llama(f["gguf"]),
        call=lambda p: p.complete(HELLO),
        short=lambda p: p.complete(HELLO, ModelOptions(max_tokens=2)),
        stream=lambda p, on_chunk: p.stream(HELLO, on_chunk),
        unload_waits=False,
        steps=lambda: testing.llama_cpp_counters()[0],
        broken=lambda f: llama(f["later"] / "tiny.gguf"),
        mend=lambda f: shutil.copytree(f["gguf"].parent, f["later"]),
        load_failure=(ploven.LlamaCppError, "llamacpp error: llama.cpp model load failed: "),
    )),
    "tensor engine": (tensorkit_files, Backend(
        make=lambda f: tensorkit(f["dir"]),
        call=lambda p: p.complete(HELLO, options=ModelOptions(max_tokens=4000)),
        short=lambda p: p.complete(HELLO, options=ModelOptions(max_tokens=2)),
        stream=lambda p, on_chunk: p.stream(HELLO, on_chunk, options=ModelOptions(max_tokens=4000)),
        unload_waits=True,
        bounded=lambda p: p.complete(HELLO, options=ModelOptions(max_tokens=40)),
        steps=testing.tensorkit_llm_forward_passes,
        broken=lambda f: tensorkit(f["later"]),
        mend=lambda f: shutil.copytree(f["dir"], f["later"]),
        load_failure=(ploven.TensorkitLlmError, "tensorkit-llm error: tensorkit LLM model load failed: "),
    )),
    # An embedding has no stream; its texts run as one batch, one step, and an unload lets it keep its engine.
    "tensor-engine BERT": (bert_files, Backend(
        make=unloaded_bert,
        call=lambda m: m.embed(["a few words to embed here"] * 3000),
        short=lambda m: m.embed(["a few words"]),
        stream=None,
        unload_waits=False,
    )),
    "whisper.cpp": (whisper_files, Backend(
        make=whisper,
        call=None,  # set below: a transcription needs the files as well
        short=None,
        stream=None,
        unload_waits=False,
    )),
}


@pytest.fixture(scope="module")
def model_files(tmp_path_factory):
    made = {}

    def files(name):
        if name not in made:
            write, _ = BACKENDS[name]
            try:
                made[name] = write(tmp_path_factory.mktemp(name.replace(" ", "-")))
            except FileNotFoundError as missing:
                made[name] = missing
        if isinstance(made[name], Exception):
            pytest.skip(str(made[name]))
        return made[name]

    return files


@pytest.fixture(params=list(BACKENDS))
def backend(request, model_files, tmp_path):
    _, spec = BACKENDS[request.param]
    files = dict(model_files(request.param), later=tmp_path / "later")  # `later`: where `mend` puts the model
    if request.param == "whisper.cpp":
        spec = Backend(make=spec.make, call=lambda p: transcribe(p, files), short=lambda p: transcribe(p, files),
                       stream=None, unload_waits=False)
    return request.param, spec, files


def idle():
    return testing.native_jobs_running() == 0


# ---- the cases ----

async def test_load_is_idempotent_and_concurrent_first_calls_load_once(backend):
    _, spec, files = backend
    p = spec.make(files)
    assert await p.is_loaded() is False
    assert await p.unload() is None  # unloading an unloaded backend succeeds
    # One load on its own: the native jobs it takes.
    before = testing.native_jobs_admitted()
    await p.load()
    one_load = testing.native_jobs_admitted() - before
    assert await p.is_loaded() is True
    await p.load()
    assert testing.native_jobs_admitted() - before == one_load  # a loaded backend loads nothing
    await p.unload()
    assert await p.is_loaded() is False
    # Eight at once load once.
    before = testing.native_jobs_admitted()
    await asyncio.gather(*[p.load() for _ in range(8)])
    assert testing.native_jobs_admitted() - before == one_load
    assert await p.is_loaded() is True
    await p.unload()


async def test_a_failed_load_leaves_it_unloaded_and_the_next_call_loads(backend):
    name, spec, files = backend
    if spec.broken is None:
        pytest.skip(f"{name}: no model that can be put in place after a failed load")
    p = spec.broken(files)
    kind, text = spec.load_failure
    # The load itself fails, as that backend's load failure for the model that is not there.
    with pytest.raises(kind) as failed:
        await p.load()
    assert str(failed.value).startswith(text) and str(files["later"]) in str(failed.value)
    assert await p.is_loaded() is False
    with pytest.raises(kind) as again:
        await spec.short(p)  # the call tries again, and fails again
    assert str(again.value) == str(failed.value)
    spec.mend(files)
    await spec.short(p)  # and once the model is there, loads it
    assert await p.is_loaded() is True


async def test_unload_during_a_call(backend):
    name, spec, files = backend
    p = spec.make(files)
    await p.load()
    await until(idle)
    start = spec.steps() if spec.steps else 0
    call = asyncio.ensure_future((spec.bounded or spec.call)(p) if spec.unload_waits else spec.call(p))
    if spec.steps:
        await until(lambda: spec.steps() > start + 2)  # the call is in its loop
    else:
        await until(lambda: testing.native_jobs_running() > 0)
    await p.unload()
    at_unload = spec.steps() if spec.steps else 0
    assert await p.is_loaded() is False
    if spec.unload_waits:
        # The unload waited for the call, which took no step after it and ends with its answer.
        await call
        assert spec.steps() == at_unload
    else:
        # The call keeps its engine: it goes on (or has ended) without failing.
        if not call.done():
            call.cancel()
        try:
            await call
        except asyncio.CancelledError:
            pass
    await until(idle)
    await spec.short(p)  # the next call loads again
    assert await p.is_loaded() is True


def assert_stopped_within_one_step(before, stepping):
    jobs, stepping_jobs, most = testing.native_cancelled_steps()
    assert jobs > before[0]
    if stepping:
        assert stepping_jobs > before[1]
    assert most <= 1, most


async def test_a_cancelled_call_and_a_dropped_stream_stop_within_one_step(backend):
    name, spec, files = backend
    p = spec.make(files)
    await p.load()
    await until(idle)
    before = testing.native_cancelled_steps()
    call = asyncio.ensure_future(spec.call(p))
    await until(lambda: testing.native_jobs_running() > 0)
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    await until(idle)
    assert_stopped_within_one_step(before, stepping=False)
    if spec.stream is None:
        return

    def on_chunk(chunk):
        raise RuntimeError("enough")  # drops the stream at its first chunk, with its generation running

    before = testing.native_cancelled_steps()
    # (The tensor engine's stand-in tokenizer gives single-byte pieces; one that is no UTF-8 text fails
    # its conversion, which drops the stream as well.)
    with pytest.raises((RuntimeError, UnicodeDecodeError)):
        await spec.stream(p, on_chunk)
    await until(idle)
    assert_stopped_within_one_step(before, stepping=True)


async def test_spark_synthesis_given_up_stops_within_one_step(tmp_path):
    # Spark's `load` loads nothing and its `unload` keeps the engine: the cases above do not fit it (the C++
    # suite has its row). 32 global codes, 8 semantic ones and no end token: the generation runs to its
    # length limit.
    if not (Path(ploven.__file__).parent / "libploven_torch.so").exists():
        pytest.skip("the libtorch backend library is not part of this build")
    subprocess.run([sys.executable, str(SUPPORT / "spark_bundle.py"), str(tmp_path), "32", "8", "--no-eos"], check=True)
    handle = testing.spark_tts_handle(str(tmp_path))
    start = testing.spark_generation_steps()
    first = asyncio.ensure_future(handle.synthesize("Hello there."))  # builds the engine, then generates
    await until(lambda: testing.spark_generation_steps() > start)
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    await until(idle)
    assert await handle.is_loaded() is True
    before = testing.native_cancelled_steps()
    start = testing.spark_generation_steps()
    synthesis = asyncio.ensure_future(handle.synthesize("Hello there."))
    await until(lambda: testing.spark_generation_steps() > start + 2)  # the token loop runs
    synthesis.cancel()
    with pytest.raises(asyncio.CancelledError):
        await synthesis
    await until(idle)
    # Counted by the job's token from the moment the cancellation reached it: the steps the generation
    # took between `cancel()` here and that moment depend only on how busy the machine is.
    assert_stopped_within_one_step(before, stepping=True)
