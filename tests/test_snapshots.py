"""The Python `WorkflowSnapshot`: reading the JSON and MessagePack forms, the exact bytes and texts it writes,
its views of the captured run, and its errors."""

import json
import pathlib

import pytest

import ploven
from ploven import StateValue, WorkflowSnapshot
from support.resume_flow import paused_snapshot

RUN_ID = "00112233-4455-6677-8899-aabbccddeeff"

# The worked example of the snapshot format. The engine keeps its maps in ascending key order, so the state
# entries come out as blob, count (any order is valid; readers do not depend on it).
EXAMPLE_JSON = (
    '{"version":1,"workflow_name":"demo","run_id":"00112233-4455-6677-8899-aabbccddeeff",'
    '"timestamp":"2024-05-06T07:08:09.250Z","context_state":{"blob":{"Bytes":[1,2]},"count":{"Json":3}},'
    '"collected_events":{},"pending_events":[{"event_type":"Tick","data":{"n":1},"source_step":null}],'
    '"metadata":{"workflow_name":"demo"}}')

EXAMPLE_MSGPACK = bytes.fromhex("".join([
    "88", "a776657273696f6e", "01",
    "ad776f726b666c6f775f6e616d65", "a464656d6f",
    "a672756e5f6964", "c410" "00112233445566778899aabbccddeeff",
    "a974696d657374616d70", "b8" + "2024-05-06T07:08:09.250Z".encode().hex(),
    "ad636f6e746578745f7374617465", "82",
    "a4626c6f62", "81a54279746573c4020102",
    "a5636f756e74", "81a44a736f6e03",
    "b0636f6c6c65637465645f6576656e7473", "80",
    "ae70656e64696e675f6576656e7473", "91", "83",
    "aa6576656e745f74797065a45469636b",
    "a46461746181a16e01",
    "ab736f757263655f73746570c0",
    "a86d65746164617461", "81ad776f726b666c6f775f6e616d65a464656d6f",
]))

# The indented form; the engine's tests check the same file (which ends with one line end more).
EXAMPLE_PRETTY = (pathlib.Path(__file__).resolve().parent.parent / "engine" / "tests" / "data"
                  / "snapshot_worked_example_pretty.json").read_text().removesuffix("\n")


def snapshot_json(**changes):
    document = json.loads(EXAMPLE_JSON)
    document.update(changes)
    return json.dumps(document)


def views(snapshot):
    return (snapshot.version, snapshot.workflow_name, snapshot.run_id, snapshot.timestamp,
            {k: v.to_dict() for k, v in snapshot.context_state().items()}, snapshot.collected_events(),
            snapshot.pending_events(), snapshot.metadata())


def test_registered_between_the_step_values_and_the_result():
    names = ploven.__all__
    assert names.index("StepRegistration") < names.index("WorkflowSnapshot") < names.index("WorkflowResult")


async def test_a_handler_snapshot_reads_and_writes_back():
    text = await paused_snapshot()
    snapshot = WorkflowSnapshot.from_json(text)
    again = WorkflowSnapshot.from_json(snapshot.to_json())
    assert json.loads(again.to_json()) == json.loads(text)
    assert (again.version, again.workflow_name, again.timestamp) == (1, "resumable", snapshot.timestamp)
    assert again.run_id == snapshot.run_id == again.metadata()["run_id"]
    assert again.context_state()["seen"].as_json() == ["first"]
    # The queued event carries a session-reference marker; outside a run nothing resolves it.
    with pytest.raises(RuntimeError, match="cannot be resolved"):
        snapshot.pending_events()


def test_worked_example_byte_for_byte():
    snapshot = WorkflowSnapshot.from_json(EXAMPLE_JSON)
    assert len(EXAMPLE_MSGPACK) == 235
    assert snapshot.to_msgpack() == EXAMPLE_MSGPACK
    assert snapshot.to_json() == EXAMPLE_JSON
    assert snapshot.to_json_pretty() == EXAMPLE_PRETTY


@pytest.mark.parametrize("read", [
    lambda: WorkflowSnapshot.from_json(EXAMPLE_JSON),
    lambda: WorkflowSnapshot.from_json(EXAMPLE_PRETTY),
    lambda: WorkflowSnapshot.from_json(json.dumps(list(json.loads(EXAMPLE_JSON).values()))),  # array form
    lambda: WorkflowSnapshot.from_msgpack(EXAMPLE_MSGPACK),
    lambda: WorkflowSnapshot.from_msgpack(bytearray(EXAMPLE_MSGPACK)),
    lambda: WorkflowSnapshot.from_msgpack(list(EXAMPLE_MSGPACK)),
])
def test_every_form_reads_the_same_snapshot(read):
    snapshot = read()
    assert views(snapshot) == (
        1, "demo", RUN_ID, "2024-05-06T07:08:09.250+00:00",
        {"blob": {"Bytes": [1, 2]}, "count": {"Json": 3}}, {},
        [{"event_type": "Tick", "data": {"n": 1}, "source_step": None}], {"workflow_name": "demo"})
    assert snapshot.to_json() == EXAMPLE_JSON


