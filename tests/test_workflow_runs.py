"""Building a `Workflow` and running it: arguments, errors, time limits, concurrency limits, many runs
at once, and cancellation reaching the run and its steps."""

import asyncio
import gc
import os
import sys
import threading
import weakref

import pytest

import ploven
from ploven import (
    Event,
    RetryConfig,
    SessionPausePolicy,
    StartEvent,
    StopEvent,
    Workflow,
    WorkflowResult,
    step,
)
from support.enums import assert_enum_refuses_order_hash_and_construction

# Generous bound for "must finish" waits on a loaded machine; never a speed assertion.
PATIENCE = 60


class Mid(Event):
    pass


@step
async def finish(ctx, ev: StartEvent):
    return StopEvent(result="done")


# ---- construction ----


def test_constructor_accepts_sequences_of_steps_and_settings():
    assert repr(Workflow("any name", [finish])) == "Workflow(...)"
    Workflow("tuple", (finish, finish))
    Workflow("empty", [])
    Workflow(
        "full",
        [finish],
        timeout=-1,  # checked when a run starts
        session_pause_policy=SessionPausePolicy.WarnDrop,
        auto_publish_events=False,
        retry_config=RetryConfig(max_retries=1),
    )


@pytest.mark.parametrize(
    "kwargs, named",
    [
        ({"name": 1, "steps": []}, "name"),
        ({"name": "w", "steps": "finish"}, "steps"),
        ({"name": "w", "steps": 5}, "steps"),
        ({"name": "w", "steps": [5]}, "steps"),
        ({"name": "w", "steps": [], "timeout": "soon"}, "timeout"),
        ({"name": "w", "steps": [], "session_pause_policy": 1}, "session_pause_policy"),
        ({"name": "w", "steps": [], "auto_publish_events": 1}, "auto_publish_events"),
        ({"name": "w", "steps": [], "retry_config": {}}, "retry_config"),
    ],
)
def test_constructor_refuses_wrong_arguments(kwargs, named):
    with pytest.raises(TypeError, match=named):
        Workflow(**kwargs)


def test_session_pause_policy_members():
    P = SessionPausePolicy
    assert [int(m) for m in (P.PickleOrError, P.PickleOrSerialize, P.WarnDrop, P.HardError)] == [0, 1, 2, 3]
    assert P.HardError == 3 and P.WarnDrop != P.HardError and P.WarnDrop == P.WarnDrop
    assert repr(P.WarnDrop) == "SessionPausePolicy.WarnDrop"
    assert (P.WarnDrop == "WarnDrop") is False
    assert_enum_refuses_order_hash_and_construction(P.WarnDrop, P.HardError)


# ---- errors raised by the call itself ----


async def test_call_time_errors():
    with pytest.raises(ValueError, match="^workflow must have at least one step$"):
        Workflow("empty", []).run()
    with pytest.raises(TypeError):
        Workflow("w", [finish]).run({"a": 1})
    with pytest.raises(TypeError, match="outside an active workflow step"):
        Workflow("w", [finish]).run(thing=object())
    for timeout in (-1, float("nan"), float("inf"), 1e300):
        with pytest.raises(ValueError, match="timeout"):
            Workflow("w", [finish], timeout=timeout).run()
    with pytest.raises(ValueError, match="at least one step"):
        Workflow("empty", []).run_with_handler()


def test_run_needs_a_running_event_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        Workflow("w", [finish]).run()


# ---- results ----


async def test_run_resolves_to_a_workflow_result():
    result = await Workflow("w", [finish]).run()
    assert isinstance(result, WorkflowResult)
    assert (result.event_type, result.result, result.cost_total_usd) == ("ploven::StopEvent", "done", 0.0)
    assert result.event.to_dict() == {"result": "done"}


async def test_no_handler_for_an_emitted_event():
    @step
    async def emit(ctx, ev: StartEvent):
        return Event("Orphan")

    with pytest.raises(RuntimeError, match="^Workflow error: no handler for event type: Orphan$"):
        await Workflow("w", [emit]).run()


