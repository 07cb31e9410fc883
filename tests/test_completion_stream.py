"""`CompletionStream` and the callback mode of streaming, over a scripted model: chunk dicts in order,
the end, failures on opening and while pulling, cancelled pulls, concurrent pulls, and callbacks."""

import asyncio
import contextvars
import threading

import pytest

import ploven
from ploven import CompletionStream

scripted = ploven._testing.scripted_stream

CHUNKS = [
    {"delta": "Hel"},
    {"delta": "lo", "reasoning_delta": "r", "citations": [{"url": "https://c", "metadata": {"k": 1}}]},
    {"tool_calls": [{"id": "c1", "name": "f", "arguments": {"a": [1, 2.5, None, True]}}], "finish_reason": "tool_calls"},
]
DICTS = [
    {"delta": "Hel", "tool_calls": [], "citations": [], "artifacts": []},
    {"delta": "lo", "tool_calls": [], "reasoning_delta": "r", "citations": [{"url": "https://c", "metadata": {"k": 1}}],
     "artifacts": []},
    {"tool_calls": [{"id": "c1", "name": "f", "arguments": {"a": [1, 2.5, None, True]}}], "finish_reason": "tool_calls",
     "citations": [], "artifacts": []},
]


async def drain(stream):
    return [chunk async for chunk in stream]


def test_iterator_mode_yields_dicts_then_ends():
    stream, opens = scripted(CHUNKS)
    assert isinstance(stream, CompletionStream) and repr(stream) == "CompletionStream(...)"
    assert opens() == 0  # nothing is sent before the first pull

    async def main():
        got = await drain(stream)
        assert [list(d) for d in got] == [list(d) for d in DICTS]  # key order too
        assert got == DICTS
        assert await drain(stream) == []
        with pytest.raises(StopAsyncIteration, match="stream exhausted"):
            await stream.__anext__()
        assert repr(stream) == "CompletionStream(...)"

    asyncio.run(main())
    assert opens() == 1


def test_stream_made_outside_a_loop_and_pulled_outside_one():
    stream, _ = scripted(CHUNKS)
    with pytest.raises(RuntimeError):
        stream.__anext__()
    with pytest.raises(TypeError):
        CompletionStream()


def test_failures_raise_once_then_the_stream_is_exhausted():
    async def main():
        stream, _ = scripted(CHUNKS, open_error="bad key")
        with pytest.raises(ploven.AuthError, match="bad key"):
            await stream.__anext__()
        assert await drain(stream) == []

        stream, _ = scripted(CHUNKS, error_at=1)
        assert await stream.__anext__() == DICTS[0]
        with pytest.raises(ploven.PlovenError, match="scripted failure"):
            await stream.__anext__()
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()

    asyncio.run(main())


def test_a_cancelled_first_pull_leaves_the_stream_to_be_opened_again():
    stream, opens = scripted(CHUNKS, hang_first_open=True)

    async def main():
        first = stream.__anext__()
        while opens() < 1:  # the pull is opening the stream now
            await asyncio.sleep(0)
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first
        assert await drain(stream) == DICTS

    asyncio.run(main())
    assert opens() == 2


def test_concurrent_pulls_get_consecutive_chunks():
    async def main():
        stream, _ = scripted(CHUNKS)
        got = await asyncio.gather(stream.__anext__(), stream.__anext__(), stream.__anext__())
        assert sorted(d.get("delta", "") for d in got) == ["", "Hel", "lo"]
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()

    asyncio.run(main())


def test_callback_mode():
    seen = []

    async def main():
        done, _ = scripted(CHUNKS, seen.append)
        assert await done is None
        assert seen == DICTS

        failing, _ = scripted(CHUNKS, seen.append, error_at=1)
        with pytest.raises(RuntimeError, match="^completion error: stream error: scripted failure$"):
            await failing

        refused, _ = scripted(CHUNKS, seen.append, open_error="nope")
        with pytest.raises(RuntimeError, match="^authentication failed: nope$"):
            await refused

        class Boom(Exception):
            pass

        def explode(chunk):
            raise Boom(chunk["delta"])

        raising, _ = scripted(CHUNKS, explode)
        with pytest.raises(Boom, match="Hel"):
            await raising

        not_callable, _ = scripted(CHUNKS, False)
        with pytest.raises(TypeError):
            await not_callable
        empty, _ = scripted([], False)
        assert await empty is None

    asyncio.run(main())


def test_async_callbacks_are_awaited_in_order_on_the_loop():
    seen = []
    request = contextvars.ContextVar("request")

    class Boom(Exception):
        pass

    async def main():
        loop_thread = threading.get_ident()
        request.set("r-1")

        async def on_chunk(chunk):
            seen.append(("start", chunk.get("delta")))
            await asyncio.sleep(0)
            assert threading.get_ident() == loop_thread and request.get() == "r-1"
            seen.append(("end", chunk.get("delta")))

        done, _ = scripted(CHUNKS, on_chunk)
        assert await done is None

        class Later:  # an awaitable that is not a coroutine
            def __init__(self, chunk):
                self.chunk = chunk

            def __await__(self):
                yield from asyncio.sleep(0).__await__()
                seen.append(("awaited", self.chunk.get("delta")))

        done, _ = scripted(CHUNKS[:1], Later)
        assert await done is None

        async def explode(chunk):
            await asyncio.sleep(0)
            raise Boom(chunk["delta"])

        failing, _ = scripted(CHUNKS, explode)
        with pytest.raises(Boom, match="^Hel$"):
            await failing

    asyncio.run(main())
    deltas = [d.get("delta") for d in DICTS]
    assert seen == [(step, d) for d in deltas for step in ("start", "end")] + [("awaited", "Hel")]


def test_async_callbacks_of_one_batch_keep_their_own_context_stop_at_a_failure_and_cancel():
    request = contextvars.ContextVar("request", default="captured")

    class Boom(Exception):
        pass

    class Recorder:  # a bound `async def` method is taken like a function
        def __init__(self, fail_at=None):
            self.seen = []
            self.fail_at = fail_at

        async def on_chunk(self, chunk):
            self.seen.append((request.get(), chunk.get("delta")))
            request.set(chunk.get("delta"))  # in this chunk's context alone
            await asyncio.sleep(0)
            if len(self.seen) == self.fail_at:
                raise Boom(len(self.seen))

    async def main():
        many = [{"delta": str(i)} for i in range(300)]  # more than one batch
        recorder = Recorder()
        done, _ = scripted(many, recorder.on_chunk)
        assert await done is None
        assert recorder.seen == [("captured", str(i)) for i in range(300)]

        failing = Recorder(fail_at=2)
        done, _ = scripted(CHUNKS, failing.on_chunk)
        with pytest.raises(Boom, match="^2$"):
            await done
        assert [delta for _, delta in failing.seen] == ["Hel", "lo"]  # none after the failure

        entered, cancelled, outcome = asyncio.Event(), asyncio.Event(), []

        async def held(chunk):
            if chunk.get("delta") == "lo":
                entered.set()
                try:
                    await asyncio.Event().wait()
                except asyncio.CancelledError:
                    outcome.append("cancelled")
                    cancelled.set()
                    raise
            outcome.append(chunk.get("delta"))

        done, _ = scripted(CHUNKS, held)
        await asyncio.wait_for(entered.wait(), 60)
        done.cancel()
        with pytest.raises(asyncio.CancelledError):
            await done
        await asyncio.wait_for(cancelled.wait(), 60)  # the engine's cancel reaches the callback
        assert outcome == ["Hel", "cancelled"]

    asyncio.run(main())


def test_callback_mode_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        scripted(CHUNKS, print)