def test_round_trips_keep_every_field():
    text = snapshot_json(
        run_id=RUN_ID.upper().replace("-", ""), timestamp="2024-05-06T09:08:09.000000250+02:00",
        context_state={"j": {"Json": {"b": [2.0, -33, None], "a": "ü"}}, "n": {"Native": [0, 255]},
                       "e": {"Bytes": []}, "s": {"Bytes": "abc"}},
        collected_events={"Ping": [{"i": 1}, 2.5], "Empty": []},
        pending_events=[{"event_type": "A", "data": None, "source_step": "step_a"}, ["B", [1], None]],
        metadata={"__ploven_dropped_session_refs": [], "k": {"nested": True}})
    first = WorkflowSnapshot.from_json(text)
    assert first.run_id == RUN_ID and first.timestamp == "2024-05-06T07:08:09.000000250+00:00"
    for again in (WorkflowSnapshot.from_json(first.to_json()), WorkflowSnapshot.from_json(first.to_json_pretty()),
                  WorkflowSnapshot.from_msgpack(first.to_msgpack())):
        assert views(again) == views(first)
        assert again.to_json() == first.to_json()
    state = first.context_state()
    assert state["s"].as_bytes() == b"abc" and state["e"].as_bytes() == b""
    assert state["n"].is_native() and state["n"].as_native() == b"\x00\xff"
    assert state["j"].as_json() == {"a": "ü", "b": [2.0, -33, None]} and type(state["j"].as_json()["b"][0]) is float
    assert first.collected_events() == {"Ping": [{"i": 1}, 2.5], "Empty": []}
    assert first.pending_events() == [{"event_type": "A", "data": None, "source_step": "step_a"},
                                      {"event_type": "B", "data": [1], "source_step": None}]
    assert list(first.pending_events()[1]) == ["event_type", "data", "source_step"]


def test_views_are_new_objects_and_state_values_keep_their_kind():
    snapshot = WorkflowSnapshot.from_json(EXAMPLE_JSON)
    snapshot.metadata()["x"] = 1
    snapshot.pending_events()[0]["data"]["n"] = 5
    snapshot.context_state().clear()
    assert snapshot.metadata() == {"workflow_name": "demo"}
    assert snapshot.pending_events()[0]["data"] == {"n": 1}
    blob = snapshot.context_state()["blob"]
    assert isinstance(blob, StateValue) and blob.kind == "bytes" and blob.as_bytes() == b"\x01\x02"


def test_repr_counts_pending_events_and_state_entries():
    assert repr(WorkflowSnapshot.from_json(EXAMPLE_JSON)) == (
        'WorkflowSnapshot(workflow_name="demo", run_id=00112233-4455-6677-8899-aabbccddeeff, version=1, '
        'pending=1, refs=2)')
    empty = WorkflowSnapshot.from_json(snapshot_json(workflow_name='a"b', context_state={}, pending_events=[]))
    assert repr(empty).startswith('WorkflowSnapshot(workflow_name="a\\"b"') and repr(empty).endswith(
        ", pending=0, refs=0)")


@pytest.mark.parametrize("version, accepted", [(0, True), (1, True), (2, False), (300, False)])
def test_versions_newer_than_one_are_refused(version, accepted):
    text = snapshot_json(version=version)
    msgpack = WorkflowSnapshot.from_json(snapshot_json(version=0)).to_msgpack().replace(
        b"\xa7version\x00", b"\xa7version" + (bytes([version]) if version < 128 else b"\xcd" + version.to_bytes(2, "big")))
    for read in (lambda: WorkflowSnapshot.from_json(text), lambda: WorkflowSnapshot.from_msgpack(msgpack)):
        if accepted:
            assert read().version == version
        else:
            with pytest.raises(RuntimeError, match=rf"^Workflow error: snapshot version {version} is newer than "
                                                   r"supported version 1$"):
                read()


def test_a_missing_version_reads_as_one():
    document = json.loads(EXAMPLE_JSON)
    del document["version"]
    assert WorkflowSnapshot.from_json(json.dumps(document)).version == 1


@pytest.mark.parametrize("text, detail", [
    ("@ not json", "expected value at line 1 column 1"),
    ("{}", "missing field `workflow_name`"),
    ("[]", "invalid length"),
    (EXAMPLE_JSON + "x", "trailing characters"),
    (snapshot_json(run_id="nope"), "UUID parsing failed: "),
    (snapshot_json(context_state={"k": {"Text": 1}}), "unknown variant `Text`"),
])
def test_unreadable_text(text, detail):
    with pytest.raises(RuntimeError, match=r"^Workflow error: serialization error: ") as caught:
        WorkflowSnapshot.from_json(text)
    assert detail in str(caught.value)


