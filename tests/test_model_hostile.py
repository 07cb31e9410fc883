"""The model layer under hostile but fair use: callbacks that stop the program, cut or malformed replies,
and exits with work in flight. Each fault here once crashed, hung or misreported."""

import asyncio
import os
import subprocess
import sys
import textwrap

import pytest

import ploven


def run_scripts(script, copies):
    """Runs `copies` interpreters of `script` at once; their (exit status, stdout, stderr)."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(ploven.__file__)), PLOVEN_TESTING="1")
    runs = [subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True) for _ in range(copies)]
    outputs = [run.communicate(timeout=120) for run in runs]
    return [(run.returncode, out, err) for run, (out, err) in zip(runs, outputs)]


STOPPING_CALLBACK = textwrap.dedent(
    """
    import asyncio
    import ploven

    def stop(*_):
        raise {exception}

    async def main():
        {call}

    try:
        asyncio.run(main())
    except {exception}:
        print("stopped")
    """
)
STREAM_CALLBACK = """await ploven._testing.scripted_model([{"model": "m", "content": "a b"}]).stream(
            [ploven.ChatMessage.user("hi")], stop)"""
TOOL_HANDLER = """await ploven.run_agent(
            ploven._testing.scripted_model([{"model": "m", "tool_calls": [{"id": "1", "name": "f", "arguments": {}}]}]),
            [ploven.ChatMessage.user("hi")],
            tools=[ploven.ToolDef(name="f", description="d", parameters={"type": "object"}, handler=stop)])"""
REQUEST_HOOK = """await ploven._testing.complete_with_defaults(
            ploven._testing.scripted_model([{"model": "m"}]),
            ploven.ProviderDefaults(base=ploven.BaseProviderDefaults(stop)), [ploven.ChatMessage.user("hi")])"""

USAGE_EMITTER = """class Sink(ploven.UsageEmitter):
        emit = stop
    await ploven.UsageRecordingModel(ploven._testing.scripted_model([{"model": "m"}]), Sink(), "x").as_model(
            ).complete([ploven.ChatMessage.user("hi")])"""


@pytest.mark.parametrize("exception", ["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("call", [STREAM_CALLBACK, TOOL_HANDLER, REQUEST_HOOK, USAGE_EMITTER],
                         ids=["stream callback", "tool handler", "request hook", "usage emitter"])
def test_a_callback_that_stops_the_program_lets_it_exit_cleanly(call, exception):
    # The loop stops at once while the engine still hands the callback's exception on; the process then
    # exits under it. That hand-over once waited for the interpreter lock and aborted the process
    # ("exception not rethrown") about one exit in seven, so several interpreters run.
    script = STOPPING_CALLBACK.replace("{call}", call).replace("{exception}", exception)
    outcomes = run_scripts(script, copies=24)
    failed = [(code, err[-300:]) for code, out, err in outcomes if (code, out.strip()) != (0, "stopped")]
    assert not failed, failed


class BadYield:
    """An awaitable whose `__await__` is a plain iterator (no `throw`) that yields what no task accepts."""

    def __await__(self):
        return iter([1, 2])


class BadYieldModel(ploven.Model):
    def complete(self, messages, options=None):
        return BadYield()


class BadYieldLayer(ploven.Middleware):
    def apply(self, model, messages, options=None):
        return BadYield()


def user():
    return [ploven.ChatMessage.user("hi")]


def scripted():
    return ploven._testing.scripted_model([{"model": "m", "content": "a b"}])


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: scripted().stream(user(), lambda chunk: BadYield()), id="stream callback"),
        pytest.param(lambda: BadYieldModel().with_cache().complete(user()), id="model subclass"),
        pytest.param(lambda: ploven.MiddlewareStack().layer(BadYieldLayer()).apply(scripted()).complete(user()),
                     id="middleware"),
    ],
)
async def test_an_awaitable_that_yields_garbage_fails_the_call(call):
    # asyncio throws "Task got bad yield" into the awaitable; a plain iterator cannot take it, so it ends
    # the awaitable there. That once left the call waiting for ever.
    with pytest.raises(RuntimeError, match="Task got bad yield: 1"):
        await asyncio.wait_for(call(), timeout=60)  # a guard against the hang, never reached


def raise_stop_iteration(*_):
    raise StopIteration("from the callback")


def stopping_tool_run():
    model = ploven._testing.scripted_model(
        [{"model": "m", "tool_calls": [{"id": "1", "name": "f", "arguments": {}}]}, {"model": "m", "content": "d"}])
    tool = ploven.ToolDef(name="f", description="d", parameters={"type": "object"}, handler=raise_stop_iteration)
    return ploven.run_agent(model, user(), tools=[tool])


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: scripted().stream(user(), raise_stop_iteration), id="stream callback"),
        pytest.param(stopping_tool_run, id="tool handler"),
    ],
)
async def test_a_callback_raising_stop_iteration_fails_the_call(call):
    # An asyncio future refuses StopIteration; the call once never completed.
    with pytest.raises(RuntimeError, match="^callback raised StopIteration$") as raised:
        await asyncio.wait_for(call(), timeout=60)  # a guard against the hang, never reached
    assert isinstance(raised.value.__cause__, StopIteration) and str(raised.value.__cause__) == "from the callback"


async def test_a_python_byte_stream_hands_each_chunk_over_before_the_next_exists():
    # The producer makes its second chunk only once the reader has the first; the pump once waited for
    # several chunks before passing any on, and the two waited for each other for ever.
    taken = asyncio.Event()
    steps = []

    async def conversation():
        yield b"question"
        await taken.wait()
        yield b"answer"
        steps.append("ended")

    async def fetch_stream(handle):
        return conversation()

    async def unused(*_):
        raise AssertionError("not called")

    store = ploven.ContentStore.custom(put=unused, resolve=unused, fetch_bytes=unused, fetch_stream=fetch_stream)
    stream = await store.fetch_stream(ploven.ContentHandle("h", ploven.ContentKind.Data))
    assert await asyncio.wait_for(stream.__anext__(), timeout=60) == b"question"  # the timeout guards the hang
    taken.set()
    assert [chunk async for chunk in stream] == [b"answer"] and steps == ["ended"]


PUMPING_AT_EXIT = textwrap.dedent(
    """
    import asyncio
    import ploven

    async def endless():
        while True:
            yield b"x"
            await asyncio.sleep(0)

    async def main():
        async def fetch_stream(handle):
            return endless()

        store = ploven.ContentStore.custom(put=None, resolve=None, fetch_bytes=None, fetch_stream=fetch_stream)
        stream = await store.fetch_stream(ploven.ContentHandle("h", ploven.ContentKind.Data))
        await stream.__anext__()
        raise SystemExit(0)

    asyncio.run(main())
    """
)


def test_a_python_byte_stream_still_running_when_its_loop_closes_is_closed_cleanly():
    # A step of the producer that had to wait goes on between two pulls; when the loop closes, it is
    # cancelled with the loop's tasks, also before it first ran, and the generator ends with it.
    outcomes = run_scripts(PUMPING_AT_EXIT, copies=12)
    assert [(code, err) for code, _, err in outcomes if code != 0 or err] == []


READ_WHILE_CLOSING = textwrap.dedent(
    """
    import asyncio
    import ploven

    produced = 0
    kept = []

    async def main():
        filled = asyncio.Event()
        stepped = asyncio.Event()
        waits = asyncio.Event()

        async def chunks():
            global produced
            try:
                while produced < 5:  # the channel's room and the one chunk the pump holds back
                    produced += 1
                    if produced == 5:
                        filled.set()
                    yield b"x"
                stepped.set()
                await asyncio.get_running_loop().create_future()  # a step that never ends by itself
                yield b"never"
            finally:
                print("closed")

        async def fetch_stream(handle):
            return chunks()

        store = ploven.ContentStore.custom(put=None, resolve=None, fetch_bytes=None, fetch_stream=fetch_stream)
        stream = await store.fetch_stream(ploven.ContentHandle("h", ploven.ContentKind.Data))

        async def drain():
            try:
                async for _ in stream:
                    pass
            except ploven.PlovenError:
                pass

        async def reader():
            try:
                waits.set()
                await asyncio.get_running_loop().create_future()
            except asyncio.CancelledError:
                # Cancelled as the loop closes, it makes room: the pump may not step the generator now.
                draining = asyncio.ensure_future(drain())
                waiting = asyncio.ensure_future(stepped.wait())
                await asyncio.wait([draining, waiting], return_when=asyncio.FIRST_COMPLETED)
                for task in (draining, waiting):
                    task.cancel()

        kept.append(asyncio.ensure_future(reader()))  # the loop holds its tasks only weakly
        await waits.wait()
        await filled.wait()
        raise SystemExit(0)

    asyncio.run(main())
    """
)


def test_a_python_byte_stream_read_while_its_loop_closes_is_not_stepped_again():
    # The pump is full and idle when the loop cancels its tasks; a reader cancelled then makes room. A
    # step begun after that held the generator running when the loop closed it ("already running").
    outcomes = run_scripts(READ_WHILE_CLOSING, copies=4)
    assert [(code, out.strip(), err) for code, out, err in outcomes] == [(0, "closed", "")] * 4
