"""Declaring pipelines: stage classes, `LoopDecision`, the enumerations, `PipelineBuilder` and `Pipeline`,
their argument checks and representations, and the checks made when a run starts."""

import pytest

import ploven
from ploven import (
    JoinStrategy,
    LoopDecision,
    LoopStage,
    ParallelStage,
    Pipeline,
    PipelineBuilder,
    PipelineError,
    PlovenError,
    RetryConfig,
    Stage,
    StageKind,
    Workflow,
)
from support.pipeline_flows import counter


@pytest.fixture
def wf():
    return counter("w")


# ---- stages ----


def test_stage_reprs_quote_names_and_show_settings(wf):
    assert repr(Stage("ingest", wf, condition=lambda s: True)) == (
        'Stage(name="ingest", has_input_mapper=false, has_condition=true)')
    assert repr(Stage("", wf, None, None)) == 'Stage(name="", has_input_mapper=false, has_condition=false)'
    assert repr(Stage('say "hi"\n', wf, input_mapper=len)).startswith('Stage(name="say \\"hi\\"\\n", has_input_mapper=true')
    assert Stage("n", wf).name == "n"
    branches = (Stage("a", wf), Stage("a", wf))  # a tuple; equal branch names are not compared
    assert repr(ParallelStage("fan", branches)) == 'ParallelStage(name="fan", branches=2, join_strategy=WaitAll)'
    assert repr(ParallelStage("none", [])) == 'ParallelStage(name="none", branches=0, join_strategy=WaitAll)'
    first = ParallelStage("race", [], JoinStrategy.FirstCompletes)
    assert first.join_strategy is JoinStrategy.FirstCompletes and first.name == "race"
    loop = LoopStage("again", 0, Stage("a", wf), until=lambda s, n: LoopDecision.done())
    assert (repr(loop), loop.name, loop.max_iterations) == ('LoopStage(name="again", max_iterations=0)', "again", 0)
    LoopStage("fan-loop", 4294967295, ParallelStage("p", []), None)


OUT_OF_RANGE = "^LoopStage\\(\\) argument 'max_iterations' is out of range for an unsigned 32-bit integer$"


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda wf: Stage(1, wf), TypeError, "name"),
        (lambda wf: Stage("s", "not a workflow"), TypeError, "workflow"),
        (lambda wf: ParallelStage("p", "ab"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda wf: ParallelStage("p", 5), TypeError, "branches"),
        (lambda wf: ParallelStage("p", [wf]), TypeError, "branches"),
        (lambda wf: ParallelStage("p", [], join_strategy=1), TypeError, "join_strategy"),
        (lambda wf: LoopStage("l", -1, Stage("a", wf), None), OverflowError, OUT_OF_RANGE),
        (lambda wf: LoopStage("l", 4294967296, Stage("a", wf), None), OverflowError, OUT_OF_RANGE),
        (lambda wf: LoopStage("l", "3", Stage("a", wf), None), TypeError,
         "^argument 'max_iterations': 'str' object is not an instance of 'int'$"),
        (lambda wf: LoopStage("l", 1, LoopStage("i", 1, Stage("a", wf), None), None), TypeError,
         "LoopStage `inner` must be a Stage or ParallelStage"),
        (lambda wf: LoopDecision.abort(3), TypeError, "reason"),
    ],
)
def test_constructor_arguments_are_checked(wf, make, error, message):
    with pytest.raises(error, match=message):
        make(wf)


def test_stage_objects_are_immutable_and_not_constructible_elsewhere(wf):
    with pytest.raises(AttributeError):
        Stage("s", wf).name = "t"
    for cls in (LoopDecision, Pipeline):
        with pytest.raises(TypeError):
            cls()


def test_loop_decisions():
    cont, done, abort, empty = LoopDecision.cont(), LoopDecision.done(), LoopDecision.abort("why"), LoopDecision.abort("")
    assert [(d.is_continue, d.is_done, d.abort_reason) for d in (cont, done, abort, empty)] == [
        (True, False, None), (False, True, None), (False, False, "why"), (False, False, "")]
    assert [repr(d) for d in (cont, done, abort, empty)] == [
        "LoopDecision.cont()", "LoopDecision.done()", 'LoopDecision.abort("why")', 'LoopDecision.abort("")']


