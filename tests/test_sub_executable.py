"""Python sub-executables: the `SubExecutable` base class, and Python objects run as the body of a
sub-pipeline step (input, the parent's context, results, failure texts, retries, and the coroutine
cancelled when the step gives up on it)."""

import asyncio
import inspect
import threading
import time

import pytest

import ploven
from ploven import Event, RetryConfig, StartEvent, StopEvent, SubExecutable, Workflow, WorkflowBuilder, step

PATIENCE = 60
START = "ploven::StartEvent"
NO_RETRY = RetryConfig(max_retries=0)


def subpipeline_step(name, accepts, emits, executable, timeout=None, retry_config=None):
    """A sub-pipeline step running `executable`: through `SubPipelineStep.from_executable` once the pipeline
    API provides it, through the test hook before."""
    real = getattr(ploven, "SubPipelineStep", None)
    make = real.from_executable if real is not None else ploven._testing.executable_step
    return make(name, accepts, emits, executable, timeout=timeout, retry_config=retry_config)


@step(accepts=["run::output"])
async def finish_with_output(ctx, ev):
    return StopEvent(result={"output": ev.to_dict(), "state": await ctx.aget("seen")})


def run_executable(executable, *, accepts=(START,), timeout=None, retry_config=NO_RETRY, extra_steps=(), **start):
    builder = WorkflowBuilder("parent").add_subpipeline_step(
        subpipeline_step("run", list(accepts), ["run::output"], executable, timeout, retry_config)
    )
    for extra in (finish_with_output, *extra_steps):
        builder.step(extra)
    return asyncio.wait_for(builder.build().run(**start), PATIENCE)


# ---- the base class ----


def test_base_class_construction_and_signatures():
    assert str(inspect.signature(SubExecutable)) == "()"
    assert str(inspect.signature(SubExecutable.execute)) == "(self, /, input, ctx)"
    with pytest.raises(TypeError):
        SubExecutable(1)

    class WithArguments(SubExecutable):
        def __init__(self, factor):
            self.factor = factor

    assert WithArguments(3).factor == 3
    assert isinstance(WithArguments(3), SubExecutable)


async def test_default_execute_checks_ctx_then_asks_for_an_override():
    outcomes = []

    @step
    async def probe(ctx, ev: StartEvent):
        for argument in (ctx, object()):
            try:
                SubExecutable().execute({"any": "input"}, argument)
            except Exception as error:  # noqa: BLE001 - the test records what was raised
                outcomes.append((type(error), str(error)))
        return StopEvent(result=None)

    await Workflow("w", [probe]).run()
    assert outcomes[0] == (
        NotImplementedError,
        "SubExecutable.execute must be overridden by an `async def` in a subclass",
    )
    assert outcomes[1][0] is TypeError and "ctx" in outcomes[1][1]


# ---- running in a workflow ----


class Doubler(SubExecutable):
    async def execute(self, input, ctx):
        await ctx.aset("seen", input)
        return {"value": input["data"]["value"] * 2}


async def test_the_result_becomes_the_output_event_and_execute_shares_the_parents_context():
    result = await run_executable(Doubler(), value=21)
    assert result.result == {"output": {"value": 42}, "state": {"data": {"value": 21}}}


async def test_any_object_with_an_async_execute_works_and_none_becomes_null():
    class Unrelated:
        async def execute(self, input, ctx):
            return None

    assert (await run_executable(Unrelated())).result["output"] is None


async def test_session_objects_in_the_input_arrive_as_the_live_objects():
    class Payload:
        pass

    payload = Payload()
    received = []

    class Receiver(SubExecutable):
        async def execute(self, input, ctx):
            received.append(input["payload"])
            return "got it"

    @step
    async def emit(ctx, ev: StartEvent):
        return Event("Carry", payload=payload)

    await run_executable(Receiver(), accepts=["Carry"], extra_steps=[emit])
    assert received == [payload]


