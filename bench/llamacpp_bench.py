"""A local completion through LlamaCppProvider against llama.cpp's own tools, built from the same tree,
on the same model, in the same run.

Model: Qwen2.5-0.5B's layer shapes and vocabulary (151,936 tokens) in a Q4_K_M mix of random quantized
blocks, written once by tests/support/gguf_models.py into ~/.cache/ploven/bench/.
Work: a 128-token prompt (Qwen2.5's chat template around one user message), then 64 generated tokens
with the provider's sampler chain (temperature 0.8, top-p 0.95, min-p 0.05, seed 1234); context 192.
At 4 and 8 threads:
  L1  LlamaCppProvider.complete (awaitable; the class has no blocking form) on a loaded model: the
      whole work (template, tokens, context, prompt, 64 decodes and samplings), against llama-completion
      doing the same (its "total time" after loading: prompt eval, eval and sampling; same chain and seed, --ignore-eos).
      The two sides alternate, one run each at a time: the machine's speed drifts by tens of percent
      within minutes, and runs of one side in a block took its drift for a difference. Goal: ours <= 1.05x
      llama.cpp's.
  L1p the same after a pause of PAUSE seconds in which the process does nothing, as a service meets a
      request that does not follow another at once, against the same llama-completion runs (a fresh
      process at every run, as after any pause). Goal: ours <= 1.05x llama.cpp's.
  L2  time to the first streamed chunk (LlamaCppProvider.stream), against llama-bench's pp128 time, with
      a plain `def` on_chunk and with an `async def` one. Goal: <= prompt time + 5 ms. Beside it, against
      llama-completion's own prompt eval time in L1's runs, which alternate with these (llama-bench runs
      minutes before them, at the machine's speed of then).
  L3  decoding alone for reference: llama-bench tg64 tokens/s, and ours (64 / the token loop's time). Ours
      samples each token (the chain over the 151,936 logits, 3 ms of llama-completion's 18-20 ms a token);
      tg64 does not sample.
  L4  L1 quiet and busy (busy: one spinning process per core for the whole block, the same load for both
      sides, which alternate inside it), and our busy time against our quiet time, beside llama-completion's own.
      Goals: quiet <= 1.05x llama.cpp's, busy <= 1.2x llama.cpp's under the same load, busy <= 2x quiet.
      Busy, llama-completion runs with --poll 0 (its threads wait for work without spinning, as ours do
      on a loaded machine; at that level a thread waiting at ggml's barrier sleeps after a short spin).
      Every busy run is bounded by BUSY_LIMIT seconds: a run beyond it (its threads waiting at ggml's
      barrier for each preempted thread) shows as "did not finish" and the block goes on.
  L5  four completions at once on one provider against one alone, quiet and busy, each side's best of the
      block's rounds (one alone, llama-completion and four at once take turns in each round). Goal: <= 4.4x.
  L6  a request without max_tokens (a stream stopped at its first chunk): time to the first chunk and
      the resident memory while its context is alive, against the same request in a context of the
      model's whole training length (32,768 positions, what such a request was given before its
      context was sized for the prompt and 2048 tokens). Goal: first chunk within 5 ms of the 64-token
      budget's; memory within 64 MiB of it (the cache of 2048 more positions is 24 MiB on this model,
      the rest llama.cpp's compute buffers for the larger batch). Run last, after M, whose peak it
      would raise.
  M   peak resident memory of this process over the loaded model and its runs, against the model file
      + KV cache + 64 MiB; the peak over the single runs (L1-L3) beside the one with L5's four at once
      (each of which holds a context), and llama-completion's own peak on one completion, its whole
      process (both built from the patched tree, where a repacked weight's pages of the mapped file leave
      the resident memory; both hold the vocabulary's tables).
The machine is shared: the load average is printed; both sides slow down alike, so read the ratios.

Usage: python3 bench/llamacpp_bench.py [--quick] [--threads 4,8] [--quiet-only]   (a build with the test hooks;
--quick: one repetition; --threads: other thread counts; --quiet-only: no busy rows)
"""

import asyncio
import json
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
from ploven import ChatMessage, LlamaCppOptions, ModelOptions  # noqa: E402
from support import gguf_models  # noqa: E402
from support.waiting import until  # noqa: E402

