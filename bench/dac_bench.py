"""DAC encode and decode of 10 s of 44.1 kHz audio through CodecBackendHandle, against the same network
written in python3-torch (tests/support/dac_models.py, written from the codec's description), on one
full-size checkpoint, in the same process and with the same libtorch thread count.

Model: the published DAC 44.1 kHz shape (encoder 64 → 1024, latent 1024, 9 codebooks of 1024, decoder
1536 → 96), random weights, written at start into a temporary folder and served by the mock hub
(tests/support/mock_hub.py); everything is deleted at the end.
Work, the same on both sides, from a Python list of 441000 floats to a Python list and back:
  D1 encode_pcm (awaitable; the class has no blocking form) against encoder + quantizer of the torch
     modules, the list conversions included on both sides. Goal: ours <= 1.1x.
  D2 decode_tokens against codes-to-latents + decoder. Goal: ours <= 1.1x.
  D3 busy: two calls at once (ours on one handle; the baseline on two Python threads), wall time per call.
The machine is shared: the load average is printed; both sides are interleaved, so read the ratios.

Usage: python3 bench/dac_bench.py [--quick]   (a build with the test hooks and the libtorch backend)
"""

import asyncio
import math
import os
import pathlib
import shutil
import sys
import tempfile
import threading
import time

os.environ.setdefault("PLOVEN_TESTING", "1")
import bench_paths  # noqa: E402,F401  (the built module and tests/ on sys.path)

import torch  # noqa: E402

import ploven  # noqa: E402
from support import dac_models  # noqa: E402
from test_model_cache_download import MockHub  # noqa: E402

QUICK = "--quick" in sys.argv
REPEATS = 1 if QUICK else 3
THREADS = bench_paths.engine_threads()  # the backend library's default, for both sides
SAMPLES = 441000
REPO = "descript/dac_44khz"


def write_checkpoint(folder: pathlib.Path) -> pathlib.Path:
    served = folder / "served" / REPO
    served.mkdir(parents=True)
    import argparse
    args = argparse.Namespace(out=str(served), latent=1024, codebooks=9, codebook_size=1024, encoder_dim=64,
                              decoder_dim=1536, samples=2048, seed=5, dtype="f32")
    dac_models.cmd_model(args)
    return served


def baseline_encode(model, pcm):
    with torch.inference_mode():
        codes = model.encode(torch.tensor(pcm, dtype=torch.float32).reshape(1, 1, -1))
    return codes[0].reshape(-1).tolist()


def baseline_decode(model, tokens):
    with torch.inference_mode():
        codes = torch.tensor(tokens, dtype=torch.int64).reshape(1, 9, -1)
        return model.decode(codes).reshape(-1).tolist()


def timed(f, *args):
    start = time.perf_counter()
    out = f(*args)
    return time.perf_counter() - start, out


async def atimed(awaitable):
    start = time.perf_counter()
    out = await awaitable
    return time.perf_counter() - start, out


def baseline_pair(f, *args):
    """Two calls at once on two threads (libtorch releases the interpreter lock)."""
    threads = [threading.Thread(target=f, args=args) for _ in range(2)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return (time.perf_counter() - start) / 2


async def main():
    if not (pathlib.Path(ploven.__file__).resolve().parent / "libploven_torch.so").is_file():
        print("skipped: the libtorch backend is not built (scripts/install-deps, then a fresh CMake configure)")
        return
    torch.set_num_threads(THREADS)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="ploven-dac-bench-"))
    hub = None
    try:
        print(f"load average {os.getloadavg()[0]:.1f} on {len(os.sched_getaffinity(0))} usable CPUs; libtorch threads {THREADS}; "
              f"{REPEATS} interleaved repetitions, best taken", flush=True)
        served = write_checkpoint(folder)
        hub = MockHub(folder / "served")
        handle = ploven._testing.dac_codec_handle(hub.endpoint, str(folder / "hub-cache"))
        model = dac_models.load_model(served / "model.safetensors", 1024, 9, 1024)
        pcm = [0.4 * math.sin(2 * math.pi * 220 * i / 44100) + 0.05 * math.sin(i * 0.37) for i in range(SAMPLES)]

        elapsed, _ = await atimed(handle.encode_pcm(pcm[:4096], 44100))
        print(f"first call (fetch 300 MB from the mock hub, map, build): {elapsed:.2f} s", flush=True)
        baseline_encode(model, pcm[:4096])  # warm-up on both sides

        enc_ours, enc_theirs, dec_ours, dec_theirs = [], [], [], []
        for _ in range(REPEATS):
            t, ours_tokens = await atimed(handle.encode_pcm(pcm, 44100))
            enc_ours.append(t)
            t, their_tokens = timed(baseline_encode, model, pcm)
            enc_theirs.append(t)
            t, ours_pcm = await atimed(handle.decode_tokens(ours_tokens, 9))
            dec_ours.append(t)
            t, their_pcm = timed(baseline_decode, model, ours_tokens)
            dec_theirs.append(t)
        same_codes = sum(a == b for a, b in zip(ours_tokens, their_tokens)) / len(their_tokens)
        scale = max(abs(x) for x in their_pcm) or 1.0
        worst = max(abs(a - b) for a, b in zip(ours_pcm, their_pcm)) / scale
        print(f"{len(ours_tokens)} tokens ({same_codes:.1%} equal to the baseline's), {len(ours_pcm)} samples "
              f"(largest difference {worst:.1e} of the peak)")
        print(f"D1 encode_pcm {min(enc_ours):.2f} s, torch modules {min(enc_theirs):.2f} s: "
              f"{min(enc_ours) / min(enc_theirs):.2f}x (goal <= 1.1x)")
        print(f"D2 decode_tokens {min(dec_ours):.2f} s, torch modules {min(dec_theirs):.2f} s: "
              f"{min(dec_ours) / min(dec_theirs):.2f}x (goal <= 1.1x)", flush=True)

        start = time.perf_counter()
        await asyncio.gather(handle.decode_tokens(ours_tokens, 9), handle.decode_tokens(ours_tokens, 9))
        ours_busy = (time.perf_counter() - start) / 2
        theirs_busy = baseline_pair(baseline_decode, model, ours_tokens)
        print(f"D3 two decodes at once: {ours_busy:.2f} s per call, torch modules {theirs_busy:.2f} s: "
              f"{ours_busy / theirs_busy:.2f}x")
    finally:
        if hub is not None:
            hub.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main())
