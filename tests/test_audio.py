"""The local audio classes: WhisperCppProvider and the Transcription factories on a random-weight whisper.cpp
model of the real tiny shape written at test time (tests/support/whisper_models.py) with the real jfk.wav;
the faster-whisper backend and its handle (engine not in this build); TtsProvider (package not in this
build). Random weights give random text: the tests check structure, never words."""

import asyncio
import base64
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import ploven
from ploven import (
    FasterWhisperBackend,
    FasterWhisperConfig,
    ProviderError,
    SpeechRequest,
    Transcription,
    TranscriptionRequest,
    TtsError,
    TtsOptions,
    TtsProvider,
    WhisperCppProvider,
    WhisperError,
    WhisperModel,
    WhisperOptions,
)
from support import whisper_models
from support.threads import peak_threads, thread_count
from support.waiting import until


@pytest.fixture(scope="session")
def whisper_cache(tmp_path_factory):
    """A model cache holding a random-weight tiny model, and the jfk clip."""
    if not whisper_models.jfk_wav().is_file():
        pytest.skip("jfk.wav is missing (scripts/install-deps)")
    root = whisper_models.write_cache(tmp_path_factory.mktemp("whisper-cache"))
    return root


def tiny_options(cache, **more):
    return WhisperOptions(model=WhisperModel.Tiny, cache_dir=str(cache), **more)


def tiny_provider(cache, **more):
    """A provider on the tiny model that decodes on two threads, so that a busy machine does not slow it."""
    return ploven._testing.whisper_cpp_provider(tiny_options(cache, **more), 2)


async def loaded_or_skip(provider):
    try:
        await provider.load()
    except WhisperError as error:
        if "STT engine not available" in str(error):
            pytest.skip("whisper.cpp is not part of this build")
        raise


def wav_bytes(frames, rate=16000, channels=1):
    import struct

    data = b"\x00\x00" * frames * channels
    return (
        b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * 2, channels * 2, 16)
        + b"data" + struct.pack("<I", len(data)) + data
    )


# ---- WhisperCppProvider ----


@pytest.mark.parametrize(
    "options, message",
    [
        (WhisperOptions(device="", language=""), "invalid options: device must not be empty when specified"),
        (WhisperOptions(language=""), "invalid options: language must not be empty when specified"),
    ],
)
async def test_whisper_options_are_checked_in_order(options, message):
    with pytest.raises(WhisperError) as sync_error:
        WhisperCppProvider(options=options)
    assert str(sync_error.value) == message
    with pytest.raises(WhisperError) as async_error:
        await WhisperCppProvider.aopen(options=options)
    assert str(async_error.value) == message
    with pytest.raises(RuntimeError) as factory_error:
        Transcription.whispercpp(options=options)
    assert type(factory_error.value) is RuntimeError and str(factory_error.value) == message
    with pytest.raises(RuntimeError, match="^invalid options: "):
        await Transcription.awhispercpp(options=options)


async def test_whisper_provider_without_network_or_model():
    provider = await WhisperCppProvider.aopen()
    assert (provider.provider_id, provider.model_id) == ("ploven-audio-stt", "ploven-audio-stt")
    assert repr(provider) == "WhisperCppProvider(provider_id='ploven-audio-stt')"
    assert await provider.is_loaded() is False
    assert await provider.unload() is None
    with pytest.raises(TypeError, match="options"):
        WhisperCppProvider.aopen(options=3)
    with pytest.raises(TypeError, match="options"):
        WhisperCppProvider(options=TtsOptions())
    with pytest.raises(TypeError):
        WhisperCppProvider(WhisperOptions())
    with pytest.raises(TypeError, match="request"):
        provider.transcribe("a.wav")


