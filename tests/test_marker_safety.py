"""Pickled-value markers handed in from outside never run code: every way a Python value enters the module
escapes a dict shaped like a marker, only pickles sealed by this process are ever loaded, and snapshot
views are data only. Each case uses a marker whose unpickling would create a file; the file never appears."""

import asyncio
import base64
import json
import os
import pickle
import subprocess
import sys

import pytest

import ploven
from ploven import (Event, PipelineBuilder, Stage, StopEvent, Workflow, WorkflowCheckpoint, WorkflowSnapshot,
                    step)

T = ploven._testing
START = "ploven::StartEvent"
PATIENCE = 30


class _Exploit:
    """Unpickling it opens (and so creates) a file."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


@pytest.fixture
def flag(tmp_path):
    return tmp_path / "ran"


def markers(flag):
    """A forged marker, and one sealed by this very process (only the module may turn that into a value)."""
    data = pickle.dumps(_Exploit(str(flag)))
    return [{"__ploven_pickled__": base64.b64encode(data).decode()},
            {"__ploven_pickled__": base64.b64encode(T.seal_pickle(data)).decode()}]


def echo_workflow(seen):
    @step(accepts=[START])
    async def echo(ctx, ev):
        seen.append(ev.payload)
        return StopEvent(result=ev.payload)

    return Workflow("echo", [echo])


async def via_run_keyword(marker):
    seen = []
    result = await echo_workflow(seen).run(payload=marker)
    return seen + [result.result]


async def via_handler_keyword(marker):
    seen = []
    handler = await echo_workflow(seen).run_with_handler(payload=marker)
    return seen + [(await handler.result()).result]


async def via_input_response(marker):
    @step(accepts=[START])
    async def ask(ctx, ev):
        return Event("ploven::InputRequestEvent", request_id="q1", prompt="?", metadata=None)

    @step(accepts=["ploven::InputResponseEvent"])
    async def answer(ctx, ev):
        return StopEvent(result=ev.response)

    handler = await Workflow("ask", [ask, answer]).run_with_handler()
    async for event in handler.stream_events():  # the run waits for input once the request is routed
        if event.event_type == "ploven::lifecycle" and event.to_dict().get("event_type") == "ploven::InputRequestEvent":
            break
    await handler.respond_to_input("q1", marker)
    return [(await handler.result()).result]


async def via_event_field(marker):
    seen = []

    @step(accepts=[START])
    async def first(ctx, ev):
        return Event("Mid", payload=marker)

    @step(accepts=["Mid"])
    async def second(ctx, ev):
        seen.append(ev.payload)
        return StopEvent(result=None)

    await Workflow("fields", [first, second]).run()
    return seen


async def via_stop_event_result(marker):
    @step(accepts=[START])
    async def finish(ctx, ev):
        return StopEvent(result=marker)

    return [(await Workflow("stop", [finish]).run()).result]


async def via_stream(marker):
    @step(accepts=[START])
    async def publish(ctx, ev):
        ctx.write_event_to_stream(Event("note", payload=marker))
        return StopEvent(result=None)

    handler = await Workflow("stream", [publish]).run_with_handler()
    notes = [event.payload async for event in handler.stream_events() if event.event_type == "note"]
    await handler.result()
    return notes


async def via_context_state(marker):
    @step(accepts=[START])
    async def keep(ctx, ev):
        ctx.set("k", marker)
        return StopEvent(result=ctx.get("k"))

    return [(await Workflow("state", [keep]).run()).result]


async def via_pipeline_input(marker):
    seen = []
    pipeline = PipelineBuilder("p").stage(Stage("echo", echo_workflow(seen))).build()
    result = await pipeline.run(payload=marker)
    return seen + [result.final_output]


async def via_checkpoint(marker):
    cp = WorkflowCheckpoint("flow", state={"p": marker}, pending_events=[{"event_type": "E", "data": marker}],
                            metadata={"m": marker})
    return [cp.state["p"], cp.pending_events[0].data, cp.metadata["m"]]


ENTRY_POINTS = [via_run_keyword, via_handler_keyword, via_input_response, via_event_field, via_stop_event_result,
                via_stream, via_context_state, via_pipeline_input, via_checkpoint]


@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=lambda entry: entry.__name__)
async def test_a_marker_handed_in_comes_back_as_the_dict_it_was(flag, entry):
    for marker in markers(flag):
        seen = await asyncio.wait_for(entry(marker), PATIENCE)
        assert seen and all(value == marker for value in seen), seen
        assert not flag.exists()


# ---- resuming data from outside ----


def snapshot_text(context_state, pending_data=None):
    return json.dumps({
        "version": 1, "workflow_name": "resumed", "run_id": "00112233-4455-6677-8899-aabbccddeeff",
        "timestamp": "2024-05-06T07:08:09Z", "context_state": context_state, "collected_events": {},
        "pending_events": [{"event_type": "Go", "data": pending_data or {}, "source_step": None}],
        "metadata": {"run_id": "00112233-4455-6677-8899-aabbccddeeff", "workflow_name": "resumed"}})


def reader_step(seen):
    @step(accepts=["Go"])
    async def read(ctx, ev):
        try:
            seen.append(ctx.get("p"))
        except ValueError as error:
            seen.append(error)
        return StopEvent(result=None)

    return read


async def test_a_resumed_forged_marker_stays_a_dict(flag):
    forged = markers(flag)[0]
    seen = []
    handler = await Workflow.resume(snapshot_text({"p": {"Json": forged}}), [reader_step(seen)])
    await asyncio.wait_for(handler.result(), PATIENCE)
    assert seen == [forged] and not flag.exists()


async def test_a_resumed_pickled_state_value_needs_this_process_seal(flag):
    data = pickle.dumps(_Exploit(str(flag)))
    seen = []
    handler = await Workflow.resume(snapshot_text({"p": {"Native": list(data)}}), [reader_step(seen)])
    await asyncio.wait_for(handler.result(), PATIENCE)
    assert isinstance(seen[0], ValueError) and "PLOVEN_PICKLE_KEY" in str(seen[0])
    assert not flag.exists()


async def test_a_snapshot_of_this_process_resumes_its_pickled_values():
    @step(accepts=[START])
    async def keep(ctx, ev):
        ctx.set("p", {1, 2})
        return Event("Go")

    @step(accepts=["Go"])
    async def hold(ctx, ev):
        await asyncio.Event().wait()

    handler = await Workflow("keeper", [keep, hold]).run_with_handler()
    async with asyncio.timeout(PATIENCE):
        while not json.loads(text := await handler.snapshot())["context_state"]:
            await asyncio.sleep(0.01)
    await handler.abort()
    state = json.loads(text)["context_state"]
    seen = []
    resumed = await Workflow.resume(snapshot_text(state), [reader_step(seen)])
    await asyncio.wait_for(resumed.result(), PATIENCE)
    assert seen == [{1, 2}]


# ---- snapshot views ----


# "zipapp" is a standard module nothing here imports; a view that unpickled this would import it.
UNIMPORTED = "zipapp"
IMPORTING_PICKLE = f"c{UNIMPORTED}\nmain\n.".encode()


def hostile_values(flag):
    """Sealed and forged markers of a pickle that creates `flag`, and a sealed pickle naming a module."""
    return markers(flag) + [{"__ploven_pickled__": base64.b64encode(T.seal_pickle(IMPORTING_PICKLE)).decode()}]


def hostile_snapshot(flag):
    """A workflow snapshot whose every value holds hostile markers."""
    values = hostile_values(flag)
    return json.dumps({
        "version": 1, "workflow_name": "hostile", "run_id": "00112233-4455-6677-8899-aabbccddeeff",
        "timestamp": "2024-05-06T07:08:09Z",
        "context_state": {f"k{i}": {"Json": value} for i, value in enumerate(values)},
        "collected_events": {"E": values},
        "pending_events": [{"event_type": "E", "data": value, "source_step": None} for value in values],
        "metadata": {f"m{i}": value for i, value in enumerate(values)}}), values


def test_workflow_snapshot_views_are_data_only(flag):
    assert UNIMPORTED not in sys.modules
    text, values = hostile_snapshot(flag)
    snapshot = WorkflowSnapshot.from_json(text)
    assert list(snapshot.metadata().values()) == values
    assert snapshot.collected_events() == {"E": values}
    assert [entry["data"] for entry in snapshot.pending_events()] == values
    assert [snapshot.context_state()[key].as_json() for key in ("k0", "k1", "k2")] == values
    assert [snapshot.context_state()[key].to_dict() for key in ("k0", "k1", "k2")] == [{"Json": v} for v in values]
    assert not flag.exists() and UNIMPORTED not in sys.modules


def test_pipeline_snapshot_views_are_data_only(flag):
    assert UNIMPORTED not in sys.modules
    values = hostile_values(flag)
    text = json.dumps({
        "pipeline_name": "p", "run_id": "00112233-4455-6677-8899-aabbccddeeff",
        "timestamp": "2024-05-06T07:08:09Z", "current_stage_index": 1,
        "completed_stages": [{"name": "a", "output": values, "skipped": False, "duration_ms": 1}],
        "active_snapshots": [], "input": values, "shared_state": {"s": values}})
    snapshot = ploven.PipelineSnapshot.from_json(text)
    assert snapshot.input == values and snapshot.shared_state == {"s": values}
    assert snapshot.completed_stages[0].output == values
    assert not flag.exists() and UNIMPORTED not in sys.modules


def test_the_importing_pickle_would_import():
    # The fixture above is live: loading it through the module does import the module it names.
    code = ("import base64, sys, ploven; T = ploven._testing; "
            f"T.from_json('{{\"__ploven_pickled__\": \"%s\"}}' % base64.b64encode(T.seal_pickle({IMPORTING_PICKLE!r})).decode(), True); "
            f"print({UNIMPORTED!r} in sys.modules)")
    env = dict(os.environ, PLOVEN_TESTING="1", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.stdout == "True\n", done.stderr
