"""The asyncio bridge's cost per awaited call, against a baseline measured in the same run.

Ours: a trivial asynchronous method of the module (an engine task that returns its argument),
awaited 100,000 times one after another, and 100 at a time with asyncio.gather.
Baseline: a C++ thread completes a plain asyncio future with loop.call_soon_threadsafe for each
call, taking the interpreter lock to do so.
Goals: sequential >= 2x the baseline's rate, gathered >= 5x.
Awaitable form only: the awaitable road is what is measured (the blocking forms: context_bench, workflow_bench).

Needs the private test hooks: run with PLOVEN_TESTING=1 (set here when unset)."""

import asyncio
import os
import sys
import time

os.environ.setdefault("PLOVEN_TESTING", "1")
import ploven  # noqa: E402

hooks = ploven._testing
CALLS = int(os.environ.get("BRIDGE_BENCH_CALLS", "100000"))
BATCH = 100


async def ours_sequential(count):
    for i in range(count):
        await hooks.async_value(i)


async def ours_gathered(count):
    for start in range(0, count, BATCH):
        await asyncio.gather(*[hooks.async_value(i) for i in range(start, start + BATCH)])


async def baseline_sequential(count):
    loop = asyncio.get_running_loop()
    for i in range(count):
        future = loop.create_future()
        hooks.baseline_complete(loop, future, i)
        await future


async def baseline_gathered(count):
    loop = asyncio.get_running_loop()
    for start in range(0, count, BATCH):
        futures = [loop.create_future() for _ in range(BATCH)]
        for i, future in enumerate(futures):
            hooks.baseline_complete(loop, future, start + i)
        await asyncio.gather(*futures)


def rate(scenario, count):
    """Calls per second, best of three runs."""
    best = float("inf")
    for _ in range(3):
        began = time.perf_counter()
        asyncio.run(scenario(count))
        best = min(best, time.perf_counter() - began)
    return count / best


def main():
    asyncio.run(ours_gathered(2_000))  # warm up: the runtime's threads, caches
    asyncio.run(baseline_gathered(2_000))
    rows = [
        ("sequential", ours_sequential, baseline_sequential, 2.0),
        ("gathered x100", ours_gathered, baseline_gathered, 5.0),
    ]
    failed = False
    for name, ours, baseline, goal in rows:
        ours_rate = rate(ours, CALLS)
        base_rate = rate(baseline, CALLS)
        ratio = ours_rate / base_rate
        verdict = "ok" if ratio >= goal else "BELOW GOAL"
        failed |= ratio < goal
        print(f"{name:14s} ours {ours_rate:10.0f}/s ({1e6 / ours_rate:6.2f} us)   "
              f"baseline {base_rate:10.0f}/s ({1e6 / base_rate:6.2f} us)   "
              f"ratio {ratio:5.2f}x (goal {goal:.0f}x) {verdict}")
    return 1 if failed and os.environ.get("BRIDGE_BENCH_STRICT") else 0


if __name__ == "__main__":
    sys.exit(main())
