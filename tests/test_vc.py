"""Voice conversion from Python: VcModel.rvc, TargetVoice, VcStream and VcChunk, with the engine on tiny
random-weight models written at test time (tests/support/rvc_models.py) and the real jfk.wav. Random
weights give noise in the target voice: the tests check lengths, formats and the stream protocol."""

import asyncio
import pathlib
import struct

import pytest

import ploven
from ploven import Device, RvcError, TargetVoice, UnsupportedError, VcChunk, VcModel, VcStream
from support import rvc_models, whisper_models


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("rvc")
    rvc_models.write_all(root)
    return root


@pytest.fixture
def model(models, monkeypatch):
    monkeypatch.setenv("PLOVEN_CACHE_DIR", str(models / "cache"))
    return VcModel.rvc(voice_dir=models / "voices")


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
    VcModel.rvc(voice_dir=tmp_path)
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
        lambda: VcModel.rvc(voice_dir=b"/bytes"),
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
