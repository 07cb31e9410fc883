"""The model manager's own cost per call, in a register / load / use cycle over 1,000 small duck-typed models.

Workloads (one manager, 1,000 models whose `load` and `unload` are plain functions that record a flag):
  M1  register: `await manager.register(id, model)` for every model
  M2  load: `await manager.load(id)` for every model, in a pool that holds 500 of them, so that every load
      past the 500th evicts the least-recently-used model (each load and unload calls into Python)
  M3  use: `await manager.ensure_loaded(id)` on loaded models (bookkeeping only, no call into Python)
  M4  status: `await manager.status()` over the 1,000 entries (per entry)
Baseline, in the same run: `await ploven._testing.async_value(0)`, an awaitable that runs an empty task on the
shared runtime, so that the difference is what the manager adds to the bridge every awaitable pays.
Goal: M3 minus the baseline (the manager's own cost per call) at most 5 us. The manager has only awaitable
methods (no blocking forms). Each workload runs quiet and busy (16 other coroutines calling `is_loaded` in a
loop meanwhile); on a busy machine both sides slow alike: read the difference and the ratio.

Usage: python3 bench/manager_bench.py [--quick]   (a build with the test hooks; the module is found in
build/python or on PYTHONPATH). --quick runs one repetition instead of the best of 5.
"""

import asyncio
import os
import sys
import time

os.environ.setdefault("PLOVEN_TESTING", "1")
import bench_paths  # noqa: E402,F401  (the built module and tests/ on sys.path)

import ploven  # noqa: E402

MODELS = 1000
REPEATS = 1 if "--quick" in sys.argv else 5


class Small:
    loaded = False

    def load(self):
        self.loaded = True

    def unload(self):
        self.loaded = False


class AsyncSmall:
    loaded = False

    async def load(self):
        self.loaded = True

    async def unload(self):
        self.loaded = False


async def per_call(calls, make):
    start = time.perf_counter()
    for i in range(calls):
        await make(i)
    return (time.perf_counter() - start) / calls * 1e6


async def cycle():
    manager = ploven.ModelManager(pool_budgets={"cpu": MODELS // 2})
    ids = [f"model-{i}" for i in range(MODELS)]
    models = [Small() for _ in ids]
    register = await per_call(MODELS, lambda i: manager.register(ids[i], models[i], memory_estimate_bytes=1))
    load = await per_call(MODELS, lambda i: manager.load(ids[i]))
    loaded = ids[MODELS // 2:]
    use = await per_call(10 * len(loaded), lambda i: manager.ensure_loaded(loaded[i % len(loaded)]))
    start = time.perf_counter()
    rows = await manager.status()
    status = (time.perf_counter() - start) / len(rows) * 1e6
    assert sum(model.loaded for model in models) == MODELS // 2
    baseline = await per_call(10 * len(loaded), lambda i: ploven._testing.async_value(0))
    own = await asyncio.to_thread(ploven._testing.manager_use_cost, manager, loaded, 10)
    return {"M1 register": register, "M2 load, def": load, "M2 load, async def": await async_loads(ids),
            "M3 use": use, "M4 status": status, "baseline": baseline, "M3 registry": own}


async def async_loads(ids):
    """M2 over models whose load and unload are `async def`."""
    manager = ploven.ModelManager(pool_budgets={"cpu": MODELS // 2})
    models = [AsyncSmall() for _ in ids]
    for model_id, model in zip(ids, models):
        await manager.register(model_id, model, memory_estimate_bytes=1)
    load = await per_call(MODELS, lambda i: manager.load(ids[i]))
    assert sum(model.loaded for model in models) == MODELS // 2
    return load


async def busy(stop, manager):
    while not stop.is_set():
        await manager.is_loaded("x")


async def run(busy_tasks):
    stop = asyncio.Event()
    side = ploven.ModelManager()
    await side.register("x", Small())
    others = [asyncio.ensure_future(busy(stop, side)) for _ in range(busy_tasks)]
    best = None
    for _ in range(REPEATS):
        result = await cycle()
        best = result if best is None else {k: min(best[k], v) for k, v in result.items()}
    stop.set()
    await asyncio.gather(*others)
    return best


def report(label, result):
    own = result["M3 registry"]
    print(f"{label}:")
    for name, micros in result.items():
        print(f"  {name:18s} {micros:8.2f} us/call")
    verdict = "ok" if own <= 5.0 else "OVER"
    ratio = result["M3 use"] / result["baseline"]
    print(f"  M3 through Python: {ratio:.2f}x the baseline awaitable")
    print(f"  manager's own cost per use (the registry alone): {own:.2f} us/call  [{verdict}, goal <= 5 us]")


def main():
    report("quiet", asyncio.run(run(0)))
    report("busy (16 concurrent callers)", asyncio.run(run(16)))


if __name__ == "__main__":
    main()
