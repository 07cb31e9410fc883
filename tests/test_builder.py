"""`WorkflowBuilder`: its settings, what `build` hands to the `Workflow`, and what the built workflow's runs
do with them (time limits, retry scope, publishing, the four step kinds)."""

import asyncio
import inspect

import pytest

import ploven
from ploven import (
    JoinStrategy,
    ParallelSubWorkflowsStep,
    RetryConfig,
    SessionPausePolicy,
    StartEvent,
    StopEvent,
    SubWorkflowStep,
    Workflow,
    WorkflowBuilder,
    step,
)

PATIENCE = 60


@step
async def finish(ctx, ev: StartEvent):
    return StopEvent(result="done")


@step(accepts=["child::output"])
async def stop_with_output(ctx, ev):
    return StopEvent(result=ev.to_dict())

child = Workflow("child", [finish])


def sleeper(seconds):
    @step
    async def sleepy(ctx, ev: StartEvent):
        await asyncio.sleep(seconds)
        return StopEvent(result="slept")

    return sleepy



def lifecycle_kinds(events):
    return [e.to_dict()["kind"] for e in events if e.event_type == "ploven::lifecycle"]


async def streamed(workflow):
    handler = await workflow.run_with_handler()
    events = [e async for e in handler.stream_events()]
    return events, await asyncio.wait_for(handler.result(), PATIENCE)


# ---- settings ----


def test_a_new_builder_and_its_representation():
    builder = WorkflowBuilder("w")
    assert builder.name == "w"
    assert repr(builder) == 'WorkflowBuilder(name="w", steps=0, timeout=Some(300.0))'
    assert repr(Workflow.builder('say "hi"')) == 'WorkflowBuilder(name="say \\"hi\\"", steps=0, timeout=Some(300.0))'
    assert str(inspect.signature(WorkflowBuilder)) == "(name)"
    assert str(inspect.signature(Workflow.builder)) == "(name)"


@pytest.mark.parametrize(
    "seconds, shown",
    [(60, "Some(60.0)"), (-5, "Some(-5.0)"), (1.5e16, "Some(1.5e16)"), (0.00001, "Some(1e-5)"), (0, "Some(0.0)")],
)
def test_timeout_is_shown_as_given(seconds, shown):
    assert repr(WorkflowBuilder("w").timeout(seconds)).endswith(f"timeout={shown})")


def test_every_setter_returns_the_builder_so_calls_chain():
    builder = WorkflowBuilder("w")
    chained = [
        builder.step(finish),
        builder.add_subworkflow_step(SubWorkflowStep("c", ["x"], [], child)),
        builder.add_parallel_subworkflows(ParallelSubWorkflowsStep("p", ["y"], [], [])),
        builder.timeout(1),
        builder.no_timeout(),
        builder.step_timeout(1.5),
        builder.no_step_timeout(),
        builder.retry_config(RetryConfig()),
        builder.no_retry(),
        builder.clear_retry_config(),
        builder.session_pause_policy(SessionPausePolicy.WarnDrop),
        builder.auto_publish_events(False),
        builder.checkpoint_store(object()),
        builder.checkpoint_after_step(True),
        builder.with_history(),
    ]
    assert all(result is builder for result in chained)
    assert repr(builder) == 'WorkflowBuilder(name="w", steps=1, timeout=None)'


@pytest.mark.parametrize(
    "call, named",
    [
        (lambda b: WorkflowBuilder(1), "name"),
        (lambda b: Workflow.builder(None), "name"),
        (lambda b: b.step(lambda ctx, ev: None), "registration"),
        (lambda b: b.add_subworkflow_step(finish), "step"),
        (lambda b: b.add_parallel_subworkflows(SubWorkflowStep("c", [], [], child)), "step"),
        (lambda b: b.add_subpipeline_step(SubWorkflowStep("c", [], [], child)), "step"),
        (lambda b: b.timeout("soon"), "seconds"),
        (lambda b: b.step_timeout("soon"), "seconds"),
        (lambda b: b.retry_config({"max_retries": 1}), "config"),
        (lambda b: b.session_pause_policy(1), "policy"),
        (lambda b: b.auto_publish_events(1), "enabled"),
        (lambda b: b.checkpoint_after_step("yes"), "enabled"),
    ],
)
def test_wrong_arguments_raise_type_error_and_change_nothing(call, named):
    builder = WorkflowBuilder("w")
    with pytest.raises(TypeError, match=named):
        call(builder)
    assert repr(builder) == 'WorkflowBuilder(name="w", steps=0, timeout=Some(300.0))'


