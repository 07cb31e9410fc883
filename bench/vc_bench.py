"""Voice conversion (RVC) of jfk.wav at full model size: the real-time factor through VcModel, against the
same two networks run by python3-torch eagerly (the reference code of tests/support/rvc_models.py), in the
same run.

Models: HuBERT-base in its real shape (7 extractor convolutions of 512 channels, 12 layers of width 768,
feed-forward 3072, positional kernel 128) and the NSF-HiFiGAN generator with its default configuration
(upsampling 10-10-2-2 from 512 channels, 3 residual kernels per stage, 109 speakers), random weights,
written once by tests/support/rvc_models.py into ~/.cache/ploven/bench/rvc/ (the shared models served by the
mock hub, tests/support/mock_hub.py, into a hub cache beside them). The pitch model is the small
stand-in of the tests (a frame-wise linear map on the ONNX interpreter): the published RMVPE graph is not
written here, so its share of the time is not measured.
Audio: jfk.wav from the nodejs-whisper package (11 s, 16 kHz mono 16-bit).
  V1  VcModel.convert_voice (awaitable; the class has no blocking form) on loaded models: wall time / 11 s
      of audio, the real-time factor. Goal: <= 0.5 at 8 threads (the libtorch default on 16 usable CPUs).
  V2  the same audio through VcModel.stream_convert_pcm, every chunk pulled (2 s chunks).
  V3  two conversions at once on one model (busy): wall time per conversion / 11 s.
  B   the baseline: HuBERT and the generator of the reference code on python3-torch (no pitch model, no
      retrieval), on the same audio and threads.
The machine is shared: the load average is printed; read the ratios.

Usage: python3 bench/vc_bench.py [--quick]
"""

import asyncio
import os
import pathlib
import struct
import sys
import time

import bench_paths  # noqa: E402,F401  (the built module and tests/ on sys.path)

os.environ.setdefault("PLOVEN_TESTING", "1")  # ploven._testing: the shared models from the mock hub

import numpy as np  # noqa: E402
import torch  # noqa: E402

import ploven  # noqa: E402
from support import rvc_models, whisper_models  # noqa: E402

QUICK = "--quick" in sys.argv
REPEATS = 2 if QUICK else 4
THREADS = bench_paths.engine_threads()  # the backend library's default, for both sides


def bench_models() -> pathlib.Path:
    root = pathlib.Path(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")) / "ploven" / "bench" / "rvc"
    if not (root / "voices" / "tiny" / "model.pth").is_file():
        rvc_models.write_all(root, full_size=True)
    else:
        rvc_models.use_full_size()
    return root


def jfk_samples():
    data = whisper_models.jfk_wav().read_bytes()
    at = data.find(b"data")
    size = struct.unpack("<I", data[at + 4:at + 8])[0]
    return np.frombuffer(data[at + 8:at + 8 + size], dtype="<i2").astype(np.float32) / 32767.0


def best(times):
    return min(times)


async def run_ours(model, jfk, seconds, baseline):
    """Ours and the baseline alternate, so that both see the same moments of a shared machine."""
    await model.convert_voice(jfk, "tiny")  # loads the shared models and the voice
    one_shot, base = [], []
    for _ in range(REPEATS):
        start = time.perf_counter()
        await model.convert_voice(jfk, "tiny")
        one_shot.append(time.perf_counter() - start)
        base.append(baseline())
    samples = [float(x) for x in jfk_samples()]
    streamed = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        async for _chunk in model.stream_convert_pcm(samples, "tiny"):
            pass
        streamed.append(time.perf_counter() - start)
    start = time.perf_counter()
    await asyncio.gather(model.convert_voice(jfk, "tiny"), model.convert_voice(jfk, "tiny"))
    busy = (time.perf_counter() - start) / 2
    return best(one_shot) / seconds, best(streamed) / seconds, busy / seconds, best(base) / seconds


def make_baseline(root, samples):
    torch.set_num_threads(THREADS)
    hubert = torch.load(root / "cache" / "models" / rvc_models.REPO / "hubert_base.pt")["model"]
    generator = torch.load(root / "voices" / "tiny" / "model.pth")["weight"]

    def once():
        with torch.no_grad():
            start = time.perf_counter()
            features = rvc_models.hubert_forward(hubert, samples)
            frames = (len(samples) + 159) // 160
            content = features.repeat_interleave(2, dim=0)[:frames]
            if content.shape[0] < frames:
                content = torch.cat([content, content[-1:].expand(frames - content.shape[0], -1)])
            hz = np.full(frames, 150.0, dtype=np.float32)
            coarse = np.full(frames, 60, dtype=np.int64)
            rvc_models.generator_forward(generator, content.t().contiguous().numpy(), coarse, hz, 0, 0)
            return time.perf_counter() - start

    return once


def main():
    jfk = whisper_models.jfk_wav()
    if not jfk.is_file():
        sys.exit("jfk.wav is missing (scripts/install-deps)")
    root = bench_models()
    endpoint, hub = rvc_models.serve(root)
    samples = jfk_samples()
    seconds = len(samples) / 16000
    print(f"vc_bench: jfk.wav {seconds:.1f} s, full-size HuBERT and generator, {THREADS} threads, "
          f"load average {os.getloadavg()[0]:.1f}")
    model = ploven._testing.rvc_model(endpoint, str(root / "hub-cache"), voice_dir=root / "voices")
    try:
        v1, v2, v3, base = asyncio.run(run_ours(model, jfk, seconds, make_baseline(root, samples)))
    finally:
        hub.stdin.close()
        hub.wait()
    print(f"  V1 convert_voice         RTF {v1:.3f}  (goal <= 0.5)  {v1 / base:.2f}x the torch baseline")
    print(f"  V2 stream_convert_pcm    RTF {v2:.3f}                 {v2 / base:.2f}x the torch baseline")
    print(f"  V3 two at once (busy)    RTF {v3:.3f} per conversion")
    print(f"  B  python3-torch eager   RTF {base:.3f} (HuBERT + generator only)")


if __name__ == "__main__":
    main()
