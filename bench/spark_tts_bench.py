"""Spark speech synthesis through SparkTtsBackend against the same BiCodec modules written in
python3-torch, decoding the same tokens with the same weights and thread count, in the same run.

Bundle: a one-layer crafted Qwen2 (tests/support/spark_bundle.py: it emits 32 global tokens, then
FRAMES semantic tokens, then the end token) and BiCodec at its published widths with random weights
(about 625 MB, written to a temporary folder and deleted at the end).
  S1  TtsBackendHandle.synthesize (awaitable; the class has no blocking form) on a loaded engine: the
      whole call (prompt, generation of 33 + FRAMES tokens, BiCodec decoding, WAV) against the
      python3-torch decoding alone of the same 32 global and FRAMES semantic ids. Goal: ours <= 1.1x.
  S0  BiCodec decoding alone (ploven._testing.spark_decode_seconds: the backend's decode of the same
      ids, blocking) against the same baseline. Goal: ours <= 1.05x. The process CPU time of the decodings
      is printed beside the wall time: on a crowded machine it moves less than the wall time.
  S0p the same, each timed decoding on both sides after a pause of --pause seconds (0.5 by default), as a
      service's request after an idle spell meets threads that went to sleep. Goal: ours <= 1.05x.
  S2  four syntheses at once on one backend (busy: generation is serialised, decoding is not): wall time
      per synthesis against the baseline's single decode.
Every row is measured quiet and busy (busy: one spinning process per core for the whole block, the same
load for both sides); S3 is our busy synthesis against our quiet one (and the busy decode against the
quiet one, ours beside python3-torch's). Goals: busy <= 1.2x the baseline under the same load, S3 <= 2x.
The python3-torch side runs in a subprocess (its own libtorch), with the weight normalisation folded once
(as ours is), F.layer_norm and the tanh GELU. Best of REPEAT runs after one warm-up on both sides, in
ROUNDS rounds that alternate the two sides (S0 and the baseline; S1 and S2 run after them).
The machine is shared: the load average is printed; read the ratios.

Usage: python3 bench/spark_tts_bench.py [--frames 100] [--repeat 2] [--rounds 3] [--threads N] [--pause 0.5]
       [--quiet-only] [--decode-only]   (a build
with the test hooks; --threads is the baseline's, by default ours: min(8, usable CPUs / 2), the CPUs of the
affinity mask)
"""

import argparse
import asyncio
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

# The baseline runs with the environment the bench was given: loading ploven's libtorch backend sets
# OpenMP's wait settings in this process's environment, which python3-torch would otherwise inherit.
BASELINE_ENV = dict(os.environ)
os.environ.setdefault("PLOVEN_TESTING", "1")
from bench_paths import ROOT, engine_threads  # noqa: E402  (the built module and tests/ on sys.path)
from busy_load import conditions  # noqa: E402