@pytest.mark.parametrize("seconds", [-1, float("nan"), float("inf"), 2e19])
async def test_step_timeout_without_a_duration_is_refused_and_leaves_the_builder_unchanged(seconds):
    builder = WorkflowBuilder("w").step(sleeper(5)).step_timeout(0.01)
    with pytest.raises(ValueError, match="^step_timeout must be a finite, non-negative number of seconds"):
        builder.step_timeout(seconds)
    # The earlier limit is still in force.
    with pytest.raises(RuntimeError, match="timed out"):
        await asyncio.wait_for(builder.build().run(), PATIENCE)


def test_build_without_any_step_raises():
    with pytest.raises(ValueError, match="^workflow must have at least one step$"):
        WorkflowBuilder("w").build()


def test_checkpoint_store_takes_any_object_and_releases_the_one_it_replaces():
    class Store:
        released = 0

        def __del__(self):
            Store.released += 1

    builder = WorkflowBuilder("w").checkpoint_store(Store())
    builder.checkpoint_store(None)
    assert Store.released == 1


def test_a_method_called_while_the_builder_is_in_use_raises_already_borrowed():
    builder = WorkflowBuilder("w")
    seen = []

    class Store:
        def __del__(self):
            try:
                builder.timeout(1)
            except RuntimeError as error:
                seen.append(str(error))

    builder.checkpoint_store(Store())
    builder.checkpoint_store(None)  # releases the old store while the builder is in use
    assert seen == ["Already borrowed"]


# ---- what build hands over ----


async def test_build_twice_gives_distinct_workflows_from_the_same_steps():
    builder = WorkflowBuilder("w").step(finish)
    first, second = builder.build(), builder.build()
    assert first is not second
    assert (await first.run()).result == (await second.run()).result == "done"


async def test_the_same_step_added_twice_runs_twice():
    calls = []

    @step
    async def count(ctx, ev: StartEvent):
        calls.append(1)

    @step
    async def stop_later(ctx, ev: StartEvent):
        await asyncio.sleep(0.2)
        return StopEvent(result=len(calls))

    result = await WorkflowBuilder("w").step(count).step(count).step(stop_later).build().run()
    assert result.result == 2


async def test_settings_in_force_at_build_apply_whatever_the_order_of_calls():
    # The step timeout set after the step was added still bounds it.
    workflow = WorkflowBuilder("w").step(sleeper(5)).step_timeout(0.05).build()
    with pytest.raises(RuntimeError, match="timed out"):
        await asyncio.wait_for(workflow.run(), PATIENCE)
    # ... and cleared again, it no longer does.
    assert (await WorkflowBuilder("w").step(sleeper(0.1)).step_timeout(0.05).no_step_timeout().build().run()).result == "slept"


@pytest.mark.parametrize(
    "configure, times_out",
    [
        (lambda b: b.no_timeout().timeout(0.1), True),
        (lambda b: b.timeout(0.1).no_timeout(), False),  # the engine's 300 seconds, not unlimited
    ],
)
async def test_run_timeout_follows_the_last_call(configure, times_out):
    workflow = configure(WorkflowBuilder("w").step(sleeper(0.5))).build()
    if times_out:
        with pytest.raises(TimeoutError, match="^workflow timed out after "):
            await workflow.run()
    else:
        assert (await workflow.run()).result == "slept"


async def test_publishing_lifecycle_events_is_on_unless_switched_off():
    events, _ = await streamed(WorkflowBuilder("w").step(finish).build())
    assert "step_started" in lifecycle_kinds(events)
    events, _ = await streamed(WorkflowBuilder("w").step(finish).auto_publish_events(False).build())
    assert lifecycle_kinds(events) == []


def failing_child(attempts):
    @step
    async def fail(ctx, ev: StartEvent):
        attempts.append(1)
        raise ValueError("boom")

    return Workflow("failing", [fail])