async def test_whisper_refuses_missing_and_malformed_files_before_any_download(tmp_path):
    provider = WhisperCppProvider(options=WhisperOptions(cache_dir=str(tmp_path / "empty-cache")))
    with pytest.raises(WhisperError, match="^ploven-audio-stt error: io: "):
        await provider.transcribe(TranscriptionRequest.from_file(str(tmp_path / "missing.wav")))
    stereo = tmp_path / "stereo.wav"
    stereo.write_bytes(wav_bytes(100, rate=44100, channels=2))
    with pytest.raises(WhisperError, match="found integer PCM with 2 channel\\(s\\) at 44100 Hz"):
        await provider.transcribe(TranscriptionRequest.from_file(str(stereo)))
    assert await provider.is_loaded() is False
    assert not (tmp_path / "empty-cache").exists()


UNSUPPORTED_REMOTE = ("ploven-audio-stt does not support remote URLs -- download the audio first and pass a local "
                      "path via `TranscriptionRequest::from_file`")
NO_DIARIZATION = "speaker diarization is not yet supported by ploven-audio-stt backends"
NO_AUDIO = "ploven-audio-stt error: transcription request has neither `audio_source` nor `audio_url`"


@pytest.mark.parametrize(
    "make, whisper_text, factory_error, factory_text",
    [
        (lambda d: TranscriptionRequest(audio_url=""), NO_AUDIO, ProviderError, NO_AUDIO),
        (lambda d: TranscriptionRequest(audio_url="https://host/a.wav"), "unsupported: " + UNSUPPORTED_REMOTE,
         ploven.UnsupportedError, UNSUPPORTED_REMOTE),
        (lambda d: TranscriptionRequest.from_file(str(d / "clip.wav"), diarize=True), "unsupported: " + NO_DIARIZATION,
         ploven.UnsupportedError, NO_DIARIZATION),
        # Not a URL prefix the check knows: a local path, read like any other.
        (lambda d: TranscriptionRequest(audio_url="HTTPS://host/a.wav"), "ploven-audio-stt error: io: No such file or directory",
         ProviderError, "ploven-audio-stt error: io: No such file or directory"),
        # A relative path is read from the working directory: the file's own refusal, before any download.
        (lambda d: TranscriptionRequest(audio_url="stereo.wav"),
         "ploven-audio-stt error: transcription failed: audio file is not 16 kHz mono 16-bit PCM WAV: expected "
         "16-bit PCM mono at 16000 Hz, found integer PCM with 2 channel(s) at 44100 Hz and 16 bits per sample",
         ProviderError, None),
    ],
)
async def test_whisper_requests_are_refused_with_the_adapters_texts(tmp_path, monkeypatch, make, whisper_text,
                                                                   factory_error, factory_text):
    (tmp_path / "clip.wav").write_bytes(wav_bytes(16))
    (tmp_path / "stereo.wav").write_bytes(wav_bytes(100, rate=44100, channels=2))
    monkeypatch.chdir(tmp_path)
    options = WhisperOptions(cache_dir=str(tmp_path / "empty-cache"))
    with pytest.raises(WhisperError) as direct:
        await WhisperCppProvider(options=options).transcribe(make(tmp_path))
    assert str(direct.value) == whisper_text
    with pytest.raises(factory_error) as through_factory:
        await Transcription.whispercpp(options=options).transcribe(make(tmp_path))
    assert type(through_factory.value) is factory_error
    assert str(through_factory.value) == (factory_text or whisper_text)
    assert not (tmp_path / "empty-cache").exists()


async def test_whisper_transcribes_jfk_into_ordered_segments(whisper_cache):
    provider = tiny_provider(whisper_cache)
    await loaded_or_skip(provider)
    result = await provider.transcribe(TranscriptionRequest.from_file(str(whisper_models.jfk_wav()), language="en"))
    assert isinstance(result, ploven.TranscriptionResult)
    assert result.language == "en"
    previous = 0.0
    for segment in result.segments:
        assert previous <= segment.start <= segment.end <= 30.0
        previous = segment.start
    assert result.text == "".join(s.text for s in result.segments).strip()
    assert result.timing.total_ms is not None