async def test_a_plain_execute_runs_on_a_runtime_thread_while_the_loop_goes_on():
    loop_thread = threading.current_thread()
    seen = {}
    ticks = []

    class Blocking(SubExecutable):
        def execute(self, input, ctx):
            seen["thread"] = threading.current_thread()
            before = len(ticks)
            time.sleep(0.3)  # blocking work in the call itself
            seen["ticks while blocked"] = len(ticks) - before
            return self.finish()

        async def finish(self):
            return "done"

    async def tick():
        while True:
            ticks.append(1)
            await asyncio.sleep(0.005)

    ticker = asyncio.ensure_future(tick())
    try:
        result = await run_executable(Blocking())
    finally:
        ticker.cancel()
    assert result.result["output"] == "done"
    assert seen["thread"] is not loop_thread
    assert seen["ticks while blocked"] > 0


class Raises(SubExecutable):
    async def execute(self, input, ctx):
        raise ValueError("bad input")


class PlainReturn(SubExecutable):
    def execute(self, input, ctx):
        return {"not": "awaitable"}


class RaisesAtCall(SubExecutable):
    def execute(self, input, ctx):
        raise KeyError("at call")


class NotJson(SubExecutable):
    async def execute(self, input, ctx):
        return object()


class NotOverridden(SubExecutable):
    pass


@pytest.mark.parametrize(
    "executable, message",
    [
        (NotOverridden(), "SubExecutable.execute setup failed: NotImplementedError: "
                          "SubExecutable.execute must be overridden by an `async def` in a subclass"),
        (object(), "SubExecutable.execute setup failed: AttributeError: 'object' object has no attribute 'execute'"),
        (RaisesAtCall(), "SubExecutable.execute setup failed: KeyError: 'at call'"),
        (PlainReturn(), "SubExecutable.execute raised: TypeError: "),
        (Raises(), "SubExecutable.execute raised: ValueError: bad input"),
        (NotJson(), "SubExecutable.execute returned a non-JSON-serializable value: TypeError: cannot serialize `object`"),
    ],
)
async def test_failures_name_their_stage(executable, message):
    with pytest.raises(RuntimeError) as raised:
        await run_executable(executable)
    assert str(raised.value).startswith(
        "Workflow error: sub-workflow 'run' failed: workflow validation failed: " + message
    )


async def test_each_attempt_calls_execute_again():
    calls = []

    class Flaky(SubExecutable):
        async def execute(self, input, ctx):
            calls.append(1)
            if len(calls) < 3:
                raise RuntimeError(f"call {len(calls)}")
            return len(calls)

    policy = RetryConfig(max_retries=2, initial_delay_ms=1, jitter=False)
    assert (await run_executable(Flaky(), retry_config=policy)).result["output"] == 3


async def test_a_timed_out_call_cancels_the_coroutine_and_each_retry_starts_afresh():
    log = []

    class Endless(SubExecutable):
        async def execute(self, input, ctx):
            call = sum(entry.startswith("start") for entry in log) + 1
            log.append(f"start {call}")
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                log.append(f"cancelled {call}")
                raise

    # The wait between the attempts leaves the abandoned coroutine ample time to be cancelled.
    policy = RetryConfig(max_retries=1, initial_delay_ms=300, jitter=False)
    with pytest.raises(RuntimeError) as raised:
        await run_executable(Endless(), timeout=0.1, retry_config=policy)
    assert str(raised.value) == "Workflow error: sub-workflow 'run' failed: step 'run' timed out after 100ms"

    async def both_cancelled():
        while "cancelled 2" not in log:
            await asyncio.sleep(0.005)

    await asyncio.wait_for(both_cancelled(), PATIENCE)
    assert log == ["start 1", "cancelled 1", "start 2", "cancelled 2"]


def test_registered_in_table_order():
    names = ploven.__all__
    assert names.index("WorkflowResult") + 1 == names.index("SubExecutable")
    assert names.index("SubExecutable") + 1 == names.index("register_step_builder")