def test_enumerations_compare_with_ints_and_have_no_order_or_hash():
    assert int(JoinStrategy.FirstCompletes) == 1 and JoinStrategy.FirstCompletes == 1
    assert JoinStrategy.WaitAll == 0 and StageKind.Loop == 2 and StageKind.Parallel != StageKind.Loop
    assert JoinStrategy.WaitAll != "WaitAll"
    assert [repr(k) for k in (StageKind.Sequential, StageKind.Parallel, StageKind.Loop)] == [
        "StageKind.Sequential", "StageKind.Parallel", "StageKind.Loop"]
    with pytest.raises(TypeError):
        JoinStrategy.WaitAll < JoinStrategy.FirstCompletes
    with pytest.raises(TypeError):
        hash(StageKind.Loop)
    with pytest.raises(TypeError):
        StageKind(0)


# ---- builder and pipeline ----


def test_builder_collects_stages_and_hands_them_over(wf):
    builder = PipelineBuilder("etl")
    assert builder.stage(Stage("a", wf)).parallel(ParallelStage("b", [])) is builder
    assert repr(builder) == 'PipelineBuilder(name="etl", stages=2)'
    pipeline = builder.build()
    assert repr(pipeline) == 'Pipeline(name="etl", stages=2)'
    assert repr(builder) == 'PipelineBuilder(name="etl", stages=0)'
    with pytest.raises(PipelineError, match="^pipeline validation failed: pipeline must have at least one stage$"):
        builder.build()
    with pytest.raises(PipelineError, match="pipeline must have at least one stage$"):
        PipelineBuilder("empty").build()


def test_builder_arguments_are_checked_and_leave_it_unchanged(wf):
    builder = PipelineBuilder("b")
    for call, named in [
        (lambda: builder.stage(ParallelStage("p", [])), "stage"),
        (lambda: builder.parallel(Stage("s", wf)), "parallel"),
        (lambda: builder.loop_stage(Stage("s", wf)), "loop_stage"),
        (lambda: builder.timeout_per_stage("soon"), "seconds"),
        (lambda: builder.retry_config({"max_retries": 1}), "config"),
    ]:
        with pytest.raises(TypeError, match=named):
            call()
    for bad in (-1.0, float("nan"), float("inf"), 2.0**64):
        with pytest.raises(ValueError):
            builder.total_timeout(bad)
    with pytest.raises(TypeError):
        PipelineBuilder(3)
    assert repr(builder) == 'PipelineBuilder(name="b", stages=0)'
    assert builder.timeout_per_stage(0).total_timeout(1.5).no_total_timeout() is builder
    assert builder.retry_config(RetryConfig()).no_retry().clear_retry_config() is builder


def test_pipeline_names_are_registered_in_order():
    expected = ["PipelineBuilder", "Pipeline", "PipelineHandler", "_PipelineEventStream", "PipelineEvent",
                "PipelineSnapshot", "PipelineResult", "StageResult", "ActiveWorkflowSnapshot", "PipelineState",
                "SubPipelineStep", "Stage", "ParallelStage", "JoinStrategy", "StageKind", "LoopStage", "LoopDecision",
                "PipelineError"]
    start = ploven.__all__.index("PipelineBuilder")
    assert ploven.__all__[start : start + len(expected)] == expected


def test_pipeline_error_is_a_ploven_error():
    assert issubclass(PipelineError, PlovenError)
    assert PipelineError.__qualname__ == "PipelineException" and PipelineError.__module__ == "ploven"
    assert ploven.PipelineError is PipelineError


async def test_duplicate_top_level_names_are_refused_when_a_run_starts(wf):
    stage = Stage("enrich", wf)
    pipeline = PipelineBuilder("p").stage(stage).loop_stage(LoopStage("enrich", 1, stage, None)).build()
    with pytest.raises(PipelineError, match="^pipeline validation failed: duplicate stage name: 'enrich'$"):
        pipeline.run()  # raised by the call itself
    # a branch sharing a top-level stage's name is fine
    ok = PipelineBuilder("p").stage(Stage("a", wf)).parallel(ParallelStage("fan", [Stage("a", wf)])).build()
    assert (await ok.run(n=1)).final_output == {"a": {"n": 3}}


async def test_a_stage_workflow_that_does_not_compile_fails_the_call():
    pipeline = PipelineBuilder("p").stage(Stage("a", Workflow("empty", []))).build()
    with pytest.raises(ValueError, match="workflow must have at least one step"):
        pipeline.run()


def test_run_methods_need_a_running_loop(wf):
    pipeline = PipelineBuilder("p").stage(Stage("a", wf)).build()
    with pytest.raises(RuntimeError):
        pipeline.run()


async def test_persist_callbacks_go_to_the_pipeline_built_next(wf):
    seen = []
    builder = PipelineBuilder("p").on_persist_json(seen.append).stage(Stage("a", wf))
    first = builder.build()
    second = builder.stage(Stage("a", wf)).build()
    await second.run(n=0)
    assert seen == []
    await first.run(n=0)
    assert len(seen) == 1
