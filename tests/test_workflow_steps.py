"""Declaring steps with `@step`, and what a step's return value and failures do to a run."""

import asyncio
import contextvars
import functools
import os
import subprocess
import sys
import textwrap

import pytest

import ploven
from ploven import Event, StartEvent, StepOutput, StopEvent, Workflow, step


class Mid(Event):
    pass


# ---- declaration ----


def test_bare_decoration_reads_name_hints_and_kind():
    @step
    async def analyze(ctx, ev: StartEvent):
        return None

    assert (analyze.name, analyze.accepts, analyze.emits, analyze.max_concurrency) == (
        "analyze",
        ["ploven::StartEvent"],
        [],
        0,
    )
    assert repr(analyze) == '_StepWrapper(name=\'analyze\', accepts=["ploven::StartEvent"], emits=[])'


def test_decorator_with_arguments_makes_independent_wrappers():
    decorator = step(accepts=["A"], emits=["B"], max_concurrency=2)
    first = decorator(lambda ctx, ev: None)
    second = decorator(lambda ctx, ev: None)
    first.accepts = ["C"]
    assert (second.accepts, second.emits, second.max_concurrency) == (["A"], ["B"], 2)
    with pytest.raises(IndexError):
        decorator()
    assert repr(first) == "_StepWrapper(name='<lambda>', accepts=[\"C\"], emits=[\"B\"])"


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"accepts": "A"}, TypeError),
        ({"emits": "B"}, TypeError),
        ({"accepts": [1]}, TypeError),
        ({"max_concurrency": -1}, OverflowError),
        ({"max_concurrency": None}, TypeError),
        ({"max_concurrency": 2**64}, OverflowError),
        ({"max_concurrency": 2**61}, ValueError),
    ],
)
def test_bad_decorator_arguments(kwargs, error):
    with pytest.raises(error, match=next(iter(kwargs))):
        step(lambda ctx, ev: None, **kwargs)


def test_functions_that_cannot_be_steps():
    with pytest.raises(AttributeError):
        step(functools.partial(lambda ctx, ev: None))

    class Odd:
        __name__ = 5

        def __call__(self, ctx, ev):
            return None

    with pytest.raises(TypeError):
        step(Odd())


def test_wrapper_properties_and_direct_calls():
    @step(accepts=["A"])
    def plain(ctx, ev):
        return ("called", ctx, ev)

    plain.emits = ("X", "Y")
    plain.max_concurrency = 3
    assert (plain.emits, plain.max_concurrency) == (["X", "Y"], 3)
    with pytest.raises(TypeError):
        plain.accepts = "A"
    with pytest.raises(OverflowError):
        plain.max_concurrency = -1
    with pytest.raises(AttributeError):
        plain.name = "other"
    assert plain("c", "e") == ("called", "c", "e")

    @step
    def renaming(ctx, ev):
        renaming.accepts = ["other"]  # the wrapper is in use while its function runs

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        renaming(None, None)
    assert plain(ctx=1, event=2) == ("called", 1, 2)
    with pytest.raises(TypeError):
        plain()


# ---- what a step returns ----


def run_one(body, *, is_async=True, **kwargs):
    if is_async:

        async def only(ctx, ev):
            return body(ev)

    else:

        def only(ctx, ev):
            return body(ev)

    return Workflow("one", [step(accepts=["ploven::StartEvent"])(only)]).run(**kwargs)


@pytest.mark.parametrize("is_async", [True, False])
@pytest.mark.parametrize(
    "returned, message",
    [
        (lambda: (StopEvent(result=1),), "step must return an Event, list of Events, or None: 'tuple' object is not an instance of 'Event'"),
        (lambda: {"result": 1}, "step must return an Event, list of Events, or None: 'dict' object is not an instance of 'Event'"),
        (lambda: [StopEvent(result=1), 3], "'int' object is not an instance of 'Event'"),
        (lambda: [None], "'None' is not an instance of 'Event'"),
        (lambda: StepOutput.single(StopEvent()), "step must return an Event, list of Events, or None: 'StepOutput' object is not an instance of 'Event'"),
        (lambda: ploven.DynamicEvent("X"), "step must return an Event, list of Events, or None: 'DynamicEvent' object is not an instance of 'Event'"),
    ],
)
async def test_unsupported_return_values_fail_the_step(is_async, returned, message):
    with pytest.raises(RuntimeError) as raised:
        await run_one(lambda ev: returned(), is_async=is_async)
    assert str(raised.value) == f"Workflow error: step 'only' failed: Workflow error: {message}"


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
async def test_sync_step_returning_a_coroutine_fails_without_awaiting_it():
    awaited = []

    async def never():
        awaited.append(1)

    def sync(ctx, ev):
        return never()

    with pytest.raises(RuntimeError, match="'coroutine' object is not an instance of 'Event'"):
        await Workflow("w", [step(sync)]).run()
    assert awaited == []


