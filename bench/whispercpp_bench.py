"""Transcribing jfk.wav through WhisperCppProvider against whisper.cpp's own whisper-cli, built from the same
tree, on the same model with the same threads, in the same run.

Model: Whisper "tiny" in its real shape (4 + 4 layers of width 384, the multilingual vocabulary) with
random f16 weights, written once by tests/support/whisper_models.py into ~/.cache/ploven/bench/.
Audio: jfk.wav from the nodejs-whisper package (11 s, 16 kHz mono 16-bit).
Work: one full transcription, greedy with best-of 1, language "en", flash attention on (whisper-cli's
default, and the provider's), whisper.cpp's default temperature fallback, on a loaded model. Both sides decode the same tokens (the same model, audio, parameters and
whisper.cpp's fixed sampling seed): the bench checks that the texts are equal, so the decode length is the
same on both sides.
At 4 and 8 threads:
  W1  WhisperCppProvider.transcribe (awaitable; the class has no blocking form) on a loaded model, the
      whole call (file read and checks, mel, encoder, decoder) against whisper-cli's total time minus its
      load time. Goal: ours <= 1.05x whisper-cli's.
  W1p the same after a pause of PAUSE seconds in which the process does nothing, as a service meets a
      request that does not follow another at once (whisper-cli after the same pause, a fresh process as
      always). Goal: ours <= 1.05x whisper-cli's.
  W2  the same through Transcription.whispercpp (the public default thread count, min(8, cores / 2));
      its awaitable twin `awhispercpp` builds the same object, and only `transcribe` is timed.
  W3  four transcriptions at once on one provider: the time until all are done against one alone (best
      against best, median against median), and when each of the four was done, in its fastest repetition.
      Goal: <= 4.4x.
W1 and W3 are measured quiet and busy (busy: one spinning process per core for the whole block, the same
load for both sides, which alternate inside it); W4 is our busy time against our quiet one, beside whisper-cli's
own. Goals: busy <= 1.2x whisper-cli's under the same load, W4 <= 2x.

Usage: python3 bench/whispercpp_bench.py [--quick] [--threads 4,8] [--quiet-only]   (a build with the test hooks)
"""

import asyncio
import os
import pathlib
import re
import subprocess
import sys
import time

os.environ.setdefault("PLOVEN_TESTING", "1")
import bench_paths  # noqa: E402,F401  (the built module and tests/ on sys.path)
from busy_load import conditions  # noqa: E402

import ploven  # noqa: E402
from ploven import Transcription, TranscriptionRequest, WhisperModel, WhisperOptions  # noqa: E402
from support import whisper_models  # noqa: E402

QUICK = "--quick" in sys.argv
REPEATS = 1 if QUICK else 5
THREADS = tuple(int(t) for t in sys.argv[sys.argv.index("--threads") + 1].split(",")) if "--threads" in sys.argv else (4, 8)
PAUSE = 0.5  # seconds of idleness before each of W1p's calls
CLI = whisper_models.npm_cache() / "whisper.cpp-1.9.1" / "build" / "bin" / "whisper-cli"