# ---- time limits ----


async def test_run_time_limit_stops_the_run_and_cancels_its_step():
    cancelled = asyncio.Event()

    @step
    async def slow(ctx, ev: StartEvent):
        try:
            await asyncio.sleep(2)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return StopEvent()

    with pytest.raises(TimeoutError, match="^workflow timed out after [0-9.]+ms$"):
        await Workflow("w", [slow], timeout=0.5).run()
    await asyncio.wait_for(cancelled.wait(), PATIENCE)


async def test_workflow_without_a_timeout_gets_the_default_limit():
    # The default (300 s) cannot be waited for here; a run that finishes is unaffected by it.
    assert (await Workflow("w", [finish], timeout=None).run()).result == "done"


# ---- concurrency limits ----


def gate_steps(limit, wait):
    """Two invocations of `work` that each wait until both have started, or for `wait` seconds."""
    state = {"running": 0, "peak": 0, "done": 0}
    both = asyncio.Event()

    @step
    async def fan(ctx, ev: StartEvent):
        return [Mid(i=0), Mid(i=1)]

    @step(max_concurrency=limit)
    async def work(ctx, ev: Mid):
        state["running"] += 1
        state["peak"] = max(state["peak"], state["running"])
        if state["running"] == 2:
            both.set()
        try:
            await asyncio.wait_for(both.wait(), wait)
        except asyncio.TimeoutError:
            pass
        state["running"] -= 1
        state["done"] += 1
        if state["done"] == 2:
            return StopEvent(result=state["peak"])

    return [fan, work]


async def test_max_concurrency_limits_one_run_but_not_across_runs():
    assert (await Workflow("limited", gate_steps(1, 0.3)).run()).result == 1
    assert (await Workflow("unlimited", gate_steps(0, PATIENCE)).run()).result == 2

    both = asyncio.Event()
    state = {"running": 0}

    @step(max_concurrency=1)
    async def once(ctx, ev: StartEvent):
        state["running"] += 1
        if state["running"] == 2:
            both.set()
        await asyncio.wait_for(both.wait(), PATIENCE)
        return StopEvent()

    workflow = Workflow("per-run", [once])
    await asyncio.wait_for(asyncio.gather(workflow.run(), workflow.run()), PATIENCE)


# ---- many runs ----


@pytest.mark.parametrize("is_async", [True, False])
async def test_many_concurrent_runs_each_get_their_own_result(is_async):
    if is_async:

        async def double(ctx, ev: StartEvent):
            await asyncio.sleep(0)
            return Mid(n=ev.n * 2)

    else:

        def double(ctx, ev: StartEvent):
            return Mid(n=ev.n * 2)

    @step
    async def report(ctx, ev: Mid):
        return StopEvent(result=ev.n)

    workflow = Workflow("many", [step(double), report])
    results = await asyncio.wait_for(asyncio.gather(*(workflow.run(n=i) for i in range(300))), PATIENCE)
    assert [r.result for r in results] == [2 * i for i in range(300)]


# ---- cancellation ----


def endless_step(accepts="ploven::StartEvent"):
    """A step that says it has started, then waits until it is cancelled, and says so too."""
    started = asyncio.Event()
    cancelled = asyncio.Event()

    @step(accepts=[accepts])
    async def endless(ctx, ev):
        started.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    return endless, started, cancelled


async def test_cancelling_run_ends_the_run_and_cancels_its_steps():
    endless, started, cancelled = endless_step()
    running = asyncio.ensure_future(Workflow("w", [endless]).run())
    await asyncio.wait_for(started.wait(), PATIENCE)
    running.cancel()
    with pytest.raises(asyncio.CancelledError):
        await running
    await asyncio.wait_for(cancelled.wait(), PATIENCE)


