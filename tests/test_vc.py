"""Voice conversion from Python: VcModel.rvc, TargetVoice, VcStream and VcChunk, with the engine on tiny
random-weight models written at test time (tests/support/rvc_models.py) and the real jfk.wav. The shared
models come from the mock hub (tests/support/mock_hub.py) into a hub cache of each test's own. Random
weights give noise in the target voice: the tests check lengths, formats and the stream protocol."""

import asyncio
import os
import pathlib
import resource
import shutil
import struct
import subprocess
import sys

import pytest

import ploven
from ploven import Device, RvcError, TargetVoice, UnsupportedError, VcChunk, VcModel, VcStream
from support import rvc_models, whisper_models
from support.process_memory import reset_peak, status_kib


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("rvc")
    rvc_models.write_all(root)
    return root


@pytest.fixture(scope="session")
def hub(models):
    """The endpoint of the mock hub serving the shared models."""
    endpoint, process = rvc_models.serve(models)
    yield endpoint
    process.stdin.close()
    process.wait()


@pytest.fixture
def model(models, hub, tmp_path):
    return ploven._testing.rvc_model(hub, str(tmp_path / "hub-cache"), voice_dir=models / "voices")


def torch_or_skip(error):
    if "voice-conversion engine not available" in str(error):
        pytest.skip("the libtorch backend is not part of this build")
    raise error


def test_factory_and_records(models, tmp_path):
    first = VcModel.rvc(voice_dir=str(tmp_path / "missing"))
    assert repr(first) == 'VcModel(id="rvc")' and first.id == "rvc"

    async def listing(model):
        return await model.list_target_voices()

    assert asyncio.run(listing(first)) == []
    # The setting stays for later models made without a directory; a Device has no effect.
    (tmp_path / "voice-a").mkdir()
    for path in (os.fsencode(tmp_path), tmp_path):  # str, bytes or a path-like object
        VcModel.rvc(voice_dir=str(tmp_path / "missing"))
        VcModel.rvc(voice_dir=path)
        later = VcModel.rvc(device=Device.Cpu)
        voices = asyncio.run(listing(later))
        assert [v.id for v in voices] == ["voice-a"]
    voice = voices[0]
    assert isinstance(voice, TargetVoice)
    assert (voice.label, voice.sample_rate_hz) == (None, 40000)
    assert repr(voice) == 'TargetVoice(id="voice-a", label=None, sample_rate_hz=40000)'
    for cls in (VcModel, TargetVoice, VcStream, VcChunk):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize(
    "call",
    [
        lambda: VcModel.rvc(device="cpu"),
        lambda: VcModel.rvc(voice_dir=3),
        lambda: VcModel.rvc(voice_dir="/x").convert_voice(3, "v"),
        lambda: VcModel.rvc(voice_dir="/x").convert_voice("/a.wav", 3),
        lambda: VcModel.rvc(voice_dir="/x").stream_convert_pcm("abc", "v"),
        lambda: VcModel.rvc(voice_dir="/x").stream_convert_pcm([0.0, "a"], "v"),
        lambda: VcModel.rvc(voice_dir="/x").register_target_voice(1, "/p"),
    ],
)
def test_argument_errors_raise_at_the_call(call, models):
    with pytest.raises(TypeError):
        call()


def test_refusals(model, tmp_path):
    async def main():
        with pytest.raises(UnsupportedError) as error:
            await model.register_target_voice("anyone", tmp_path / "does-not-exist.wav")
        assert str(error.value).startswith("capability not supported: on-the-fly RVC voice registration requires training")
        assert "PLOVEN_RVC_VOICE_DIR" in str(error.value)
        with pytest.raises(ValueError, match=r"^target voice not found: nobody: directory "):
            await model.convert_voice(pathlib.Path("/no/such.wav"), "nobody")
        with pytest.raises(ValueError, match="target voice not found"):
            await model.convert_voice("/x.wav", "../voices/tiny")
        stream = model.stream_convert_pcm([0.0] * 10, "nobody")
        with pytest.raises(ValueError):
            await stream.__anext__()
        for _ in range(2):
            with pytest.raises(StopAsyncIteration, match="vc stream exhausted"):
                await stream.__anext__()
        with pytest.raises(OSError):
            await model.convert_voice(tmp_path / "missing.wav", "tiny")
        bad = tmp_path / "bad.wav"
        bad.write_bytes(b"RIFF" + b"\0" * 39)
        try:
            await model.convert_voice(bad, "tiny")
        except RvcError as error:
            assert str(error) == "voice conversion failed: input WAV too small (need at least 44-byte header)"
        except UnsupportedError as error:
            torch_or_skip(error)

    asyncio.run(main())