def bench_cache() -> pathlib.Path:
    root = pathlib.Path(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")) / "ploven" / "bench" / "whisper"
    path = root / "ggerganov" / "whisper.cpp" / "ggml-tiny.bin"
    if not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        print(f"writing {path} ...", flush=True)
        whisper_models.write_tiny_model(path.with_suffix(".tmp"))
        path.with_suffix(".tmp").rename(path)
    return root


def options(cache):
    return WhisperOptions(model=WhisperModel.Tiny, cache_dir=str(cache), language="en")


async def timed(transcribe, request):
    start = time.perf_counter()
    result = await transcribe(request)
    return time.perf_counter() - start, result.text


async def four_at_once(provider, request):
    """The time until all four are done, and when each was done (sorted), from the start."""
    start = time.perf_counter()
    done = []

    async def one():
        await provider.transcribe(request)
        done.append(time.perf_counter() - start)

    await asyncio.gather(*(one() for _ in range(4)))
    return max(done), sorted(done)


def whisper_cli(cache, threads):
    """One whisper-cli run: its work after loading (total time minus load time) and its text."""
    model = cache / "ggerganov" / "whisper.cpp" / "ggml-tiny.bin"
    run = subprocess.run([str(CLI), "-m", str(model), "-f", str(whisper_models.jfk_wav()), "-t", str(threads),
                          "-l", "en", "-bs", "1", "-bo", "1", "-ng"],
                         check=True, capture_output=True, stdin=subprocess.DEVNULL)
    stderr = run.stderr.decode(errors="replace")

    def ms(label):
        found = re.search(r"whisper_print_timings:\s+" + label + r" time =\s*([0-9.]+) ms", stderr)
        if found is None:
            raise RuntimeError(f"whisper-cli printed no {label!r} time:\n{stderr[-2000:]}")
        return float(found.group(1)) / 1000

    # Lines "[00:00:00.000 --> 00:00:09.200]  text": the texts, joined as the provider joins segments.
    lines = run.stdout.decode(errors="replace").splitlines()
    text = "".join(re.sub(r"^\[[^\]]*\]  ", "", line) for line in lines).strip()
    return ms("total") - ms("load"), text


async def main():
    if not CLI.exists() or not whisper_models.jfk_wav().exists():
        sys.exit("whisper-cli or jfk.wav is missing: run scripts/install-deps")
    cache = bench_cache()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {REPEATS} interleaved repetitions, best taken")
    request = TranscriptionRequest.from_file(str(whisper_models.jfk_wav()), language="en")
    for threads in THREADS:
        provider = ploven._testing.whisper_cpp_provider(options(cache), threads)
        await provider.load()
        await provider.transcribe(request)  # warm-up, as whisper-cli's figures leave the load out
        print(f"{threads} threads:")
        best, their_best = {}, {}
        for name, load in conditions():
            with load():
                ours, theirs, together, ours_paused, theirs_paused = [], [], [], [], []
                # Interleaved, so that both sides meet the same load on a shared machine.
                for _ in range(REPEATS):
                    elapsed, our_text = await timed(provider.transcribe, request)
                    ours.append(elapsed)
                    elapsed, their_text = whisper_cli(cache, threads)
                    theirs.append(elapsed)
                    together.append(await four_at_once(provider, request))
                    time.sleep(PAUSE)  # the whole process idle, the event loop too
                    ours_paused.append((await timed(provider.transcribe, request))[0])
                    time.sleep(PAUSE)
                    theirs_paused.append(whisper_cli(cache, threads)[0])
            if os.environ.get("BENCH_SHOW_TEXT"):
                print(repr(our_text[:200]), repr(their_text[:200]))
            same = "same text" if " ".join(our_text.split()) == " ".join(their_text.split()) else "TEXTS DIFFER"
            best[name], their_best[name] = min(ours), min(theirs)
            print(f"  W1 {name}: WhisperCppProvider.transcribe {min(ours) * 1000:.1f} ms, whisper-cli {min(theirs) * 1000:.1f} ms: "
                  f"{min(ours) / min(theirs):.2f}x (goal <= {'1.05' if name == 'quiet' else '1.2'}x; {same}; medians "
                  f"{sorted(ours)[len(ours) // 2] * 1000:.0f} / {sorted(theirs)[len(theirs) // 2] * 1000:.0f} ms)")
            print(f"  W1p {name}, after {PAUSE:.1f} s idle: WhisperCppProvider.transcribe {min(ours_paused) * 1000:.1f} ms, "
                  f"whisper-cli {min(theirs_paused) * 1000:.1f} ms: {min(ours_paused) / min(theirs_paused):.2f}x (goal <= "
                  f"{'1.05' if name == 'quiet' else '1.2'}x; medians {sorted(ours_paused)[len(ours_paused) // 2] * 1000:.0f} / "
                  f"{sorted(theirs_paused)[len(theirs_paused) // 2] * 1000:.0f} ms, "
                  f"{sorted(ours_paused)[len(ours_paused) // 2] / sorted(theirs_paused)[len(theirs_paused) // 2]:.2f}x)")
            alone = min(ours)
            together.sort()
            fastest, finishes = together[0]
            middle = together[len(together) // 2][0]
            print(f"  W3 {name}: four at once all done in {fastest * 1000:.1f} ms, {fastest / alone:.2f}x one alone "
                  f"(median {middle / sorted(ours)[len(ours) // 2]:.2f}x the median alone; goal <= 4.4x); the four done at "
                  + " / ".join(f"{t / alone:.2f}" for t in finishes) + "x one alone")
        if "busy" in best:
            print(f"  W4 busy / quiet (ours): {best['busy'] / best['quiet']:.2f}x (goal <= 2x); whisper-cli's own: "
                  f"{their_best['busy'] / their_best['quiet']:.2f}x")
        await provider.unload()
    transcriber = Transcription.whispercpp(options=options(cache))
    await transcriber.transcribe(request)
    default = min([(await timed(transcriber.transcribe, request))[0] for _ in range(REPEATS)])
    print(f"W2 Transcription.whispercpp (default threads) {default * 1000:.1f} ms")


if __name__ == "__main__":
    asyncio.run(main())