async def test_whisper_load_unload_cycle_and_concurrent_calls(whisper_cache):
    provider = tiny_provider(whisper_cache)
    assert await provider.is_loaded() is False
    await loaded_or_skip(provider)
    assert await provider.is_loaded() is True
    assert await provider.load() is None  # loaded already: returns at once
    request = TranscriptionRequest.from_file(str(whisper_models.jfk_wav()), language="en")
    first, second = await asyncio.gather(provider.transcribe(request), provider.transcribe(request))
    assert first.text == second.text  # same model, same audio, greedy decoding
    await provider.unload()
    assert await provider.is_loaded() is False


async def test_a_runs_decoding_state_serves_the_next_run_afresh(whisper_cache):
    """A run leaves its decoding state to the next: the text is the same on a new state, on a kept one and
    after a cancelled run, and rounds of four at once take the states the first round left (about 60 MiB
    each here) rather than make new ones."""
    provider = tiny_provider(whisper_cache)
    await loaded_or_skip(provider)
    request = TranscriptionRequest.from_file(str(whisper_models.jfk_wav()), language="en")
    fresh = (await provider.transcribe(request)).text
    assert (await provider.transcribe(request)).text == fresh
    start = ploven._testing.native_running_steps()
    call = asyncio.ensure_future(provider.transcribe(request))
    await until(lambda: ploven._testing.native_running_steps() > start + 2)
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    await until(lambda: ploven._testing.native_jobs_running() == 0)
    assert (await provider.transcribe(request)).text == fresh
    made = []
    for _ in range(3):
        results = await asyncio.gather(*[provider.transcribe(request) for _ in range(4)])
        assert [r.text for r in results] == [fresh] * 4
        made.append(ploven._testing.whisper_states_made())
    # The resident size is no measure here: which pool threads ran the rounds, and so the heap arenas they
    # kept, changes with the machine's load.
    assert made[1:] == [made[0]] * 2, made
    await provider.unload()


LIMITED_TRANSCRIPTIONS = r'''
import asyncio, json, resource, sys
import ploven
from ploven import TranscriptionRequest, WhisperCppProvider, WhisperModel, WhisperOptions

held_cache, fresh_cache, wav = sys.argv[1:4]

def provider(cache):
    return WhisperCppProvider(options=WhisperOptions(model=WhisperModel.Tiny, cache_dir=cache, language="en"))

def size():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()

def limit(room_mb):
    resource.setrlimit(resource.RLIMIT_AS, (size() + (room_mb << 20), resource.RLIM_INFINITY))

def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

def said(result):
    return f"{type(result).__name__}: {result}" if isinstance(result, BaseException) else result.text

async def main():
    request = TranscriptionRequest.from_file(wav, language="en")
    held, fresh = provider(held_cache), provider(fresh_cache)
    first = (await held.transcribe(request)).text  # the model, one decoding state, a run's threads
    await fresh.load()
    limit(0)
    at_once = await asyncio.gather(*[held.transcribe(request) for _ in range(4)], return_exceptions=True)
    # Beside a run that decodes on the state, runs waiting for it (the second) or for the model (the others)
    # stop when cancelled. The waits end with the first run too: where it ended before the others stood beside
    # it (a busy machine can keep this thread from the loop for that long), the round is tried again.
    async def cancelled_beside_a_run():
        steps = ploven._testing.native_running_steps()
        runs = [asyncio.ensure_future(held.transcribe(request))]
        while ploven._testing.native_running_steps() < steps + 2 and not runs[0].done():
            await asyncio.sleep(0.001)
        runs += [asyncio.ensure_future(held.transcribe(request)) for _ in range(3)]
        while ploven._testing.native_jobs_running() < 2 and not runs[0].done():
            await asyncio.sleep(0.001)
        beside = not runs[0].done()
        for run in runs[1:]:
            run.cancel()
        return beside, [said(r) for r in await asyncio.gather(*runs, return_exceptions=True)]
    for _ in range(5):
        beside, cancelled = await cancelled_beside_a_run()
        if beside:
            break
    unlimit()
    rooms, before = {}, size()
    for room_mb in range(0, 648, 8):  # the making fails at each of its allocations in turn, then fits
        await fresh.unload()
        await fresh.load()
        limit(room_mb)
        rooms[room_mb] = said((await asyncio.gather(fresh.transcribe(request), return_exceptions=True))[0])
        unlimit()
    await fresh.unload()
    grown = size() - before
    after = await asyncio.gather(held.transcribe(request), fresh.transcribe(request), return_exceptions=True)
    print(json.dumps({"first": first, "at_once": [said(r) for r in at_once], "cancelled": cancelled,
                      "rooms": rooms, "grown": grown, "after": [said(r) for r in after]}))

asyncio.run(main())
'''