def test_conversion_of_jfk(model):
    jfk = whisper_models.jfk_wav()
    if not jfk.is_file():
        pytest.skip("jfk.wav is missing (scripts/install-deps)")
    samples = (jfk.stat().st_size - 44) // 2  # near enough to find the data chunk's size below

    async def main():
        try:
            wav = await model.convert_voice(jfk, "tiny")
        except UnsupportedError as error:
            torch_or_skip(error)
        assert wav[:4] == b"RIFF" and wav[8:16] == b"WAVEfmt "
        channels, rate = struct.unpack("<HI", wav[22:28])
        assert (channels, rate) == (1, 40000)
        data = struct.unpack("<I", wav[40:44])[0]
        assert data == len(wav) - 44
        return data // 2

    converted = asyncio.run(main())
    source = jfk.read_bytes()
    at = source.find(b"data")
    source_samples = struct.unpack("<I", source[at + 4:at + 8])[0] // 2
    assert converted == source_samples * 40000 // 16000
    assert samples >= source_samples


def test_stream_protocol(model):
    async def main():
        stream = model.stream_convert_pcm([0.01 * (i % 50) for i in range(32000 + 6400)], "tiny")
        assert repr(stream) == "VcStream(...)"
        assert stream.__aiter__() is stream
        try:
            first, second = await asyncio.gather(stream.__anext__(), stream.__anext__())
        except UnsupportedError as error:
            torch_or_skip(error)
        assert [first.sample_count, second.sample_count] == [80000, 16000]
        assert (first.is_final, first.sample_rate, first.latency_seconds) == (False, None, None)
        assert repr(second) == "VcChunk(samples=16000 f32, is_final=false, sample_rate=None)"
        samples = first.samples
        assert samples == first.samples and samples is not first.samples
        assert all(-1.0 <= s <= 1.0 for s in samples[:1000])
        with pytest.raises(StopAsyncIteration, match="vc stream exhausted"):
            await stream.__anext__()
        assert [c async for c in stream] == []

    asyncio.run(main())


def test_a_load_holds_the_weights_once(tmp_path):
    """A conversion's load reads both checkpoints out of their mapped files into floats that the networks use
    as they are: each storage's pages of the file leave resident memory once read, and no weight is copied
    again. So the load's peak stands above its end by far less than the weights, and above its start by
    about one copy of them. Kept pages would put the peak one HuBERT file (float32, as the floats) above the
    end; a copy for the networks, the weights twice above the start."""
    # 76 MiB of floats: a 61 MiB float32 HuBERT and an 8 MiB float16 voice (15 MiB as floats), in tensors
    # of up to 2 MiB.
    floats = rvc_models.write_wide(tmp_path, width=256, ffn=2048, initial=256)
    endpoint, hub = rvc_models.serve(tmp_path)
    wav = tmp_path / "in.wav"
    wav.write_bytes(pcm_wav(16000, 3200))

    def model():  # a backend of its own: it loads both checkpoints anew
        return ploven._testing.rvc_model(endpoint, str(tmp_path / "hub-cache"), voice_dir=tmp_path / "voices")

    async def main():
        # The first conversion starts libtorch and fetches the models into the cache: the measured one loads.
        first = model()
        try:
            await first.convert_voice(wav, "wide")
        except UnsupportedError as error:
            torch_or_skip(error)
        second = model()
        reset_peak()  # the peak starts again from here
        start = status_kib("VmRSS")
        out = await second.convert_voice(wav, "wide")
        peak, end = status_kib("VmHWM"), status_kib("VmRSS")  # both models still hold their weights
        assert len(out) == 44 + 2 * 8000
        return (peak - end) * 1024, (peak - start) * 1024

    try:
        above, grew = asyncio.run(main())
    finally:
        hub.stdin.close()
        hub.wait()
    assert above < 0.25 * floats, (above, grew, floats)  # copies and file pages that came and went
    assert grew < 1.4 * floats, (above, grew, floats)  # all that the load held at once: one copy, not two


