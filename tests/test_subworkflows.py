"""Sub-workflow steps and parallel sub-workflows from a user's view: construction, the child's input and
output events, retries, time limits, the join strategies, the failure texts, and the rule that a child
run the parent gives up on stops (its coroutine is cancelled and it writes no more state)."""

import asyncio
import json
import time

import pytest

import ploven
from ploven import (
    JoinStrategy,
    ParallelSubWorkflowsStep,
    RetryConfig,
    StartEvent,
    StopEvent,
    SubWorkflowStep,
    Workflow,
    WorkflowBuilder,
    step,
)

# Generous bound for "must finish" waits on a loaded machine; never a speed assertion.
PATIENCE = 60
START = "ploven::StartEvent"
NO_RETRY = RetryConfig(max_retries=0)


async def wait_until(predicate):
    async def poll():
        while not predicate():
            await asyncio.sleep(0.005)

    await asyncio.wait_for(poll(), PATIENCE)


def child_returning(value, name="child"):
    @step
    async def give(ctx, ev: StartEvent):
        return StopEvent(result=value)

    return Workflow(name, [give])


def child_failing(message, before=None):
    """A child whose step raises ValueError(message), after awaiting `before()` when given."""

    @step
    async def fail(ctx, ev: StartEvent):
        if before is not None:
            await before()
        raise ValueError(message)

    return Workflow("failing", [fail])


def collector(*output_types, count=1):
    """A plain step that stops the run with [(event type, data), ...] once `count` outputs arrived."""
    seen = []

    @step(accepts=list(output_types))
    async def collect(ctx, ev):
        seen.append((ev.event_type, ev.to_dict()))
        if len(seen) == count:
            return StopEvent(result=seen)

    return collect


class Probe:
    """A child workflow whose step works until it is stopped from outside, ticking its state, and what it saw:
    the attempts started and cancelled, in order."""

    def __init__(self):
        self.log = []
        self.ticks = 0
        self.contexts = []
        self.running = asyncio.Event()

        @step
        async def work(ctx, ev: StartEvent):
            attempt = self.started() + 1
            self.log.append(f"start {attempt}")
            self.contexts.append(ctx)
            try:
                while True:
                    await ctx.aset("tick", self.ticks + 1)
                    self.ticks += 1
                    self.running.set()
                    await asyncio.sleep(0.005)
            except asyncio.CancelledError:
                self.log.append(f"cancelled {attempt}")
                raise

        self.workflow = Workflow("forever", [work])

    def started(self):
        return sum(entry.startswith("start") for entry in self.log)

    async def wait_running(self):
        await asyncio.wait_for(self.running.wait(), PATIENCE)

    async def assert_stopped(self):
        """Every attempt's coroutine was cancelled, and neither it nor the child's state changes any more."""
        await wait_until(lambda: all(f"cancelled {n}" in self.log for n in range(1, self.started() + 1)))
        ticks = self.ticks
        state = [await ctx.aget("tick") for ctx in self.contexts]
        await asyncio.sleep(0.1)
        assert self.ticks == ticks
        assert [await ctx.aget("tick") for ctx in self.contexts] == state


def probe():
    return Probe()


# ---- construction ----


def test_sub_workflow_step_reads_back_what_it_was_given():
    sub = SubWorkflowStep("enrich", [START], ["enrich::output"], child_returning(1))
    assert repr(sub) == 'SubWorkflowStep(name=\'enrich\', accepts=["ploven::StartEvent"], emits=["enrich::output"])'
    assert (sub.name, sub.accepts, sub.emits) == ("enrich", [START], ["enrich::output"])
    sub.accepts.append("other")  # a copy
    assert sub.accepts == [START]
    assert repr(SubWorkflowStep('q"', ("a\n", "b"), [], child_returning(1))) == (
        "SubWorkflowStep(name='q\"', accepts=[\"a\\n\", \"b\"], emits=[])"
    )
    with pytest.raises(AttributeError):
        sub.name = "other"


