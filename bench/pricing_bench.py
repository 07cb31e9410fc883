"""Prices and usage recording as Python code uses them, each against a baseline measured in the same run.

(a) `lookup_pricing` calls per second, from one thread and from 16 threads at once, against a plain dict
    lookup of the same ids (`dict.get` on a dict of ModelPricing objects): the Python-level cost of a
    registry read (argument conversion, canonical id, a new ModelPricing).
(b) `embed` round trips through an OpenAI-compatible embedding model against a canned-reply server on
    loopback (bench/support/canned_reply.py, its own process): bare, wrapped in UsageRecordingEmbeddingModel
    with a NoopUsageEmitter, with a plain Python `emit`, and with an `async def emit`; plus the blocking form
    (BlockingEmbeddingModel). The recording cost per call is the difference to bare.
`lookup_pricing` is synchronous only; only bare runs blocking, as BlockingEmbeddingModel wraps an EmbeddingModel only.
The engine-side figures (16-thread registry lookups against a bare map, goal <= 3x; recording cost in
nanoseconds) are bench/pricing_bench.cpp's. On a busy machine every figure stretches alike; the load
average is printed with them."""

import asyncio
import os
import pathlib
import subprocess
import sys
import threading
import time

from ploven import (
    BlockingEmbeddingModel,
    ModelPricing,
    NoopUsageEmitter,
    OpenAiCompatConfig,
    OpenAiCompatProvider,
    UsageEmitter,
    UsageRecordingEmbeddingModel,
    lookup_pricing,
    register_pricing,
)

IDS = ["gpt-4o", "gpt-4o-mini", "openai/gpt-4o-2024-08-06", "bench-model-a", "unknown-x"]


def per_second(threads, calls, body):
    barrier = threading.Barrier(threads + 1)

    def run():
        barrier.wait()
        body(calls)

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    return threads * calls / (time.perf_counter() - start)


def lookups():
    register_pricing("bench-model-a", ModelPricing(input_per_million=1.0, output_per_million=2.0))
    table = {i: lookup_pricing(i) for i in IDS}

    def registry(n):
        for k in range(n):
            lookup_pricing(IDS[k % 5])

    def plain(n):
        for k in range(n):
            table.get(IDS[k % 5])

    for threads in (1, 16):
        calls = 200000 // threads
        r, p = per_second(threads, calls, registry), per_second(threads, calls, plain)
        print(f"(a) {threads:2d} thread(s): lookup_pricing {r / 1e6:6.2f}M/s, dict.get {p / 1e6:6.2f}M/s, "
              f"ratio {p / r:5.2f}")


class Counting(UsageEmitter):
    def __init__(self):
        self.count = 0

    def emit(self, event):
        self.count += 1


class AsyncCounting(Counting):
    async def emit(self, event):
        self.count += 1


async def timed(model, calls):
    start = time.perf_counter()
    for _ in range(calls):
        await model.embed(["a text"])
    return (time.perf_counter() - start) / calls


def timed_blocking(model, calls):
    start = time.perf_counter()
    for _ in range(calls):
        model.embed(["a text"])
    return (time.perf_counter() - start) / calls


def embeddings(port):
    config = OpenAiCompatConfig(provider_name="bench", base_url=f"http://127.0.0.1:{port}/v1", api_key="k",
                                default_model="m")
    bare = OpenAiCompatProvider(config=config).embedding_model(model="m", dimensions=8)
    cases = {
        "bare": bare,
        "recorded, NoopUsageEmitter": UsageRecordingEmbeddingModel(bare, NoopUsageEmitter(), "bench"),
        "recorded, plain emit": UsageRecordingEmbeddingModel(bare, Counting(), "bench"),
        "recorded, async def emit": UsageRecordingEmbeddingModel(bare, AsyncCounting(), "bench"),
    }
    calls = 2000

    async def run_async():
        for model in cases.values():
            await timed(model, 200)  # warm the connection
        return {name: min([await timed(model, calls) for _ in range(3)]) for name, model in cases.items()}

    results = asyncio.run(run_async())
    blocking_bare = BlockingEmbeddingModel(bare)
    timed_blocking(blocking_bare, 200)
    results["blocking bare"] = min(timed_blocking(blocking_bare, calls) for _ in range(3))
    base = results["bare"]
    for name, seconds in results.items():
        extra = (seconds - base) * 1e6 if name.startswith("recorded") else 0.0
        print(f"(b) {name:30s} {seconds * 1e6:8.1f} us/call  {1 / seconds:9.0f} calls/s"
              + (f"  recording +{extra:6.1f} us" if name.startswith("recorded") else ""))


def main():
    print(f"load average: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    lookups()
    server = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).parent / "support" / "canned_reply.py"),
                               "embeddings"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        embeddings(int(server.stdout.readline()))
    finally:
        server.stdin.close()
        server.wait(timeout=10)


main()
