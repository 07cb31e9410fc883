"""`Model.complete` round trips per second through the model layer's wrappers, against a provider called
directly, in one run.

(a) provider: `complete` on a `Model` over an engine provider that POSTs the request's JSON through the
    stock HTTP transport to a canned-reply server on loopback (bench/support/canned_reply.py, in its own
    process) and reads the reply JSON; the OpenAI-format providers are not part of the module yet, so the
    wire format's own cost is left out. The same cases also run over the scripted engine model of the test
    hooks (no I/O at all), the worst case for every ratio: there (a) is the bare Python -> engine ->
    Python call, which the engine answers on the caller's thread with a done future.
(b) subclass: the same provider behind a Python `Model` subclass whose `async def complete` forwards to it,
    called through an engine wrapper (`with_retry`), so each call crosses the subclass bridge: engine ->
    Python coroutine on the caller's loop -> engine -> Python.
(c) stack: a two-layer `MiddlewareStack` (a retry layer and a Python layer whose `apply` forwards).
(d) cache hit: a `with_cache()` model answering a 50-message request from its table.
Each is measured one call at a time (latency) and as 32 concurrent calls gathered (throughput), and one call
at a time through its blocking form, `BlockingModel(model).complete` from a plain thread. The subclass and the
middleware layer are `async def` only (the module awaits what they return), so they have no `def` form.
Goals: (b) and (c) at most 1.5x the time of (a); a 50-message cache hit at most 1/10 of (a)'s round trip.

On a busy machine every figure stretches alike; the ratios hold better than the times. The load average is
printed with the figures. Needs the private test hooks: run with PLOVEN_TESTING=1 (set here when unset)."""

import asyncio
import os
import pathlib
import subprocess
import sys
import time

os.environ.setdefault("PLOVEN_TESTING", "1")
import ploven  # noqa: E402
from ploven import BlockingModel, ChatMessage, Middleware, MiddlewareStack, Model, RetryConfig  # noqa: E402

hooks = ploven._testing
REPLY = {"model": "bench", "content": "The figures rose by four percent.",
         "usage": {"prompt_tokens": 12, "completion_tokens": 8, "total_tokens": 20}}


class Forward(Model):
    def __new__(cls, *args):
        return super().__new__(cls)

    def __init__(self, inner):
        super().__init__(model_id="forward")
        self.inner = inner

    async def complete(self, messages, options=None):
        return await self.inner.complete(messages, options)


class Pass(Middleware):
    async def apply(self, model, messages, options=None):
        return await model.complete(messages, options)


async def best_seconds(cases, times=200, rounds=9, concurrency=1):
    """The best time per call of each case; the cases take turns, so that a passing load falls on all alike."""
    best = {name: float("inf") for name, _, _ in cases}

    def blocking(model, messages):
        for _ in range(times):
            model.complete(messages)

    for _ in range(rounds):
        for name, model, messages in cases:
            began = time.perf_counter()
            if isinstance(model, BlockingModel):
                await asyncio.to_thread(blocking, model, messages)
            elif concurrency == 1:
                for _ in range(times):
                    await model.complete(messages)
            else:
                for _ in range(times // concurrency):
                    await asyncio.gather(*(model.complete(messages) for _ in range(concurrency)))
            best[name] = min(best[name], (time.perf_counter() - began) / times)
    return best


def cases_over(provider):
    long = [ChatMessage.user(f"Message {i}: how did the quarter go compared with the last one?") for i in range(50)]
    short = [ChatMessage.user("How did the quarter go?")]
    retry = RetryConfig(max_retries=2, initial_delay_ms=1, jitter=False)
    return long, [
        ("(a) provider", provider, short),
        ("(b) subclass", Forward(provider).with_retry(retry), short),
        ("(c) stack", MiddlewareStack().with_retry(retry).layer(Pass()).apply(provider), short),
        ("(d) cache hit, 50 messages", provider.with_cache(), long),
    ]


async def measure(title, provider):
    long, cases = cases_over(provider)
    await cases[3][1].complete(long)  # fills the cache
    await asyncio.to_thread(BlockingModel(cases[3][1]).complete, long)
    blocking = [(f"{name}, blocking", BlockingModel(model), messages) for name, model, messages in cases]
    for label, concurrency in (("one at a time", 1), ("32 gathered", 32)):
        best = await best_seconds(cases + blocking if concurrency == 1 else cases, concurrency=concurrency)
        base = best["(a) provider"]
        print(f"-- {title}, {label}")
        for name, seconds in best.items():
            print(f"{name:40s} {seconds * 1e6:9.1f} us/call  {1 / seconds:10.0f} calls/s  {seconds / base:5.2f}x (a)")
        print(f"goals: (b) {best['(b) subclass'] / base:.2f}x <= 1.5, (c) {best['(c) stack'] / base:.2f}x <= 1.5, "
              f"cache hit {best['(d) cache hit, 50 messages'] / base:.2f}x <= 0.10")


async def main():
    print(f"load average: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    server = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).parent / "support" / "canned_reply.py")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        await measure("canned-reply server", hooks.http_json_model(f"http://127.0.0.1:{port}/v1/chat"))
    finally:
        server.stdin.close()
        server.wait(timeout=10)
    await measure("scripted engine model (no I/O)", hooks.scripted_model([REPLY], model_id="bench"))


asyncio.run(main())
