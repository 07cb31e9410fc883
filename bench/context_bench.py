"""Context value access from a step: a step that sets and gets a context value 10,000 times, against a
plain dict doing the same in the same process. Prints the time per set+get pair and the ratio, in each
form: a plain `def` step and an `async def` step with the blocking `ctx.set`/`ctx.get`, and an `async def`
step with the awaitable `await ctx.aset`/`await ctx.aget`.

    PYTHONPATH=build/python /usr/bin/python3 bench/context_bench.py
"""

import asyncio
import os
import statistics
import sys
import time

from ploven import StartEvent, StopEvent, Workflow, step

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from dict_baseline import dict_set_get_seconds  # noqa: E402

N = 10_000
REPEATS = 7


def context_loop(ctx):
    start = time.perf_counter()
    for i in range(N):
        ctx.set("k", i)
        ctx.get("k")
    return time.perf_counter() - start


async def awaited_loop(ctx):
    start = time.perf_counter()
    for i in range(N):
        await ctx.aset("k", i)
        await ctx.aget("k")
    return time.perf_counter() - start


def split_loops(ctx):
    start = time.perf_counter()
    for i in range(N):
        ctx.set("k", i)
    middle = time.perf_counter()
    for i in range(N):
        ctx.get("k")
    return middle - start, time.perf_counter() - middle


timings = {"sync step": [], "async step": [], "async step, awaited": [], "set": [], "get": []}


@step
def sync_step(ctx, ev: StartEvent):
    timings["sync step"].append(context_loop(ctx))
    set_time, get_time = split_loops(ctx)
    timings["set"].append(set_time)
    timings["get"].append(get_time)
    return StopEvent(result=None)


@step
async def async_step(ctx, ev: StartEvent):
    timings["async step"].append(context_loop(ctx))
    timings["async step, awaited"].append(await awaited_loop(ctx))
    return StopEvent(result=None)


async def main():
    for _ in range(REPEATS):
        await Workflow("sync", [sync_step]).run()
        await Workflow("async", [async_step]).run()
    baseline = statistics.median(dict_set_get_seconds(N) for _ in range(REPEATS * 3))
    print(f"dict set+get: {baseline * 1e9 / N:.0f} ns per pair")
    for name, values in timings.items():
        median = statistics.median(values)
        line = f"{name}: {median * 1e9 / N:.0f} ns"
        if "step" in name:
            line += f" per set+get pair, {median / baseline:.1f}x the dict (goal: within 20x)"
        print(line)


asyncio.run(main())
