"""Model download throughput against curl, in the same run.

Workloads (a file generated at start, served from a local mock hub whose file host sends with sendfile):
  D1  ModelCache.download of the file (the awaitable; the API has no blocking form; default settings: 8
      byte ranges of 16 MiB at once): MB/s, against curl
      fetching the same file from the same server into the same folder (`curl -L -o`)
  D2  the same with a Python progress receiver (a plain function): MB/s, against curl
The receiver is called on a Python thread and not awaited, so it is a plain function only.
Goal: D1 at least 0.9x curl. On a busy machine both sides slow down alike; the ratio is what to read.

Usage: python3 bench/model_cache_bench.py [--quick] [--size-mb N]   (a build with the test hooks; the module is
found in build/python or on PYTHONPATH). --quick uses 128 MB and one repetition; the default is 1024 MB, best of 3.
"""

import asyncio
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("PLOVEN_TESTING", "1")
from bench_paths import ROOT  # noqa: E402  (the built module and tests/ on sys.path)

import ploven  # noqa: E402

QUICK = "--quick" in sys.argv
SIZE_MB = 128 if QUICK else 1024
if "--size-mb" in sys.argv:
    SIZE_MB = int(sys.argv[sys.argv.index("--size-mb") + 1])
REPEATS = 1 if QUICK else 3
REPO, FILE = "bench/model", "weights.bin"


def make_file(path, size_mb):
    path.parent.mkdir(parents=True, exist_ok=True)
    block = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for i in range(size_mb):
            out.write(block[i % 256:] + block[: i % 256])


def curl_seconds(url, target):
    start = time.perf_counter()
    subprocess.run(["curl", "-s", "-f", "-L", "-o", str(target), url], check=True)
    elapsed = time.perf_counter() - start
    target.unlink()
    return elapsed


def download_seconds(endpoint, work, progress):
    shutil.rmtree(work, ignore_errors=True)
    cache = ploven._testing.model_cache_with_hub(work / "models", endpoint, work / "hub")

    async def timed():
        start = time.perf_counter()
        path = await cache.download(REPO, FILE, progress)
        return path, time.perf_counter() - start

    path, elapsed = asyncio.run(timed())
    assert os.path.getsize(path) == SIZE_MB << 20
    shutil.rmtree(work, ignore_errors=True)
    return elapsed


def main():
    if not hasattr(ploven, "_testing"):
        sys.exit("model_cache_bench needs a build with the test hooks (PLOVEN_TEST_HOOKS)")
    with tempfile.TemporaryDirectory(prefix="ploven-cache-bench-", dir=os.environ.get("BENCH_DIR")) as temp:
        temp = pathlib.Path(temp)
        make_file(temp / "served" / REPO / FILE, SIZE_MB)
        server = subprocess.Popen(
            [sys.executable, str(ROOT / "tests/support/mock_hub.py"), str(temp / "served")],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            ports = json.loads(server.stdout.readline())
            endpoint = f"http://127.0.0.1:{ports['hub']}"
            url = f"{endpoint}/{REPO}/resolve/main/{FILE}"
            curl_seconds(url, temp / "warm.bin")  # the server hashes the file once
            curl = min(curl_seconds(url, temp / "curl.bin") for _ in range(REPEATS))
            plain = min(download_seconds(endpoint, temp / "work", None) for _ in range(REPEATS))
            calls = [0]

            def receiver(downloaded, total):
                calls[0] += 1

            with_progress = min(download_seconds(endpoint, temp / "work", receiver) for _ in range(REPEATS))
        finally:
            server.stdin.close()
            server.wait(timeout=60)
    mb = float(SIZE_MB)
    print(f"file: {SIZE_MB} MB; curl {mb / curl:.0f} MB/s")
    print(f"D1 download             {mb / plain:8.0f} MB/s   {curl / plain:5.2f}x curl (goal >= 0.9x)")
    print(f"D2 download + progress  {mb / with_progress:8.0f} MB/s   {curl / with_progress:5.2f}x curl "
          f"({calls[0] // REPEATS} receiver calls per download)")


if __name__ == "__main__":
    main()
