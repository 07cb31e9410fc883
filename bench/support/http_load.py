"""The Python side of bench/http_bench.cpp: the same load (small JSON POSTs, a fixed number of coroutines)
from Debian's aiohttp client and from ploven's stock client through the asyncio bridge (the private test
hook `http_send`). Prints one tab-separated line per client (the best of three runs): name, requests/s, p50 ms, p99 ms, ok.

    http_load.py PORT TOTAL CONCURRENCY"""

import asyncio
import os
import sys
import time

os.environ.setdefault("PLOVEN_TESTING", "1")

BODY = b'{"model":"bench-1","messages":[{"role":"user","content":"hello there"}],"max_tokens":16}'
HEADERS = [("content-type", "application/json")]


async def run(send, total, concurrency):
    """Runs `total` sends from `concurrency` coroutines; returns (seconds, latencies in ms, failures)."""
    issued = 0
    latencies = []
    failures = 0

    async def worker():
        nonlocal issued, failures
        while issued < total:
            issued += 1
            started = time.perf_counter()
            try:
                if not await send():
                    failures += 1
            except Exception:
                failures += 1
            latencies.append((time.perf_counter() - started) * 1000)

    began = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return time.perf_counter() - began, latencies, failures


def report(name, total, outcome):
    seconds, latencies, failures = outcome
    latencies.sort()
    p50 = latencies[len(latencies) // 2]
    p99 = latencies[min(len(latencies) - 1, len(latencies) * 99 // 100)]
    print(f"{name}\t{total / seconds:.1f}\t{p50:.3f}\t{p99:.3f}\t{int(failures == 0)}", flush=True)


async def with_aiohttp(url, total, concurrency):
    import aiohttp

    connector = aiohttp.TCPConnector(limit=concurrency)
    async with aiohttp.ClientSession(connector=connector) as session:
        async def send():
            async with session.post(url, data=BODY, headers=dict(HEADERS)) as reply:
                await reply.read()
                return reply.status == 200

        await run(send, 2000, concurrency)  # warm-up
        return best_of_three([await run(send, total, concurrency) for _ in range(3)])


def best_of_three(outcomes):
    return min(outcomes, key=lambda outcome: outcome[0])


async def with_ploven(url, total, concurrency):
    import ploven

    hooks = ploven._testing
    handle = hooks.http_client()

    async def send():
        reply = await hooks.http_send(handle, "POST", url, HEADERS, BODY)
        return reply["status"] == 200

    await run(send, 2000, concurrency)  # warm-up
    return best_of_three([await run(send, total, concurrency) for _ in range(3)])


def main():
    port, total, concurrency = (int(a) for a in sys.argv[1:4])
    url = f"http://127.0.0.1:{port}/v1/chat/completions"
    report("aiohttp client", total, asyncio.run(with_aiohttp(url, total, concurrency)))
    report("ploven from Python (bridge)", total, asyncio.run(with_ploven(url, total, concurrency)))


if __name__ == "__main__":
    main()
