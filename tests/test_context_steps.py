"""The context inside real workflow steps: values carried from step to step, events routed and streamed,
and many steps of one run writing the same keys at once."""

import asyncio
import dataclasses
import threading

import pytest

import ploven
from ploven import Event, PlovenState, StartEvent, StopEvent, Workflow, step

PATIENCE = 60


class Mid(Event):
    pass


class Done(Event):
    pass


@dataclasses.dataclass
class Tally(PlovenState):
    a: int = 0
    b: str = "0"


@pytest.mark.parametrize("first_async", [False, True])
@pytest.mark.parametrize("second_async", [False, True])
async def test_values_travel_between_steps(first_async, second_async):
    lock = threading.Lock()

    def first_body(ctx, ev):
        ctx.set("n", 1)
        ctx.state["typed"] = Tally(a=1, b="1")
        ctx.session["lock"] = lock
        ctx.set_bytes("raw", b"r")
        return Mid(run_id=ctx.run_id())

    def second_body(ctx, ev):
        return StopEvent(
            result={
                "n": ctx.get("n"),
                "typed": ctx.get("typed").b,
                "lock": ctx.session["lock"] is lock and ctx.get("lock") is lock,
                "raw": ctx.get_bytes("raw") == b"r",
                "same_run": ev.run_id == ctx.run_id(),
            }
        )

    if first_async:

        @step
        async def first(ctx, ev: StartEvent):
            return first_body(ctx, ev)

    else:

        @step
        def first(ctx, ev: StartEvent):
            return first_body(ctx, ev)

    if second_async:

        @step
        async def second(ctx, ev: Mid):
            assert await ctx.aget("n") == 1 and await ctx.session.aget("lock") is lock
            return second_body(ctx, ev)

    else:

        @step
        def second(ctx, ev: Mid):
            return second_body(ctx, ev)

    result = await asyncio.wait_for(Workflow("carry", [first, second]).run(), PATIENCE)
    assert result.result == {"n": 1, "typed": "1", "lock": True, "raw": True, "same_run": True}


async def test_send_event_routes_and_write_event_to_stream_publishes():
    gate = asyncio.Event()

    @step
    async def start(ctx, ev: StartEvent):
        await gate.wait()
        ctx.write_event_to_stream(Event("progress", done=1))
        await ctx.awrite_event_to_stream(Event("progress", done=2))
        ctx.send_event(Mid(value="sent"))
        return None

    @step
    async def finish(ctx, ev: Mid):
        return StopEvent(result=ev.value)

    handler = await Workflow("events", [start, finish]).run_with_handler()
    stream = handler.stream_events()
    gate.set()
    seen = []

    async def read():
        async for event in stream:  # the engine's own lifecycle events come too
            if event.event_type == "progress":
                seen.append(event.to_dict())
            if len(seen) == 2:
                break

    await asyncio.wait_for(read(), PATIENCE)
    assert (await asyncio.wait_for(handler.result(), PATIENCE)).result == "sent"
    assert seen == [{"done": 1}, {"done": 2}]


@pytest.mark.parametrize("is_async", [False, True])
async def test_concurrent_steps_writing_the_same_keys(is_async):
    workers, rounds = 8, 150
    finished = []
    guard = threading.Lock()

    @step
    def fan_out(ctx, ev: StartEvent):
        ctx.set("shared", -1)
        ctx.set("tally", Tally(a=-1, b="-1"))
        return [Mid(n=n) for n in range(workers)]

    def work(ctx, n):
        for i in range(rounds):
            value = n * 1000 + i
            ctx.set("shared", value)
            ctx.state["tally"] = Tally(a=value, b=str(value))
            ctx.session["last"] = object()
            got = ctx.get("tally")
            assert str(got.a) == got.b, "a typed object is never read half written"
            assert isinstance(ctx.get("shared"), int)
        return Done(n=n)

    if is_async:

        @step
        async def worker(ctx, ev: Mid):
            await ctx.aset("async-" + str(ev.n), ev.n)
            return work(ctx, ev.n)

    else:

        @step
        def worker(ctx, ev: Mid):
            return work(ctx, ev.n)

    @step
    def collect(ctx, ev: Done):
        with guard:
            finished.append(ev.n)
            if len(finished) < workers:
                return None
        tally = ctx.get("tally")
        return StopEvent(
            result={
                "shared_is_a_written_value": ctx.get("shared") % 1000 == rounds - 1,
                "tally_whole": str(tally.a) == tally.b,
                "one_live_entry": ploven._testing.context_registry(ctx).len() == 1,
            }
        )

    result = await asyncio.wait_for(Workflow("race", [fan_out, worker, collect]).run(), PATIENCE)
    assert result.result == {"shared_is_a_written_value": True, "tally_whole": True, "one_live_entry": True}
    assert sorted(finished) == list(range(workers))