@pytest.mark.parametrize("is_async", [True, False])
@pytest.mark.parametrize("value", [[], None])
async def test_empty_list_and_none_emit_nothing(is_async, value):
    # Nothing is emitted, so the run ends only by its time limit.
    with pytest.raises(TimeoutError, match="^workflow timed out after "):
        await Workflow("w", [step(accepts=["ploven::StartEvent"])(returning(value, is_async))], timeout=0.2).run()


def returning(value, is_async):
    if is_async:

        async def give(ctx, ev):
            return value

    else:

        def give(ctx, ev):
            return value

    return give


@pytest.mark.parametrize("is_async", [True, False])
async def test_failing_step_names_itself_and_its_exception(is_async):
    if is_async:

        async def s(ctx, ev):
            raise ValueError("boom")

    else:

        def s(ctx, ev):
            raise ValueError("boom")

    with pytest.raises(RuntimeError) as raised:
        await Workflow("w", [step(s)]).run()
    assert str(raised.value) == "Workflow error: step 's' failed: Workflow error: ValueError: boom"


def raising_step(error, is_async):
    if is_async:

        async def s(ctx, ev: StartEvent):
            raise error

    else:

        def s(ctx, ev: StartEvent):
            raise error

    return step(s)


@pytest.mark.parametrize("is_async", [True, False])
@pytest.mark.parametrize(
    "make_error, text",
    [
        (lambda: ploven.PersistError("database error: disk full"), "PersistException: database error: disk full"),
        (lambda: KeyError("k"), "KeyError: 'k'"),
    ],
)
async def test_a_failed_step_keeps_its_exception_as_the_cause(is_async, make_error, text):
    error = make_error()
    with pytest.raises(RuntimeError) as raised:
        await Workflow("w", [raising_step(error, is_async)]).run()
    assert str(raised.value) == f"Workflow error: step 's' failed: Workflow error: {text}"
    assert raised.value.__cause__ is error
    assert error.__traceback__ is not None and error.__traceback__.tb_frame.f_code.co_name == "s"


async def test_a_step_that_raises_cancelled_error_ends_the_run_as_before():
    with pytest.raises(RuntimeError) as raised:
        await asyncio.wait_for(Workflow("w", [raising_step(asyncio.CancelledError(), True)]).run(), 60)
    assert str(raised.value) == "Workflow error: step 's' failed: Workflow error: CancelledError: "
    assert isinstance(raised.value.__cause__, asyncio.CancelledError)


SHUTDOWN_SCRIPT = textwrap.dedent(
    """
    import asyncio
    from ploven import StartEvent, Workflow, step

    @step
    async def waits(ctx, ev: StartEvent):
        await asyncio.sleep(60)

    async def main():
        for _ in range(3):
            asyncio.ensure_future(Workflow("w", [waits]).run())
        await asyncio.sleep(0.2)  # the steps are waiting when main returns
        print("done", flush=True)
        LEAVE

    asyncio.run(main())
    """
)


@pytest.mark.parametrize("leave, status", [("return", 0), ("sys.exit(3)", 3)])
def test_leaving_asyncio_run_while_steps_wait_is_not_an_error(leave, status):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(ploven.__file__)))
    script = "import sys\n" + SHUTDOWN_SCRIPT.replace("LEAVE", leave)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (status, "done"), done.stderr
    assert "ERROR" not in done.stderr
    # The runs the loop's shutdown ended leave nothing for asyncio to report.
    assert "never retrieved" not in done.stderr, done.stderr


