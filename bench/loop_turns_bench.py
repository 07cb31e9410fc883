"""Whether other work on the event loop runs on time while a fast stream is drained with `async for`.

Every chunk of a scripted engine model is there before it is asked for (no network), so each pull is
an operation that has already finished: the case that could keep the loop to itself.

  L1  a 10 ms ticker (`await asyncio.sleep(0.01)` in a loop) while 200,000 chunks are drained: the
      largest lateness of a tick, in ms, and the drain's chunks/s against the same drain alone
  L2  `asyncio.wait_for(drain, 0.05)` on a stream of 1,000,000 chunks: seconds until the TimeoutError
  L3  1,000 rounds of "read 10 chunks, then cancel the reader" on streams of 10,000 chunks: seconds from
      the start of the reader to its end (making each scripted stream is not counted)
Goals: L1 lateness <= 20 ms and the drain with the ticker >= 0.8x the drain alone; L2 <= 0.1 s; L3 < 5 s;
quiet and with 8 busy processes.
`async for` only: what is measured is the event loop's turns, which a blocking call does not take part in.

Usage: PYTHONPATH=build-bench/python /usr/bin/python3 bench/loop_turns_bench.py [--no-load]"""

import asyncio
import os
import subprocess
import sys
import time

os.environ.setdefault("PLOVEN_TESTING", "1")

import ploven  # noqa: E402

BUSY_PROCESSES = 8


def stream_of(chunks):
    stream, _ = ploven._testing.scripted_stream([{"delta": "tok "}] * chunks)
    return stream


async def drain(stream):
    count = 0
    async for _ in stream:
        count += 1
    return count


async def l1():
    chunks = 200_000
    began = time.perf_counter()
    assert await drain(stream_of(chunks)) == chunks
    alone = chunks / (time.perf_counter() - began)

    latest = [0.0]
    stop = asyncio.Event()

    async def ticker():
        while not stop.is_set():
            due = time.perf_counter() + 0.01
            await asyncio.sleep(0.01)
            latest[0] = max(latest[0], time.perf_counter() - due)

    stream = stream_of(chunks)  # made before the ticker starts: making it is not draining it
    ticking = asyncio.create_task(ticker())
    await asyncio.sleep(0)
    began = time.perf_counter()
    assert await drain(stream) == chunks
    with_ticker = chunks / (time.perf_counter() - began)
    stop.set()
    await ticking
    return {"L1 lateness ms": latest[0] * 1000, "L1 drain alone chunks/s": alone,
            "L1 drain with ticker chunks/s": with_ticker}


async def l2():
    stream = stream_of(1_000_000)
    began = time.perf_counter()
    try:
        await asyncio.wait_for(drain(stream), 0.05)
        timed_out = False
    except asyncio.TimeoutError:
        timed_out = True
    return {"L2 wait_for s": time.perf_counter() - began, "L2 timed out": float(timed_out)}


async def l3():
    spent = 0.0
    for _ in range(1_000):
        read = [0]

        async def reader(stream):
            async for _ in stream:
                read[0] += 1

        stream = stream_of(10_000)  # making the stream is not timed
        began = time.perf_counter()
        task = asyncio.create_task(reader(stream))
        while read[0] < 10 and not task.done():
            await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        spent += time.perf_counter() - began
    return {"L3 1,000 cancel rounds s": spent}


async def measure():
    figures = {}
    for part in (l1, l2, l3):
        figures.update(await part())
    return figures


def report(title, f):
    print(f"-- {title}", flush=True)
    for name, value in f.items():
        print(f"   {name:<32} {value:14.3f}", flush=True)
    goals = [
        ("L1 lateness <= 20 ms", f["L1 lateness ms"] <= 20),
        ("L1 drain with ticker >= 0.8x alone", f["L1 drain with ticker chunks/s"] >= 0.8 * f["L1 drain alone chunks/s"]),
        ("L2 timed out within 0.1 s", f["L2 timed out"] == 1.0 and f["L2 wait_for s"] <= 0.1),
        ("L3 under 5 s", f["L3 1,000 cancel rounds s"] < 5),
    ]
    for description, met in goals:
        print(f"   {description:<40} {'met' if met else 'NOT MET'}", flush=True)


def main():
    print(f"loop turns benchmark, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}", flush=True)
    report("quiet", asyncio.run(measure()))
    if "--no-load" in sys.argv:
        return
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(BUSY_PROCESSES)]
    try:
        time.sleep(0.5)
        loaded = asyncio.run(measure())
    finally:
        for process in busy:
            process.kill()
            process.wait()
    report(f"with {BUSY_PROCESSES} busy processes", loaded)


if __name__ == "__main__":
    main()
