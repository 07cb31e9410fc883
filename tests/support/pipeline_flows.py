"""Small workflows for the pipeline tests: a counter stage whose model call reports usage, a stage that waits
at a gate (and records its cancellation), and one that asks for input. Their steps run on the test's event loop, so
asyncio primitives synchronise with them."""

import asyncio

import ploven
from ploven import Event, StopEvent, Workflow, step

START = "ploven::StartEvent"
PATIENCE = 60  # generous bound for "must finish" waits on a loaded machine; never a speed assertion
USAGE = (10, 5, 0.25)  # prompt tokens, completion tokens, cost of one counter stage


class UsageModel(ploven.Model):
    """Each completion reports USAGE's tokens and cost, as a provider's reply would."""

    async def complete(self, messages, options=None):
        prompt, completion, cost = USAGE
        return {"model": "m", "content": "ok", "cost": cost,
                "usage": {"prompt_tokens": prompt, "completion_tokens": completion,
                          "total_tokens": prompt + completion}}


MODEL = UsageModel().with_retry(None)
QUESTION = [ploven.ChatMessage.user("n?")]


def counter(name, amount=1, usage=True):
    """{"n": n} -> {"n": n + amount}; makes one model call reporting USAGE per run when `usage`."""

    @step(accepts=[START])
    async def add(ctx, ev):
        if usage:
            await MODEL.complete(QUESTION)
        return StopEvent(result={"n": ev.n + amount})

    return Workflow(name, [add])


class Gate:
    """A stage workflow that signals `entered` and waits for `release`; `cancelled` is set when its step is
    cancelled while waiting."""

    def __init__(self, name="gate"):
        self.entered = asyncio.Event()
        self.release = asyncio.Event()
        self.cancelled = asyncio.Event()
        self.runs = 0

        @step(accepts=[START])
        async def wait(ctx, ev):
            self.runs += 1
            self.entered.set()
            try:
                await self.release.wait()
            except asyncio.CancelledError:
                self.cancelled.set()
                raise
            return StopEvent(result={"n": ev.n + 100})

        self.workflow = Workflow(name, [wait])


def asking(name="ask"):
    """Asks for input, then finishes with {"n": <the response>}."""

    @step(accepts=[START])
    async def ask(ctx, ev):
        return Event("ploven::InputRequestEvent", request_id="q1", prompt="n?", metadata=None)

    @step(accepts=["ploven::InputResponseEvent"])
    async def answer(ctx, ev):
        return StopEvent(result={"n": ev.response})

    return Workflow(name, [ask, answer])


async def wait_for(awaitable):
    return await asyncio.wait_for(awaitable, PATIENCE)


async def cancelled_if_started(gate):
    """A gate whose step started must have been cancelled (a short time limit may expire, on a loaded
    machine, before the step ever starts)."""
    if gate.entered.is_set():
        await wait_for(gate.cancelled.wait())
