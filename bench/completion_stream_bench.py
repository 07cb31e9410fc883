"""Streamed chunks delivered to Python per second: 10,000 small chunks from a scripted engine model (no
network, so the figure is the delivery path alone: engine task, conversion to a dict, the asyncio bridge),
in iterator mode (`async for` over a CompletionStream) and callback mode (`on_chunk` per chunk, as a plain
function and as an `async def`, which is awaited before the next chunk). Streams have no blocking form
(`BlockingModel` offers `complete` only). The baseline in the same run is an `async for` over a plain
Python async generator yielding the same dicts. The goal is at least 50,000 chunks per second. On a
busy machine the figures fall with the CPU share the process gets; the ratio to the baseline stays
meaningful.

    PYTHONPATH=build-bench/python python3 bench/completion_stream_bench.py"""

import asyncio
import os
import time

os.environ.setdefault("PLOVEN_TESTING", "1")

import ploven  # noqa: E402

CHUNKS = 10_000
ROUNDS = 5
SCRIPT = [{"delta": f"tok{i % 97} "} for i in range(CHUNKS)]


async def iterator_mode():
    stream, _ = ploven._testing.scripted_stream(SCRIPT)
    count = 0
    async for _ in stream:
        count += 1
    return count


async def callback_mode():
    seen = []
    done, _ = ploven._testing.scripted_stream(SCRIPT, seen.append)
    await done
    return len(seen)


async def async_callback_mode():
    seen = []

    async def on_chunk(chunk):
        seen.append(chunk)

    done, _ = ploven._testing.scripted_stream(SCRIPT, on_chunk)
    await done
    return len(seen)


async def baseline():
    async def generate():
        for chunk in SCRIPT:
            yield {"delta": chunk["delta"], "tool_calls": [], "citations": [], "artifacts": []}

    count = 0
    async for _ in generate():
        count += 1
    return count


def best_rate(make):
    best = 0.0
    for _ in range(ROUNDS):
        started = time.perf_counter()
        count = asyncio.run(make())
        elapsed = time.perf_counter() - started
        assert count == CHUNKS, count
        best = max(best, count / elapsed)
    return best


def main():
    base = best_rate(baseline)
    print(f"{CHUNKS} chunks, best of {ROUNDS} rounds; goal >= 50,000 chunks/s delivered to Python")
    print(f"{'case':40} {'chunks/s':>12} {'vs base':>8}")
    print(f"{'baseline: Python async generator':40} {base:12.0f} {1.0:8.2f}")
    modes = (("CompletionStream, async for", iterator_mode), ("callback mode, def on_chunk", callback_mode),
             ("callback mode, async def on_chunk", async_callback_mode))
    for name, make in modes:
        rate = best_rate(make)
        print(f"{name:40} {rate:12.0f} {rate / base:8.2f}")


if __name__ == "__main__":
    main()