QUICK = "--quick" in sys.argv
REPEATS = 1 if QUICK else 3
THREADS = tuple(int(t) for t in sys.argv[sys.argv.index("--threads") + 1].split(",")) if "--threads" in sys.argv else (4, 8)
PROMPT, GENERATED = 128, 64
TOOLS = gguf_models.llama_cpp_tree().parent / "build" / "bin"
BUSY_LIMIT = 120.0  # seconds a busy run may take before it counts as not finished
# Seconds waited after each run of llama.cpp's tools, untimed. The pool policy decides a run's threads from
# the work on its CPUs over the last 100 ms, and a tool's threads spin until its process exits: a run of
# ours begun at once counted them as other work (2-4 CPUs of it, which took a 4-thread run in the 4-CPU
# cgroup down to 2 threads), where the tool itself starts on idle CPUs.
SETTLE = 0.2
PAUSE = 0.5  # seconds of idleness before each of L1p's calls
SYSTEM = "You are Qwen, created by Alibaba Cloud. You are a helpful assistant."


def bench_model() -> pathlib.Path:
    cache = pathlib.Path(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")) / "ploven" / "bench"
    path = cache / "qwen2.5-0.5b-shape-q4_k_m.gguf"
    if not path.exists():
        cache.mkdir(parents=True, exist_ok=True)
        print(f"writing {path} ...", flush=True)
        gguf_models.write_bench(path.with_suffix(".tmp"))
        path.with_suffix(".tmp").rename(path)
    return path


def rss_kib(field: str) -> int:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


async def user_text_of_prompt_length(provider) -> str:
    """A user message that the template makes exactly PROMPT tokens long."""
    words = "the quick brown fox jumps over a lazy dog while seven wise owls count stars".split()
    count = 80
    for _ in range(200):
        text = " ".join(words[i % len(words)] for i in range(count))
        got = (await provider.complete([ChatMessage.user(text)], ModelOptions(max_tokens=1))).usage.prompt_tokens
        if got == PROMPT:
            return text
        count += max(1, PROMPT - got) if got < PROMPT else -max(1, (got - PROMPT) // 2)
    raise RuntimeError("no prompt of 128 tokens found")


async def ours(model, threads, text, between=lambda: None):
    provider = ploven._testing.llama_cpp_provider(LlamaCppOptions(model_path=str(model)), threads)
    await provider.load()
    messages = [ChatMessage.user(text)]
    options = ModelOptions(max_tokens=GENERATED)
    await provider.complete(messages, options)  # warm-up, as llama.cpp's tools do
    whole, first, first_async, loop, paused = [], [], [], [], []
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = await provider.complete(messages, options)
        whole.append(time.perf_counter() - start)
        between()
        assert result.usage.completion_tokens == GENERATED, result.usage
        loop.append(result.timing.execution_ms / 1000)
        arrived = []
        start = time.perf_counter()
        await provider.stream(messages, lambda chunk: arrived.append(time.perf_counter()) if not arrived else None,
                              ModelOptions(max_tokens=1))
        first.append(arrived[0] - start)

        async def on_chunk(chunk):
            if not arrived_async:
                arrived_async.append(time.perf_counter())

        arrived_async = []
        start = time.perf_counter()
        await provider.stream(messages, on_chunk, ModelOptions(max_tokens=1))
        first_async.append(arrived_async[0] - start)
        time.sleep(PAUSE)  # the whole process idle, the event loop too
        start = time.perf_counter()
        await provider.complete(messages, options)
        paused.append(time.perf_counter() - start)
    await provider.unload()
    return min(whole), min(first), min(first_async), GENERATED / min(loop), min(paused)


class FirstChunk(Exception):
    """Ends a stream at its first chunk."""


async def first_chunk(model, threads, text, options=None, **settings):
    """(seconds to the first chunk, resident MiB above the loaded model's while the context is alive) of
    a stream without max_tokens, best of REPEATS."""
    provider = ploven._testing.llama_cpp_provider(LlamaCppOptions(model_path=str(model), **settings), threads)
    await provider.load()
    messages = [ChatMessage.user(text)]
    await provider.complete(messages, ModelOptions(max_tokens=1))  # warm-up: the weights are read in
    loaded = rss_kib("VmRSS")
    times, grown = [], []

    def on_chunk(chunk):
        times.append(time.perf_counter())
        grown.append((rss_kib("VmRSS") - loaded) / 1024)
        raise FirstChunk()

    for _ in range(REPEATS):
        start = time.perf_counter()
        try:
            await provider.stream(messages, on_chunk, options)
        except FirstChunk:
            pass
        times[-1] -= start
        # The stream returns at the raise, while its generation stops at its next step: the next one
        # begins once that context is gone, so that each figure is one context's memory.
        await until(lambda: ploven._testing.native_jobs_running() == 0)
    await provider.unload()
    return min(times), max(grown)


def llama_bench(model):
    out = subprocess.run([str(TOOLS / "llama-bench"), "-m", str(model), "-p", str(PROMPT), "-n", str(GENERATED),
                          "-t", ",".join(map(str, THREADS)), "-r", str(REPEATS), "-o", "json"],
                         check=True, capture_output=True, text=True).stdout
    time.sleep(SETTLE)
    figures = {}
    for row in json.loads(out):
        kind = "pp" if row["n_prompt"] else "tg"
        figures[(kind, row["n_threads"])] = row["avg_ts"]
    return figures


def completion_command(model, threads, text):
    prompt = (f"<|im_start|>system\n{SYSTEM}<|im_end|>\n<|im_start|>user\n{text}<|im_end|>\n"
              "<|im_start|>assistant\n")
    return [str(TOOLS / "llama-completion"), "-m", str(model), "-p", prompt, "-n", str(GENERATED),
            "-t", str(threads), "-c", str(PROMPT + GENERATED), "-b", str(PROMPT + GENERATED),
            "--temp", "0.8", "--top-p", "0.95", "--min-p", "0.05", "--seed", "1234",
            "--samplers", "temperature;top_p;min_p", "--ignore-eos", "-no-cnv", "--simple-io",
            "--no-display-prompt"]


def peak_kib(command):
    """The peak resident memory of `command`'s process, in KiB: the last VmHWM read from its status while it
    runs (every few milliseconds). Not its rusage: a child spawned from this process counts this process's
    peak as its own."""
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    status, peak = pathlib.Path(f"/proc/{child.pid}/status"), 0
    while child.poll() is None:
        try:
            text = status.read_text()
        except OSError:
            break
        if child.poll() is not None:
            break  # a reaped pid's status may be another process's
        for line in text.splitlines():
            if line.startswith("VmHWM:"):
                peak = max(peak, int(line.split()[1]))
        time.sleep(0.002)
    child.wait()
    time.sleep(SETTLE)
    if child.returncode != 0:
        raise RuntimeError(f"{command[0]} exited with {child.returncode}")
    return peak


def llama_completion(model, threads, text, busy=False, repeats=REPEATS, prompts=None):
    """llama-completion's best total time of `repeats` runs; busy: with --poll 0, each run bounded by BUSY_LIMIT
    (inf when one does not finish). `prompts`: a list that gets each run's prompt eval time."""
    best = None
    for _ in range(repeats):
        command = completion_command(model, threads, text) + (["--poll", "0"] if busy else [])
        try:
            run = subprocess.run(command, check=True, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                 timeout=BUSY_LIMIT if busy else None)
        except subprocess.TimeoutExpired:
            time.sleep(SETTLE)
            return float("inf")
        time.sleep(SETTLE)
        log = run.stderr

        def ms(label):
            found = re.search(label + r"\s*=\s*([0-9.]+) ms(?:\s*/\s*(\d+))?", log)
            if found is None:
                raise RuntimeError(f"llama-completion printed no {label!r}:\n{log[-2000:]}")
            return float(found.group(1)) / 1000, int(found.group(2) or 0)

        # llama.cpp's own account of the work after loading: sampling + prompt eval + eval (+ the rest).
        total, _ = ms("total time")
        prompt_s, prompt_tokens = ms("prompt eval time")
        if prompt_tokens != PROMPT:
            print(f"  (llama-completion read the prompt as {prompt_tokens} tokens)")
        if prompts is not None:
            prompts.append(prompt_s)
        best = total if best is None else min(best, total)
    return best


def shown_ms(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds != float("inf") else f"did not finish within {BUSY_LIMIT:.0f} s"


def ratio(ours, theirs):
    return f"{ours / theirs:.2f}x" if float("inf") not in (ours, theirs) else "no ratio"


async def under_load(model, threads, text):
    """L4 and L5: each condition in one block, ours and llama-completion alternating inside it."""
    provider = ploven._testing.llama_cpp_provider(LlamaCppOptions(model_path=str(model)), threads)
    await provider.load()
    messages = [ChatMessage.user(text)]
    options = ModelOptions(max_tokens=GENERATED)
    await provider.complete(messages, options)
    times, their_times = {}, {}
    for name, load in conditions():
        busy = name == "busy"

        async def timed(*runs):
            """Seconds until every run is done; inf past BUSY_LIMIT on the busy block."""
            start = time.perf_counter()
            try:
                await asyncio.wait_for(asyncio.gather(*runs), BUSY_LIMIT if busy else None)
            except asyncio.TimeoutError:
                return float("inf")
            return time.perf_counter() - start

        with load():
            ours_best = theirs_best = together = float("inf")
            for _ in range(REPEATS):
                ours_best = min(ours_best, await timed(provider.complete(messages, options)))
                theirs_best = min(theirs_best, llama_completion(model, threads, text, busy))
                together = min(together, await timed(*(provider.complete(messages, options) for _ in range(4))) / 4)
        times[name], their_times[name] = ours_best, theirs_best
        print(f"  L4 {name}: ours {shown_ms(ours_best)}, llama-completion {shown_ms(theirs_best)}: "
              f"{ratio(ours_best, theirs_best)} (goal <= {'1.05' if name == 'quiet' else '1.2'}x)")
        print(f"  L5 {name}: four at once all done in {shown_ms(together * 4)}, {ratio(together * 4, ours_best)} one alone "
              f"(goal <= 4.4x)")
    if "busy" in times:
        print(f"  L4 busy / quiet (ours): {ratio(times['busy'], times['quiet'])} (goal <= 2x); llama-completion's own: "
              f"{ratio(their_times['busy'], their_times['quiet'])}")
    await provider.unload()


async def main():
    model = bench_model()
    size_mib = model.stat().st_size / 2**20
    kv_mib = 24 * 2 * (PROMPT + GENERATED) * 128 * 2 / 2**20
    print(f"model {model.name}: {size_mib:.0f} MiB; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    probe = ploven._testing.llama_cpp_provider(LlamaCppOptions(model_path=str(model)), 4)
    # The peak starts again here: writing the model file (a first run on this machine) peaks above the runs.
    pathlib.Path("/proc/self/clear_refs").write_text("5")
    base_rss = rss_kib("VmRSS")
    text = await user_text_of_prompt_length(probe)
    peak = rss_kib("VmHWM")
    await probe.unload()
    figures = llama_bench(model)
    for threads in THREADS:
        their_runs, their_prompts = [], []
        whole, first, first_async, decode, paused = await ours(
            model, threads, text,
            lambda: their_runs.append(llama_completion(model, threads, text, repeats=1, prompts=their_prompts)))
        theirs, their_prompt = min(their_runs), min(their_prompts)
        prompt_time = PROMPT / figures[("pp", threads)]
        print(f"{threads} threads:")
        print(f"  L1 complete 128+64: ours {whole * 1000:.1f} ms, llama-completion {theirs * 1000:.1f} ms: "
              f"{whole / theirs:.2f}x (goal <= 1.05x)")
        print(f"  L1p after {PAUSE:.1f} s idle: ours {paused * 1000:.1f} ms, llama-completion {theirs * 1000:.1f} ms: "
              f"{paused / theirs:.2f}x (goal <= 1.05x)")
        print(f"  L2 first chunk {first * 1000:.1f} ms, llama-bench pp128 {prompt_time * 1000:.1f} ms "
              f"({figures[('pp', threads)]:.0f} tokens/s): {(first - prompt_time) * 1000:+.1f} ms (goal <= +5 ms)")
        print(f"  L2 async def on_chunk: first chunk {first_async * 1000:.1f} ms, "
              f"{(first_async - prompt_time) * 1000:+.1f} ms (goal <= +5 ms)")
        print(f"  L2 against llama-completion's prompt eval in the runs alternating with ours ({their_prompt * 1000:.1f} ms): "
              f"first chunk {(first - their_prompt) * 1000:+.1f} ms, async def {(first_async - their_prompt) * 1000:+.1f} ms")
        print(f"  L3 decoding: ours {decode:.1f} tokens/s (with sampling), llama-bench tg64 "
              f"{figures[('tg', threads)]:.1f} tokens/s (without sampling)")
        if threads == THREADS[0]:
            single = max(peak, rss_kib("VmHWM"))
        await under_load(model, threads, text)
    peak = max(peak, rss_kib("VmHWM"))
    grown = (peak - base_rss) / 1024
    their_peak = peak_kib(completion_command(model, THREADS[0], text)) / 1024
    print(f"M peak resident growth {grown:.0f} MiB ({(single - base_rss) / 1024:.0f} MiB over the single runs), against "
          f"model + KV + 64 MiB = {size_mib + kv_mib + 64:.0f} MiB; llama-completion's own peak on one completion: "
          f"{their_peak:.0f} MiB (its whole process; about 8 MiB before it loads)")
    # After M: a context of the training length would raise the peak.
    threads = THREADS[0]
    budget, budget_mib = await first_chunk(model, threads, text, ModelOptions(max_tokens=GENERATED))
    small, small_mib = await first_chunk(model, threads, text)
    whole, whole_mib = await first_chunk(model, threads, text, context_length=32768)
    print(f"L6 no max_tokens, {threads} threads: first chunk {small * 1000:.1f} ms (max_tokens {GENERATED}: "
          f"{budget * 1000:.1f} ms; a context of the training length: {whole * 1000:.1f} ms); resident memory while "
          f"generating +{small_mib:.0f} MiB (max_tokens {GENERATED}: +{budget_mib:.0f} MiB; training length: "
          f"+{whole_mib:.0f} MiB)")


if __name__ == "__main__":
    asyncio.run(main())