async def test_under_an_address_space_limit_runs_share_the_states_there_are_or_fail_cleanly(whisper_cache, tmp_path):
    """A decoding state takes about 500 MiB of address space on the tiny model (most of it its schedulers'
    untouched buffers). With no room beyond what the process holds, four runs at once on a model that holds a
    state take it in turn (on the threads the system still gives), and stop when cancelled; a model that holds none fails each run
    with the error wherever its making runs out of room, frees what it made, and transcribes once there is
    room."""
    await loaded_or_skip(tiny_provider(whisper_cache))
    fresh = tmp_path / "fresh"
    shutil.copytree(whisper_cache, fresh)
    done = subprocess.run([sys.executable, "-c", LIMITED_TRANSCRIPTIONS, str(whisper_cache), str(fresh),
                           str(whisper_models.jfk_wav())], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, f"status {done.returncode}: {done.stderr[-2000:]}"
    said = json.loads(done.stdout)
    first = said["first"]
    assert said["at_once"] == [first] * 4, said["at_once"]
    assert said["cancelled"] == [first] + ["CancelledError: "] * 3, said["cancelled"]
    failed = {room: text for room, text in said["rooms"].items() if text != first}
    refusal = "WhisperError: ploven-audio-stt error: transcription failed: whisper"
    # Where the state was made and the room ran out as its text became Python's, the run fails with MemoryError.
    assert all(text.startswith(refusal) or text == "MemoryError: " for text in failed.values()), failed
    assert "0" in failed and "640" not in failed, said["rooms"]
    # The states that failed were freed: kept, the sixty parts made would hold gigabytes (the heap arenas of
    # the pool threads that ran the tries come and go by some 64 MiB each).
    assert said["grown"] < 1 << 30, said["grown"]
    assert said["after"] == [first, first], said["after"]


def default_threads():
    """The engines' default thread count: min(8, usable CPUs / 2), at least 1."""
    return max(1, min(8, len(os.sched_getaffinity(0)) // 2))


async def test_concurrent_whisper_transcriptions_keep_the_models_thread_budget(whisper_cache):
    # The model's thread budget is the usable CPUs: runs of the default thread count (half of them) go two at
    # a time, the others queue instead of each bringing its own ggml threads (8 at once would be 8 pools).
    threads = default_threads()
    runs = max(1, len(os.sched_getaffinity(0)) // threads)
    provider = ploven._testing.whisper_cpp_provider(tiny_options(whisper_cache), threads)
    await loaded_or_skip(provider)
    request = TranscriptionRequest.from_file(str(whisper_models.jfk_wav()), language="en")
    alone = await provider.transcribe(request)
    base = thread_count()
    with peak_threads() as peak:
        results = await asyncio.gather(*[provider.transcribe(request) for _ in range(8)])
    assert [r.text for r in results] == [alone.text] * 8
    # The running transcriptions' threads, plus the watcher and a blocking thread for each of the 8 file reads.
    assert peak[0] - base <= runs * threads + 8 + 2, (base, peak[0])


async def test_transcription_factories_build_whisper_transcribers(tmp_path):
    transcriber = await Transcription.awhispercpp(options=WhisperOptions(cache_dir=str(tmp_path / "cache")))
    assert transcriber.provider_id == "ploven-audio-stt"
    transcriber.__init__(provider_id="other")  # a factory-made transcriber keeps its backend's id
    assert repr(transcriber) == "Transcription(provider_id='ploven-audio-stt')"
    # Failures are the model layer's errors, mapped as every provider's are (not WhisperError).
    with pytest.raises(ProviderError) as missing:
        await transcriber.transcribe(TranscriptionRequest.from_file(str(tmp_path / "missing.wav")))
    assert type(missing.value) is ProviderError
    assert str(missing.value).startswith("ploven-audio-stt error: io: ")
    with pytest.raises(ploven.UnsupportedError):
        await Transcription.whispercpp().transcribe(TranscriptionRequest(audio_url="https://host/a.wav"))
    assert not (tmp_path / "cache").exists()


# ---- Transcription as a base class ----


async def test_transcription_base_records_its_configuration():
    bare = Transcription()
    assert (bare.provider_id, repr(bare)) == ("", "Transcription(provider_id='')")
    with pytest.raises(NotImplementedError, match="subclass must override transcribe\\(\\)"):
        bare.transcribe(TranscriptionRequest.from_file("a.wav"))
    with pytest.raises(TypeError, match="request"):
        bare.transcribe({"audio_url": "a.wav"})

    class Mine(Transcription):
        def __init__(self, name, *, url="http://x"):
            super().__init__(provider_id=name, base_url=url)

    mine = Mine("my-stt")
    assert mine.provider_id == "my-stt"
    Transcription.__init__(mine, base_url="http://y")  # a new configuration: provider_id is unset again
    assert mine.provider_id == ""
    Transcription.__init__(mine, pricing=ploven.ModelPricing(), memory_estimate_bytes=10)
    assert mine.provider_id == ""

    class Silent(Transcription):
        def __init__(self):
            pass

    assert Silent().provider_id == ""
    with pytest.raises(TypeError):
        Transcription.fal(options=WhisperOptions())
    with pytest.raises(TypeError):
        bare.__init__("positional")


def test_transcription_new_is_documented_and_still_constructs():
    doc = Transcription.__new__.__doc__
    assert doc.startswith("Create a transcription provider to subclass: override ``transcribe()``, and call\n")
    assert "``memory_estimate_bytes``" in doc and "Create and return a new object" not in doc

    class Mine(Transcription):
        def __new__(cls, *args, **kwargs):
            return super().__new__(cls, *args, **kwargs)

        def __init__(self, name):
            super().__init__(provider_id=name)

    # Direct calls, a subclass's super() call and its construction all reach the class's own slot.
    assert type(Transcription.__new__(Transcription, 1, key=2)) is Transcription
    assert (type(Mine("m")), Mine("m").provider_id) == (Mine, "m")
    for call in (lambda: Transcription.__new__(int), lambda: Transcription.__new__()):
        with pytest.raises(TypeError):
            call()


# ---- faster-whisper ----


def test_faster_whisper_config_and_backend_values():
    config = FasterWhisperConfig()
    assert (config.model_id, config.model_dir, config.revision) == ("Systran/faster-whisper-tiny", None, None)
    assert repr(config) == 'FasterWhisperConfig(model_id="Systran/faster-whisper-tiny")'
    quoted = FasterWhisperConfig('a"b\\c\n', "/bundle", "")
    assert repr(quoted) == 'FasterWhisperConfig(model_id="a\\"b\\\\c\\n")'
    assert (quoted.model_dir, quoted.revision) == ("/bundle", "")
    with pytest.raises(AttributeError):
        config.model_id = "x"
    with pytest.raises(TypeError, match="model_dir"):
        FasterWhisperConfig(model_dir=pathlib.Path("/x"))
    with pytest.raises(TypeError, match="config"):
        FasterWhisperBackend(config={"model_id": "x"})

    backend = FasterWhisperBackend()
    assert (backend.id, repr(backend)) == ("Systran/faster-whisper-tiny", 'FasterWhisperBackend(id="Systran/faster-whisper-tiny")')
    handle = backend.to_handle()
    assert (handle.id, handle.provider_kind) == ("faster-whisper:Systran/faster-whisper-tiny", "stt")
    assert FasterWhisperBackend(FasterWhisperConfig(model_id="")).to_handle().id == "faster-whisper:"
    with pytest.raises(TypeError):
        ploven.SttBackendHandle()


async def test_stt_handle_errors_are_provider_errors(tmp_path):
    handle = FasterWhisperBackend(FasterWhisperConfig(model_dir=str(tmp_path))).to_handle()
    assert await handle.load() is None
    assert await handle.is_loaded() is False
    with pytest.raises(TypeError, match="audio_path"):
        handle.transcribe(b"a.wav")
    with pytest.raises(TypeError, match="language"):
        handle.transcribe("a.wav", language=1)
    with pytest.raises(ProviderError) as missing:
        await handle.transcribe(str(tmp_path / "missing.wav"))
    assert str(missing.value).startswith("stt error: io: ")
    assert (missing.value.provider, missing.value.status) == ("stt", None)
    clip = tmp_path / "clip.wav"
    clip.write_bytes(wav_bytes(16))
    with pytest.raises(ProviderError, match="^stt error: STT engine not available: faster-whisper needs CTranslate2"):
        await handle.transcribe(str(clip), None)
    assert await handle.is_loaded() is False


@pytest.mark.parametrize(
    "texts, language, expected",
    [
        (["<|0.00|> Hello there.<|1.50|>", "<|1.50|> General Kenobi.<|3.25|>"], "en",
         {"text": "Hello there. General Kenobi.",
          "segments": [{"start_ms": 0, "end_ms": 1500, "text": "Hello there."},
                       {"start_ms": 1500, "end_ms": 3250, "text": "General Kenobi."}],
          "language": "en"}),
        (["<|0.00|> no language<|0.80|>"], None,
         {"text": "no language", "segments": [{"start_ms": 0, "end_ms": 800, "text": "no language"}]}),
        ([], "fr", {"text": "", "language": "fr"}),
        ([], None, {"text": ""}),
    ],
)
async def test_stt_handle_turns_the_transcript_into_a_dict(tmp_path, texts, language, expected):
    handle = ploven._testing.faster_whisper_handle(str(tmp_path), texts)
    clip = tmp_path / "clip.wav"
    clip.write_bytes(wav_bytes(16000))
    calls = [handle.transcribe(str(clip), language), handle.transcribe(audio_path=str(clip), language=language)]
    if language is None:
        calls.append(handle.transcribe(str(clip)))  # omitted and None are the same
    for result in await asyncio.gather(*calls):
        assert result == expected
        # The keys come in a fixed order, in the dict and in each segment.
        assert list(result) == list(expected)
        assert [list(segment) for segment in result.get("segments", [])] == [["start_ms", "end_ms", "text"]] * len(
            expected.get("segments", []))
    assert await handle.is_loaded() is True


# ---- TtsProvider ----


@pytest.mark.parametrize(
    "model, text", [(None, "kokoro"), ("kokoro82m", "kokoro"), ("vibe_voice", "vibevoice"), ("qwen3_tts", "qwen3_tts")]
)
def test_tts_provider_model_names(model, text):
    provider = TtsProvider(options=TtsOptions(model=model) if model else None)
    assert (provider.model, provider.engine_available) == (text, True)
    assert repr(provider) == f'TtsProvider(model="{text}")'


@pytest.mark.parametrize(
    "options, detail",
    [
        (TtsOptions(voice="", sample_rate=0), "voice must not be empty when specified"),
        (TtsOptions(language=""), "language must not be empty when specified"),
        (TtsOptions(sample_rate=0), "sample_rate must be > 0 when specified"),
    ],
)
def test_tts_provider_option_checks(options, detail):
    with pytest.raises(TtsError) as error:
        TtsProvider(options=options)
    assert str(error.value) == "tts invalid options: " + detail


async def test_tts_provider_calls():
    options = TtsOptions(sample_rate=1, voice="nobody", cache_dir="/nowhere")
    provider = TtsProvider(options=options)
    options.voice = ""  # the provider keeps its own copy
    with pytest.raises(TypeError):
        TtsProvider(options)
    with pytest.raises(TypeError, match="options"):
        TtsProvider(options="kokoro")
    with pytest.raises(TypeError, match="request"):
        provider.text_to_speech({"text": "hi"})
    with pytest.raises(TtsError) as empty:
        await provider.text_to_speech(SpeechRequest(text=""))
    assert str(empty.value).endswith("text_to_speech request has empty `text`")
    with pytest.raises(TtsError, match="^ploven-audio-tts error: tts engine not available: "):
        await provider.text_to_speech(SpeechRequest(text="hello", voice_url="https://ignored"))


async def test_tts_provider_synthesizes_into_an_audio_result():
    # The provider over a stand-in package (a 440 Hz tone of 0.5 s per character at 24 kHz).
    provider = ploven._testing.tts_provider(TtsOptions(voice="af_sky"))
    result = await provider.text_to_speech(SpeechRequest(text="ab", voice_url="https://ignored"))
    assert isinstance(result, ploven.AudioResult)
    [clip] = result.audio
    wav = base64.b64decode(clip.media.base64)
    assert (wav[:4], wav[8:12], len(wav)) == (b"RIFF", b"WAVE", 44 + 2 * 24000)
    assert (clip.media.media_type, clip.media.file_size) == ("audio/wav", len(wav))
    assert (clip.duration_seconds, clip.sample_rate, clip.channels) == (1.0, 24000, 1)
    assert result.timing.total_ms == result.timing.execution_ms
    with pytest.raises(TtsError, match="^ploven-audio-tts error: unknown tts model `nope` "):
        await provider.text_to_speech(SpeechRequest(text="a", model="nope"))


# ---- TtsBackendHandle and the audio dict ----


async def test_tts_handle_synthesizes_into_an_audio_dict():
    handle = ploven._testing.multitts_handle(stand_in=True)
    assert (handle.id, handle.provider_kind) == ("multitts:kokoro", "tts")
    assert await handle.is_loaded() is False
    audio = await handle.synthesize("ab", {"voice": "af_sky", "unknown": 1})
    assert list(audio) == ["bytes", "format", "sample_rate", "channels", "duration_seconds"]
    assert isinstance(audio["bytes"], bytes) and audio["bytes"][:4] == b"RIFF"
    assert len(audio["bytes"]) == 44 + 2 * 24000
    assert (audio["format"], audio["sample_rate"], audio["channels"], audio["duration_seconds"]) == ("wav", 24000, 1, 1.0)
    assert await handle.is_loaded() is True
    await handle.unload()
    assert await handle.is_loaded() is False
    with pytest.raises(ValueError, match="unknown variant `kokoro`"):
        handle.synthesize("x", {"model": "kokoro"})
    with pytest.raises(TypeError, match="text"):
        handle.synthesize(b"x")
    with pytest.raises(ProviderError) as empty:
        await handle.synthesize("")
    assert (str(empty.value), empty.value.provider) == ("tts error: tts synthesis failed: synthesize called with empty text", "tts")


def test_the_last_reference_to_an_engine_goes_with_the_interpreter_lock_released():
    """An engine's destructor may free weights and join threads: it must not hold up Python's other
    threads, so a handle that goes with the last reference drops it outside the lock."""
    handle = ploven._testing.engine_drop_probe()
    assert ploven._testing.engine_drop_held_lock() is None
    del handle
    assert ploven._testing.engine_drop_held_lock() is False


def test_an_engine_still_held_at_exit_goes_with_the_interpreter():
    """At exit the engine drops while the interpreter shuts down, when no thread may take the lock back."""
    code = "import ploven\nhandle = ploven._testing.engine_drop_probe()\nprint('held')"
    result = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "held\n"), result.stderr


async def test_tts_handle_without_the_package():
    handle = ploven._testing.multitts_handle()
    with pytest.raises(ProviderError, match="^tts error: capability not supported: the multi-model TTS package"):
        await handle.load()
    with pytest.raises(ProviderError, match="^tts error: tts engine not available: "):
        await handle.synthesize("hello", {"model": "vibe_voice"})
    with pytest.raises(TypeError):
        ploven.TtsBackendHandle()
