"""`Workflow.resume` and `Workflow.resume_with_session_refs`: a run taken up again from its snapshot text, in
this process and in a fresh one, with its state, its queued events and (on request) its serialized session
objects; and what the two methods refuse."""

import asyncio
import json
import os
import pathlib
import subprocess
import sys
import uuid

import pytest

import ploven
from ploven import StartEvent, StopEvent, Workflow, WorkflowHandler, WorkflowSnapshot, step
from support import resume_flow as flow

PATIENCE = 60
RUN_ID = "00112233-4455-6677-8899-aabbccddeeff"
NOT_SERIALIZABLE = r"^Workflow error: session refs cannot be serialized for snapshot: \["


def built_snapshot(pending, version=1, metadata=None, state=None):
    """Snapshot text written by hand: `pending` is a list of (event type, data)."""
    return json.dumps({
        "version": version, "workflow_name": "built", "run_id": RUN_ID, "timestamp": "2024-05-01T12:00:00Z",
        "context_state": state or {}, "collected_events": {},
        "pending_events": [{"event_type": t, "data": d, "source_step": None} for t, d in pending],
        "metadata": {"run_id": RUN_ID, "workflow_name": "built", **(metadata or {})},
    })


def frame(tag, payload):
    encoded = tag.encode()
    return list(len(encoded).to_bytes(4, "big") + encoded + payload)


def serialized_refs(records):
    return {"__ploven_serialized_session_refs": records}


@step(accepts=["test::Go"])
async def go(ctx, ev):
    return StopEvent(result={"x": ev.x, "k": ctx.get("k"), "run_id": ctx.run_id()})


@step(accepts=["test::Hang"])
async def hang(ctx, ev):
    await asyncio.sleep(3600)


# ---- resuming ----


@pytest.mark.parametrize("method, counter", [
    ("resume", {"counter_missing": "RuntimeError"}),  # the object is not rebuilt: its marker resolves to nothing
    ("resume_with_session_refs", {"counter_type": "Counter", "counter_n": 7}),
])
async def test_resume_processes_the_queued_events(method, counter):
    text = await flow.paused_snapshot()
    snapshot = json.loads(text)
    assert [e["event_type"] for e in snapshot["pending_events"]] == ["Mid"]
    assert "__ploven_serialized_session_refs" in snapshot["metadata"]

    handler = await getattr(Workflow, method)(text, flow.STEPS)
    assert isinstance(handler, WorkflowHandler)
    result = await asyncio.wait_for(handler.result(), PATIENCE)
    assert result.result == {"n": 7, "seen": ["first"], "run_id": snapshot["run_id"], **counter}


async def test_one_snapshot_resumes_into_independent_runs():
    text = built_snapshot([("test::Go", {"x": 1})], state={"k": {"Json": "kept"}})
    handlers = [await Workflow.resume_with_session_refs(text, [go]) for _ in range(2)]
    results = await asyncio.wait_for(asyncio.gather(*(h.result() for h in handlers)), PATIENCE)
    assert [r.result for r in results] == [{"x": 1, "k": "kept", "run_id": RUN_ID}] * 2


@pytest.mark.parametrize("version", [0, 1])
async def test_versions_zero_and_one_resume(version):
    handler = await Workflow.resume(built_snapshot([("test::Go", {"x": version})], version=version), (go, hang))
    assert (await asyncio.wait_for(handler.result(), PATIENCE)).result["x"] == version


async def test_a_resumed_run_has_no_time_limit_unless_given():
    text = built_snapshot([("test::Hang", {})])
    limited = await Workflow.resume(text, [hang], timeout=0.5)
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(limited.result(), PATIENCE)
    unlimited = await Workflow.resume(text, [hang], timeout=None)
    result = asyncio.ensure_future(unlimited.result())
    await asyncio.sleep(1.5)  # three times the limit above: a run with any limit that short has ended
    assert not result.done()
    result.cancel()