BASELINE = r'''
import sys, time, importlib.util
import torch
import torch.nn.functional as F
spec = importlib.util.spec_from_file_location("ref", sys.argv[1])
ref = importlib.util.module_from_spec(spec); spec.loader.exec_module(ref)
frames, repeat, threads, pause = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
torch.set_num_threads(threads)
w = ref.read_safetensors(sys.argv[2])
folded = {}
def wn_weight(g, v):
    key = (id(g), id(v))
    if key not in folded:
        folded[key] = ref.__dict__["_wn"](g, v)
    return folded[key]
ref._wn = ref.wn_weight
ref.wn_weight = wn_weight
ref.layer_norm = lambda w_, p, x: F.layer_norm(x, (x.shape[-1],), w_[p + ".weight"], w_[p + ".bias"], 1e-6)
ref.gelu_tanh = lambda y: F.gelu(y, approximate="tanh")
semantic = torch.arange(frames).reshape(1, frames)
glob = torch.arange(32).reshape(1, 32, 1)
best = best_cpu = None
with torch.inference_mode():
    for i in range(repeat + 1):
        if i > 0 and pause > 0:
            time.sleep(pause)
        start, cpu = time.perf_counter(), time.process_time()
        _, _, wave = ref.reference_decode(w, ref.FULL, semantic, glob)
        took, cpu = time.perf_counter() - start, time.process_time() - cpu
        if i > 0:
            best = took if best is None else min(best, took)
            best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
print(best, wave.numel(), best_cpu)
'''


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--decode-only", action="store_true", help="S0 alone")
    parser.add_argument("--threads", type=int, default=engine_threads())
    parser.add_argument("--quiet-only", action="store_true", help="no busy rows")
    parser.add_argument("--pause", type=float, default=0.5, help="seconds before each timed decoding of S0p")
    args = parser.parse_args()

    import ploven
    from ploven import SparkTtsBackend, SparkTtsConfig

    print(f"load average: {os.getloadavg()}")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="spark-bench-"))
    try:
        subprocess.run([sys.executable, str(ROOT / "tests/support/spark_bundle.py"), str(folder), "32",
                        str(args.frames), "--codec", "random-full"], check=True)
        reference = ROOT / "audio/tts/spark/library/tests/bicodec_reference.py"

        def baseline_run(pause=0.0):
            out = subprocess.run([sys.executable, "-c", BASELINE, str(reference),
                                  str(folder / "BiCodec/model.safetensors"), str(args.frames), str(args.repeat),
                                  str(args.threads), str(pause)], check=True, capture_output=True, text=True,
                                 env=BASELINE_ENV).stdout.split()
            return float(out[0]), int(out[1]), float(out[2])

        def low(best, value):
            return value if best is None else min(best, value)

        def measure(name):
            # The two sides alternate, round after round, so that both see the same swings of the machine's load.
            baseline = decode = baseline_cpu = decode_cpu = paused_baseline = paused_decode = None
            pause_ms = round(args.pause * 1000)
            for _ in range(args.rounds):
                took, samples, cpu = baseline_run()
                baseline, baseline_cpu = low(baseline, took), low(baseline_cpu, cpu)
                took, cpu = ploven._testing.spark_decode_seconds(str(folder), args.frames, args.repeat)
                decode, decode_cpu = low(decode, took), low(decode_cpu, cpu)
                if pause_ms > 0:
                    paused_baseline = low(paused_baseline, baseline_run(pause_ms / 1000)[0])
                    took, _ = ploven._testing.spark_decode_seconds(str(folder), args.frames, args.repeat, pause_ms)
                    paused_decode = low(paused_decode, took)

            async def run():
                handle = SparkTtsBackend(SparkTtsConfig(model_dir=str(folder))).to_handle()
                audio = await handle.synthesize("Hello.")  # builds the engine, warms up
                assert len(audio["bytes"]) == 44 + 2 * samples, (len(audio["bytes"]), samples)
                best = None
                for _ in range(args.repeat):
                    start = time.perf_counter()
                    await handle.synthesize("Hello.")
                    took = time.perf_counter() - start
                    best = took if best is None else min(best, took)
                start = time.perf_counter()
                await asyncio.gather(*(handle.synthesize("Hello.") for _ in range(4)))
                busy = (time.perf_counter() - start) / 4
                return best, busy

            print(f"{name}: frames {args.frames} ({samples} samples), threads {args.threads}")
            print(f"  S0 decode: ours {decode * 1000:.0f} ms, python3-torch {baseline * 1000:.0f} ms, "
                  f"ratio {decode / baseline:.2f} (goal <= 1.05); CPU time ours {decode_cpu:.2f} s, "
                  f"python3-torch {baseline_cpu:.2f} s, ratio {decode_cpu / baseline_cpu:.2f}")
            if paused_decode is not None:
                print(f"  S0p decode after {pause_ms} ms idle: ours {paused_decode * 1000:.0f} ms, python3-torch "
                      f"{paused_baseline * 1000:.0f} ms, ratio {paused_decode / paused_baseline:.2f} (goal <= 1.05)")
            if args.decode_only:
                return None, decode, baseline
            ours, busy = asyncio.run(run())
            print(f"  S1 synthesize: ours {ours * 1000:.0f} ms, python3-torch decode {baseline * 1000:.0f} ms, "
                  f"ratio {ours / baseline:.2f} (goal <= 1.10); S1 - S0 {(ours - decode) * 1000:.0f} ms (the generation, "
                  f"prompt and WAV, where the load held still between the two)")
            print(f"  S2 4 at once: {busy * 1000:.0f} ms per synthesis, ratio {busy / baseline:.2f}")
            print(f"  load average: {os.getloadavg()}")
            return ours, decode, baseline

        synthesis, decoding, baselines = {}, {}, {}
        for name, load in conditions(["--quiet-only"] if args.quiet_only else []):
            with load():
                synthesis[name], decoding[name], baselines[name] = measure(name)
        if synthesis.get("busy") and synthesis.get("quiet"):
            print(f"S3 busy / quiet synthesis (ours): {synthesis['busy'] / synthesis['quiet']:.2f}x (goal <= 2x)")
        if decoding.get("busy") and decoding.get("quiet"):
            print(f"   busy / quiet decode alone: ours {decoding['busy'] / decoding['quiet']:.2f}x, python3-torch "
                  f"{baselines['busy'] / baselines['quiet']:.2f}x")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
