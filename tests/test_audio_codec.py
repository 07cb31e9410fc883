"""CodecBackendHandle: the DAC codec's Python face. Argument conversion at the call, the codec's errors as
ProviderError "codec", and encode/decode end to end through the mock hub (tests/support/mock_hub.py) on a
tiny random checkpoint written by tests/support/dac_models.py, whose codes are checked against the
python3-torch network of the same script."""

import asyncio
import collections
import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import ploven
from ploven import CodecBackendHandle, ProviderError
from support import dac_models
from support.process_memory import peak_above_now, reset_peak
from test_model_cache_download import MockHub

REPO = "descript/dac_44khz"
TINY = dict(latent=16, codebooks=3, codebook_size=32, encoder_dim=4, decoder_dim=32)
# The backend library the module opens: $PLOVEN_TORCH_LIBRARY, else the one beside the module.
TORCH_BUILT = pathlib.Path(os.environ.get("PLOVEN_TORCH_LIBRARY")
                           or pathlib.Path(ploven.__file__).resolve().parent / "libploven_torch.so").is_file()
needs_torch = pytest.mark.skipif(not TORCH_BUILT, reason="the libtorch backend is not built")


@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory):
    out = tmp_path_factory.mktemp("dac-tiny")
    subprocess.run([sys.executable, str(pathlib.Path(dac_models.__file__)), "model", str(out), "--latent", "16",
                    "--codebooks", "3", "--codebook-size", "32", "--encoder-dim", "4", "--decoder-dim", "32",
                    "--samples", "4096"], check=True)
    return out


@pytest.fixture
def hub(tmp_path, tiny_model):
    server = MockHub(tmp_path / "served")
    for name in ("config.json", "model.safetensors"):
        server.add(REPO, name, (tiny_model / name).read_bytes())
    yield server
    server.stop()


def handle_for(hub, tmp_path):
    return ploven._testing.dac_codec_handle(hub.endpoint, str(tmp_path / "hub-cache"), encoder_width=4,
                                            decoder_width=32)


def resolves(hub):
    return [entry for entry in hub.log() if entry["port"] == "hub" and "/resolve/" in entry["path"]]


def test_the_class_is_made_by_dac_only():
    with pytest.raises(TypeError):
        CodecBackendHandle()
    first, second = CodecBackendHandle.dac(), CodecBackendHandle.dac()
    assert type(first) is CodecBackendHandle and first is not second
    assert "Type-erased neural-audio-codec backend handle." in CodecBackendHandle.__doc__
    assert list(inspect.signature(first.encode_pcm).parameters) == ["samples", "sample_rate"]
    assert list(inspect.signature(first.decode_tokens).parameters) == ["tokens", "num_codebooks"]


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda h: h.encode_pcm("0.1", 44100), TypeError, "samples"),
        (lambda h: h.encode_pcm([0.1, "x"], 44100), TypeError, "samples"),
        (lambda h: h.encode_pcm(7, 44100), TypeError, "samples"),
        (lambda h: h.encode_pcm([0.1], "44100"), TypeError, "sample_rate"),
        (lambda h: h.encode_pcm([0.1], 44100.0), TypeError, "sample_rate"),
        (lambda h: h.encode_pcm([0.1], -1), OverflowError, "^out of range integral type conversion attempted$"),
        (lambda h: h.encode_pcm([0.1], 2**32), OverflowError, "^out of range integral type conversion attempted$"),
        (lambda h: h.encode_pcm([0.1], 2**70), OverflowError, ""),
        (lambda h: h.encode_pcm(samples=[0.1]), TypeError, "sample_rate"),
        (lambda h: h.decode_tokens("12", 3), TypeError, "tokens"),
        (lambda h: h.decode_tokens([1, "2"], 3), TypeError, "tokens"),
        (lambda h: h.decode_tokens([1, -2], 3), OverflowError, ""),
        (lambda h: h.decode_tokens([1, 2**32], 3), OverflowError, ""),
        (lambda h: h.decode_tokens([1], -1), OverflowError, ""),
        (lambda h: h.decode_tokens([1], None), TypeError, "num_codebooks"),
    ],
)
async def test_argument_errors_are_raised_by_the_call(call, error, text):
    handle = CodecBackendHandle.dac()
    with pytest.raises(error, match=text):
        call(handle)


class Unreadable:
    def __float__(self):
        raise TypeError("no number here")


@pytest.mark.parametrize(
    "samples, message, cause",
    [
        ("0.1", "argument 'samples': Can't extract `str` to `Vec`", "Can't extract `str` to `Vec`"),
        (7, "argument 'samples': 'int' object is not an instance of 'Sequence'",
         "'int' object is not an instance of 'Sequence'"),
        ([0.1, "x"], "argument 'samples': must be real number, not str", "must be real number, not str"),
        ([0.1, Unreadable()], "argument 'samples': no number here", "no number here"),
        (collections.deque([0.1, "x"]), "argument 'samples': must be real number, not str",
         "must be real number, not str"),  # read by iterating
    ],
)
def test_a_samples_error_names_the_argument_and_keeps_its_cause(samples, message, cause):
    with pytest.raises(TypeError) as raised:
        CodecBackendHandle.dac().encode_pcm(samples, 44100)
    assert str(raised.value) == message
    assert type(raised.value.__cause__) is TypeError and str(raised.value.__cause__) == cause


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda h: h.encode_pcm([], 44100), "codec error: invalid input: PCM input is empty"),
        (lambda h: h.decode_tokens([0] * 9, 0), "codec error: invalid input: num_codebooks must be > 0"),
        (lambda h: h.decode_tokens([0] * 10, 3),
         "codec error: invalid input: token count 10 is not a positive multiple of num_codebooks 3"),
        (lambda h: h.decode_tokens([], 9),
         "codec error: invalid input: token count 0 is not a positive multiple of num_codebooks 9"),
    ],
)
async def test_content_errors_come_from_the_codec_before_any_fetch(hub, tmp_path, call, text):
    handle = handle_for(hub, tmp_path)
    with pytest.raises(ProviderError) as raised:
        await call(handle)
    assert str(raised.value) == text
    assert raised.value.provider == "codec"
    assert raised.value.status is None and raised.value.detail is None and raised.value.retry_after_ms is None
    assert hub.log() == []