# A stream read once and left: its producer is converting ahead when the script ends, and the interpreter
# still exits with the script's own status.
ABANDON_STREAM = """
import asyncio, sys
import ploven


async def main():
    model = ploven._testing.rvc_model(sys.argv[1], sys.argv[2], voice_dir=sys.argv[3])
    stream = model.stream_convert_pcm([0.01] * (40 * 32000), "tiny")
    try:
        await stream.__anext__()
    except ploven.UnsupportedError:
        sys.exit(5)


asyncio.run(main())
sys.exit(3)
"""


def test_an_abandoned_stream_lets_the_interpreter_exit(models, hub, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", ABANDON_STREAM, hub, str(tmp_path / "hub-cache"), str(models / "voices")],
                          capture_output=True, text=True, timeout=240, env=env)
    if done.returncode == 5:
        pytest.skip("the libtorch backend is not part of this build")
    assert done.returncode == 3, (done.returncode, done.stderr[-2000:])


# Files that once crashed the interpreter or took gigabytes are converted in a child interpreter with a
# time and an address-space limit: each case prints one line, and the parent checks them all.
CONVERT_EACH = """
import asyncio, sys
import ploven

model = ploven._testing.rvc_model(sys.argv[1], sys.argv[2], voice_dir=sys.argv[3])


async def main():
    for wav, voice in zip(sys.argv[4::2], sys.argv[5::2]):
        try:
            out = await model.convert_voice(wav, voice)
            print("converted", len(out), int.from_bytes(out[24:28], "little"), flush=True)
        except Exception as error:
            print(type(error).__name__, str(error).replace(chr(10), " "), flush=True)


asyncio.run(main())
"""


def convert_each(hub, hub_cache, voice_dir, pairs, limit_gib=3):
    def limits():
        resource.setrlimit(resource.RLIMIT_AS, (limit_gib << 30, limit_gib << 30))

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MALLOC_ARENA_MAX="2")
    args = [str(x) for pair in pairs for x in pair]
    done = subprocess.run([sys.executable, "-c", CONVERT_EACH, hub, str(hub_cache), str(voice_dir), *args],
                          capture_output=True, text=True, timeout=240, env=env, preexec_fn=limits)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-2000:])
    lines = done.stdout.splitlines()
    assert len(lines) == len(pairs), done.stdout
    return lines


def pcm_wav(rate, frames):
    data = b"\x00\x10" * frames
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate & 0xFFFFFFFF, 2, 16) + b"data" + struct.pack("<I", len(data)) +
            data)


HOSTILE_MODELS = {
    "pickles": {
        # Deep but small: read without recursion, then refused for holding no generator.
        "nested_lists": "contained no generator tensors after remap (dropped 0)",
        "nested_tuples": "contained no generator tensors after remap (dropped 0)",
        "key_flood": "contained no generator tensors after remap (dropped 0)",
        "none_flood": ": pickle makes more than 1048576 values",
        "size_copies": ": pickle fills more than 8388608 container slots",
        "bytes_copies": ": pickle holds more text than its size allows",
    },
    "views": {
        "stride0_view": ": tensor view of 65536 x 8192 elements exceeds the 65536 elements of storage 0",
        "huge_view": ": tensor view beyond its storage 0",
        "storage_claim": ": storage 0 declares 1073741824 elements but holds 4",
        "offset_past_end": ": tensor view beyond its storage 0",
    },
    "weight_norm": {
        "empty_weight_norm": "rvc generator construct: nsf-hifigan tensorkit: weight-norm pair ups.0 has an empty "
                             "dimension: ups.0.weight_v of shape [4, 0, 3]",
    },
    "zip": {
        "zip_claims_65534": ": zip directory claims more entries than it holds",
        "zip_claims_65535": ": zip64 locator missing",
    },
}


@pytest.mark.parametrize("family", sorted(HOSTILE_MODELS))
def test_hostile_model_files_are_refused(family, models, hub, tmp_path):
    wav = tmp_path / "in.wav"
    wav.write_bytes(pcm_wav(16000, 16000))
    pairs = []
    for case in HOSTILE_MODELS[family]:
        voice = tmp_path / "voices" / case
        voice.mkdir(parents=True)
        source = models / "pth" / (case + ".pth" if case.startswith("zip_") else f"hostile_{case}.pth")
        shutil.copy(source, voice / "model.pth")
        for name in ("index.bin", "meta.toml"):
            shutil.copy(models / "voices" / "tiny" / name, voice)
        pairs.append((wav, case))
    for (case, expected), line in zip(HOSTILE_MODELS[family].items(), convert_each(hub, tmp_path / "hub-cache", tmp_path / "voices", pairs)):
        assert line.startswith("RvcError model load failed: rvc "), (case, line)
        assert line.endswith(expected), (case, line)


