"""SparkTtsConfig, SparkTtsBackend and the TtsBackendHandle they make: construction and conversions, the
options of `synthesize`, and a synthesis end to end on a tiny crafted bundle with the full-size codec
(tests/support/spark_bundle.py; its zero-sparse codec decodes to silence), with the memory its load holds."""

import dataclasses
import subprocess
import sys
from pathlib import Path

import pytest

import ploven
from ploven import ProviderError, SparkTtsBackend, SparkTtsConfig
from support.process_memory import peak_above_now, reset_peak

SUPPORT = Path(__file__).parent / "support"


def test_config_defaults_repr_and_read_only_fields():
    config = SparkTtsConfig()
    assert (config.model_id, config.model_dir, config.revision) == ("SparkAudio/Spark-TTS-0.5B", None, None)
    assert repr(config) == 'SparkTtsConfig(model_id="SparkAudio/Spark-TTS-0.5B")'
    given = SparkTtsConfig("a\"b\\c\t\u00e9\u0301", model_dir="/m", revision="v1")
    assert (given.model_dir, given.revision) == ("/m", "v1")
    assert repr(given) == 'SparkTtsConfig(model_id="a\\"b\\\\c\\t\u00e9\\u{301}")'
    with pytest.raises(AttributeError):
        given.model_id = "x"
    with pytest.raises(TypeError, match="model_dir"):
        SparkTtsConfig(model_dir=3)


def test_backend_and_handles():
    handle = SparkTtsBackend().to_handle()
    assert (handle.id, handle.provider_kind) == ("spark-tts:SparkAudio/Spark-TTS-0.5B", "tts")
    assert SparkTtsBackend(SparkTtsConfig(model_id="")).to_handle().id == "spark-tts:"
    assert repr(SparkTtsBackend(config=None)) == "SparkTtsBackend()"
    with pytest.raises(TypeError, match="config"):
        SparkTtsBackend({"model_id": "x"})
    with pytest.raises(TypeError):
        ploven.TtsBackendHandle()


@dataclasses.dataclass
class Voice:
    voice: str
    speed: float


async def test_options_are_converted_before_anything_runs(tmp_path):
    handle = SparkTtsBackend(SparkTtsConfig(model_dir=str(tmp_path))).to_handle()
    accepted = [None, {"speed": 1.5, "whatever": object()}, {"model": None}, Voice("v", 2), {"speed": 1},
                {"model": {"kokoro82m": object()}}]
    for options in accepted:
        with pytest.raises(ProviderError, match="^tts error: tts model load failed: config: read "):
            await handle.synthesize("hi", options)
    refused = [{"model": "Kokoro82m"}, {"sample_rate": -1}, {"sample_rate": 2 ** 32}, {1: "x"}, [("voice", "a")],
               "voice", ploven.TtsOptions(voice="a")]
    for options in refused:
        with pytest.raises(ValueError, match="^invalid TtsOptions: "):
            handle.synthesize("hi", options)
    with pytest.raises(TypeError, match="text"):
        handle.synthesize(b"hi")
    assert await handle.is_loaded() is False


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    root = tmp_path_factory.mktemp("spark")
    subprocess.run([sys.executable, str(SUPPORT / "spark_bundle.py"), str(root), "32", "4", "--codec", "full"],
                   check=True)
    return root


async def test_synthesis_end_to_end(bundle):
    backend = SparkTtsBackend(SparkTtsConfig(model_dir=str(bundle)))
    first, second = backend.to_handle(), backend.to_handle()
    assert await first.is_loaded() is False
    audio = await first.synthesize("Hello.")
    assert list(audio) == ["bytes", "format", "sample_rate", "channels"]
    assert (audio["format"], audio["sample_rate"], audio["channels"]) == ("wav", 16000, 1)
    assert audio["bytes"][:4] == b"RIFF" and len(audio["bytes"]) == 44 + 2 * 4 * 320
    assert await second.is_loaded() is True
    assert await SparkTtsBackend(SparkTtsConfig(model_dir=str(bundle))).to_handle().is_loaded() is False
    assert await second.synthesize("Hello.", {"voice": "x"}) == audio
    await first.unload()
    assert await first.is_loaded() is True


async def test_a_codec_load_holds_its_weights_once(bundle):
    """The codec's weights are copied out of its mapped file as the engine is built (by the first synthesis),
    and each copied tensor's pages of the file leave resident memory as it goes: the build's peak is about one
    copy of the weights, not two. The bundle's language model is tiny, so the codec's weights make the peak."""
    config = SparkTtsConfig(model_dir=str(bundle))
    await SparkTtsBackend(config).to_handle().synthesize("Hello.")  # maps libtorch; its engine goes with it
    codec = bundle / "BiCodec" / "model.safetensors"
    handle = SparkTtsBackend(config).to_handle()
    reset_peak()  # the peak starts again from here
    audio = await handle.synthesize("Hello.")
    above = peak_above_now()  # how far the build's peak stood above its end
    assert above < 0.25 * codec.stat().st_size, (above, codec.stat().st_size)
    assert len(audio["bytes"]) == 44 + 2 * 4 * 320