@pytest.mark.parametrize(
    "configure, attempts_made",
    [
        (lambda b: b.retry_config(RetryConfig(max_retries=2, initial_delay_ms=1, jitter=False)), 3),
        (lambda b: b.no_retry(), 1),
        (lambda b: b.retry_config(RetryConfig(max_retries=3)).clear_retry_config().no_retry(), 1),
    ],
)
async def test_the_workflow_retry_scope_governs_its_sub_workflow_steps(configure, attempts_made):
    attempts = []
    builder = WorkflowBuilder("w").add_subworkflow_step(SubWorkflowStep("child", ["ploven::StartEvent"], [], failing_child(attempts)))
    with pytest.raises(RuntimeError, match="sub-workflow 'child' failed"):
        await asyncio.wait_for(configure(builder).build().run(), PATIENCE)
    assert len(attempts) == attempts_made


async def test_retry_config_is_copied_when_given():
    attempts = []
    config = RetryConfig(max_retries=0, initial_delay_ms=1, jitter=False)
    builder = WorkflowBuilder("w").retry_config(config)
    config.max_retries = 5  # too late: the builder holds its own copy
    builder.add_subworkflow_step(SubWorkflowStep("child", ["ploven::StartEvent"], [], failing_child(attempts)))
    with pytest.raises(RuntimeError):
        await asyncio.wait_for(builder.build().run(), PATIENCE)
    assert len(attempts) == 1


async def test_only_sub_workflow_or_parallel_steps_build_and_run():
    sub = SubWorkflowStep("child", ["ploven::StartEvent"], [], child)
    only_sub = WorkflowBuilder("w").add_subworkflow_step(sub).step(stop_with_output)
    assert repr(only_sub).startswith('WorkflowBuilder(name="w", steps=1')
    assert (await only_sub.build().run()).result == "done"
    only_parallel = WorkflowBuilder("p").add_parallel_subworkflows(
        ParallelSubWorkflowsStep("fan", ["ploven::StartEvent"], [], [sub], JoinStrategy.WaitAll)
    )
    assert repr(only_parallel) == 'WorkflowBuilder(name="p", steps=0, timeout=Some(300.0))'
    only_parallel.build()


def test_registered_in_table_order():
    names = ploven.__all__
    run = ["Workflow", "SessionPausePolicy", "WorkflowBuilder", "SubWorkflowStep", "ParallelSubWorkflowsStep",
           "WorkflowHandler"]
    start = names.index("Workflow")
    assert names[start : start + len(run)] == run


@pytest.mark.parametrize(
    "method, first_line",
    [
        ("step", "Register a step (an `@step`-decorated function)."),
        ("add_subworkflow_step", "Register a `SubWorkflowStep` that delegates to a child workflow."),
        ("add_parallel_subworkflows", "Register a `ParallelSubWorkflowsStep` that fans out into"),
        ("add_subpipeline_step", "Register a `SubPipelineStep` that delegates to a child pipeline."),
        ("timeout", "Set the maximum execution time for the workflow in seconds."),
        ("no_timeout", "Disable the execution timeout (workflow runs until `StopEvent`)."),
        ("step_timeout", "Apply a default per-step wall-clock timeout (in seconds) to every"),
        ("no_step_timeout", "Clear any default per-step timeout (subsequent steps run without one)."),
        ("retry_config", "Set the workflow-level default `RetryConfig`."),
        ("no_retry", "Disable retries at the workflow level (`max_retries = 0`)."),
        ("clear_retry_config", "Clear any workflow-level retry config (defer to next-outer scope)."),
        ("session_pause_policy", "Set the session-pause policy for live session references."),
        ("auto_publish_events", "Enable automatic publishing of lifecycle events to the broadcast"),
        ("checkpoint_store", "Configure the checkpoint store backing durable persistence."),
        ("checkpoint_after_step", "Enable or disable automatic checkpointing after each step."),
        ("with_history", "Enable collection of an append-only history of workflow events."),
        ("build", "Build the [`Workflow`]."),
    ],
)
def test_method_docstrings(method, first_line):
    assert getattr(WorkflowBuilder, method).__doc__.splitlines()[0] == first_line
