"""Turns of the event loop: an awaited stream write waits for a reader on the same loop instead of making
it lose events, and awaiting operations that are already done still lets timers, other tasks and
cancellations run. Everything is asserted by counts and order, never by elapsed time."""

import asyncio

import pytest

import ploven
from support.stream_writers import stream_writer

scripted = ploven._testing.scripted_stream


def test_a_reader_on_the_same_loop_gets_every_awaited_event_in_order():
    total = 10_000

    async def main():
        handler = await stream_writer(total, "awaited").run_with_handler()
        seen = [ev.i async for ev in handler.stream_events()]
        assert (await handler.result()).result == total
        return seen

    assert asyncio.run(main()) == list(range(total))


@pytest.mark.parametrize("form", ["awaited", "blocking"])
def test_the_end_of_the_run_pushes_out_none_of_the_events_kept(form):
    """The step fills the stream to its capacity and ends before the reader has had a turn: the end
    marker that follows costs the reader none of those events."""
    total = 256  # what the stream keeps for a reader behind

    async def main():
        handler = await stream_writer(total, form).run_with_handler()
        assert (await handler.result()).result == total  # the run, and so the stream, has ended unread
        return [ev.i async for ev in handler.stream_events()]

    assert asyncio.run(main()) == list(range(total))


@pytest.mark.parametrize("form", ["awaited", "blocking"])
def test_writers_finish_when_the_reader_is_gone_or_absent(form):
    """Nobody reads, or the reader stops after a few events: the writer is not held up for good."""
    total = 2_000

    async def main():
        workflow = stream_writer(total, form)
        assert (await workflow.run()).result == total  # the stream is never read
        handler = await workflow.run_with_handler()
        read = 0
        async for _ in handler.stream_events():
            read += 1
            if read == 10:
                break
        assert (await handler.result()).result == total

    asyncio.run(main())


def long_stream(chunks):
    stream, _ = scripted([{"delta": str(i)} for i in range(chunks)])
    return stream


def test_other_tasks_run_while_a_ready_stream_is_drained():
    """Every chunk is there before it is asked for, so no pull has to wait; a ticker still gets turns
    before the drain ends."""
    chunks = 20_000

    async def main():
        read = 0
        ticks_at = []

        async def ticker():
            while True:
                ticks_at.append(read)
                await asyncio.sleep(0)

        ticking = asyncio.create_task(ticker())
        await asyncio.sleep(0)  # the ticker's first turn
        async for _ in long_stream(chunks):
            read += 1
        ticking.cancel()
        assert read == chunks
        return ticks_at

    ticks_at = asyncio.run(main())
    assert any(0 < at < chunks for at in ticks_at), ticks_at[:5]


def test_reading_a_little_then_cancelling_stops_the_reader_mid_stream():
    chunks, rounds = 20_000, 20

    async def main():
        stopped_at = []
        for _ in range(rounds):
            read = [0]

            async def reader(stream):
                async for _ in stream:
                    read[0] += 1

            task = asyncio.create_task(reader(long_stream(chunks)))
            while read[0] == 0:
                await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            stopped_at.append(read[0])
        return stopped_at

    assert all(0 < at < chunks for at in asyncio.run(main()))


def test_finished_operations_keep_their_outcome_across_the_turns_they_give():
    """A task that awaits nothing but finished operations (an ended stream's pulls, each raising
    StopAsyncIteration; a value read back) gives the ticker turns, and every await still has its outcome."""

    async def main():
        ended = long_stream(1)
        assert len([chunk async for chunk in ended]) == 1
        ticks = [0]

        async def ticker():
            while True:
                ticks[0] += 1
                await asyncio.sleep(0)

        ticking = asyncio.create_task(ticker())
        await asyncio.sleep(0)
        start = ticks[0]
        for _ in range(1_000_000):
            with pytest.raises(StopAsyncIteration):
                await ended.__anext__()
            if ticks[0] >= start + 3:
                break
        ticking.cancel()
        return ticks[0] - start

    assert asyncio.run(main()) >= 3
