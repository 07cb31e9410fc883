"""A cancelled call of a local engine: every engine the module offers, each on model files written at test
time, runs a long call, which is cancelled (`cancel()` on the task awaiting it) once its native work runs.
The cancellation reaches Python as asyncio.CancelledError, and the same engine serves the next call."""

import asyncio
import math
import struct
import tempfile
import wave
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import pytest

import ploven
from ploven import ChatMessage, LlamaCppOptions, LlamaCppProvider, ModelOptions
from support import whisper_models
from support.waiting import until

if not hasattr(ploven, "_testing"):
    pytest.skip("needs the test hooks (PLOVEN_TESTING=1 and a build with PLOVEN_TEST_HOOKS)", allow_module_level=True)
testing = ploven._testing

# The model files of the engines, written once a module (the fixtures of the exit tests).
from test_native_work_exit import (audiogen_hub, bert_served, dac_hub, model_hub, musicgen_hub,  # noqa: E402,F401
                                   onnx_embed_cache, rvc_files, spark_bundle, stable_audio_files, tensorkit_dir,
                                   tiny_gguf, training_files, whisper_cache)

HELLO = [ChatMessage.user("Say something")]


def write_wav(path, seconds, rate=16000):
    """A 16-bit mono 250 Hz tone of `seconds` at `rate`."""
    period = rate // 250
    one = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * i / period))) for i in range(period))
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(one * (int(seconds * rate) // period))
    return str(path)


@dataclass
class Engine:
    """`fixture`: the model files' fixture; `make(files, scratch)` builds the engine (a coroutine function
    when its factory is awaited); `long(engine)` a call that runs until it is stopped, or for seconds;
    `short(engine)` a call of a few steps."""
    fixture: str | None
    make: Callable[[Any, Path], Any]
    long: Callable[[Any], Any]
    short: Callable[[Any], Any]


def tensorkit(files, _):
    testing.use_stand_in_tokenizer()
    return ploven.TensorkitLlmProvider(options=ploven.TensorkitLlmOptions(model_id=files, context_length=4096))


def whisper_cpp(files, _):
    options = ploven.WhisperOptions(model=ploven.WhisperModel.Tiny, cache_dir=files)
    return testing.whisper_cpp_provider(options, 2)


def jfk(provider):
    return provider.transcribe(ploven.TranscriptionRequest.from_file(str(whisper_models.jfk_wav()), language="en"))


def onnx_runtime(files, _):
    options = ploven.OnnxEmbedOptions(cache_dir=files[0], max_batch_size=1, show_download_progress=False)
    return testing.onnx_embed_model(options, threads=2)


def onnx_interpreter(files, _):
    return testing.onnx_interp_model(ploven.OnnxInterpOptions(cache_dir=files[0], max_batch_size=1), threads=2)


def bert(files, _):
    endpoint, caches = files
    options = ploven.TensorkitEmbedOptions(model_id="org/bert")
    return testing.tensorkit_embed_model(options, endpoint, tempfile.mkdtemp(dir=caches), threads=2)


def dac(files, _):
    endpoint, caches = files
    return testing.dac_codec_handle(endpoint, tempfile.mkdtemp(dir=caches), encoder_width=4, decoder_width=32)


def musicgen(files, _):
    endpoint, config, caches = files
    return testing.token_music_model("musicgen", endpoint, tempfile.mkdtemp(dir=caches), Path(config).read_text(),
                                     max_duration_seconds=60.0)


async def stable_audio(files, _):
    return await testing.tiny_stable_audio(*files)


def rvc(files, scratch):
    endpoint, caches, voices, _ = files
    model = testing.rvc_model(endpoint, tempfile.mkdtemp(dir=caches), voice_dir=voices)
    return model, write_wav(scratch / "long.wav", 120), write_wav(scratch / "short.wav", 1)


def faster_whisper(_, scratch):
    handle = testing.faster_whisper_handle(str(scratch), ["<|0.00|> Hello there.<|1.50|>"])
    return handle, write_wav(scratch / "long.wav", 1800), write_wav(scratch / "short.wav", 1)


def fine_tuning(files, scratch):
    model, rows, _ = files
    dataset = ploven.JsonlDataset.from_path(rows, model + "/tokenizer.json", None, 16, "cpu", 3)
    return ploven.ModelManager(), model, dataset, scratch


def train_lora(made, steps):
    manager, model, dataset, scratch = made
    config = ploven.TrainConfig(base_model_repo=model, output_dir=str(scratch / f"{steps}-steps"),
                                lora=ploven.LoraConfig(rank=4, alpha=8.0, target_modules=["q_proj", "v_proj"]),
                                max_steps=steps, batch_size=1, max_seq_len=16,
                                mixed_precision=ploven.MixedPrecision.NONE)
    return manager.train_lora(config, dataset)


ENGINES = {
    "llama.cpp": Engine(
        "tiny_gguf", lambda f, _: LlamaCppProvider(options=LlamaCppOptions(model_path=f, context_length=32768)),
        long=lambda p: p.complete(HELLO), short=lambda p: p.complete(HELLO, ModelOptions(max_tokens=2))),
    "tensor-engine LLM": Engine(
        "tensorkit_dir", tensorkit, long=lambda p: p.complete(HELLO, options=ModelOptions(max_tokens=4000)),
        short=lambda p: p.complete(HELLO, options=ModelOptions(max_tokens=2))),
    "whisper.cpp": Engine("whisper_cache", whisper_cpp, long=jfk, short=jfk),
    "ONNX Runtime embedding": Engine(
        "onnx_embed_cache", onnx_runtime, long=lambda m: m.embed(["a few words to embed"] * 200000),
        short=lambda m: m.embed(["a few words"])),
    "ONNX interpreter embedding": Engine(
        "onnx_embed_cache", onnx_interpreter, long=lambda m: m.embed(["a few words to embed"] * 200000),
        short=lambda m: m.embed(["a few words"])),
    "tensor-engine BERT": Engine(
        "bert_served", bert, long=lambda m: m.embed(["a few words to embed here"] * 3000),
        short=lambda m: m.embed(["a few words"])),
    "DAC codec": Engine(
        "dac_hub", dac, long=lambda c: c.decode_tokens([5] * (3 * 10000), 3),  # two minutes of audio
        short=lambda c: c.decode_tokens([5] * (3 * 8), 3)),
    "MusicGen": Engine(
        "musicgen_hub", musicgen, long=lambda m: m.generate_music("w6", 60.0), short=lambda m: m.generate_music("w6", 0.02)),
    "Stable Audio": Engine(
        "stable_audio_files", stable_audio, long=lambda m: m.generate_music("w4 w5", 10.0),
        short=lambda m: m.generate_music("w4 w5", 0.1)),
    "Spark TTS": Engine(
        "spark_bundle", lambda f, _: testing.spark_tts_handle(f, max_new_tokens=400),
        long=lambda h: h.synthesize("Hello there."), short=lambda h: h.synthesize("Hi.")),
    "RVC": Engine(
        "rvc_files", rvc, long=lambda m: m[0].convert_voice(m[1], "tiny"), short=lambda m: m[0].convert_voice(m[2], "tiny")),
    "faster-whisper": Engine(
        None, faster_whisper, long=lambda h: h[0].transcribe(h[1], "en"), short=lambda h: h[0].transcribe(h[2], "en")),
    # The stand-in package's tone: half a second of samples a character.
    "multi-TTS": Engine(
        None, lambda *_: testing.multitts_handle(stand_in=True), long=lambda h: h.synthesize("a" * 2000),
        short=lambda h: h.synthesize("ab")),
    "fine-tuning": Engine(
        "training_files", fine_tuning, long=lambda m: train_lora(m, 100000), short=lambda m: train_lora(m, 1)),
}


def idle():
    return testing.native_jobs_running() == 0


@pytest.mark.parametrize("name", list(ENGINES))
async def test_a_cancelled_call_is_a_cancellation_and_the_engine_serves_the_next(name, request, tmp_path):
    engine = ENGINES[name]
    files = request.getfixturevalue(engine.fixture) if engine.fixture else None
    made = engine.make(files, tmp_path)
    if asyncio.iscoroutine(made):
        made = await made
    await engine.short(made)  # loaded, and its calls run
    await until(idle)
    call = asyncio.ensure_future(engine.long(made))
    await until(lambda: testing.native_jobs_running() > 0 or call.done())
    assert not call.done(), f"{name}: the long call ended before its native work was seen running"
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    await until(idle)
    await engine.short(made)