async def test_exception_whose_str_fails_is_still_reported():
    class Broken(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    @step
    async def s(ctx, ev):
        raise Broken()

    with pytest.raises(RuntimeError, match=r"Workflow error: .*Broken: <exception str\(\) failed>$"):
        await Workflow("w", [s]).run()


@pytest.mark.parametrize(
    "event, result",
    [
        (lambda: StopEvent(result=5), 5),
        (lambda: StopEvent(value=5), {"value": 5}),
        (lambda: StopEvent(result=1, extra=2), 1),
        (lambda: StopEvent(), {}),
        (lambda: Event("ploven::StopEvent", result=[1]), [1]),
    ],
)
async def test_stop_event_result(event, result):
    assert (await run_one(lambda ev: event())).result == result


async def test_list_of_events_fans_out_in_order():
    seen = []

    @step
    async def fan(ctx, ev: StartEvent):
        return [Mid(i=i) for i in range(5)]

    @step
    async def collect(ctx, ev: Mid):
        seen.append(ev.i)
        if len(seen) == 5:
            return StopEvent(result=sorted(seen))

    assert (await Workflow("fan", [fan, collect]).run()).result == [0, 1, 2, 3, 4]


async def test_python_events_reach_the_next_step_as_the_same_object():
    sent = {}

    class Rich(Event):
        pass

    @step
    async def make(ctx, ev: StartEvent):
        rich = Rich(n=1)
        rich.extra = {"kept": True}
        sent["event"] = rich
        return rich

    @step
    async def take(ctx, ev: Rich):
        return StopEvent(result={"same": ev is sent["event"], "extra": ev.extra, "n": ev.n})

    assert (await Workflow("rich", [make, take]).run()).result == {"same": True, "extra": {"kept": True}, "n": 1}


async def test_start_event_data_and_kwargs_payload():
    @step
    async def echo(ctx, ev: StartEvent):
        return StopEvent(result={"type": ev.event_type, "data": ev.to_dict()})

    workflow = Workflow("echo", [echo])
    assert (await workflow.run()).result == {"type": "ploven::StartEvent", "data": {}}
    assert (await workflow.run(b="text", a=1)).result == {"type": "ploven::StartEvent", "data": {"a": 1, "b": "text"}}


# ---- the session scope around a step ----

variable = contextvars.ContextVar("variable", default="unset")


async def test_steps_see_the_callers_context_and_their_own_changes_stay_theirs():
    variable.set("caller")
    seen = []

    @step
    async def first(ctx, ev: StartEvent):
        seen.append(variable.get())
        variable.set("changed in async step")
        return Mid()

    @step
    def second(ctx, ev: Mid):
        seen.append(variable.get())
        variable.set("changed in sync step")
        return StopEvent()

    await Workflow("vars", [first, second]).run()
    assert seen == ["caller", "caller"]
    assert variable.get() == "caller"


async def test_sync_step_leaves_the_registry_variable_as_it_was():
    from ploven import _testing  # noqa: F401  (the module exposes nothing for the variable itself)

    @step
    def raising(ctx, ev):
        raise KeyError("x")

    before = contextvars.copy_context()
    with pytest.raises(RuntimeError, match="KeyError"):
        await Workflow("w", [raising]).run()
    after = contextvars.copy_context()
    registry_values = lambda context: {v.name: context[v] for v in context if v.name == "_ploven_session_registry"}  # noqa: E731
    assert registry_values(before) == registry_values(after)


async def test_non_json_values_travel_by_reference_inside_a_run():
    payload = object()
    seen = {}

    @step
    async def inner(ctx, ev: StartEvent):
        seen["inner"] = ev.thing
        return StopEvent(result={"same": ev.thing is payload})

    @step
    async def outer(ctx, ev: StartEvent):
        nested = await Workflow("inner", [inner]).run(thing=payload)
        return StopEvent(result=nested.result)

    assert (await Workflow("outer", [outer]).run()).result == {"same": True}
    assert seen["inner"] is payload
    with pytest.raises(TypeError, match="outside an active workflow step"):
        Workflow("inner", [inner]).run(thing=payload)


# ---- routing follows the wrappers' current values ----


async def test_accepts_changes_apply_to_runs_started_afterwards():
    @step(accepts=["Never"])
    async def answer(ctx, ev):
        return StopEvent(result="answered")

    workflow = Workflow("routing", [answer])
    answer.accepts = ["ploven::StartEvent"]
    assert (await workflow.run()).result == "answered"

    started = asyncio.Event()
    release = asyncio.Event()

    @step
    async def first(ctx, ev: StartEvent):
        started.set()
        await release.wait()
        return Mid()

    @step(accepts=["Mid"])
    async def second(ctx, ev):
        return StopEvent(result="second")

    running = asyncio.ensure_future(Workflow("w", [first, second]).run())
    await started.wait()
    second.accepts = ["Nothing"]  # the run already compiled its routing
    release.set()
    assert (await running).result == "second"