async def test_resume_with_session_refs_reports_every_record_it_cannot_rebuild():
    good_key, untagged_key, gone_key = (str(uuid.uuid4()) for _ in range(3))
    records = {
        good_key: {"type_tag": "support.resume_flow.Counter", "data": frame("support.resume_flow.Counter", b"3")},
        untagged_key: {"data": []},
        gone_key: {"type_tag": "nowhere_module.Gone", "data": frame("nowhere_module.Gone", b"")},
    }
    text = built_snapshot([("test::Go", {"x": 1})], metadata=serialized_refs(records))
    awaitable = Workflow.resume_with_session_refs(text, [go])  # the call itself succeeds
    with pytest.raises(RuntimeError, match=NOT_SERIALIZABLE) as caught:
        await awaitable
    message = str(caught.value)
    assert f'"record for key {untagged_key} missing type_tag"' in message
    assert f"deserializer for type_tag 'nowhere_module.Gone' failed on key {gone_key}: " in message
    assert good_key not in message

    # `resume` rebuilds nothing, so nothing fails.
    handler = await Workflow.resume(text, [go])
    assert (await asyncio.wait_for(handler.result(), PATIENCE)).result["x"] == 1


# ---- refusals during the call ----


@pytest.mark.parametrize("kwargs, error, message", [
    ({"snapshot_json": b"{}"}, TypeError, "^argument 'snapshot_json': 'bytes' object is not an instance of 'str'$"),
    ({"steps": "go"}, TypeError, "argument 'steps'"),
    ({"steps": [go, print]}, TypeError,
     "^argument 'steps': 'builtin_function_or_method' object is not an instance of '_StepWrapper'$"),
    ({"timeout": "1"}, TypeError, "^argument 'timeout': 'str' object is not an instance of 'float'$"),
    ({"timeout": -1}, ValueError, "timeout"),
    ({"timeout": float("inf")}, ValueError, "timeout"),
    ({"timeout": float("nan")}, ValueError, "timeout"),
    ({"snapshot_json": "@"}, RuntimeError, r"^Workflow error: serialization error: expected value at line 1 column 1$"),
    ({"snapshot_json": "{}"}, RuntimeError, r"^Workflow error: serialization error: missing field `workflow_name`"),
    ({"snapshot_json": built_snapshot([], version=2)}, RuntimeError,
     r"^Workflow error: snapshot version 2 is newer than supported version 1$"),
])
@pytest.mark.parametrize("method", ["resume", "resume_with_session_refs"])
async def test_faults_raise_at_the_call(method, kwargs, error, message):
    arguments = {"snapshot_json": built_snapshot([]), "steps": [go], **kwargs}
    with pytest.raises(error, match=message):
        getattr(Workflow, method)(**arguments)


def test_resume_needs_a_running_event_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        Workflow.resume(built_snapshot([]), [go])


def test_signatures():
    import inspect

    assert str(inspect.signature(Workflow.resume)) == "(snapshot_json, steps, timeout=None)"
    assert str(inspect.signature(Workflow.resume_with_session_refs)) == "(snapshot_json, steps, timeout=None)"
    assert Workflow.resume.__doc__.splitlines()[0] == "Resume a workflow from a previously captured snapshot."


# ---- a fresh process ----

CHILD = """
import asyncio, json, sys
import ploven
from support import resume_flow

async def main():
    data = open(sys.argv[1], "rb").read()
    text = ploven.WorkflowSnapshot.from_msgpack(data).to_json()
    handler = await ploven.Workflow.resume_with_session_refs(text, resume_flow.STEPS, timeout=60)
    print(json.dumps((await handler.result()).result))

asyncio.run(main())
"""


async def test_resume_in_a_fresh_process(tmp_path):
    text = await flow.paused_snapshot()
    path = tmp_path / "snapshot.msgpack"
    path.write_bytes(WorkflowSnapshot.from_json(text).to_msgpack())  # and across the MessagePack form
    tests_dir = pathlib.Path(__file__).resolve().parent
    module_dir = pathlib.Path(ploven.__file__).resolve().parent
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(module_dir), str(tests_dir)])}
    env.pop("PLOVEN_TESTING", None)
    child = await asyncio.create_subprocess_exec(sys.executable, "-c", CHILD, str(path), env=env,
                                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = await asyncio.wait_for(child.communicate(), 120)
    assert child.returncode == 0, err.decode()
    assert json.loads(out) == {"n": 7, "seen": ["first"], "run_id": json.loads(text)["run_id"],
                               "counter_type": "Counter", "counter_n": 7}
