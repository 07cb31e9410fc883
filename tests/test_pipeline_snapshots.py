"""Pausing, snapshotting and resuming pipelines, the snapshot and result classes with their JSON text, and
the persistence callbacks called after every stage."""

import asyncio
import json

import pytest

from ploven import (
    ActiveWorkflowSnapshot,
    PipelineBuilder,
    PipelineError,
    PipelineResult,
    PipelineSnapshot,
    Stage,
    StageResult,
)
from support.pipeline_flows import USAGE, Gate, counter, wait_for

CONSUMED = "^Handler already consumed$"

USAGE_JSON = ('{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"reasoning_tokens":0,'
              '"cached_input_tokens":0,"audio_input_tokens":0,"audio_output_tokens":0}')
SNAPSHOT_JSON = (
    '{"pipeline_name":"etl","run_id":"6f1c2a8e-0b7d-4f3a-9c1e-2d4b5a6c7e8f","timestamp":"2026-01-02T03:04:05.120Z",'
    '"current_stage_index":2,"completed_stages":[{"name":"a","output":{"n":1},"skipped":false,"duration_ms":4,'
    f'"usage":{USAGE_JSON},"cost_usd":0.25}},{{"name":"b","output":null,"skipped":true,"duration_ms":0}}],'
    '"active_snapshots":[],"shared_state":{"k":"v"},"input":{"n":0},"current_iteration":3}')


def three_stages(gate, name="p", **settings):
    """a (+1, with usage), g (waits at the gate, +100), c (+1, with usage)."""
    builder = PipelineBuilder(name).stage(Stage("a", counter("a"))).stage(Stage("g", gate.workflow))
    builder.stage(Stage("c", counter("c")))
    for setting, value in settings.items():
        getattr(builder, setting)(value)
    return builder.build()


def outcome(result):
    return (result.final_output, [(s.name, s.output, s.skipped) for s in result.stage_results],
            result.usage_total.prompt_tokens, result.usage_total.completion_tokens, result.cost_total_usd)


# ---- the records and their JSON text ----


def test_snapshot_json_text_round_trips_exactly():
    snapshot = PipelineSnapshot.from_json(SNAPSHOT_JSON)
    assert snapshot.to_json() == SNAPSHOT_JSON
    pretty = snapshot.to_json_pretty()
    assert pretty.startswith('{\n  "pipeline_name": "etl",\n  "run_id": ') and pretty.endswith('\n  "current_iteration": 3\n}')
    assert json.loads(pretty) == json.loads(SNAPSHOT_JSON)
    assert PipelineSnapshot.from_json(json=pretty).to_json() == SNAPSHOT_JSON
    assert (snapshot.pipeline_name, snapshot.run_id, snapshot.timestamp, snapshot.current_stage_index) == (
        "etl", "6f1c2a8e-0b7d-4f3a-9c1e-2d4b5a6c7e8f", "2026-01-02T03:04:05.120+00:00", 2)
    assert (snapshot.input, snapshot.shared_state, snapshot.active_snapshots) == ({"n": 0}, {"k": "v"}, [])
    assert repr(snapshot) == 'PipelineSnapshot(pipeline_name="etl", current_stage_index=2, completed_stages=2)'
    a, b = snapshot.completed_stages
    assert isinstance(a, StageResult)
    assert (a.name, a.output, a.skipped, a.duration_ms, a.cost_usd) == ("a", {"n": 1}, False, 4, 0.25)
    assert (a.usage.prompt_tokens, a.usage.total_tokens, b.usage, b.cost_usd) == (10, 15, None, None)
    assert repr(b) == 'StageResult(name="b", skipped=true, duration_ms=0)'
    stages = snapshot.completed_stages
    stages.append(1)
    assert len(snapshot.completed_stages) == 2 and snapshot.to_json() == SNAPSHOT_JSON


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "^serialization error: EOF while parsing a value"),
        ("{}", "^serialization error: missing field `pipeline_name` at line 1 column 2$"),
        (SNAPSHOT_JSON.replace('"input":{"n":0},', ""), "^serialization error: missing field `input`"),
        (SNAPSHOT_JSON.replace("6f1c2a8e", "zz"), "^serialization error: UUID parsing failed: "),
        (SNAPSHOT_JSON + "x", "^serialization error: trailing characters"),
    ],
)
def test_unreadable_snapshot_text_is_refused(text, message):
    with pytest.raises(PipelineError, match=message):
        PipelineSnapshot.from_json(text)


