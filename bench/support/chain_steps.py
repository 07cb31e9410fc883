"""The steps of a chain workflow, for the benchmarks that time the engine's cost per step."""

from ploven import Event, StopEvent, step


def chain_steps(length, is_async):
    """Step i accepts event "E<i>" (the first the start event) and emits "E<i+1>"; the last one stops with 1.
    Coroutines when `is_async`, plain functions otherwise."""
    made = []
    for i in range(length):
        accepts, last = "ploven::StartEvent" if i == 0 else f"E{i}", i == length - 1
        if is_async:

            async def body(ctx, ev, nxt=f"E{i + 1}", last=last):
                return StopEvent(result=1) if last else Event(nxt)

        else:

            def body(ctx, ev, nxt=f"E{i + 1}", last=last):
                return StopEvent(result=1) if last else Event(nxt)

        body.__name__ = f"step{i}"
        made.append(step(accepts=[accepts])(body))
    return made