@pytest.mark.parametrize(
    "kwargs, named",
    [
        ({"name": 1}, "name"),
        ({"accepts": START}, "accepts"),
        ({"accepts": [1]}, "accepts"),
        ({"emits": 5}, "emits"),
        ({"workflow": "child"}, "workflow"),
        ({"timeout": "soon"}, "timeout"),
        ({"retry_config": {"max_retries": 1}}, "retry_config"),
    ],
)
def test_sub_workflow_step_refuses_wrong_arguments(kwargs, named):
    arguments = {"name": "s", "accepts": [START], "emits": [], "workflow": child_returning(1), **kwargs}
    with pytest.raises(TypeError, match=named):
        SubWorkflowStep(**arguments)


@pytest.mark.parametrize("timeout", [-1, float("nan"), float("inf"), 2e19])
def test_sub_workflow_step_refuses_a_timeout_that_is_no_duration(timeout):
    with pytest.raises(ValueError, match="timeout must be a finite, non-negative number of seconds"):
        SubWorkflowStep("s", [START], [], child_returning(1), timeout=timeout)


def test_parallel_step_reads_back_what_it_was_given():
    branch = SubWorkflowStep("a", [START], [], child_returning(1))
    parallel = ParallelSubWorkflowsStep("fan", [START], ["a::output"], (branch, branch, branch))
    assert repr(parallel) == "ParallelSubWorkflowsStep(name='fan', branches=3, join_strategy=WaitAll)"
    assert parallel.join_strategy == JoinStrategy.WaitAll
    assert parallel.join_strategy is parallel.join_strategy
    assert (parallel.name, parallel.accepts, parallel.emits) == ("fan", [START], ["a::output"])
    first = ParallelSubWorkflowsStep("fan", [], [], [], JoinStrategy.FirstCompletes)
    assert repr(first) == "ParallelSubWorkflowsStep(name='fan', branches=0, join_strategy=FirstCompletes)"
    assert first.join_strategy == JoinStrategy.FirstCompletes != JoinStrategy.WaitAll


@pytest.mark.parametrize(
    "branches, join_strategy, named, message",
    [
        ("a", None, "branches", "Can't extract `str` to `Vec`"),
        (5, None, "branches", "Sequence"),
        ([object()], None, "branches", "SubWorkflowStep"),
        ([], 1, "join_strategy", "JoinStrategy"),
    ],
)
def test_parallel_step_refuses_wrong_arguments(branches, join_strategy, named, message):
    with pytest.raises(TypeError, match=named) as raised:
        ParallelSubWorkflowsStep("fan", [START], [], branches, join_strategy)
    assert message in str(raised.value)


def test_join_strategy_members():
    assert repr(JoinStrategy.WaitAll) == "JoinStrategy.WaitAll"
    assert repr(JoinStrategy.FirstCompletes) == "JoinStrategy.FirstCompletes"
    assert [int(JoinStrategy.WaitAll), int(JoinStrategy.FirstCompletes)] == [0, 1]
    with pytest.raises(TypeError):
        JoinStrategy()


# ---- one child run ----


async def test_the_childs_stop_result_comes_back_as_the_step_output_event():
    received = []

    @step
    async def child_start(ctx, ev: StartEvent):
        received.append(ev.to_dict())
        return StopEvent(result=5)

    enrich = SubWorkflowStep("enrich", [START], ["enrich::output"], Workflow("child", [child_start]))
    workflow = WorkflowBuilder("parent").add_subworkflow_step(enrich).step(collector("enrich::output")).build()
    result = await workflow.run(topic="cats")
    assert result.result == [["enrich::output", 5]]
    assert received == [{"data": {"topic": "cats"}}]  # the triggering event's JSON form


async def test_children_nest():
    inner = SubWorkflowStep("inner", [START], [], child_returning("deep"))
    middle = WorkflowBuilder("middle").add_subworkflow_step(inner).step(collector("inner::output")).build()
    outer = SubWorkflowStep("outer", [START], [], middle)
    workflow = WorkflowBuilder("outer").add_subworkflow_step(outer).step(collector("outer::output")).build()
    assert (await workflow.run()).result == [["outer::output", [["inner::output", "deep"]]]]


