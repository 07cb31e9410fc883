"""Running pipelines: sequential, parallel (both join strategies) and loop stages, the callbacks and the
state view they receive, failures with their texts, time limits, cancellation and sub-pipeline steps."""

import asyncio
import contextvars

import pytest

import ploven
from ploven import (
    JoinStrategy,
    LoopDecision,
    LoopStage,
    ParallelStage,
    PipelineBuilder,
    PipelineError,
    RetryConfig,
    Stage,
    StopEvent,
    SubPipelineStep,
    TokenUsage,
    Workflow,
    WorkflowBuilder,
    step,
)
from support.pipeline_flows import START, USAGE, Gate, cancelled_if_started, counter, wait_for


def build(*stages, name="p"):
    builder = PipelineBuilder(name)
    for stage in stages:
        {Stage: builder.stage, ParallelStage: builder.parallel, LoopStage: builder.loop_stage}[type(stage)](stage)
    return builder.build()


@step(accepts=[START])
async def echo_step(ctx, ev):
    return StopEvent(result=ev.to_dict())


ECHO = Workflow("echo", [echo_step])
NO_RETRY = RetryConfig(max_retries=0)


# ---- sequential stages ----


async def test_stages_chain_outputs_and_report_results():
    result = await build(Stage("a", counter("a", 1)), Stage("b", counter("b", 10))).run(n=1)
    assert result.final_output == {"n": 12}
    assert [(s.name, s.output, s.skipped) for s in result.stage_results] == [("a", {"n": 2}, False), ("b", {"n": 12}, False)]
    usage = result.stage_results[0].usage
    assert (usage.prompt_tokens, usage.completion_tokens, result.stage_results[0].cost_usd) == USAGE
    assert (result.usage_total.prompt_tokens, result.cost_total_usd) == (2 * USAGE[0], 2 * USAGE[2])
    assert result.pipeline_name == "p" and result.shared_state == {}
    assert repr(result) == f'PipelineResult(pipeline_name="p", run_id={result.run_id}, stage_count=2)'


async def test_input_is_the_keyword_arguments():
    pipeline = build(Stage("e", ECHO))
    assert (await pipeline.run()).final_output == {}
    first, second = await pipeline.run(topic="tea"), await pipeline.run(topic="tea")
    assert first.final_output == {"topic": "tea"}
    assert first.run_id != second.run_id and len(first.run_id) == 36
    with pytest.raises(TypeError):
        pipeline.run(bad=object())  # raised by the call: no session to hold the object


async def test_input_mappers_and_conditions_sync_and_async():
    async def async_mapper(state):
        await asyncio.sleep(0)
        return {"n": state.input["n"] * 100}

    async def async_yes(state):
        await asyncio.sleep(0)
        return True

    result = await build(
        Stage("a", counter("a"), input_mapper=lambda state: {"n": 5}),
        Stage("one", counter("one"), condition=lambda state: 1),  # not a bool: skipped
        Stage("b", counter("b"), input_mapper=async_mapper, condition=async_yes),
        Stage("no", counter("no"), condition=lambda state: False),
    ).run(n=2)
    assert [(s.name, s.output, s.skipped) for s in result.stage_results] == [
        ("a", {"n": 6}, False), ("one", None, True), ("b", {"n": 201}, False), ("no", None, True)]
    assert result.stage_results[1].usage is None and result.stage_results[1].cost_usd is None
    skipped = result.stage_results[1]  # its condition's call is timed too: 0 ms or more on a busy machine
    assert repr(skipped) == f'StageResult(name="one", skipped=true, duration_ms={skipped.duration_ms})'
    assert result.final_output == {"n": 201}


async def test_the_state_view_reads_the_run_and_only_during_its_call():
    seen = {}

    def look(state):
        seen["view"] = state
        seen["values"] = (state.input, state.last_result(), state.stage_result("a"), state.stage_result("zz"),
                          state.get("k"), state.usage_total.prompt_tokens, state.cost_total_usd, repr(state))
        return state.last_result()

    await build(Stage("a", counter("a")), Stage("b", counter("b"), input_mapper=look)).run(n=1)
    assert seen["values"] == ({"n": 1}, {"n": 2}, {"n": 2}, None, None, USAGE[0], USAGE[2], "PipelineState(...)")
    with pytest.raises(RuntimeError, match="only valid during the callback"):
        seen["view"].last_result()
    for mapper, name, given in ((lambda state: state.get(1), "key", "int"),
                                (lambda state: state.stage_result(b"a"), "name", "bytes")):
        with pytest.raises(PipelineError, match=f"^stage 'c' failed: TypeError: argument '{name}': '{given}' object "
                                                "is not an instance of 'str'$"):
            await build(Stage("c", counter("c"), input_mapper=mapper)).run(n=1)


REQUEST = contextvars.ContextVar("request", default="unset")


