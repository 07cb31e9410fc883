"""Content byte streams from Python, against a plain file read measured in the same run.

Workloads (100 MB, 10 MB with --quick):
  F1  ContentStore.local_file(...).fetch_stream(handle) read with `async for`: MB/s, and the growth of the
      process's peak RSS while it runs. The store reads the file one chunk of at most 4 KiB per read and
      each chunk is one item of the loop, so this is 25,600 reads and items for 100 MB
  F2  the same content through a Python byte iterator: a `custom` store whose fetch_stream callback returns
      an async generator reading the file in 64 KiB blocks, pumped into an engine stream and read back with
      `async for` (both bridges, engine to Python and Python to engine)
  baseline: the same file read in 64 KiB blocks with open(...).readinto (the least a streaming Python
      reader costs)
`fetch_stream` has no blocking form, and a `custom` store takes `async def` callbacks only.
Goals: MB/s at least 0.25x the baseline's for F1 and 0.5x for F2, peak RSS growth under 16 MB. The load
average is printed with the figures (quiet or busy machine).

Usage: python3 bench/content_bench.py [--quick]   (build first; the module is found in build/python or on
PYTHONPATH). On a busy machine the MB/s of both sides fall together; the ratio is what is compared."""

import asyncio
import os
import pathlib
import resource
import sys
import tempfile
import time

import bench_paths  # noqa: E402,F401  (the built module and tests/ on sys.path)

from ploven import ContentHandle, ContentKind, ContentStore  # noqa: E402

QUICK = "--quick" in sys.argv
SIZE = (10 if QUICK else 100) * 1024 * 1024
BLOCK = 64 * 1024
REPEATS = 1 if QUICK else 3


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def write_file(path):
    block = bytes(range(256)) * (BLOCK // 256)
    with open(path, "wb") as f:
        for _ in range(SIZE // BLOCK):
            f.write(block)


def plain_read(path):
    buffer = bytearray(BLOCK)
    view = memoryview(buffer)
    total = 0
    start = time.perf_counter()
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(view):
            total += n
    assert total == SIZE
    return time.perf_counter() - start


async def stream_read(store, handle):
    total = 0
    start = time.perf_counter()
    async for chunk in await store.fetch_stream(handle):
        total += len(chunk)
    assert total == SIZE, total
    return time.perf_counter() - start


def python_iterator_store(path):
    async def blocks():
        with open(path, "rb") as f:
            while block := f.read(BLOCK):
                yield block

    async def fetch_stream(handle):
        return blocks()

    async def unused(*args):
        raise NotImplementedError

    return ContentStore.custom(put=unused, resolve=unused, fetch_bytes=unused, fetch_stream=fetch_stream)


def report(name, seconds, baseline, rss_growth, goal):
    rate = SIZE / seconds / 1e6
    base_rate = SIZE / baseline / 1e6
    ratio = rate / base_rate
    print(f"{name:3} {rate:9.1f} MB/s   baseline {base_rate:9.1f} MB/s   ratio {ratio:5.2f}x "
          f"(goal >= {goal}x {'ok' if ratio >= goal else 'MISSED'})   peak RSS growth {rss_growth:6.1f} MB "
          f"(goal < 16 MB {'ok' if rss_growth < 16 else 'MISSED'})")


async def main():
    print(f"load average: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as directory:
        path = pathlib.Path(directory) / "content.bin"
        write_file(path)
        baseline = min(plain_read(path) for _ in range(REPEATS))
        store = ContentStore.local_file(pathlib.Path(directory) / "store")
        handle = await store.put(path)

        before = peak_rss_mb()
        f1 = min([await stream_read(store, handle) for _ in range(REPEATS)])
        report("F1", f1, baseline, peak_rss_mb() - before, 0.25)

        before = peak_rss_mb()
        custom = python_iterator_store(path)
        f2 = min([await stream_read(custom, ContentHandle("f", ContentKind.Other)) for _ in range(REPEATS)])
        report("F2", f2, baseline, peak_rss_mb() - before, 0.5)


asyncio.run(main())