async def test_a_child_that_cannot_compile_fails_the_call():
    empty = SubWorkflowStep("empty", [START], [], Workflow("empty", []))
    workflow = WorkflowBuilder("parent").add_subworkflow_step(empty).build()
    with pytest.raises(ValueError, match="^workflow must have at least one step$"):
        workflow.run()


async def test_workflows_nested_too_deep_to_compile_raise_recursion_error():
    workflow = child_returning(1)
    for level in range(5000):
        workflow = WorkflowBuilder(f"level {level}").add_subworkflow_step(SubWorkflowStep("s", [START], [], workflow)).build()
    with pytest.raises(RecursionError, match="while compiling a sub-workflow"):
        workflow.run()


async def test_failed_attempts_are_retried_then_the_last_error_fails_the_parent():
    attempts = []

    @step
    async def flaky(ctx, ev: StartEvent):
        attempts.append(1)
        if len(attempts) < 3:
            raise ValueError(f"attempt {len(attempts)}")
        return StopEvent(result="third time")

    policy = RetryConfig(max_retries=2, initial_delay_ms=1, jitter=False)
    retried = SubWorkflowStep("flaky", [START], [], Workflow("flaky", [flaky]), retry_config=policy)
    workflow = WorkflowBuilder("parent").add_subworkflow_step(retried).step(collector("flaky::output")).build()
    assert (await asyncio.wait_for(workflow.run(), PATIENCE)).result == [["flaky::output", "third time"]]
    assert len(attempts) == 3

    attempts.clear()
    once = SubWorkflowStep("flaky", [START], [], Workflow("flaky", [flaky]),
                           retry_config=RetryConfig(max_retries=1, initial_delay_ms=1, jitter=False))
    with pytest.raises(RuntimeError) as raised:
        await asyncio.wait_for(WorkflowBuilder("parent").add_subworkflow_step(once).build().run(), PATIENCE)
    assert str(raised.value) == (
        "Workflow error: sub-workflow 'flaky' failed: step 'flaky' failed: Workflow error: ValueError: attempt 2"
    )
    assert len(attempts) == 2


async def test_attempts_wait_the_doubling_backoff_between_them():
    starts = []

    @step
    async def fail(ctx, ev: StartEvent):
        starts.append(time.monotonic())
        raise ValueError("again")

    policy = RetryConfig(max_retries=3, initial_delay_ms=40, max_delay_ms=100, jitter=False)
    sub = SubWorkflowStep("fail", [START], [], Workflow("fail", [fail]), retry_config=policy)
    with pytest.raises(RuntimeError):
        await asyncio.wait_for(WorkflowBuilder("parent").add_subworkflow_step(sub).build().run(), PATIENCE)
    gaps = [later - earlier for earlier, later in zip(starts, starts[1:])]
    # 40 ms, then doubled to 80, then capped at 100: each wait lasts at least that long (give or take a
    # timer tick).
    assert len(gaps) == 3
    assert all(gap >= minimum - 0.005 for gap, minimum in zip(gaps, (0.04, 0.08, 0.1))), gaps


async def test_the_builders_step_timeout_does_not_bound_a_sub_workflow_step():
    @step
    async def slow(ctx, ev: StartEvent):
        await asyncio.sleep(0.3)
        return StopEvent(result="slow")

    sub = SubWorkflowStep("slow", [START], [], Workflow("slow", [slow]), retry_config=NO_RETRY)
    workflow = WorkflowBuilder("parent").add_subworkflow_step(sub).step(collector("slow::output")).step_timeout(0.05)
    assert (await asyncio.wait_for(workflow.build().run(), PATIENCE)).result == [["slow::output", "slow"]]


# ---- children the parent gives up on ----


