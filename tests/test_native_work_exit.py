"""Native work of the local engines (llama.cpp, the tensor engine, whisper.cpp, Spark, music, voice conversion,
training, the embedding models) and the life of the process around it: an interpreter that exits while a generation, a
transcription or a synthesis runs ends with the script's own status, every time; a cancelled call or a
dropped stream stops its native work within one step; and many concurrent completions on one model keep the
process's threads within the cores. Model files are written at test time (tests/support/)."""

import asyncio
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

import ploven
from ploven import ChatMessage, LlamaCppOptions, LlamaCppProvider, ModelOptions
from support import bert_hub, gguf_models, rvc_models, tensorkit_models, whisper_models
from support.threads import peak_threads, thread_count
from support.waiting import until

SUPPORT = Path(__file__).parent / "support"
HELLO = [ChatMessage.user("Say something")]

if not hasattr(ploven, "_testing"):
    pytest.skip("needs the test hooks (PLOVEN_TESTING=1 and a build with PLOVEN_TEST_HOOKS)", allow_module_level=True)
testing = ploven._testing


@pytest.fixture(scope="module")
def tiny_gguf(tmp_path_factory):
    try:
        return str(gguf_models.write_tiny(tmp_path_factory.mktemp("llama") / "tiny.gguf"))
    except FileNotFoundError as missing:
        pytest.skip(str(missing))


@pytest.fixture(scope="module")
def tensorkit_dir(tmp_path_factory):
    root = tmp_path_factory.mktemp("tensorkit")
    try:
        return str(tensorkit_models.write_gguf_dir(root))
    except FileNotFoundError as missing:
        pytest.skip(str(missing))


@pytest.fixture(scope="module")
def whisper_cache(tmp_path_factory):
    if not whisper_models.jfk_wav().is_file():
        pytest.skip("jfk.wav is missing (scripts/install-deps)")
    root = whisper_models.write_cache(tmp_path_factory.mktemp("whisper-cache"))
    return str(root)


@pytest.fixture(scope="module")
def onnx_embed_cache(tmp_path_factory):
    """[a model cache with the default catalogue row: a random-weight BERT and a placeholder tokenizer.json,
    which the test hooks' word-hash tokenizer does not read]."""
    root = tmp_path_factory.mktemp("onnx-embed-cache")
    repo = root / "Orvanti" / "bge-small-en-v1.5"
    (repo / "onnx").mkdir(parents=True)
    subprocess.run([sys.executable, str(SUPPORT / "onnx_bert.py"), str(repo / "onnx" / "model.onnx"), "--layers", "1",
                    "--heads", "6", "--intermediate", "384"], check=True)
    (repo / "tokenizer.json").write_text("{}")
    return [str(root)]


@pytest.fixture(scope="module")
def bert_served(tmp_path_factory):
    """[the mock hub's endpoint serving a random-weight BERT as org/bert, a folder for caches]."""
    root = tmp_path_factory.mktemp("bert-hub")
    endpoint, hub = bert_hub.start(root)
    (root / "caches").mkdir()
    yield [endpoint, str(root / "caches")]
    hub.stdin.close()
    hub.wait()


@pytest.fixture(scope="module")
def spark_bundle(tmp_path_factory):
    if not (Path(ploven.__file__).parent / "libploven_torch.so").exists():
        pytest.skip("the libtorch backend library is not part of this build")
    root = tmp_path_factory.mktemp("spark")
    # 32 global codes, 8 semantic ones and no end token: the generation runs to its length limit
    subprocess.run([sys.executable, str(SUPPORT / "spark_bundle.py"), str(root), "32", "8", "--no-eos"], check=True)
    return str(root)


@pytest.fixture(scope="module")
def stable_audio_files(tmp_path_factory):
    if not (Path(ploven.__file__).parent / "libploven_torch.so").exists():
        pytest.skip("the libtorch backend library is not part of this build")
    root = tmp_path_factory.mktemp("stable-audio") / "sa"
    subprocess.run([sys.executable, str(SUPPORT / "stable_audio_models.py"), "tiny", str(root)], check=True)
    return [str(root / "model.safetensors"), str(root / "tokenizer.json")]