def test_record_classes_are_made_only_by_the_api():
    with pytest.raises(TypeError):
        PipelineSnapshot.from_json(42)
    for cls in (PipelineSnapshot, PipelineResult, StageResult, ActiveWorkflowSnapshot):
        with pytest.raises(TypeError):
            cls()


# ---- pause, snapshot and resume ----


async def test_pause_then_resume_from_json_in_a_fresh_pipeline_matches_an_uninterrupted_run():
    straight_gate = Gate()
    straight_gate.release.set()
    straight = await wait_for(three_stages(straight_gate).run(n=0))

    gate = Gate()
    handler = await three_stages(gate).start(n=0)
    await wait_for(gate.entered.wait())
    snapshot = await wait_for(handler.pause())
    await wait_for(gate.cancelled.wait())  # the stage's workflow is aborted, not left running
    assert (snapshot.current_stage_index, [s.name for s in snapshot.completed_stages], snapshot.active_snapshots) == (
        1, ["a"], [])
    for method in (handler.pause, handler.result, handler.snapshot, handler.abort, handler.resume_in_place):
        with pytest.raises(RuntimeError, match=CONSUMED):
            await method()
    assert handler.progress() is None

    text = snapshot.to_json()
    fresh_gate = Gate()
    fresh_gate.release.set()
    resumed_handler = await three_stages(fresh_gate).resume(PipelineSnapshot.from_json(text))
    assert resumed_handler.progress().current_stage_index >= 1  # starts at the snapshot's stage
    resumed = await wait_for(resumed_handler.result())
    assert outcome(resumed) == outcome(straight)
    assert resumed.run_id == snapshot.run_id != straight.run_id
    assert (gate.runs, fresh_gate.runs) == (1, 1)


async def test_live_snapshots_leave_the_run_going():
    gate = Gate()
    handler = await three_stages(gate).start(n=0)
    await wait_for(gate.entered.wait())
    first, second = await wait_for(handler.snapshot()), await wait_for(handler.snapshot())
    assert first is not second
    assert [(s.current_stage_index, len(s.completed_stages)) for s in (first, second)] == [(1, 1), (1, 1)]
    assert first.timestamp.endswith("+00:00") and first.run_id == second.run_id
    gate.release.set()
    result = await wait_for(handler.result())
    assert result.final_output == {"n": 102} and result.run_id == first.run_id
    # a live snapshot resumes like a paused one: the running stage runs again from its start
    again = Gate()
    again.release.set()
    resumed = await wait_for((await three_stages(again).resume(snapshot=first)).result())
    assert outcome(resumed) == outcome(result)


async def test_concurrent_pauses_one_wins():
    gate = Gate()
    handler = await three_stages(gate).start(n=0)
    await wait_for(gate.entered.wait())
    outcomes = await wait_for(asyncio.gather(handler.pause(), handler.pause(), return_exceptions=True))
    assert sorted(type(o).__name__ for o in outcomes) == ["PipelineSnapshot", "RuntimeError"]


async def test_resume_checks_the_snapshot_against_the_pipeline():
    gate = Gate()
    gate.release.set()
    pipeline = three_stages(gate)
    snapshot = PipelineSnapshot.from_json(SNAPSHOT_JSON.replace('"etl"', '"p"'))  # completed: a, b
    cases = [
        (SNAPSHOT_JSON.replace('"current_stage_index":2', '"current_stage_index":4'),
         "snapshot stage index 4 exceeds pipeline stage count 3"),
        (SNAPSHOT_JSON, "snapshot pipeline name 'etl' does not match this pipeline 'p'"),
        (snapshot.to_json(), "completed stage 1 name 'b' does not match pipeline stage 'g'"),
    ]
    for text, reason in cases:
        with pytest.raises(PipelineError, match="^pipeline validation failed: " + reason + "$"):
            await pipeline.resume(PipelineSnapshot.from_json(text))
    with pytest.raises(TypeError, match="snapshot"):
        pipeline.resume(SNAPSHOT_JSON)
    done = SNAPSHOT_JSON.replace('"etl"', '"p"').replace('"name":"b"', '"name":"g"').replace(
        '"current_stage_index":2', '"current_stage_index":3').replace(
        '"skipped":true,"duration_ms":0}]', '"skipped":true,"duration_ms":0},{"name":"c","output":{"n":9},'
                                            '"skipped":false,"duration_ms":0}]')
    finished = await wait_for((await pipeline.resume(PipelineSnapshot.from_json(done))).result())
    assert finished.final_output == {"n": 9}  # nothing left to run
    assert finished.usage_total.prompt_tokens == USAGE[0]  # the restored stages' usage counts