async def test_a_timed_out_attempt_stops_its_child_before_the_next_attempt():
    p = probe()
    # The wait between the attempts leaves the abandoned child ample time to stop.
    policy = RetryConfig(max_retries=1, initial_delay_ms=300, jitter=False)
    sub = SubWorkflowStep("slow", [START], [], p.workflow, timeout=0.1, retry_config=policy)
    with pytest.raises(RuntimeError) as raised:
        await asyncio.wait_for(WorkflowBuilder("parent").add_subworkflow_step(sub).build().run(), PATIENCE)
    assert str(raised.value) == "Workflow error: sub-workflow 'slow' failed: step 'slow' timed out after 100ms"
    await p.assert_stopped()
    assert p.log == ["start 1", "cancelled 1", "start 2", "cancelled 2"]


async def give_up_by_run_timeout(workflow_builder, p):
    with pytest.raises(TimeoutError, match="^workflow timed out after "):
        await asyncio.wait_for(workflow_builder.timeout(0.2).build().run(), PATIENCE)


async def give_up_by_abort(workflow_builder, p):
    handler = await workflow_builder.build().run_with_handler()
    await p.wait_running()
    await handler.abort()
    with pytest.raises(RuntimeError, match="workflow paused"):
        await asyncio.wait_for(handler.result(), PATIENCE)


async def give_up_by_ending(workflow_builder, p):
    @step
    async def stop_when_child_runs(ctx, ev: StartEvent):
        await p.wait_running()
        return StopEvent(result="done")

    assert (await asyncio.wait_for(workflow_builder.step(stop_when_child_runs).build().run(), PATIENCE)).result == "done"


async def give_up_by_cancelling(workflow_builder, p):
    running = asyncio.ensure_future(workflow_builder.build().run())
    await p.wait_running()
    running.cancel()
    with pytest.raises(asyncio.CancelledError):
        await running


@pytest.mark.parametrize("give_up", [give_up_by_run_timeout, give_up_by_abort, give_up_by_ending, give_up_by_cancelling])
async def test_a_child_stops_when_its_parent_run_ends(give_up):
    p = probe()
    sub = SubWorkflowStep("child", [START], [], p.workflow, retry_config=NO_RETRY)
    await give_up(WorkflowBuilder("parent").add_subworkflow_step(sub), p)
    await p.assert_stopped()
    assert p.log == ["start 1", "cancelled 1"]


# ---- parallel sub-workflows ----


async def test_wait_all_delivers_outputs_in_branch_order_whatever_the_finishing_order():
    gate, slow_started, fast_done = asyncio.Event(), asyncio.Event(), asyncio.Event()

    @step
    async def slow(ctx, ev: StartEvent):
        slow_started.set()
        await gate.wait()
        return StopEvent(result="slow")

    @step
    async def fast(ctx, ev: StartEvent):
        fast_done.set()
        return StopEvent(result={"k": "fast"})

    branches = [SubWorkflowStep("a", [START], [], Workflow("slow", [slow])),
                SubWorkflowStep("b", [START], [], Workflow("fast", [fast]))]
    fan = ParallelSubWorkflowsStep("fan", [START], [], branches)
    workflow = WorkflowBuilder("parent").add_parallel_subworkflows(fan).step(collector("a::output", "b::output", count=2))
    handler = await workflow.build().run_with_handler()
    await asyncio.wait_for(asyncio.gather(slow_started.wait(), fast_done.wait()), PATIENCE)
    # Paused, the run keeps the step's outputs in its queue, where a snapshot shows their order.
    await handler.pause()
    await handler.snapshot()
    gate.set()
    pending = []
    while len(pending) < 2:
        await asyncio.sleep(0.01)
        pending = json.loads(await handler.snapshot())["pending_events"]
    assert [(e["event_type"], e["data"], e["source_step"]) for e in pending] == [
        ("a::output", "slow", "fan"),
        ("b::output", {"k": "fast"}, "fan"),
    ]
    await handler.resume_in_place()
    result = (await asyncio.wait_for(handler.result(), PATIENCE)).result
    assert sorted(map(tuple, result)) == [("a::output", "slow"), ("b::output", {"k": "fast"})]