def ticking_workflow(late_starts, seen_cancelled, plain):
    """Steps that keep starting: each tick starts three more (at most 30 in flight, bounded by the step's
    limit). A step that starts after the caller has seen CancelledError records itself in `late_starts`."""

    def check():
        if seen_cancelled["value"]:
            late_starts.append(1)

    if plain:
        @step(accepts=["ploven::StartEvent", "Tick"], max_concurrency=30)
        def tick(ctx, ev):
            check()
            return [Event("Tick") for _ in range(3)]
    else:
        @step(accepts=["ploven::StartEvent", "Tick"], max_concurrency=30)
        async def tick(ctx, ev):
            check()
            return [Event("Tick") for _ in range(3)]

    return Workflow("ticking", [tick])


async def wait_for_run(workflow):
    return await workflow.run()


@pytest.mark.parametrize("plain", [False, True], ids=["async steps", "def steps"])
async def test_no_step_starts_after_the_caller_has_seen_the_cancellation(plain):
    # An async step starts on the caller's loop, so none may begin once the caller has seen the
    # cancellation. A plain step passes the run's gate on its pool thread and may be paused there by the
    # interpreter before its first line, so its body can begin after the caller has seen the cancellation;
    # but only a step that was already past the gate can: at most the step's limit (30) per run, where a run
    # that went on starting steps would keep ticking in threes.
    allowed = 30 if plain else 0
    rounds = []
    for round_number in range(60):
        late_starts = []
        rounds.append(late_starts)
        seen_cancelled = {"value": False}
        running = asyncio.create_task(wait_for_run(ticking_workflow(late_starts, seen_cancelled, plain)))
        for _ in range(round_number % 12):  # cancel at a different point of the run each round
            await asyncio.sleep(0)
        await asyncio.sleep(0.001 * (round_number % 3))
        running.cancel()
        with pytest.raises(asyncio.CancelledError):
            await running
        seen_cancelled["value"] = True
    # Steps that were going to start late have had their chance (late starts came within ~100 ms).
    await asyncio.sleep(0.3)
    assert [len(late) for late in rounds if len(late) > allowed] == []


class Probe:
    pass


async def until_released(probe):
    """Waits until nothing holds the object behind the weak reference `probe`. Each call into the module
    releases the references that engine threads dropped meanwhile."""
    deadline = asyncio.get_running_loop().time() + PATIENCE
    while probe() is not None:
        assert asyncio.get_running_loop().time() < deadline, "the run still holds its session"
        ploven.registered_step_ids()
        await asyncio.sleep(0.001)


async def test_cancelling_run_with_handler_before_it_resolves_ends_the_run():
    started, release = threading.Event(), threading.Event()
    probes = []

    @step
    def first(ctx, ev: StartEvent):
        probe = Probe()
        probes.append(weakref.ref(probe))
        ctx.session["probe"] = probe  # the run holds it for as long as it lasts
        started.set()
        release.wait(PATIENCE)
        return Mid()

    second, reached, cancelled = endless_step(accepts="Mid")
    pending = Workflow("w", [first, second]).run_with_handler()
    # The loop waits here without running, so the awaitable cannot resolve meanwhile: it is cancelled
    # before it resolved, with the run under way.
    assert started.wait(PATIENCE)
    assert pending.cancel()
    release.set()
    await until_released(probes[0])
    if reached.is_set():  # the run had routed `Mid` before the cancellation reached it
        await asyncio.wait_for(cancelled.wait(), PATIENCE)


async def test_steps_run_as_tasks_named_after_them_on_the_callers_loop():
    loop = asyncio.get_running_loop()

    @step
    async def named(ctx, ev: StartEvent):
        return StopEvent(result=[asyncio.current_task().get_name(), asyncio.get_running_loop() is loop])

    assert (await Workflow("w", [named]).run()).result == ["named", True]


async def test_steps_go_through_the_loops_task_factory_when_one_is_set():
    loop = asyncio.get_running_loop()
    made = []

    def factory(loop, coro, **kwargs):
        task = asyncio.Task(coro, loop=loop, **kwargs)
        made.append(task)
        return task

    @step
    async def counted(ctx, ev: StartEvent):
        return StopEvent(result="through the factory")

    loop.set_task_factory(factory)
    try:
        assert (await Workflow("w", [counted]).run()).result == "through the factory"
    finally:
        loop.set_task_factory(None)
    assert [task.get_name() for task in made] == ["counted"]