# ---- persistence ----


async def test_persistence_callbacks_get_each_stage_snapshot():
    typed, texts = [], []

    async def persist(snapshot):
        await asyncio.sleep(0)  # awaited before the next stage starts
        typed.append(snapshot)

    gate = Gate()
    gate.release.set()
    pipeline = three_stages(gate, on_persist=persist, on_persist_json=texts.append)
    result = await wait_for(pipeline.run(n=0))
    assert [s.current_stage_index for s in typed] == [1, 2, 3]
    assert [[c.name for c in s.completed_stages] for s in typed] == [["a"], ["a", "g"], ["a", "g", "c"]]
    assert all(s.run_id == result.run_id and s.input == {"n": 0} for s in typed)
    assert [PipelineSnapshot.from_json(t).to_json() for t in texts] == texts
    assert [json.loads(t)["current_stage_index"] for t in texts] == [1, 2, 3]
    # the persisted text of the first stage resumes to the same outcome
    again = Gate()
    again.release.set()
    resumed = await wait_for((await three_stages(again).resume(PipelineSnapshot.from_json(texts[0]))).result())
    assert outcome(resumed) == outcome(result)


async def _async_disk_full(snapshot):
    await asyncio.sleep(0)
    raise ValueError("disk full")


def _disk_full(value):
    raise ValueError("disk full")


@pytest.mark.parametrize(
    "setting, callback",
    [("on_persist", _disk_full), ("on_persist", _async_disk_full), ("on_persist_json", _disk_full)],
)
async def test_a_failing_persistence_callback_fails_its_stage(setting, callback):
    gate = Gate()
    with pytest.raises(PipelineError, match="^stage 'a' failed: persist callback failed: ValueError: disk full$"):
        await wait_for(three_stages(gate, **{setting: callback}).run(n=0))
    assert gate.runs == 0  # nothing ran after the failed persist


async def test_active_workflow_snapshots_carry_the_workflow_snapshot_text():
    gate = Gate()
    handler = await gate.workflow.run_with_handler(n=0)
    await wait_for(gate.entered.wait())
    workflow_json = await wait_for(handler.snapshot())
    await handler.abort()
    text = SNAPSHOT_JSON.replace(
        '"active_snapshots":[]',
        f'"active_snapshots":[{{"stage_name":"g","branch_name":null,"workflow_snapshot":{workflow_json}}},'
        f'{{"stage_name":"fan","branch_name":"left","workflow_snapshot":{workflow_json}}}]')
    snapshot = PipelineSnapshot.from_json(text)
    assert snapshot.to_json() == text
    sequential, branch = snapshot.active_snapshots
    assert isinstance(sequential, ActiveWorkflowSnapshot)
    assert (sequential.stage_name, sequential.branch_name, branch.branch_name) == ("g", None, "left")
    assert repr(sequential) == 'ActiveWorkflowSnapshot(stage_name="g", branch_name=None)'
    assert repr(branch) == 'ActiveWorkflowSnapshot(stage_name="fan", branch_name=Some("left"))'
    assert json.loads(sequential.workflow_snapshot_json()) == json.loads(workflow_json)


async def test_progress_never_waits_for_a_pending_pause():
    persisting, proceed = asyncio.Event(), asyncio.Event()

    async def persist(snapshot):  # needs this loop, which `progress` must therefore never block
        persisting.set()
        await proceed.wait()

    gate = Gate()
    handler = await three_stages(gate, on_persist=persist).start(n=0)
    await wait_for(persisting.wait())
    pausing = asyncio.ensure_future(handler.pause())
    await asyncio.sleep(0.05)  # the pause now holds the handler, waiting for the run
    assert handler.progress().current_stage_index == 1
    proceed.set()
    snapshot = await wait_for(pausing)
    assert (snapshot.current_stage_index, gate.runs) == (1, 0)
    assert handler.progress() is None