async def test_wait_all_fails_at_the_first_failure_and_stops_the_other_branches():
    p = probe()
    branches = [SubWorkflowStep("forever", [START], [], p.workflow),
                SubWorkflowStep("b", [START], [], child_failing("boom", before=p.wait_running), retry_config=NO_RETRY)]
    fan = ParallelSubWorkflowsStep("fan", [START], [], branches, JoinStrategy.WaitAll)
    with pytest.raises(RuntimeError) as raised:
        await asyncio.wait_for(WorkflowBuilder("parent").add_parallel_subworkflows(fan).build().run(), PATIENCE)
    assert str(raised.value) == (
        "Workflow error: sub-workflow 'fan' failed: sub-workflow 'fan::b' failed: "
        "step 'fail' failed: Workflow error: ValueError: boom"
    )
    await p.assert_stopped()
    assert p.log == ["start 1", "cancelled 1"]


async def test_first_completes_takes_the_first_success_and_stops_the_rest():
    p = probe()

    @step
    async def quick(ctx, ev: StartEvent):
        await p.wait_running()
        return StopEvent(result="quick")

    branches = [SubWorkflowStep("forever", [START], [], p.workflow), SubWorkflowStep("b", [START], [], Workflow("q", [quick]))]
    fan = ParallelSubWorkflowsStep("fan", [START], [], branches, JoinStrategy.FirstCompletes)
    workflow = WorkflowBuilder("parent").add_parallel_subworkflows(fan).step(collector("forever::output", "b::output"))
    assert (await asyncio.wait_for(workflow.build().run(), PATIENCE)).result == [["b::output", "quick"]]
    await p.assert_stopped()


async def test_first_completes_fails_only_when_every_branch_failed_naming_the_last():
    first_failed = asyncio.Event()

    async def mark_first():
        first_failed.set()

    async def after_first():
        await asyncio.wait_for(first_failed.wait(), PATIENCE)
        # "first" is raised right after the flag is set; give its failure time to reach the join
        await asyncio.sleep(0.3)

    branches = [SubWorkflowStep("a", [START], [], child_failing("first", before=mark_first), retry_config=NO_RETRY),
                SubWorkflowStep("b", [START], [], child_failing("second", before=after_first), retry_config=NO_RETRY)]
    fan = ParallelSubWorkflowsStep("fan", [START], [], branches, JoinStrategy.FirstCompletes)
    with pytest.raises(RuntimeError) as raised:
        await asyncio.wait_for(WorkflowBuilder("parent").add_parallel_subworkflows(fan).build().run(), PATIENCE)
    assert str(raised.value) == (
        "Workflow error: sub-workflow 'fan' failed: sub-workflow 'fan::b' failed: "
        "step 'fail' failed: Workflow error: ValueError: second"
    )


async def test_without_branches_wait_all_emits_nothing_and_first_completes_fails():
    fan_done = asyncio.Event()

    @step
    async def stop_after_fan(ctx, ev: StartEvent):
        await asyncio.wait_for(fan_done.wait(), PATIENCE)
        return StopEvent(result="done")

    empty = ParallelSubWorkflowsStep("fan", [START], [], [])
    handler = await WorkflowBuilder("p").add_parallel_subworkflows(empty).step(stop_after_fan).build().run_with_handler()
    async for event in handler.stream_events():
        data = event.to_dict() if event.event_type == "ploven::lifecycle" else {}
        if data.get("step_name") == "fan":
            assert data["kind"] in ("step_started", "step_completed")
            if data["kind"] == "step_completed":
                fan_done.set()
    assert (await asyncio.wait_for(handler.result(), PATIENCE)).result == "done"

    empty = ParallelSubWorkflowsStep("fan", [START], [], [], JoinStrategy.FirstCompletes)
    with pytest.raises(RuntimeError, match="parallel sub-workflow had no branches$"):
        await asyncio.wait_for(WorkflowBuilder("p").add_parallel_subworkflows(empty).build().run(), PATIENCE)


def test_registered_in_table_order_beside_the_pipeline_enumeration():
    names = ploven.__all__
    assert names.index("ParallelSubWorkflowsStep") == names.index("SubWorkflowStep") + 1
    assert names.index("PeerClient") < names.index("JoinStrategy") < names.index("WorkflowCheckpoint")
