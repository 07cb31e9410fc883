"""The local engines after a neighbour's burst of work on the same CPUs, side by side with each engine's own tool,
as a deployed process meets one (a build, a batch job, another service beside it).

The bench pins itself, and so everything it starts, to 4 CPUs of its mask; both sides run 4 threads. The two
sides alternate, one call each at a time, each call meeting the same condition:
  after X ms  a neighbour (one spinning process per CPU of the 4) keeps them busy for 1 s and stops X ms
              before the call (X = 50, 100)
  pause       a pause of 300 ms before the call, no neighbour
  busy        the neighbour's spinners on every CPU of the 4 all the while (the tools poll at level 0 there,
              as in the engines' own benches)
  pinned      the host's other CPUs busy all the while (a spinner on each), the 4 quiet
Rows (TRIES calls a side in each condition; medians and the slowest call):
  N1 llama.cpp: LlamaCppProvider.complete, a 128-token prompt and 64 generated (llamacpp_bench's work and
     model), against llama-completion's total time after loading.
  N2 whisper.cpp: WhisperCppProvider.transcribe, 11 s of audio on the tiny model (whispercpp_bench's work),
     against whisper-cli's total time less its load time.
  The ONNX Runtime's row is embed_bench's --neighbour table (the Runtime's own Run is C++).
Goals: after a burst, ours <= 1.10x the tool on the median and no call over 1.5x the tool's median; after the
pause <= 1.05x; busy and pinned as the engines' own benches (<= 1.2x).
A tool's process starts as the call does: its load time (left out of its figure) follows the burst too.

Usage: python3 bench/neighbour_bench.py [--tries N] [--only llama|whisper] [--conditions 50,100,pause,busy,pinned]   (a build with the test hooks)
"""

import asyncio
import os
import signal
import subprocess
import sys
import time

os.environ.setdefault("PLOVEN_TESTING", "1")
import bench_paths  # noqa: E402,F401  (the built module and tests/ on sys.path)

MASK = sorted(os.sched_getaffinity(0))[:4]
OTHERS = sorted(set(range(os.cpu_count() or 1)) - set(MASK))
os.sched_setaffinity(0, MASK)  # before the module loads: its engines see the 4 CPUs

import llamacpp_bench  # noqa: E402
import whispercpp_bench  # noqa: E402
import ploven  # noqa: E402
from ploven import ChatMessage, LlamaCppOptions, ModelOptions, TranscriptionRequest  # noqa: E402
from support import whisper_models  # noqa: E402

TRIES = int(sys.argv[sys.argv.index("--tries") + 1]) if "--tries" in sys.argv else 5
ONLY = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else None
THREADS = 4
BURST = 1.0
PAUSE = 0.3
SPIN = "while True: pass"


class Spinners:
    """One spinning process for each CPU of `cpus`, each held to its CPU, stopped (SIGSTOP) until run."""

    def __init__(self, cpus, running=False):
        self.children = []
        for cpu in cpus:
            child = subprocess.Popen([sys.executable, "-c", SPIN], stdin=subprocess.DEVNULL,
                                     preexec_fn=lambda cpu=cpu: os.sched_setaffinity(0, {cpu}))
            self.children.append(child)
        if not running:
            self.stop()
        time.sleep(0.5)  # started (and stopped, or spinning) before the first call

    def stop(self):
        for child in self.children:
            child.send_signal(signal.SIGSTOP)

    def run(self):
        for child in self.children:
            child.send_signal(signal.SIGCONT)

    def close(self):
        for child in self.children:
            child.kill()
        for child in self.children:
            child.wait()