async def test_callbacks_see_the_context_variables_of_the_call_that_started_the_run():
    async def async_mapper(state):
        return {"n": state.last_result()["n"], "async": REQUEST.get()}

    REQUEST.set("r-42")
    result = await build(Stage("a", ECHO, input_mapper=lambda state: {"n": 1, "sync": REQUEST.get()}),
                         Stage("b", ECHO, input_mapper=async_mapper)).run()
    assert result.stage_results[0].output == {"n": 1, "sync": "r-42"}
    assert result.final_output == {"n": 1, "async": "r-42"}


@pytest.mark.parametrize(
    "stage, message",
    [
        (Stage("a", ECHO, input_mapper=lambda state: 1 / 0), "stage 'a' failed: ZeroDivisionError: division by zero"),
        (Stage("a", ECHO, condition=lambda state: {}["missing"]), "stage 'a' failed: KeyError: 'missing'"),
        (Stage("a", ECHO, input_mapper=lambda state: object()), "stage 'a' failed: TypeError: "),
        (Stage("a", ECHO, input_mapper=lambda: None), "stage 'a' failed: TypeError: "),
        (Stage("a", ECHO, condition="not callable"), "stage 'a' failed: TypeError: 'str' object is not callable"),
    ],
)
async def test_a_callback_that_fails_fails_its_stage(stage, message):
    with pytest.raises(PipelineError) as raised:
        await build(stage).run(n=1)
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize("is_async", [True, False])
async def test_a_callback_that_raises_fails_its_stage_with_that_exception_as_the_cause(is_async):
    error = ValueError("no input today")

    async def broken_async(state):
        await asyncio.sleep(0)
        raise error

    def broken(state):
        raise error

    with pytest.raises(PipelineError, match="^stage 'a' failed: ValueError: no input today$") as raised:
        await build(Stage("a", ECHO, input_mapper=broken_async if is_async else broken)).run()
    assert raised.value.__cause__ is error


# ---- parallel stages ----


async def test_wait_all_maps_each_branch_to_its_output():
    fan = ParallelStage("fan", [Stage("x", counter("x", 1)), Stage("y", counter("y", 2))])
    result = await build(fan).run(n=0)
    assert result.final_output == {"x": {"n": 1}, "y": {"n": 2}}
    assert result.stage_results[0].usage.prompt_tokens == 2 * USAGE[0]


async def test_first_completes_takes_the_winner_and_cancels_the_rest():
    slow = Gate("slow")

    @step(accepts=[START])
    async def after_slow_started(ctx, ev):
        await slow.entered.wait()
        return StopEvent(result={"n": ev.n + 7})

    race = ParallelStage("race", [Stage("slow", slow.workflow), Stage("fast", Workflow("fast", [after_slow_started]))],
                         JoinStrategy.FirstCompletes)
    result = await wait_for(build(race).run(n=0))
    assert result.final_output == {"fast": {"n": 7}}
    await wait_for(slow.cancelled.wait())


# ---- loop stages ----


async def test_loop_runs_until_the_predicate_is_done():
    rounds_seen = []

    def until(state, rounds):
        rounds_seen.append((rounds, state.last_result()["n"]))
        return LoopDecision.done() if state.last_result()["n"] >= 3 else LoopDecision.cont()

    result = await build(LoopStage("loop", 10, Stage("inc", counter("inc")), until),
                         Stage("after", counter("after", 10))).run(n=0)
    assert rounds_seen == [(1, 1), (2, 2), (3, 3)]
    assert [s.name for s in result.stage_results] == ["loop", "after"]
    assert result.stage_results[0].output == {"n": 3} and result.final_output == {"n": 13}
    assert result.stage_results[0].usage.prompt_tokens == 3 * USAGE[0]


async def test_loop_predicates_may_be_async_and_the_cap_ends_the_loop():
    async def forever(state, rounds):
        await asyncio.sleep(0)
        return LoopDecision.cont()

    fan = ParallelStage("fan", [Stage("i", counter("i"), input_mapper=lambda state: state.input)])
    result = await build(LoopStage("loop", 2, fan, forever)).run(n=0)
    assert result.final_output == {"i": {"n": 1}}  # both rounds start from the pipeline input
    assert result.stage_results[0].usage.prompt_tokens == 2 * USAGE[0]
    assert (await build(LoopStage("never", 0, Stage("i", counter("i")), forever)).run(n=0)).final_output is None


@pytest.mark.parametrize(
    "until, message",
    [
        (lambda state, rounds: LoopDecision.abort("enough"), "^workflow error: enough$"),
        (lambda state, rounds: None, "^workflow error: loop `until` callback did not return a LoopDecision$"),
        (lambda state, rounds: 1 / 0, "^stage 'loop' failed: ZeroDivisionError: division by zero$"),
        (None, "^stage 'loop' failed: TypeError: 'NoneType' object is not callable$"),
    ],
)
async def test_loop_failures(until, message):
    with pytest.raises(PipelineError, match=message):
        await build(LoopStage("loop", 5, Stage("i", counter("i")), until)).run(n=0)


