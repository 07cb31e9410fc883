"""Custom-provider host dispatch from Python: a capability call that goes through the engine provider and
back into the subclass's `async def` method, against the same method awaited directly.

Workloads (20000 calls, 2000 with --quick):
  D1  `await CustomProvider.generate_image(provider, request)` one after another: the request crosses to
      the host as a dict and the returned dict is decoded into an ImageResult (two hops per call)
  D64 the same with 64 calls in flight at once (asyncio.gather in batches)
  baseline: `await provider.generate_image(request_dict)`, the subclass's own coroutine awaited directly
The capability calls have no blocking form, and a host method must be an `async def`.
Reported: calls per second and microseconds per call for each; the dispatch's own cost is the difference.

Usage: python3 bench/custom_provider_bench.py [--quick]   (build first; the module is found in build/python
or on PYTHONPATH). On a busy machine the hops wait longer for a free core: D1 suffers most, the baseline
least; compare D1 and D64 against each other and against the baseline of the same run."""

import asyncio
import sys
import time

import bench_paths  # noqa: E402,F401  (the built module and tests/ on sys.path)

import ploven  # noqa: E402

QUICK = "--quick" in sys.argv
CALLS = 2000 if QUICK else 20000
RESULT = {"images": [], "timing": {"total_ms": 1}, "metadata": {"ok": True}}


class Images(ploven.CustomProvider):
    async def generate_image(self, request):
        return RESULT


def report(name, seconds, calls):
    print(f"{name:10s} {calls / seconds:12.0f} calls/s {seconds / calls * 1e6:10.1f} us/call")


async def main():
    provider = Images("bench")
    request = ploven.ImageRequest(prompt="a cat", width=512)
    as_dict = {"prompt": "a cat", "width": 512, "parameters": None}
    dispatch = ploven.CustomProvider.generate_image

    start = time.perf_counter()
    for _ in range(CALLS):
        await provider.generate_image(as_dict)
    report("baseline", time.perf_counter() - start, CALLS)

    start = time.perf_counter()
    for _ in range(CALLS):
        await dispatch(provider, request)
    report("D1", time.perf_counter() - start, CALLS)

    start = time.perf_counter()
    for _ in range(CALLS // 64):
        await asyncio.gather(*(dispatch(provider, request) for _ in range(64)))
    report("D64", time.perf_counter() - start, (CALLS // 64) * 64)


if __name__ == "__main__":
    asyncio.run(main())
