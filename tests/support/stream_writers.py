"""A workflow of one step that writes a run of events to the event stream, in each of the ways a step can."""

import asyncio
import time

from ploven import Event, StartEvent, StopEvent, Workflow, step


def stream_writer(total, form, *, yield_every=None, name="writer"):
    """Its one step writes `total` events "Tick" (i = 0, 1, ...) and stops with `total`. Forms: "awaited"
    awaits every write; "blocking", a coroutine, and "def", a plain function, write without waiting. With
    `yield_every`, those two let others run after every that many writes (asyncio.sleep(0) and
    time.sleep(0)); without it they never do."""
    if form == "awaited":

        @step
        async def produce(ctx, ev: StartEvent):
            for i in range(total):
                await ctx.awrite_event_to_stream(Event("Tick", i=i))
            return StopEvent(result=total)

    elif form == "blocking":

        @step
        async def produce(ctx, ev: StartEvent):
            for i in range(total):
                ctx.write_event_to_stream(Event("Tick", i=i))
                if yield_every and i % yield_every == yield_every - 1:
                    await asyncio.sleep(0)  # let the consumer keep up
            return StopEvent(result=total)

    else:

        @step
        def produce(ctx, ev: StartEvent):
            for i in range(total):
                ctx.write_event_to_stream(Event("Tick", i=i))
                if yield_every and i % yield_every == yield_every - 1:
                    time.sleep(0)  # let the consumer's thread run
            return StopEvent(result=total)

    return Workflow(name, [produce], auto_publish_events=False)