def test_wav_rates_outside_audio_are_refused_and_rate_zero_is_16_khz(models, hub, tmp_path):
    cases = [(1, 10000), (0, 16000), (4294967295, 16000), (7999, 8000), (192001, 8000), (8000, 8000), (44100, 22050)]
    pairs = []
    for rate, frames in cases:
        path = tmp_path / f"rate{rate}.wav"
        path.write_bytes(pcm_wav(rate, frames))
        pairs.append((path, "tiny"))
    for (rate, frames), line in zip(cases, convert_each(hub, tmp_path / "hub-cache", models / "voices", pairs, limit_gib=6)):
        if "voice-conversion engine not available" in line:
            pytest.skip("the libtorch backend is not part of this build: the voice does not load")
        if rate == 0:
            # A header without a rate is read as 16 kHz: the samples are taken as they are.
            assert line == f"converted {44 + 2 * frames * 40000 // 16000} 40000", line
        elif 8000 <= rate <= 192000:
            # Resampled to 16 kHz, rendered at the voice's 40 kHz.
            assert line == f"converted {44 + 2 * round(frames * 16000 / rate) * 40000 // 16000} 40000", (rate, line)
        else:
            assert line == (f"RvcError voice conversion failed: WAV sample_rate = {rate} Hz; only 8000 to 192000 Hz "
                            "is supported"), line


META_CASES = {
    "rate_zero": ("sample_rate_hz = 0", "meta.toml sample_rate_hz 0 differs from the generator's output rate of 40000 Hz"),
    "rate_one": ("sample_rate_hz = 1", "meta.toml sample_rate_hz 1 differs from the generator's output rate of 40000 Hz"),
    "rate_max": ("sample_rate_hz = 4294967295", "meta.toml sample_rate_hz 4294967295 differs from the generator's "
                 "output rate of 40000 Hz"),
    "rate_48k": ("sample_rate_hz = 48000", "meta.toml sample_rate_hz 48000 differs from the generator's output rate "
                 "of 40000 Hz"),
    "v1": ('rvc_version = "v1"', "RVC v1 (256-dim legacy ContentVec) requires a different model topology than fairseq "
           "HuBERT-base; the current loader supports v2 only. Pass RvcVersion::V2 and a hubert_base.pt-compatible "
           "checkpoint, or open an issue if v1 support is required."),
    # Keys after a table header belong to that table: the voice keeps the defaults.
    "section": ("sample_rate_hz = 40000\n[train]\nsample_rate_hz = 0\nrvc_version = \"v1\"", None),
    "rate_40k": ("sample_rate_hz = '40000'", None),
}


def test_meta_toml_rates_and_versions(models, hub, tmp_path):
    for case, (text, _) in META_CASES.items():
        shutil.copytree(models / "voices" / "tiny", tmp_path / case)
        (tmp_path / case / "meta.toml").write_text(text + "\n")
    model = ploven._testing.rvc_model(hub, str(tmp_path / "hub-cache"), voice_dir=tmp_path)
    wav = tmp_path / "in.wav"
    wav.write_bytes(pcm_wav(16000, 8000))

    async def main():
        listed = {v.id: v.sample_rate_hz for v in await model.list_target_voices()}
        assert listed["section"] == 40000 and listed["rate_zero"] == 0
        for case, (_, error) in META_CASES.items():
            if error is None:
                try:
                    out = await model.convert_voice(wav, case)
                except UnsupportedError as e:
                    torch_or_skip(e)
                assert struct.unpack("<I", out[24:28])[0] == 40000 and len(out) == 44 + 2 * 20000, case
                continue
            with pytest.raises(RvcError) as raised:
                await model.convert_voice(wav, case)
            assert str(raised.value).startswith("model load failed: "), case
            assert str(raised.value).endswith(error), (case, str(raised.value))

    asyncio.run(main())
