"""MusicModel, MusicStream, MusicChunk and MusicBackendHandle over MusicGen and AudioGen: the factories and
their argument errors, request checks, and whole generations on tiny random checkpoints written by
tests/support/music_models.py and served by the mock hub (tests/support/mock_hub.py)."""

import asyncio
import json
import math
import pathlib
import subprocess
import sys
import urllib.request

import pytest

import ploven
from ploven import MusicBackendHandle, MusicChunk, MusicGenError, MusicModel, MusicStream, ProviderError, UnsupportedError
from support.process_memory import mapped_kib, peak_above_now, reset_peak

SUPPORT = pathlib.Path(__file__).resolve().parent / "support"
TESTING = getattr(ploven, "_testing", None)
needs_engine = pytest.mark.skipif(
    TESTING is None or not (pathlib.Path(ploven.__file__).parent / "libploven_torch.so").exists(),
    reason="needs the test hooks and the libtorch backend library",
)


class MockHub:
    def __init__(self, root):
        self.root = root
        self.process = subprocess.Popen(
            [sys.executable, str(SUPPORT / "mock_hub.py"), str(root)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        self.endpoint = f"http://127.0.0.1:{json.loads(self.process.stdout.readline())['hub']}"

    def add(self, repo, source_dir, files=("model.safetensors", "tokenizer.json")):
        target = self.root / repo
        target.mkdir(parents=True, exist_ok=True)
        for name in files:
            (target / name).write_bytes((source_dir / name).read_bytes())

    def paths(self):
        with urllib.request.urlopen(self.endpoint + "/_mock/log") as reply:
            return [entry["path"] for entry in json.load(reply) if entry["port"] == "hub"]

    def stop(self):
        self.process.stdin.close()
        self.process.wait()


def write_fixture(kind, out):
    subprocess.run([sys.executable, str(SUPPORT / "music_models.py"), kind, str(out)], check=True)
    return out


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    base = tmp_path_factory.mktemp("music-checkpoints")
    return {kind: write_fixture(kind, base / kind) for kind in ("musicgen", "audiogen")}


@pytest.fixture
def hub(tmp_path):
    server = MockHub(tmp_path / "hub")
    yield server
    server.stop()


def tiny_model(hub, checkpoints, tmp_path, kind="musicgen", **kwargs):
    config = (checkpoints[kind] / "config.json").read_text()
    return TESTING.token_music_model(kind, hub.endpoint, str(tmp_path / "cache"), config, **kwargs)


def run(make):
    """Runs the awaitable `make()` returns (made inside the loop, as the awaitables need) or a coroutine."""

    async def body():
        return await (make() if callable(make) else make)

    return asyncio.run(body())


# ---- factories and argument errors ----


@pytest.mark.parametrize(
    "make, model_id, rate, backend_id",
    [
        (lambda: MusicModel.musicgen(), "musicgen-small", 32000, "musicgen-small"),
        (lambda: MusicModel.musicgen(variant="LARGE"), "musicgen-large", 32000, "musicgen-large"),
        (lambda: MusicModel.musicgen(variant="Medium", device=ploven.Device.Cpu), "musicgen-medium", 32000, "musicgen-medium"),
        (lambda: MusicModel.audiogen(), "audiogen:facebook/audiogen-medium", 16000, "audiogen-medium"),
        (lambda: MusicModel.audiogen(repo_id="org/model", revision="v1"), "audiogen:org/model", 16000, "audiogen-medium"),
    ],
)
def test_factories_name_the_model_and_share_the_backend(make, model_id, rate, backend_id):
    model = make()
    assert (model.id, model.sample_rate) == (model_id, rate)
    assert repr(model) == f'MusicModel(id="{model_id}", sample_rate={rate})'
    handle = model.backend_handle()
    assert isinstance(handle, MusicBackendHandle)
    assert (handle.id, handle.provider_kind) == (backend_id, "music")


def test_factory_and_argument_errors():
    with pytest.raises(ValueError, match=r"^unknown MusicGen variant `xl` \(expected one of: small, medium, large\)$"):
        MusicModel.musicgen(variant="XL")
    with pytest.raises(TypeError, match="device"):
        MusicModel.musicgen(device="cpu")
    with pytest.raises(TypeError):
        MusicModel.musicgen("small")  # keyword-only
    with pytest.raises(TypeError, match="max_duration_seconds"):
        MusicModel.audiogen(max_duration_seconds="long")
    for cls in (MusicModel, MusicStream, MusicChunk, MusicBackendHandle):
        with pytest.raises(TypeError):
            cls()
    model = MusicModel.musicgen()
    with pytest.raises(TypeError, match="prompt"):
        model.generate_music(3, 1.0)
    with pytest.raises(TypeError, match="duration_seconds"):
        model.stream_generate_sfx("rain", "soon")
    with pytest.raises(AttributeError):
        model.id = "other"
    assert repr(model.stream_generate_music("rain", 1.0)) == "MusicStream(...)"


@pytest.mark.parametrize(
    "prompt, duration, cap, message",
    [
        (" \t\u3000", 1.0, 30.0, "invalid input: prompt is empty"),
        ("rain", float("nan"), 30.0, "invalid input: duration_seconds must be positive and finite, got NaN"),
        ("rain", -0.0, 30.0, "invalid input: duration_seconds must be positive and finite, got -0"),
        ("rain", 60.5, 60.0, "invalid input: max 60s for MusicGen (got 60.5s)"),
        ("rain", 45.0, 30.0, "invalid input: requested duration 45s exceeds configured cap 30s"),
    ],
)
def test_requests_are_checked_before_anything_is_fetched(prompt, duration, cap, message):
    # No hub is reachable for the default repository here: the checks come first.
    model = MusicModel.musicgen(max_duration_seconds=cap)
    with pytest.raises(ValueError) as raised:
        run(lambda: model.generate_music(prompt, duration))
    assert str(raised.value) == message

    async def first_chunk():
        return await model.stream_generate_music(prompt, duration).__anext__()

    with pytest.raises(ValueError) as raised:
        run(first_chunk())
    assert str(raised.value) == message


def test_audiogen_names_itself_in_the_duration_check():
    with pytest.raises(ValueError, match=r"^invalid input: max 60s for AudioGen \(got 61s\)$"):
        run(lambda: MusicModel.audiogen(max_duration_seconds=60.0).generate_sfx("door", 61.0))


def test_handle_errors_are_provider_errors():
    handle = MusicModel.musicgen().backend_handle()
    with pytest.raises(ProviderError, match="invalid input: prompt is empty"):
        run(lambda: handle.generate_music("", 1.0))


# ---- whole generations on tiny checkpoints ----


@needs_engine
def test_musicgen_generates_seeded_mono_audio_and_streams_the_same_samples(hub, checkpoints, tmp_path):
    hub.add("facebook/musicgen-small", checkpoints["musicgen"])
    model = tiny_model(hub, checkpoints, tmp_path)

    async def body():
        handle = model.backend_handle()
        assert await handle.generate_music("w5 w7", 0.01) is not None  # the first call loads
        one = await model.generate_music("w5 w7", 0.01)
        again = await model.generate_sfx("w5 w7", 0.01)
        long = await model.generate_music("w5 w7", 1.01)
        chunks = [chunk async for chunk in model.stream_generate_music("w5 w7", 1.01)]
        wav = await handle.generate_sfx("w9", 0.1)
        return one, again, long, chunks, wav

    one, again, long, chunks, wav = run(body())
    assert (one.sample_count, one.sample_rate, one.is_final, one.latency_seconds) == (640, 32000, True, None)
    assert repr(one) == "MusicChunk(samples=640 f32, is_final=true, sample_rate=Some(32000))"
    assert one.samples == again.samples  # seed 0 on every call
    assert all(-1.0 <= s <= 1.0 for s in one.samples) and any(s != 0.0 for s in one.samples)
    assert [c.sample_count for c in chunks] == [16000, 16000, 640]
    assert [c.is_final for c in chunks] == [False, False, True]
    assert all(c.sample_rate is None and c.latency_seconds is None for c in chunks)
    # The stream carries floats, the one-shot result PCM16: equal within one quantisation step.
    streamed = [s for c in chunks for s in c.samples]
    assert long.sample_count == len(streamed) == 32640
    assert max(abs(a - max(-1.0, min(1.0, b))) for a, b in zip(long.samples, streamed)) <= 1.0 / 32767 + 1e-6
    assert wav["format"] == "wav" and wav["sample_rate"] == 32000 and wav["channels"] == 1
    assert len(wav["bytes"]) == 44 + 2 * 3200 and math.isclose(wav["duration_seconds"], 0.1, rel_tol=1e-6)
    assert wav["bytes"][:4] == b"RIFF"


@needs_engine
def test_audiogen_fetches_its_revision_and_writes_16khz(hub, checkpoints, tmp_path):
    hub.add("org/sfx", checkpoints["audiogen"])
    model = tiny_model(hub, checkpoints, tmp_path, kind="audiogen", repo_id="org/sfx", revision="v2")

    async def body():
        out = await model.backend_handle().generate_sfx("w3 w4", 2.0)
        chunks = [chunk async for chunk in model.stream_generate_sfx("w3 w4", 2.0)]
        return out, chunks

    out, chunks = run(body())
    assert (len(out["bytes"]), out["sample_rate"], out["duration_seconds"]) == (64044, 16000, 2.0)
    assert [c.sample_count for c in chunks] == [8000] * 4
    assert [c.is_final for c in chunks] == [False, False, False, True]
    assert model.backend_handle().id == "audiogen-medium"
    assert any("/org/sfx/resolve/v2/model.safetensors" in p for p in hub.paths())
    assert any("/org/sfx/resolve/v2/tokenizer.json" in p for p in hub.paths())
    assert any((tmp_path / "cache").rglob("tokenizer.json"))


@needs_engine
def test_a_failed_fetch_is_reported_and_tried_again(hub, checkpoints, tmp_path):
    hub.add("facebook/musicgen-small", checkpoints["musicgen"], files=("model.safetensors",))
    model = tiny_model(hub, checkpoints, tmp_path)
    with pytest.raises(MusicGenError, match=r"^model-hub fetch failed for facebook/musicgen-small: ") as raised:
        run(lambda: model.generate_music("w5", 0.02))
    assert isinstance(raised.value, ProviderError)
    hub.add("facebook/musicgen-small", checkpoints["musicgen"], files=("tokenizer.json",))

    async def two_first_calls():
        return await asyncio.gather(model.generate_music("w5", 0.02), model.generate_music("w5", 0.02))

    a, b = run(two_first_calls())
    assert a.samples == b.samples and a.sample_count == 640  # 0.02 s in 32-bit float is one frame
    # Two concurrent callers, one load: the weights were asked for twice in all (the failed try and one load).
    assert sum(p.endswith("/model.safetensors") for p in hub.paths()) == 2


@needs_engine
def test_a_checkpoint_of_other_shapes_fails_with_the_tensor_error(hub, checkpoints, tmp_path):
    hub.add("facebook/musicgen-small", checkpoints["musicgen"])
    config = json.loads((checkpoints["musicgen"] / "config.json").read_text())
    config["decoder"]["ffn_dim"] = 40
    model = TESTING.token_music_model("musicgen", hub.endpoint, str(tmp_path / "cache"), json.dumps(config))
    with pytest.raises(MusicGenError) as raised:
        run(lambda: model.generate_music("w5", 0.02))
    assert str(raised.value) == (
        "tensorkit error: shape mismatch for decoder.model.decoder.layers.0.fc1.weight, expected [40, 24], got [48, 24]"
    )


def write_wide_f16(out, layers, *keep_f32):
    """A MusicGen checkpoint of the tiny shapes but a 768-wide decoder of `layers` layers (18 MiB each, its
    largest tensors 4.5 MiB: larger than the blocks a copied tensor's pages go in), stored in F16 but the
    tensors named in `keep_f32`."""
    script = [sys.executable, str(SUPPORT / "music_models.py"), "wide_f16", str(out), "768", "3072", str(layers)]
    subprocess.run(script + list(keep_f32), check=True)
    return out


@needs_engine
def test_an_f16_checkpoint_is_held_once_as_its_f32_copies(hub, tmp_path):
    """F16 tensors are converted to f32 copies as the model loads, and each one's pages of the mapped file
    leave resident memory as it goes: the weights are held once, after the load where an F32 tensor used
    in place keeps the file mapped as long as the model, and at the load's peak where none does."""
    # 37 MiB, whose one F32 tensor, used in place, keeps the mapping; 73 MiB all in F16, whose mapping goes
    # with the load. The variant names the repository each is fetched from.
    kept = write_wide_f16(tmp_path / "kept", 2, "text_encoder.shared.weight")
    f16 = write_wide_f16(tmp_path / "f16", 4)
    hub.add("facebook/musicgen-small", kept)
    hub.add("facebook/musicgen-medium", f16)

    def load(variant, source):
        model = TESTING.token_music_model("musicgen", hub.endpoint, str(tmp_path / "cache"),
                                          (source / "config.json").read_text(), variant=variant)
        assert run(lambda: model.generate_music("w5 w7", 0.01)).sample_count == 640  # the first call loads
        return model

    model = load("small", kept)
    [fetched] = (tmp_path / "cache").glob("models--facebook--musicgen-small/snapshots/*/model.safetensors")
    path, size = fetched.resolve(), fetched.stat().st_size
    assert f" {path}\n" in pathlib.Path("/proc/self/maps").read_text()  # the measure is of a live mapping
    assert mapped_kib(path) * 1024 < 0.25 * size, (mapped_kib(path), size)

    del model
    load("medium", f16)  # fetched, loaded and dropped: the load measured below is the second
    reset_peak()  # the peak starts again from here
    model = load("medium", f16)  # held, so that its copies stay in the measured end
    above = peak_above_now()  # how far the load's peak stood above its end
    size = (f16 / "model.safetensors").stat().st_size
    assert above < 0.25 * size, (above, size)


@needs_engine
def test_streams_are_single_pass_and_dropping_one_stops_its_generation(hub, checkpoints, tmp_path):
    hub.add("facebook/musicgen-small", checkpoints["musicgen"])
    model = tiny_model(hub, checkpoints, tmp_path, max_duration_seconds=60.0)

    async def body():
        stream = model.stream_generate_music("w6", 0.02)
        chunks = [c async for c in stream]
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        assert [c async for c in stream] == []
        # A minute of audio is far longer than the short call below; dropping its stream ends it at the
        # next step and frees the engine for that call.
        long = model.stream_generate_music("w6", 60.0)
        first = asyncio.ensure_future(long.__anext__())
        await asyncio.sleep(0)
        first.cancel()
        del long, first
        return chunks, await asyncio.wait_for(model.generate_music("w6", 0.02), timeout=120)

    chunks, short = run(body())
    assert [c.is_final for c in chunks] == [True]
    assert short.samples == chunks[0].samples or short.sample_count == chunks[0].sample_count


# ---- Stable Audio through MusicModel ----


def test_stable_audio_checks_its_variant_and_dtype_before_any_awaitable():
    with pytest.raises(ValueError, match=r"^unknown Stable Audio variant `open-2.0` \(expected one of: small, open-1.0\)$"):
        MusicModel.stable_audio(variant="Open-2.0", tokenizer_path="t.json")
    with pytest.raises(ValueError, match=r"^unknown dtype `fp16` \(expected one of: f32, f16, bf16\)$"):
        MusicModel.stable_audio(tokenizer_path="t.json", dtype="FP16")
    with pytest.raises(ValueError, match="variant"):  # the variant is checked first
        MusicModel.stable_audio(variant="x", tokenizer_path="t.json", dtype="y")
    with pytest.raises(TypeError, match="tokenizer_path"):
        MusicModel.stable_audio()
    with pytest.raises(TypeError, match="device"):
        MusicModel.stable_audio(tokenizer_path="t.json", device=0)
    for name in ("f16", "Float16"):  # the CPU kernels have no f16: refused by the call, not by the awaitable
        with pytest.raises(UnsupportedError) as refused:
            MusicModel.stable_audio(tokenizer_path="t.json", dtype=name)
        assert str(refused.value) == "dtype f16 is not supported on the CPU (use f32 or bf16)"


@pytest.fixture(scope="module")
def stable_fixture(tmp_path_factory):
    return write_fixture_stable(tmp_path_factory.mktemp("stable-audio") / "sa")


def tiny_stable(fixture, **kwargs):
    return TESTING.tiny_stable_audio(str(fixture / "model.safetensors"), str(fixture / "tokenizer.json"), **kwargs)


@needs_engine
def test_stable_audio_loads_and_generates_interleaved_stereo(stable_fixture):
    async def body():
        model = await tiny_stable(stable_fixture, variant="Open-1.0")
        chunk = await model.generate_music("w4 w5", 0.1)
        return model, chunk

    model, chunk = run(body())
    assert (model.id, model.sample_rate) == ("stable-audio:open-1.0", 44100)
    assert model.backend_handle().id == "stable-audio"
    assert (chunk.is_final, chunk.sample_rate, chunk.latency_seconds) == (True, 44100, None)
    assert chunk.sample_count % 2 == 0 and chunk.sample_count > 0
    with pytest.raises(ValueError, match=r"^invalid input: prompt is empty$"):
        run(lambda: model.generate_sfx("  ", 1.0))


@needs_engine
def test_stable_audio_reads_its_tokenizer_before_the_checkpoint(tmp_path):
    tokenizer = tmp_path / "tokenizer.json"
    with pytest.raises(MusicGenError) as missing:
        run(lambda: TESTING.tiny_stable_audio(str(tmp_path / "model.safetensors"), str(tokenizer)))
    assert str(missing.value) == (
        f"tensorkit error: tokenizer load failed: failed to read tokenizer file {tokenizer}: No such file or directory"
    )


@needs_engine
def test_stable_audio_refuses_a_clip_longer_than_its_rotary_table(stable_fixture):
    text = ("invalid input: duration_seconds 12.5 exceeds this model's longest clip of 12s "
            "(its rotary table holds 1032 latent frames)")

    async def body():
        model = await tiny_stable(stable_fixture)
        with pytest.raises(ValueError) as direct:
            await model.generate_music("w1", 12.5)
        stream = model.stream_generate_sfx("w1", 12.5)
        with pytest.raises(ValueError) as streamed:
            await stream.__anext__()
        with pytest.raises(StopAsyncIteration, match="^music stream exhausted$"):
            await stream.__anext__()
        with pytest.raises(ProviderError) as handled:
            await model.backend_handle().generate_music("w1", 12.5)
        return direct.value, streamed.value, handled.value

    direct, streamed, handled = run(body())
    assert (type(direct), str(direct)) == (ValueError, text)
    assert (type(streamed), str(streamed)) == (ValueError, text)
    assert (str(handled), handled.provider) == ("music error: " + text, "music")


def write_fixture_stable(out):
    subprocess.run([sys.executable, str(SUPPORT / "stable_audio_models.py"), "tiny", str(out)], check=True)
    return out