async def test_a_step_coroutine_whose_task_is_refused_is_closed_without_running_its_frame():
    # Where the loop cannot make the step's task (no memory), the coroutine is marked finished without
    # running: closing it ran its frame to throw GeneratorExit in, which needs memory itself, and left to
    # the collector, its "never awaited" warning crashed the interpreter's warning machinery.
    loop = asyncio.get_running_loop()
    entered = []

    async def refused(ctx, ev):
        return StopEvent(result="never")

    def tracer(frame, event, arg):
        if frame.f_code is refused.__code__:
            entered.append(event)
        return tracer

    def no_memory(loop, coro, **kwargs):
        raise MemoryError

    loop.set_task_factory(no_memory)
    sys.settrace(tracer)
    try:
        with pytest.raises(RuntimeError, match="MemoryError"):
            await Workflow("w", [step(accepts=["ploven::StartEvent"])(refused)]).run()
    finally:
        sys.settrace(None)
        loop.set_task_factory(None)
    gc.collect()
    assert entered == []


async def test_dropping_every_handle_ends_the_run():
    endless, started, cancelled = endless_step()
    handler = await Workflow("w", [endless]).run_with_handler()
    stream = handler.stream_events()
    await asyncio.wait_for(started.wait(), PATIENCE)
    del handler
    gc.collect()
    await asyncio.sleep(0.05)
    assert not cancelled.is_set()  # the stream still observes the run
    del stream
    gc.collect()
    await asyncio.wait_for(cancelled.wait(), PATIENCE)


async def test_sync_steps_do_not_hold_the_runtime_workers():
    # More blocked synchronous steps than the runtime has workers; meanwhile another run's time
    # limit must still fire. They are released only after it did.
    release = threading.Event()
    blocked = 64

    @step
    async def fan(ctx, ev: StartEvent):
        return [Mid(i=i) for i in range(blocked)]

    @step
    def block(ctx, ev: Mid):
        release.wait(PATIENCE)
        return StopEvent()

    @step
    async def slow(ctx, ev: StartEvent):
        await asyncio.sleep(3600)

    held = asyncio.ensure_future(Workflow("held", [fan, block]).run())
    try:
        await asyncio.sleep(0.2)
        with pytest.raises(TimeoutError, match="^workflow timed out after "):
            await asyncio.wait_for(Workflow("timed", [slow], timeout=0.2).run(), PATIENCE)
    finally:
        release.set()
    await asyncio.wait_for(held, PATIENCE)



@pytest.mark.parametrize("length", [2, 50])
def test_a_chain_of_async_steps_stays_on_the_loops_thread(length):
    # The answer of each step runs the step's engine task on the loop's thread, and with it the run's
    # loop and the next step, which calls the loop again: the workers take part only in starting the
    # run, however many steps follow and whichever CPUs the threads are on.
    steps = []
    for i in range(length):
        accepts = "ploven::StartEvent" if i == 0 else f"E{i}"

        async def body(ctx, ev, nxt=f"E{i + 1}", last=i == length - 1):
            return StopEvent(result=i + 1) if last else Event(nxt)

        body.__name__ = f"step{i}"
        steps.append(step(accepts=[accepts])(body))
    workflow = Workflow("chain", steps, auto_publish_events=False)
    runs = 20

    async def main():
        assert (await workflow.run()).result == length  # warm up
        before = ploven._testing.worker_tasks_run()
        for _ in range(runs):
            assert (await workflow.run()).result == length
        return (ploven._testing.worker_tasks_run() - before) / runs

    per_run = asyncio.run(main())
    # Starting a run and its first step takes a few tasks; the steps after it none.
    assert per_run <= 6, f"the workers ran {per_run:.1f} tasks a run of {length} steps"