@pytest.fixture(scope="module")
def rvc_files(tmp_path_factory):
    if not (Path(ploven.__file__).parent / "libploven_torch.so").exists():
        pytest.skip("the libtorch backend library is not part of this build")
    if not whisper_models.jfk_wav().is_file():
        pytest.skip("jfk.wav is missing (scripts/install-deps)")
    root = tmp_path_factory.mktemp("rvc")
    rvc_models.write_all(root)
    (root / "caches").mkdir()
    endpoint, hub = rvc_models.serve(root)
    yield [endpoint, str(root / "caches"), str(root / "voices"), str(whisper_models.jfk_wav())]
    hub.stdin.close()
    hub.wait()


@pytest.fixture(scope="module")
def model_hub(tmp_path_factory):
    """Tiny random MusicGen, AudioGen and DAC checkpoints behind the mock hub: (endpoint, folder of the
    checkpoints, a folder for caches)."""
    if not (Path(ploven.__file__).parent / "libploven_torch.so").exists():
        pytest.skip("the libtorch backend library is not part of this build")
    root = tmp_path_factory.mktemp("hub-models")
    for kind in ("musicgen", "audiogen"):
        subprocess.run([sys.executable, str(SUPPORT / "music_models.py"), kind, str(root / kind)], check=True)
    subprocess.run([sys.executable, str(SUPPORT / "dac_models.py"), "model", str(root / "dac"), "--latent", "16",
                    "--codebooks", "3", "--codebook-size", "32", "--encoder-dim", "4", "--decoder-dim", "32",
                    "--samples", "4096"], check=True)
    for repo, source, names in (("facebook/musicgen-small", "musicgen", ("model.safetensors", "tokenizer.json")),
                                ("facebook/audiogen-medium", "audiogen", ("model.safetensors", "tokenizer.json")),
                                ("descript/dac_44khz", "dac", ("config.json", "model.safetensors"))):
        (root / "hub" / repo).mkdir(parents=True)
        for name in names:
            shutil.copy(root / source / name, root / "hub" / repo / name)
    hub = subprocess.Popen([sys.executable, str(SUPPORT / "mock_hub.py"), str(root / "hub")], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
    endpoint = f"http://127.0.0.1:{json.loads(hub.stdout.readline())['hub']}"
    (root / "caches").mkdir()
    yield endpoint, root, root / "caches"
    hub.stdin.close()
    hub.wait()


@pytest.fixture(scope="module")
def musicgen_hub(model_hub):
    """[endpoint, MusicGen's config.json, a folder for caches]."""
    endpoint, root, caches = model_hub
    return [endpoint, str(root / "musicgen" / "config.json"), str(caches)]


@pytest.fixture(scope="module")
def audiogen_hub(model_hub):
    """[endpoint, AudioGen's config.json, a folder for caches]."""
    endpoint, root, caches = model_hub
    return [endpoint, str(root / "audiogen" / "config.json"), str(caches)]


@pytest.fixture(scope="module")
def dac_hub(model_hub):
    """[endpoint, a folder for caches]."""
    endpoint, _, caches = model_hub
    return [endpoint, str(caches)]


@pytest.fixture(scope="module")
def training_files(tmp_path_factory):
    if not (Path(ploven.__file__).parent / "libploven_torch.so").exists():
        pytest.skip("the libtorch backend library is not part of this build")
    root = tmp_path_factory.mktemp("training")
    subprocess.run([sys.executable, str(SUPPORT / "training_models.py"), "model", "llama", "f32", str(root / "llama")],
                   check=True)
    rows = [{"prompt": "w4 w5", "completion": " w6 w7 w8"}, {"prompt": "w9", "completion": " w10 w11"}]
    (root / "sft.jsonl").write_text("".join(json.dumps(r) + "\n" for r in rows))
    return [str(root / "llama"), str(root / "sft.jsonl"), str(root / "out")]


# ---- exit with native work in flight ----

# Each script starts native work, waits until it runs (the hook's count of native jobs), and then ends in its
# own way while the work still runs.
WAIT_RUNNING = """
import asyncio, os, sys, threading, ploven
async def running(n=1, call=None):
    # (`call`: a call that may end before it is seen running; the script then ends after it.)
    while ploven._testing.native_jobs_running() < n and not (call is not None and call.done()):
        await asyncio.sleep(0.001)
"""

EXIT_SCRIPTS = {
    # a stream started and never consumed (`async for` over a method that takes a callback): TypeError, 1
    "llama.cpp stream never consumed": ("""
from ploven import LlamaCppProvider, LlamaCppOptions, ChatMessage, ModelOptions
async def main():
    p = LlamaCppProvider(options=LlamaCppOptions(model_path=sys.argv[1], context_length=32768))
    await p.complete([ChatMessage.user("hi")], ModelOptions(max_tokens=2))
    async for _ in p.stream([ChatMessage.user("hi")], ModelOptions(max_tokens=30000)):
        pass
asyncio.run(main())
""", 1),
    # completions still generating when the main coroutine returns (asyncio.run cancels them): half the
    # CPUs' threads each, so that the model's thread budget (the CPUs) runs at most two of the four at once
    # and queues the others
    "llama.cpp completions abandoned": ("""
threads = max(1, len(os.sched_getaffinity(0)) // 2)
p = ploven._testing.llama_cpp_provider(ploven.LlamaCppOptions(model_path=sys.argv[1], context_length=32768), threads)
async def main():
    await p.load()
    for _ in range(4):
        asyncio.ensure_future(p.complete([ploven.ChatMessage.user("Say something")]))
    await running(1)
asyncio.run(main())
""", 0),
    # a generation in a daemon thread while the main thread calls sys.exit
    "llama.cpp in a daemon thread, sys.exit": ("""
p = ploven._testing.llama_cpp_provider(ploven.LlamaCppOptions(model_path=sys.argv[1], context_length=32768), 2)
async def generate():
    await p.complete([ploven.ChatMessage.user("Say something")])
threading.Thread(target=lambda: asyncio.run(generate()), daemon=True).start()
asyncio.run(running())
sys.exit(3)
""", 3),
    "tensor engine completion abandoned": ("""
ploven._testing.use_stand_in_tokenizer()
options = ploven.TensorkitLlmOptions(model_id=sys.argv[1], context_length=4096)
p = ploven.TensorkitLlmProvider(options=options)
async def main():
    asyncio.ensure_future(p.complete([ploven.ChatMessage.user("hello")], options=ploven.ModelOptions(max_tokens=4000)))
    await running()
asyncio.run(main())
""", 0),
    "whisper.cpp transcription abandoned": ("""
from ploven import TranscriptionRequest, WhisperModel, WhisperOptions
options = WhisperOptions(model=WhisperModel.Tiny, cache_dir=sys.argv[1])
p = ploven._testing.whisper_cpp_provider(options, 2)
async def main():
    await p.load()
    asyncio.ensure_future(p.transcribe(TranscriptionRequest.from_file(sys.argv[2], language="en")))
    await running()
asyncio.run(main())
""", 0),
    # a synthesis given up by asyncio.wait_for
    "Spark synthesis abandoned by wait_for": ("""
async def main():
    h = ploven._testing.spark_tts_handle(sys.argv[1])
    synthesis = asyncio.ensure_future(h.synthesize("Hello there."))
    while ploven._testing.spark_generation_steps() == 0:  # the generation runs
        await asyncio.sleep(0.001)
    try:
        await asyncio.wait_for(synthesis, 0.05)
    except asyncio.TimeoutError:
        pass
asyncio.run(main())
""", 0),
    # a diffusion given up when the main coroutine returns
    "Stable Audio generation abandoned": ("""
async def main():
    model = await ploven._testing.tiny_stable_audio(sys.argv[1], sys.argv[2])
    asyncio.ensure_future(model.generate_music("w4 w5", 10.0))
    await running()
asyncio.run(main())
""", 0),
    # a token loop given up when the main coroutine returns (each child fetches into a cache of its own)
    "MusicGen generation abandoned": ("""
import tempfile
async def main():
    config = open(sys.argv[2]).read()
    model = ploven._testing.token_music_model("musicgen", sys.argv[1], tempfile.mkdtemp(dir=sys.argv[3]), config,
                                              max_duration_seconds=60.0)
    generation = asyncio.ensure_future(model.generate_music("w6", 60.0))
    await running(call=generation)
asyncio.run(main())
""", 0),
    # a stream whose first chunk is awaited when the main coroutine returns: its generation runs, and the
    # stream goes with the interpreter
    "AudioGen stream abandoned": ("""
import tempfile
async def main():
    config = open(sys.argv[2]).read()
    model = ploven._testing.token_music_model("audiogen", sys.argv[1], tempfile.mkdtemp(dir=sys.argv[3]), config,
                                              max_duration_seconds=60.0)
    stream = model.stream_generate_sfx("w6", 60.0)
    first = asyncio.ensure_future(stream.__anext__())
    await running(call=first)
asyncio.run(main())
""", 0),
    "Stable Audio stream abandoned": ("""
async def main():
    model = await ploven._testing.tiny_stable_audio(sys.argv[1], sys.argv[2], variant="open-1.0")
    stream = model.stream_generate_music("w4 w5", 10.0)
    first = asyncio.ensure_future(stream.__anext__())
    await running(call=first)
asyncio.run(main())
""", 0),
    # an encoding given up when the main coroutine returns (each child fetches into a cache of its own)
    "DAC encoding abandoned": ("""
import tempfile
async def main():
    codec = ploven._testing.dac_codec_handle(sys.argv[1], tempfile.mkdtemp(dir=sys.argv[2]), encoder_width=4,
                                             decoder_width=32)
    encoding = asyncio.ensure_future(codec.encode_pcm([0.25, -0.25] * 441000, 44100))
    await running(call=encoding)
asyncio.run(main())
""", 0),
    # a conversion (pitch, content, synthesis) given up when the main coroutine returns
    "RVC conversion abandoned": ("""
import tempfile
async def main():
    model = ploven._testing.rvc_model(sys.argv[1], tempfile.mkdtemp(dir=sys.argv[2]), voice_dir=sys.argv[3])
    conversion = asyncio.ensure_future(model.convert_voice(sys.argv[4], "tiny"))
    await running(call=conversion)
asyncio.run(main())
""", 0),
    # a stream's chunk loop given up when the main coroutine returns, its stream still referenced
    "RVC stream abandoned": ("""
import tempfile
async def main():
    model = ploven._testing.rvc_model(sys.argv[1], tempfile.mkdtemp(dir=sys.argv[2]), voice_dir=sys.argv[3])
    stream = model.stream_convert_pcm([0.01, -0.01] * 16000 * 20, "tiny")
    reading = asyncio.ensure_future(stream.__anext__())
    await running(call=reading)
asyncio.run(main())
""", 0),
    # embeddings of one text a batch given up when the main coroutine returns
    "ONNX Runtime embedding abandoned": ("""
options = ploven.OnnxEmbedOptions(cache_dir=sys.argv[1], max_batch_size=1, show_download_progress=False)
model = ploven._testing.onnx_embed_model(options, threads=2)
async def main():
    asyncio.ensure_future(model.embed(["a few words to embed"] * 200000))
    await running()
asyncio.run(main())
""", 0),
    "ONNX interpreter embedding abandoned": ("""
model = ploven._testing.onnx_interp_model(ploven.OnnxInterpOptions(cache_dir=sys.argv[1], max_batch_size=1), threads=2)
async def main():
    asyncio.ensure_future(model.embed(["a few words to embed"] * 200000))
    await running()
asyncio.run(main())
""", 0),
    # one batch of many texts given up when the main coroutine returns (each child has a cache of its own)
    "BERT embedding abandoned": ("""
import tempfile
options = ploven.TensorkitEmbedOptions(model_id="org/bert")
model = ploven._testing.tensorkit_embed_model(options, sys.argv[1], tempfile.mkdtemp(dir=sys.argv[2]), threads=2)
async def main():
    embedding = asyncio.ensure_future(model.embed(["a few words to embed here"] * 3000))
    await running(call=embedding)
asyncio.run(main())
""", 0),
    # a fine-tuning run of many steps given up when the main coroutine returns
    "training run abandoned": ("""
from ploven import (FullFineTuneConfig, JsonlDataset, MixedPrecision, ModelManager, OptimConfig, SchedulerConfig,
                    SchedulerKind, TrainCoreConfig)
template = "{% for m in messages %}{{ m['content'] }} {% endfor %}"
dataset = JsonlDataset.from_path(sys.argv[2], sys.argv[1] + "/tokenizer.json", template, 16, "cpu", 3)
core = TrainCoreConfig(base_model_repo=sys.argv[1], output_dir=sys.argv[3], batch_size=2, gradient_accumulation_steps=1,
                       max_seq_len=16, mixed_precision=MixedPrecision.NONE, max_steps=100000,
                       optim=OptimConfig(learning_rate=1e-2, gradient_clip=None),
                       scheduler=SchedulerConfig(kind=SchedulerKind.CONSTANT))
async def main():
    run = ModelManager().fine_tune(FullFineTuneConfig(core=core), dataset, None)
    await running(call=run)
asyncio.run(main())
""", 0),
}


def child_env():
    return dict(os.environ, PLOVEN_TESTING="1", PYTHONPATH=os.path.dirname(os.path.abspath(ploven.__file__)))


@pytest.mark.parametrize("case", list(EXIT_SCRIPTS))
def test_exit_with_native_work_in_flight_keeps_the_scripts_status(case, request, tmp_path):
    script, status = EXIT_SCRIPTS[case]
    if case.startswith("llama"):
        args = [request.getfixturevalue("tiny_gguf")]
    elif case.startswith("tensor"):
        args = [request.getfixturevalue("tensorkit_dir")]
    elif case.startswith("whisper"):
        args = [request.getfixturevalue("whisper_cache"), str(whisper_models.jfk_wav())]
    elif case.startswith("Stable Audio"):
        args = request.getfixturevalue("stable_audio_files")
    elif case.startswith("MusicGen"):
        args = request.getfixturevalue("musicgen_hub")
    elif case.startswith("AudioGen"):
        args = request.getfixturevalue("audiogen_hub")
    elif case.startswith("DAC"):
        args = request.getfixturevalue("dac_hub")
    elif case.startswith("RVC"):
        args = request.getfixturevalue("rvc_files")
    elif case.startswith("training"):
        args = request.getfixturevalue("training_files")
    elif case.startswith("ONNX"):
        args = request.getfixturevalue("onnx_embed_cache")
    elif case.startswith("BERT"):
        args = request.getfixturevalue("bert_served")
    else:
        args = [request.getfixturevalue("spark_bundle")]
    path = tmp_path / "child.py"
    path.write_text(WAIT_RUNNING + textwrap.dedent(script))

    def run_once(_):
        done = subprocess.run([sys.executable, str(path), *args], env=child_env(), capture_output=True, text=True,
                              timeout=180)
        return done.returncode, done.stderr

    # Several at once load the machine, which is when an exit that races native threads shows.
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        outcomes = list(pool.map(run_once, range(20)))
    for returncode, stderr in outcomes:
        assert returncode == status, stderr[-3000:]
        assert "Fatal Python error" not in stderr, stderr[-3000:]


# ---- cancellation reaches the native loops ----

@pytest.mark.parametrize("chunks", [1, 3])
def test_llama_cancellation_stops_the_decode_in_flight(tiny_gguf, chunks):
    # The token is cancelled while the chunk is handed over; the decode that follows is aborted by llama.cpp
    # after its first graph node, so not one more token is decoded.
    assert testing.llama_cpp_cancel_after_chunks(tiny_gguf, chunks) == (chunks, True, 0, 1)


async def test_cancelled_llama_calls_stop_their_generation(tiny_gguf):
    # No budget but the 32768-token context: run to its end, each would decode some 32,000 tokens.
    p = LlamaCppProvider(options=LlamaCppOptions(model_path=tiny_gguf, context_length=32768))
    await p.load()
    start = testing.llama_cpp_counters()[0]
    call = asyncio.ensure_future(p.complete(HELLO))
    await asyncio.wait_for(until(lambda: testing.llama_cpp_counters()[0] > start + 20), 60)
    call.cancel()
    at_cancel = testing.llama_cpp_counters()[0]
    with pytest.raises(asyncio.CancelledError):
        await call
    await asyncio.wait_for(until(lambda: testing.native_jobs_running() == 0), 60)
    assert testing.llama_cpp_counters()[0] - at_cancel < 2000

    def on_chunk(chunk):
        raise RuntimeError("enough")  # drops the stream at its first chunk

    with pytest.raises(RuntimeError, match="enough"):
        await p.stream(HELLO, on_chunk)
    at_drop = testing.llama_cpp_counters()[0]
    await asyncio.wait_for(until(lambda: testing.native_jobs_running() == 0), 60)
    assert testing.llama_cpp_counters()[0] - at_drop < 2000


async def test_cancelled_tensor_engine_completion_stops_and_frees_the_engine(tensorkit_dir):
    testing.use_stand_in_tokenizer()
    p = ploven.TensorkitLlmProvider(options=ploven.TensorkitLlmOptions(model_id=tensorkit_dir, context_length=4096))
    await p.load()
    start = testing.tensorkit_llm_forward_passes()
    call = asyncio.ensure_future(p.complete(HELLO, options=ModelOptions(max_tokens=4000)))
    await asyncio.wait_for(until(lambda: testing.tensorkit_llm_forward_passes() > start + 2), 60)
    call.cancel()
    at_cancel = testing.tensorkit_llm_forward_passes()
    with pytest.raises(asyncio.CancelledError):
        await call
    await asyncio.wait_for(until(lambda: testing.native_jobs_running() == 0), 60)
    assert testing.tensorkit_llm_forward_passes() - at_cancel < 1000
    # The engine is free again: the next call does not wait for the given-up generation's 4000 tokens.
    response = await p.complete(HELLO, options=ModelOptions(max_tokens=2))
    assert response.usage.completion_tokens <= 2

    def on_chunk(chunk):
        raise RuntimeError("enough")  # drops the stream at its first chunk

    # (The stand-in tokenizer's pieces are single bytes: a chunk that is no UTF-8 text fails its conversion,
    # which drops the stream as well.)
    with pytest.raises((RuntimeError, UnicodeDecodeError)):
        await p.stream(HELLO, on_chunk, options=ModelOptions(max_tokens=4000))
    at_drop = testing.tensorkit_llm_forward_passes()
    await asyncio.wait_for(until(lambda: testing.native_jobs_running() == 0), 60)
    assert testing.tensorkit_llm_forward_passes() - at_drop < 1000


def stable_audio_call(files):
    async def call():
        model = await testing.tiny_stable_audio(*files)
        await model.generate_music("w4 w5", 10.0)
    return call


def token_music_model(kind, files):
    endpoint, config, caches = files
    cache = tempfile.mkdtemp(dir=caches)
    return testing.token_music_model(kind, endpoint, cache, Path(config).read_text(), max_duration_seconds=60.0)


def musicgen_call(files, kind="musicgen"):
    async def call():
        await token_music_model(kind, files).generate_music("w6", 60.0)
    return call


def spark_call(bundle):
    async def call():
        await testing.spark_tts_handle(bundle).synthesize("Hello there.")
    return call


def dac_call(files):
    endpoint, caches = files

    async def call():
        codec = testing.dac_codec_handle(endpoint, tempfile.mkdtemp(dir=caches), encoder_width=4, decoder_width=32)
        await codec.decode_tokens([5] * (3 * 10000), 3)  # two minutes of audio
    return call


def training_call(files):
    from ploven import (FullFineTuneConfig, JsonlDataset, MixedPrecision, ModelManager, OptimConfig, SchedulerConfig,
                        SchedulerKind, TrainCoreConfig)
    model, rows, out = files
    template = "{% for m in messages %}{{ m['content'] }} {% endfor %}"

    async def call():
        dataset = JsonlDataset.from_path(rows, model + "/tokenizer.json", template, 16, "cpu", 3)
        core = TrainCoreConfig(base_model_repo=model, output_dir=out, batch_size=2,
                               gradient_accumulation_steps=1, max_seq_len=16, mixed_precision=MixedPrecision.NONE,
                               max_steps=100000, optim=OptimConfig(learning_rate=1e-2, gradient_clip=None),
                               scheduler=SchedulerConfig(kind=SchedulerKind.CONSTANT))
        await ModelManager().fine_tune(FullFineTuneConfig(core=core), dataset, None)
    return call


def rvc_stream_call(files):
    endpoint, caches, voices, _ = files

    async def call():
        model = testing.rvc_model(endpoint, tempfile.mkdtemp(dir=caches), voice_dir=voices)
        # 40 chunks of two seconds each: the reader is cancelled (and the stream dropped) long before the end
        stream = model.stream_convert_pcm([0.01, -0.01] * 16000 * 40, "tiny")
        async for _ in stream:
            pass
    return call


def onnx_embed_call(files):
    async def call():
        options = ploven.OnnxEmbedOptions(cache_dir=files[0], max_batch_size=1, show_download_progress=False)
        await testing.onnx_embed_model(options, threads=2).embed(["a few words to embed"] * 200000)
    return call


def onnx_interp_call(files):
    async def call():
        options = ploven.OnnxInterpOptions(cache_dir=files[0], max_batch_size=1)
        await testing.onnx_interp_model(options, threads=2).embed(["a few words to embed"] * 200000)
    return call


# Loops that check their job's token at every step: a call cancelled while the loop runs leaves a cancelled
# job that made step checks, and at most one of them after the cancellation.
STEP_LOOPS = {
    "Stable Audio diffusion steps": ("stable_audio_files", stable_audio_call),
    "MusicGen token loop": ("musicgen_hub", musicgen_call),
    "AudioGen token loop": ("audiogen_hub", lambda files: musicgen_call(files, "audiogen")),
    "Spark token loop": ("spark_bundle", spark_call),
    "DAC decoder blocks": ("dac_hub", dac_call),
    "training steps": ("training_files", training_call),
    "ONNX Runtime embedding batches": ("onnx_embed_cache", onnx_embed_call),
    "ONNX interpreter embedding batches": ("onnx_embed_cache", onnx_interp_call),
    "RVC stream chunks": ("rvc_files", rvc_stream_call),
}


async def cancel_in_its_loop(task):
    """Cancels `task` once the loop it runs has taken steps (loads and fetches check no token)."""
    await asyncio.wait_for(until(lambda: testing.native_running_steps() > 2 or task.done()), 120)
    assert not task.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def assert_stopped_within_one_step(before):
    await asyncio.wait_for(until(lambda: testing.native_jobs_running() == 0), 60)
    jobs, stepping_jobs, most = testing.native_cancelled_steps()
    assert jobs > before[0]
    assert stepping_jobs > before[1]
    assert most <= 1, most


@pytest.mark.parametrize("case", list(STEP_LOOPS))
async def test_a_cancelled_step_loop_counts_its_steps_and_stops_within_one_step(case, request):
    fixture, make = STEP_LOOPS[case]
    call = make(request.getfixturevalue(fixture))
    await asyncio.wait_for(until(lambda: testing.native_jobs_running() == 0), 60)
    before = testing.native_cancelled_steps()
    await cancel_in_its_loop(asyncio.ensure_future(call()))
    await assert_stopped_within_one_step(before)


def token_music_stream(kind):
    def make(files):
        async def stream():
            return token_music_model(kind, files).stream_generate_music("w6", 60.0)
        return stream
    return make


def stable_audio_stream(files):
    async def stream():
        model = await testing.tiny_stable_audio(*files, variant="open-1.0")  # 100 sampler steps
        return model.stream_generate_music("w4 w5", 10.0)
    return stream


# A music stream's chunks follow its whole generation: a stream dropped before its first chunk stops the
# generation through the job's token, which the registry then counts as cancelled.
STREAMS = {
    "MusicGen": ("musicgen_hub", token_music_stream("musicgen")),
    "AudioGen": ("audiogen_hub", token_music_stream("audiogen")),
    "Stable Audio": ("stable_audio_files", stable_audio_stream),
}


@pytest.mark.parametrize("case", list(STREAMS))
async def test_a_dropped_music_stream_stops_its_generation_within_one_step(case, request):
    fixture, make = STREAMS[case]
    open_stream = make(request.getfixturevalue(fixture))
    await asyncio.wait_for(until(lambda: testing.native_jobs_running() == 0), 60)
    before = testing.native_cancelled_steps()
    stream = await open_stream()
    await cancel_in_its_loop(asyncio.ensure_future(stream.__anext__()))  # the stream itself goes on
    del stream  # its last reference: the backend's stream goes with it
    await assert_stopped_within_one_step(before)


# ---- threads stay within the cores ----

async def test_many_concurrent_completions_keep_the_threads_within_the_cores(tiny_gguf):
    p = testing.llama_cpp_provider(LlamaCppOptions(model_path=tiny_gguf), 2)
    await p.load()
    await p.complete(HELLO, ModelOptions(max_tokens=2))
    base = thread_count()
    with peak_threads() as peak:
        answers = await asyncio.gather(*[p.complete(HELLO, ModelOptions(max_tokens=4)) for _ in range(64)])
    assert len(answers) == 64
    # At most the model's thread budget (the usable CPUs) in generations of two threads each at once, plus
    # a blocking thread each and the watcher (one thread pool per request would be 64 x 2).
    runs = max(1, len(os.sched_getaffinity(0)) // 2)
    assert peak[0] - base <= runs * 2 + runs + 2, (base, peak[0])
