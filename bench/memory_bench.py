"""The Python face of the memory store, against baselines measured in the same run.

Workloads (20,000 entries with 384-dimension embeddings from an embedder written in Python, over an
InMemoryBackend; 8 searches in flight at once through asyncio.gather, and one after another):
  M1  Memory.add_many in batches of 1,000: entries per second, against Memory.add_many on a local
      Memory (no embedding: the text hash and the store alone), so the ratio is what the embedding
      hashes add
  M2  Memory.search (banded): searches per second, against Memory.search_local of the same queries (a
      scan of every entry's text hash in the engine: the linear search the bands avoid)
Each with the embedder's `embed` written as `async def` and as a plain `def` (the Memory awaits what it
returns only when it is awaitable). The Memory's methods are awaitable only (no blocking form).
Goal: M2's banded search at least 20x the local linear scan at 20,000 entries.

Usage: python3 bench/memory_bench.py [--quick]   (build first; the module is found in build/python or on
PYTHONPATH)."""

import asyncio
import os
import random
import sys
import time

import bench_paths  # noqa: E402,F401  (the built module and tests/ on sys.path)

from ploven import InMemoryBackend, Memory  # noqa: E402

QUICK = "--quick" in sys.argv
ENTRIES = 2_000 if QUICK else 20_000
QUERIES = 400 if QUICK else 4_000
DIMENSIONS = 384


def make_vectors():
    rng = random.Random(42)
    centres = [[rng.gauss(0, 1) for _ in range(DIMENSIONS)] for _ in range(200)]
    vectors = {}
    for i in range(ENTRIES):
        centre = centres[i % len(centres)]
        vectors[f"text {i}"] = [x + 0.15 * rng.gauss(0, 1) for x in centre]
    for i in range(QUERIES):
        source = vectors[f"text {(i * 7919) % ENTRIES}"]
        vectors[f"query {i}"] = [x + 0.05 * rng.gauss(0, 1) for x in source]
    return vectors


class TableEmbedder:
    """Answers each text with its precomputed vector."""

    def __init__(self, vectors):
        self.vectors = vectors

    async def embed(self, texts):
        return [self.vectors[t] for t in texts]


class PlainTableEmbedder(TableEmbedder):
    """The same with a plain `def embed`."""

    def embed(self, texts):
        return [self.vectors[t] for t in texts]


async def add_all(memory):
    start = time.perf_counter()
    for first in range(0, ENTRIES, 1000):
        await memory.add_many([{"id": f"id{i}", "text": f"text {i}"} for i in range(first, min(ENTRIES, first + 1000))])
    return ENTRIES / (time.perf_counter() - start)


async def search_rate(search, concurrent):
    start = time.perf_counter()
    if concurrent:
        for first in range(0, QUERIES, 8):
            await asyncio.gather(*(search(f"query {i}") for i in range(first, min(QUERIES, first + 8))))
    else:
        for i in range(QUERIES):
            await search(f"query {i}")
    return QUERIES / (time.perf_counter() - start)


async def main():
    vectors = make_vectors()
    memory = Memory(TableEmbedder(vectors), InMemoryBackend())
    local = Memory.local(InMemoryBackend())
    print(f"memory_bench.py: {ENTRIES} entries of {DIMENSIONS} dimensions, {QUERIES} queries, load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    plain = Memory(PlainTableEmbedder(vectors), InMemoryBackend())
    full_rate = await add_all(memory)
    plain_rate = await add_all(plain)
    local_rate = await add_all(local)
    for form, rate in (("async def", full_rate), ("def", plain_rate)):
        print(f"M1 add_many, {form:9s} embed {rate:9.0f} entries/s   local add_many {local_rate:9.0f} entries/s   "
              f"ratio {rate / local_rate:5.2f}")
    scan_memory = Memory(TableEmbedder(vectors), InMemoryBackend())
    await add_all(scan_memory)
    for concurrent in (False, True):
        scan = await search_rate(lambda q: scan_memory.search_local(q, 5), concurrent)
        for form, searched in (("async def", memory), ("def", plain)):
            banded = await search_rate(lambda q: searched.search(q, 5), concurrent)
            flight = "8 in flight" if concurrent else "one by one "
            print(f"M2 {flight} search, {form:9s} embed {banded:8.0f}/s   search_local (linear) {scan:8.0f}/s   "
                  f"ratio {banded / scan:6.1f}")


asyncio.run(main())