# ---- time limits and cancellation ----


async def test_total_timeout_fails_the_run_and_cancels_the_stage_workflow():
    gate = Gate()
    pipeline = PipelineBuilder("p").stage(Stage("g", gate.workflow)).total_timeout(1.5).build()
    with pytest.raises(PipelineError, match="^pipeline timed out after 1500ms$"):
        await wait_for(pipeline.run(n=0))
    await cancelled_if_started(gate)


async def test_stage_timeout_fails_the_stage_and_cancels_its_workflow():
    gate = Gate()
    pipeline = PipelineBuilder("p").stage(Stage("g", gate.workflow)).timeout_per_stage(0.05).build()
    with pytest.raises(PipelineError, match="^stage 'g' failed: "):
        await wait_for(pipeline.run(n=0))
    await cancelled_if_started(gate)


async def test_cancelling_run_aborts_the_run():
    gate = Gate()
    running = asyncio.ensure_future(build(Stage("g", gate.workflow)).run(n=0))
    await wait_for(gate.entered.wait())
    running.cancel()
    await wait_for(gate.cancelled.wait())
    with pytest.raises(asyncio.CancelledError):
        await running


# ---- sub-pipeline steps ----


@step(accepts=["enrich::output"])
async def finish_with_child(ctx, ev):
    return StopEvent(result={"child": ev.to_dict()})


async def test_a_workflow_runs_a_child_pipeline_as_a_step():
    # the child's input is the triggering event's JSON form: a StartEvent's is {"data": <its fields>}
    child = build(Stage("a", counter("a", 1), input_mapper=lambda state: state.input["data"]),
                  Stage("b", counter("b", 1)), name="child")
    enrich = SubPipelineStep("enrich", [START], ["ignored"], child, timeout=None)
    assert repr(enrich) == 'SubPipelineStep(name=\'enrich\', accepts=["ploven::StartEvent"], emits=["ignored"])'
    accepts = enrich.accepts
    accepts.append("x")
    assert enrich.accepts == [START] and enrich.emits == ["ignored"] and enrich.name == "enrich"
    parent = WorkflowBuilder("parent").step(finish_with_child).add_subpipeline_step(enrich).build()
    result = await wait_for(parent.run(n=5))
    assert result.result == {"child": {"n": 7}}
    # the parent is a stage too: a pipeline inside a workflow inside a pipeline
    outer = await wait_for(build(Stage("outer", parent), name="outer").run(n=1))
    assert outer.final_output == {"child": {"n": 3}}


async def test_a_failing_child_pipeline_fails_the_step_with_its_text():
    child = build(Stage("a", ECHO, input_mapper=lambda state: 1 / 0), name="child")
    parent = WorkflowBuilder("parent").step(finish_with_child).add_subpipeline_step(
        SubPipelineStep("enrich", [START], [], child, retry_config=NO_RETRY)).build()
    with pytest.raises(RuntimeError, match="stage 'a' failed: ZeroDivisionError: division by zero"):
        await wait_for(parent.run(n=5))


async def test_a_child_pipeline_step_has_its_own_time_limit():
    gate = Gate()
    child = build(Stage("g", gate.workflow), name="child")
    parent = WorkflowBuilder("parent").step(finish_with_child).add_subpipeline_step(
        SubPipelineStep("enrich", [START], [], child, timeout=0.05, retry_config=NO_RETRY)).build()
    with pytest.raises((RuntimeError, TimeoutError)):
        await wait_for(parent.run(n=5))
    await cancelled_if_started(gate)  # the abandoned child run is aborted with its workflow


@pytest.mark.parametrize(
    "args, named",
    [
        (("s", "ploven::StartEvent", [], None), "accepts"),
        (("s", [], [1], None), "emits"),
        (("s", [], [], Workflow("w", [])), "pipeline"),
        ((3, [], [], None), "name"),
    ],
)
def test_sub_pipeline_step_arguments_are_checked(args, named):
    with pytest.raises(TypeError, match=named):
        SubPipelineStep(*args)


def test_sub_pipeline_step_from_any_executable_and_limits():
    anything = SubPipelineStep.from_executable("s", [START], [], object(), timeout=None, retry_config=None)
    assert isinstance(anything, SubPipelineStep)
    for bad in (-1, float("nan")):
        with pytest.raises(ValueError):
            SubPipelineStep.from_executable("s", [], [], object(), timeout=bad)
    with pytest.raises(TypeError, match="retry_config"):
        SubPipelineStep.from_executable("s", [], [], object(), retry_config=3)