@pytest.mark.parametrize("data", [b"", b"\x00", EXAMPLE_MSGPACK[:40], b"\x88"])
def test_unreadable_bytes(data):
    with pytest.raises(RuntimeError, match=r"^Workflow error: binary serialization error: "):
        WorkflowSnapshot.from_msgpack(data)


def test_argument_faults_and_no_constructor():
    with pytest.raises(TypeError, match="^argument 'json': 'bytes' object is not an instance of 'str'$"):
        WorkflowSnapshot.from_json(EXAMPLE_JSON.encode())
    with pytest.raises(TypeError, match=r"^argument 'data': Can't extract `str` to `Vec`$"):
        WorkflowSnapshot.from_msgpack("text")
    with pytest.raises(OverflowError):
        WorkflowSnapshot.from_msgpack([256])
    with pytest.raises(TypeError):
        WorkflowSnapshot()
    with pytest.raises(AttributeError):
        WorkflowSnapshot.from_json(EXAMPLE_JSON).version = 2


HUGE = "x" * 2_000_000


@pytest.mark.parametrize("text", [
    snapshot_json(version=HUGE),
    snapshot_json(context_state={"k": {HUGE: 1}}),
    snapshot_json(**{HUGE: 1, "workflow_name": 5}),
])
def test_errors_quote_an_excerpt_of_a_huge_value(text):
    with pytest.raises(RuntimeError, match=r"^Workflow error: serialization error: ") as caught:
        WorkflowSnapshot.from_json(text)
    message = str(caught.value)
    assert len(message) < 1000
    if HUGE[:10] in message:
        assert "x" * 200 + "\u2026" in message and "x" * 201 not in message


def test_a_lone_surrogate_gets_the_documented_errors():
    text = snapshot_json(workflow_name="demo-x").replace("demo-x", "demo\ud800")  # the surrogate itself
    with pytest.raises(RuntimeError, match=r"^Workflow error: serialization error: invalid unicode code point"):
        WorkflowSnapshot.from_json(text)
    with pytest.raises(RuntimeError, match=r"^Workflow error: serialization error: invalid unicode code point"):
        ploven.Workflow.resume(text, [])
    with pytest.raises(ploven.PipelineError, match=r"^serialization error: "):
        ploven.PipelineSnapshot.from_json("\ud800")
    with pytest.raises(ValueError, match=r"^invalid run_id UUID: "):
        ploven.WorkflowCheckpoint("flow", run_id="0" * 8 + "\ud800")
    with pytest.raises(ValueError, match=r"^invalid timestamp \(expected RFC-3339\): "):
        ploven.WorkflowCheckpoint("flow", timestamp="2024-05-01T12:00:00\ud800")


@pytest.mark.parametrize("data, shown", [([-1], "-1"), ([1, 256], "256")])
def test_byte_input_out_of_range_names_the_argument_and_the_value(data, shown):
    with pytest.raises(OverflowError, match=r"^from_msgpack\(\) argument 'data' must hold integers 0 to 255, not %s$" % shown):
        WorkflowSnapshot.from_msgpack(data)


def msgpack_of(value):
    """A small MessagePack writer for str, bytes, int (0..127), None, list and dict: enough for hand-made
    snapshots."""
    if value is None:
        return b"\xc0"
    if isinstance(value, int):
        return bytes([value])
    if isinstance(value, bytes):
        return bytes([0xc4, len(value)]) + value
    if isinstance(value, str):
        data = value.encode()
        return bytes([0xd9, len(data)]) + data
    if isinstance(value, list):
        return bytes([0xdc]) + len(value).to_bytes(2, "big") + b"".join(msgpack_of(item) for item in value)
    return bytes([0xde]) + len(value).to_bytes(2, "big") + b"".join(
        msgpack_of(key) + msgpack_of(item) for key, item in value.items())


@pytest.mark.parametrize("levels", [124, 125, 126, 127])
def test_both_readers_take_the_same_nesting_and_what_they_take_converts(levels):
    deep = None
    for _ in range(levels):
        deep = [deep]
    document = json.loads(EXAMPLE_JSON)
    document["metadata"] = {"deep": deep}
    document["context_state"] = {}
    outcomes = []
    for read in (lambda: WorkflowSnapshot.from_json(json.dumps(document)),
                 lambda: WorkflowSnapshot.from_msgpack(msgpack_of({**document, "run_id": bytes.fromhex(RUN_ID.replace("-", ""))}))):
        try:
            snapshot = read()
        except RuntimeError as error:
            assert "recursion limit exceeded" in str(error) or "depth limit exceeded" in str(error)
            outcomes.append("refused")
        else:
            snapshot.metadata()  # what a reader takes, the conversion takes too
            outcomes.append("read")
    assert outcomes == (["read", "read"] if levels <= 125 else ["refused", "refused"])