class Condition:
    """What comes before each call: `before()`, within a `with`."""

    def __init__(self, name, after_ms=None, busy_mask=False, busy_others=False):
        self.name, self.after_ms, self.busy_mask, self.busy_others = name, after_ms, busy_mask, busy_others
        self.spinners = []

    def __enter__(self):
        if self.after_ms is not None or self.busy_mask:
            self.neighbour = Spinners(MASK, running=self.busy_mask)
            self.spinners.append(self.neighbour)
        if self.busy_others and OTHERS:
            self.spinners.append(Spinners(OTHERS, running=True))
        return self

    def __exit__(self, *exc):
        for spinners in self.spinners:
            spinners.close()

    def before(self):
        if self.after_ms is not None:
            self.neighbour.run()
            time.sleep(BURST)
            self.neighbour.stop()
            time.sleep(self.after_ms / 1000)
        elif not self.busy_mask and not self.busy_others:
            time.sleep(PAUSE)
        else:
            time.sleep(0.05)


CONDITIONS = [
    ("after 50 ms", dict(after_ms=50)),
    ("after 100 ms", dict(after_ms=100)),
    ("pause 300 ms", {}),
    ("busy", dict(busy_mask=True)),
    ("pinned", dict(busy_others=True)),
]
if "--conditions" in sys.argv:  # a comma-separated choice of the names' first words ("after 50" as "50")
    chosen = sys.argv[sys.argv.index("--conditions") + 1].split(",")
    CONDITIONS = [(n, s) for n, s in CONDITIONS if n.split()[-2 if n.startswith("after") else 0] in chosen]


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def row(label, name, ours, theirs):
    m_ours, m_theirs = median(ours), median(theirs)
    print(f"  {label} {name:>12}: ours median {m_ours * 1000:7.1f} ms (max {max(ours) * 1000:7.1f}), tool median "
          f"{m_theirs * 1000:7.1f} ms (max {max(theirs) * 1000:7.1f}): {m_ours / m_theirs:.2f}x median, "
          f"slowest {max(ours) / m_theirs:.2f}x the tool's median", flush=True)


async def condition_rows(label, ours, theirs):
    """For each condition, TRIES timings of our call (`ours()`, awaited) each beside one run of the engine's
    own tool (`theirs(condition)`, its seconds), then the row."""
    for name, settings in CONDITIONS:
        our_times, tool_times = [], []
        with Condition(name, **settings) as condition:
            for _ in range(TRIES):
                condition.before()
                start = time.perf_counter()
                await ours()
                our_times.append(time.perf_counter() - start)
                condition.before()
                tool_times.append(theirs(condition))
        row(label, name, our_times, tool_times)


async def llama_rows():
    model = llamacpp_bench.bench_model()
    provider = ploven._testing.llama_cpp_provider(LlamaCppOptions(model_path=str(model)), THREADS)
    await provider.load()
    text = await llamacpp_bench.user_text_of_prompt_length(provider)
    messages = [ChatMessage.user(text)]
    options = ModelOptions(max_tokens=llamacpp_bench.GENERATED)
    await provider.complete(messages, options)  # warm-up
    print(f"N1 llama.cpp 128 + 64 tokens, {THREADS} threads on CPUs {MASK}:", flush=True)
    await condition_rows("N1", lambda: provider.complete(messages, options),
                         lambda condition: llamacpp_bench.llama_completion(model, THREADS, text,
                                                                           busy=condition.busy_mask, repeats=1))
    await provider.unload()


async def whisper_rows():
    cache = whispercpp_bench.bench_cache()
    provider = ploven._testing.whisper_cpp_provider(whispercpp_bench.options(cache), THREADS)
    await provider.load()
    request = TranscriptionRequest.from_file(str(whisper_models.jfk_wav()), language="en")
    await provider.transcribe(request)  # warm-up
    print(f"N2 whisper.cpp 11 s of audio, {THREADS} threads on CPUs {MASK}:", flush=True)
    await condition_rows("N2", lambda: provider.transcribe(request),
                         lambda condition: whispercpp_bench.whisper_cli(cache, THREADS)[0])
    await provider.unload()


async def main():
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {TRIES} calls a side per condition")
    if ONLY in (None, "llama"):
        await llama_rows()
    if ONLY in (None, "whisper"):
        await whisper_rows()


if __name__ == "__main__":
    asyncio.run(main())
