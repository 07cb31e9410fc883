"""The agent loop's tool rounds, batch completion and the blocking model wrapper, in one run.

(a) agent round: a model asks for 40 tools at once, each an `async def` that awaits 10 ms, and again each a
    plain `def` that sleeps 10 ms (run on a thread of the module's Python thread pool); the round runs at
    tool concurrency 0, 1 and 8, against the ideal wall times 10 ms, 400 ms and 50 ms (the model is the
    scripted engine model of the test hooks, so the round is all there is). Goal: within 1.2x of the ideal.
(b) complete_batch of 1,000 requests at concurrency 64 against the canned-reply server
    (bench/support/canned_reply.py, in its own process), against 64 `Model.complete` calls gathered, over
    and over, on the same model: requests/s, the peak resident set and the process's thread count during the
    batch. Goal: the batch at >= 0.8x the gathered rate, and no thread per request.
(c) the blocking twin: `BlockingModel.complete` one call at a time from a plain thread, against
    `await Model.complete` one at a time, both on the scripted model.

`run_agent` and `complete_batch` have no blocking form; `BlockingModel` is the blocking face of `complete`.
On a busy machine every figure stretches alike; the ratios hold better than the times. The load average is
printed with the figures. Needs the private test hooks: run with PLOVEN_TESTING=1 (set here when unset)."""

import asyncio
import os
import pathlib
import resource
import subprocess
import sys
import threading
import time

os.environ.setdefault("PLOVEN_TESTING", "1")
import ploven  # noqa: E402
from ploven import BlockingModel, ChatMessage, ToolDef, complete_batch, run_agent  # noqa: E402

hooks = ploven._testing
MESSAGES = [ChatMessage.user("How did the quarter go?")]
REPLY = {"model": "bench", "content": "The figures rose by four percent."}


def thread_count():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


async def wait_10ms(args):
    await asyncio.sleep(0.01)
    return args["i"]


def sleep_10ms(args):
    time.sleep(0.01)
    return args["i"]


async def agent_rounds():
    calls = [{"id": f"c{i}", "name": "wait", "arguments": {"i": i}} for i in range(40)]
    print("-- (a) agent round, 40 tools of 10 ms")
    for form, handler in (("async def", wait_10ms), ("def", sleep_10ms)):
        tool = ToolDef(name="wait", description="waits 10 ms", parameters={"type": "object"}, handler=handler)
        for limit, ideal in ((0, 0.010), (1, 0.400), (8, 0.050)):
            best = float("inf")
            for _ in range(5):
                model = hooks.scripted_model([{"model": "bench", "content": None, "tool_calls": calls}, REPLY])
                began = time.perf_counter()
                await run_agent(model, MESSAGES, tools=[tool], tool_concurrency=limit)
                best = min(best, time.perf_counter() - began)
            print(f"{form:9s} tools, tool_concurrency={limit}: {best * 1e3:7.1f} ms, ideal {ideal * 1e3:5.0f} ms, "
                  f"{best / ideal:4.2f}x (goal <= 1.2)")


async def batch_against_gathered(model):
    requests = [MESSAGES] * 1000
    await complete_batch(model, requests[:64], concurrency=64)  # warms the connections
    best_gathered, best_batch, peak_threads = float("inf"), float("inf"), 0
    for _ in range(3):
        began = time.perf_counter()
        for _ in range(1000 // 64 + 1):
            await asyncio.gather(*(model.complete(MESSAGES) for _ in range(64)))
        best_gathered = min(best_gathered, (time.perf_counter() - began) / ((1000 // 64 + 1) * 64))
        stop = threading.Event()

        def sample():
            nonlocal peak_threads
            while not stop.wait(0.005):
                peak_threads = max(peak_threads, thread_count())

        sampler = threading.Thread(target=sample)
        sampler.start()
        began = time.perf_counter()
        result = await complete_batch(model, requests, concurrency=64)
        best_batch = min(best_batch, (time.perf_counter() - began) / len(requests))
        stop.set()
        sampler.join()
        assert result.success_count == 1000, result.errors[:3]
    rss_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("-- (b) complete_batch of 1,000 at concurrency 64, canned-reply server")
    print(f"64 gathered Model.complete: {1 / best_gathered:9.0f} requests/s")
    print(f"complete_batch:             {1 / best_batch:9.0f} requests/s  {best_gathered / best_batch:4.2f}x gathered "
          f"(goal >= 0.8); peak RSS {rss_mb:.0f} MB; threads during the batch {peak_threads} "
          f"(before any batch: see the line above)")


def blocking_against_awaited():
    model = hooks.scripted_model([REPLY], model_id="bench")
    blocking = BlockingModel(model)
    times = 2000

    async def awaited():
        began = time.perf_counter()
        for _ in range(times):
            await model.complete(MESSAGES)
        return (time.perf_counter() - began) / times

    best_async, best_blocking = float("inf"), float("inf")
    for _ in range(3):
        best_async = min(best_async, asyncio.run(awaited()))
        out = []

        def run():
            began = time.perf_counter()
            for _ in range(times):
                blocking.complete(MESSAGES)
            out.append((time.perf_counter() - began) / times)

        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
        best_blocking = min(best_blocking, out[0])
    print("-- (c) one call at a time on the scripted model")
    print(f"await Model.complete:   {best_async * 1e6:8.1f} us/call")
    print(f"BlockingModel.complete: {best_blocking * 1e6:8.1f} us/call  {best_blocking / best_async:4.2f}x")


async def main():
    print(f"load average: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores; threads at start {thread_count()}")
    await agent_rounds()
    server = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).parent / "support" / "canned_reply.py")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        print(f"threads before the batch: {thread_count()}")
        await batch_against_gathered(hooks.http_json_model(f"http://127.0.0.1:{port}/v1/chat"))
    finally:
        server.stdin.close()
        server.wait(timeout=10)


asyncio.run(main())
blocking_against_awaited()
