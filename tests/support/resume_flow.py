"""A two-step workflow for the snapshot and resume tests, importable by the test process and by a fresh
process that resumes the run. The first step keeps state, puts a serializable object in the session, then
waits until the test releases it before it emits `Mid`; the second step reports what it finds.

A run paused after `release()` holds `Mid` in its queue: its snapshot carries it as a pending event."""

import asyncio
import json

from ploven import Event, SessionPausePolicy, StartEvent, StopEvent, Workflow, step

PATIENCE = 60


class Mid(Event):
    pass


class Counter:
    """Travels through a snapshot in serialized form under `SessionPausePolicy.PickleOrSerialize`."""

    def __init__(self, n):
        self.n = n

    def __ploven_serialize__(self):
        return str(self.n).encode()

    @classmethod
    def __ploven_deserialize__(cls, data):
        return cls(int(data))


_started = None
_released = None


def arm():
    """Fresh signals for one run, on the running loop."""
    global _started, _released
    _started, _released = asyncio.Event(), asyncio.Event()


async def wait_started():
    await asyncio.wait_for(_started.wait(), PATIENCE)


def release():
    _released.set()


@step
async def first(ctx, ev: StartEvent):
    ctx.set("seen", ["first"])
    _started.set()
    await asyncio.wait_for(_released.wait(), PATIENCE)
    # Event data is JSON: the counter travels by reference, as a marker into the run's registry.
    return Mid(n=ev.n, counter=Counter(ev.n))


@step
async def second(ctx, ev: Mid):
    try:
        counter = ev.counter
        found = {"counter_type": type(counter).__name__, "counter_n": counter.n}
    except Exception as error:  # a plain resume does not rebuild the object
        found = {"counter_missing": type(error).__name__}
    return StopEvent(result={"n": ev.n, "seen": ctx.get("seen"), "run_id": ctx.run_id(), **found})


STEPS = [first, second]


def workflow():
    return Workflow("resumable", STEPS, session_pause_policy=SessionPausePolicy.PickleOrSerialize)


async def paused_snapshot():
    """The snapshot text of a run paused with `Mid` waiting in its queue (7 as `n`); the run is ended."""
    arm()
    handler = await workflow().run_with_handler(n=7)
    await wait_started()
    await handler.pause()
    await handler.snapshot()  # control messages are served in order: once this is answered, the run is paused
    release()
    async with asyncio.timeout(PATIENCE):
        while not json.loads(text := await handler.snapshot())["pending_events"]:
            await asyncio.sleep(0.01)
    await handler.abort()
    return text