@needs_torch
async def test_round_trip_matches_the_reference_network(hub, tmp_path, tiny_model):
    handle = handle_for(hub, tmp_path)
    reference = dac_models.read_safetensors(tiny_model / "reference.safetensors")
    pcm = [float(x) for x in reference["pcm"].reshape(-1)]
    tokens = await handle.encode_pcm(pcm, 44100)
    # 4096 samples: 8 frames of 3 codebooks, codebook-major.
    assert tokens == [int(t) for t in reference["codes"].reshape(-1)]
    rows = [tokens[k * 8:(k + 1) * 8] for k in range(3)]
    assert rows == reference["codes"][0].tolist()
    decoded = await handle.decode_tokens(tokens, num_codebooks=3)
    assert len(decoded) == 8 * 512
    want = reference["decoded"].reshape(-1)
    scale = float(abs(want).max())
    assert max(abs(a - float(b)) for a, b in zip(decoded, want)) <= 1e-4 * scale
    # A tuple of ints is samples too; 44100 samples are 86 frames.
    tokens = await handle.encode_pcm(tuple(int(i % 3) - 1 for i in range(44100)), 44100)
    assert len(tokens) == 3 * 86 and all(0 <= t < 32 for t in tokens)
    assert len(await handle.decode_tokens(tokens, 3)) == 44032
    assert len(resolves(hub)) == 2


@needs_torch
async def test_a_load_holds_its_weights_once(hub, tmp_path):
    """Each weight is copied out of the mapped checkpoint, and its pages of the file leave resident memory as
    the load goes on: the load's peak stands above its end by about one tensor (copied while its pages are
    still in), not by the whole file. Sixteen 4 MiB codebooks (131072 entries) make the file 64 MiB."""
    wide = tmp_path / "dac-wide"
    subprocess.run([sys.executable, str(pathlib.Path(dac_models.__file__)), "model", str(wide), "--latent", "16",
                    "--codebooks", "16", "--codebook-size", "131072", "--encoder-dim", "4", "--decoder-dim", "32",
                    "--samples", "512"], check=True)
    for name in ("config.json", "model.safetensors"):
        hub.add(REPO, name, (wide / name).read_bytes())
    size = (wide / "model.safetensors").stat().st_size
    # The first handle's load opens the backend library and fetches the files; the second's, measured, finds
    # them in the cache. The first stays, so that nothing it frees lowers the measured end.
    first = handle_for(hub, tmp_path)
    assert len(await first.decode_tokens([0] * 16, 16)) == 512
    second = handle_for(hub, tmp_path)
    reset_peak()  # the peak starts again from here
    assert len(await second.decode_tokens([0] * 16, 16)) == 512
    above = peak_above_now()  # how far the load's peak stood above its end
    assert above < 0.25 * size, (above, size)


@needs_torch
async def test_what_the_loaded_model_refuses(hub, tmp_path):
    handle = handle_for(hub, tmp_path)
    with pytest.raises(ProviderError, match=r"^codec error: invalid input: expected sample rate 44100 Hz, got "
                                            r"48000 Hz -- resample first$"):
        await handle.encode_pcm([0.0] * 1024, 48000)
    with pytest.raises(ProviderError, match=r"^codec error: invalid input: expected num_codebooks 3 \(from loaded "
                                            r"model\), got 8$"):
        await handle.decode_tokens([0] * 16, 8)
    with pytest.raises(ProviderError, match="^codec error: tensorkit error: "):
        await handle.decode_tokens([0, 0, 32, 0, 0, 0], 3)
    # A failed call leaves the handle usable.
    assert len(await handle.decode_tokens([0, 0, 31, 0, 0, 0], 3)) == 1024


@needs_torch
async def test_concurrent_first_calls_fetch_once(hub, tmp_path):
    handle = handle_for(hub, tmp_path)
    results = await asyncio.gather(*(handle.encode_pcm([0.1] * 2048, 44100) for _ in range(3)))
    assert [len(r) for r in results] == [12, 12, 12]
    assert len(resolves(hub)) == 2


@needs_torch
async def test_an_unreachable_hub_is_a_fetch_failure(tmp_path):
    handle = ploven._testing.dac_codec_handle("http://127.0.0.1:9", str(tmp_path / "cache"))
    with pytest.raises(ProviderError, match=f"^codec error: model-hub fetch failed for {REPO}: "):
        await handle.encode_pcm([0.0] * 1024, 44100)


@pytest.mark.skipif(TORCH_BUILT, reason="the libtorch backend is built here")
async def test_without_the_backend_the_codec_is_not_built(hub, tmp_path):
    with pytest.raises(ProviderError, match="^codec error: ploven-audio-codec was built without the DAC codec"):
        await handle_for(hub, tmp_path).encode_pcm([0.0] * 1024, 44100)
    assert hub.log() == []
