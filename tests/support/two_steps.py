"""A two-step workflow: `first` sends `Middle(n=1)`, `second` ends the run with that n as its result."""

from ploven import Event, StartEvent, StopEvent, step


class Middle(Event):
    pass


@step
async def first(ctx, ev: StartEvent):
    return Middle(n=1)


@step
async def second(ctx, ev: Middle):
    return StopEvent(result=ev.n)
