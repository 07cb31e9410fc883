"""Workflow history: the kinds and their factories, PauseReason, the history's JSON text and dict forms."""

import json

import pytest

from ploven import HistoryEvent, HistoryEventKind, PauseReason, WorkflowHistory

NIL = "00000000-0000-0000-0000-000000000000"
K = HistoryEventKind

ALL_KINDS = [
    K.workflow_started({"b": [1, 2.5, None, True], "a": {"z": -3}}),
    K.event_received("E"),
    K.event_received("E", source_step="s"),
    K.step_dispatched("s", "E"),
    K.step_completed("s", 5, "Out"),
    K.step_failed("s", "boom", 7),
    K.llm_call_started("openai", "gpt"),
    K.llm_call_completed("openai", "gpt", 1, 2, 4294967295, 9),
    K.llm_call_failed("openai", "gpt", "e", 3),
    K.workflow_paused(PauseReason.InputRequired, 2),
    K.workflow_resumed(),
    K.input_requested("r", "why?"),
    K.input_received("r"),
    K.workflow_completed(42),
    K.workflow_failed("e", 1),
    K.workflow_timed_out(5000),
]


def demo():
    history = WorkflowHistory(NIL, "demo")
    history.push(K.workflow_started({"q": "hi"}))
    history.push(K.workflow_completed(42))
    return history


def test_push_counts_and_numbers_events():
    history = demo()
    assert (history.len(), len(history), history.is_empty(), bool(history)) == (2, 2, False, True)
    assert [e.sequence for e in history.events] == [0, 1]
    assert repr(history) == f"WorkflowHistory(run_id={NIL}, name=demo, events=2)"
    second = history.events[1]
    assert repr(second) == "HistoryEvent(seq=1, kind=WorkflowCompleted)"
    assert repr(second.kind) == "HistoryEventKind(WorkflowCompleted)"
    assert history.events[0].kind.type_name == "WorkflowStarted"
    assert second.timestamp.endswith("+00:00") and second.to_dict()["timestamp"].endswith("Z")
    assert second.timestamp[:19] == second.to_dict()["timestamp"][:19]
    events = history.events
    events.append(1)
    assert history.len() == 2 and history.events is not events


def test_new_history_is_empty_and_compact():
    history = WorkflowHistory(NIL, "")
    assert (history.len(), history.is_empty(), bool(history), history.events) == (0, True, False, [])
    assert history.to_json() == f'{{"run_id":"{NIL}","workflow_name":"","events":[]}}'


@pytest.mark.parametrize(
    "given",
    ["0123456789ABCDEF0123456789ABCDEF", "{01234567-89ab-cdef-0123-456789abcdef}",
     "urn:uuid:01234567-89ab-cdef-0123-456789abcdef"],
)
def test_run_id_forms(given):
    assert WorkflowHistory(given, "w").run_id == "01234567-89ab-cdef-0123-456789abcdef"


@pytest.mark.parametrize(
    "given, reason",
    [
        ("URN:UUID:01234567-89ab-cdef-0123-456789abcdef", "invalid character: found `U` at 1"),
        ("01234567-89ab-cdef-0123-456789abcde", "invalid group length in group 4: expected 12, found 11"),
        ("g" * 32, "invalid character: found `g` at 1"),
    ],
)
def test_bad_run_ids_are_refused(given, reason):
    with pytest.raises(ValueError) as caught:
        WorkflowHistory(given, "w")
    assert str(caught.value) == f"invalid run_id UUID '{given}': {reason}"


def test_argument_errors():
    history = demo()
    for wrong in ({"type": "WorkflowResumed"}, PauseReason.Manual):
        with pytest.raises(TypeError, match="^argument 'kind': "):
            history.push(wrong)
    assert history.len() == 2
    with pytest.raises(TypeError):
        K.step_completed("s", 1, None)
    with pytest.raises(OverflowError):
        K.llm_call_completed("p", "m", 4294967296, 0, 0, 0)
    with pytest.raises(OverflowError):
        K.workflow_timed_out(-1)
    with pytest.raises(TypeError, match="reason"):
        K.workflow_paused(1, 0)
    with pytest.raises(TypeError, match="^argument 'data': "):
        WorkflowHistory.from_dict([])
    with pytest.raises(TypeError, match="^argument 'json': "):
        WorkflowHistory.from_json(b"{}")
    for cls in (HistoryEventKind, HistoryEvent, PauseReason):
        with pytest.raises(TypeError):
            cls()


def test_kind_dict_forms():
    assert K.event_received("E").to_dict() == {"type": "EventReceived", "event_type": "E", "source_step": None}
    assert K.workflow_resumed().to_dict() == {"type": "WorkflowResumed"}
    assert list(K.workflow_started({"b": 1, "a": 2}).to_dict()["input"]) == ["a", "b"]
    assert K.workflow_started(None).to_dict() == {"type": "WorkflowStarted", "input": None}
    assert K.workflow_started(float("nan")).to_dict()["input"] is None
    assert K.workflow_started({1, 2}).to_dict()["input"] in ([1, 2], [2, 1])
    assert K.workflow_paused(PauseReason.Manual, 3).to_dict() == {"type": "WorkflowPaused", "reason": "Manual",
                                                                   "pending_count": 3}
    assert list(K.llm_call_completed("p", "m", 1, 2, 3, 4).to_dict()) == [
        "type", "provider", "model", "prompt_tokens", "completion_tokens", "total_tokens", "duration_ms"]


@pytest.mark.parametrize("value", [b"x", object(), {1: "a"}])
def test_workflow_started_refuses_values_outside_json(value):
    with pytest.raises(RuntimeError, match="^Serialization error: "):
        K.workflow_started(value)


def test_every_kind_round_trips_in_both_media():
    history = WorkflowHistory(NIL, "all")
    for kind in ALL_KINDS:
        history.push(kind)
    as_dict = history.to_dict()
    assert json.loads(history.to_json()) == as_dict
    assert WorkflowHistory.from_json(history.to_json()).to_dict() == as_dict
    assert WorkflowHistory.from_dict(as_dict).to_dict() == as_dict
    assert WorkflowHistory.from_dict(json.loads(json.dumps(as_dict))).to_dict() == as_dict
    assert " " not in history.to_json().replace("why?", "")


def test_readers_keep_stored_sequences_and_timestamps():
    text = json.dumps({"run_id": NIL, "workflow_name": "w", "extra": 1, "events": [
        {"timestamp": "2024-01-02T05:04:05.120+02:00", "sequence": 5, "kind": {"type": "WorkflowResumed"}},
        ["2024-01-02T03:04:05.123456789Z", 9, ["WorkflowTimedOut", 5000]]]})
    history = WorkflowHistory.from_json(text)
    history.push(K.workflow_resumed())
    assert [e.sequence for e in history.events] == [5, 9, 2]
    stamps = [e["timestamp"] for e in history.to_dict()["events"][:2]]
    assert stamps == ["2024-01-02T03:04:05.120Z", "2024-01-02T03:04:05.123456789Z"]
    assert WorkflowHistory.from_json(json.dumps([NIL, "w", []])).workflow_name == "w"


@pytest.mark.parametrize(
    "text, message",
    [
        ("{}", "Serialization error: missing field `run_id` at line 1 column 2"),
        (f'{{"run_id":"{NIL}","run_id":"{NIL}"}}', "Serialization error: duplicate field `run_id` at line 1 column "),
        (f'{{"run_id":"{NIL}","workflow_name":"w","events":[{{"timestamp":"2024-01-02T03:04:05Z","sequence":1,'
         f'"kind":{{"type":"stepCompleted"}}}}]}}', "Serialization error: unknown variant `stepCompleted`, expected one of"),
    ],
)
def test_from_json_refusals(text, message):
    with pytest.raises(RuntimeError) as caught:
        WorkflowHistory.from_json(text)
    assert str(caught.value).startswith(message)


def event_dict(kind, **changes):
    return {"timestamp": "2024-01-02T03:04:05Z", "sequence": 0, "kind": kind} | changes


@pytest.mark.parametrize(
    "events, message",
    [
        ([{"timestamp": "2024-01-02T03:04:05Z", "sequence": 0}], "missing field `kind`"),
        ([["2024-01-02T03:04:05Z", 0, ["WorkflowResumed"]]], "invalid type: sequence, expected struct HistoryEvent"),
        ([event_dict({"type": "WorkflowCompleted", "duration_ms": 1.0})], "invalid type: floating point `1.0`, expected u64"),
        ([event_dict({"type": "WorkflowCompleted", "duration_ms": -1})], "invalid value: integer `-1`, expected u64"),
        ([event_dict({"type": 5})], "dict keys must have type str"),
        ([event_dict("WorkflowResumed")],
         "invalid type: string \"WorkflowResumed\", expected internally tagged enum HistoryEventKind"),
        ([event_dict({"type": "WorkflowPaused", "reason": "manual", "pending_count": 1})],
         "unknown variant `manual`, expected `Manual` or `InputRequired`"),
        ([event_dict({"type": "InputReceived", "request_id": b"\xff"})], "invalid value: byte array, expected a string"),
        ([event_dict(["WorkflowTimedOut", 5000, 6000])], "invalid length 2, expected 1 element in sequence"),
        ([event_dict({"type": "WorkflowResumed"}, sequence=True)], "invalid type: boolean `true`, expected u64"),
    ],
)
def test_from_dict_refusals(events, message):
    with pytest.raises(RuntimeError) as caught:
        WorkflowHistory.from_dict({"run_id": NIL, "workflow_name": "w", "events": events})
    assert str(caught.value) == "Serialization error: " + message


def test_from_dict_accepts_other_sequences_and_lenient_values():
    kinds = (event_dict({"type": "WorkflowPaused", "reason": {"InputRequired": None}, "pending_count": 1}),
             event_dict({"request_id": b"r", "type": "InputReceived", "ignored": object()}),
             event_dict(("WorkflowTimedOut", 5000)))
    history = WorkflowHistory.from_dict({"run_id": NIL, "workflow_name": "w", "events": kinds})
    assert [e.kind.to_dict() for e in history.events] == [
        {"type": "WorkflowPaused", "reason": "InputRequired", "pending_count": 1},
        {"type": "InputReceived", "request_id": "r"},
        {"type": "WorkflowTimedOut", "elapsed_ms": 5000}]
    with pytest.raises(RuntimeError, match="^Serialization error: UUID parsing failed: "):
        WorkflowHistory.from_dict({"run_id": "x", "workflow_name": "w", "events": []})


def test_pause_reason_members():
    assert PauseReason.InputRequired == 1 and PauseReason.Manual != 1 and PauseReason.Manual != "Manual"
    assert int(PauseReason.InputRequired) == 1 and PauseReason.Manual is PauseReason.Manual
    assert (repr(PauseReason.Manual), repr(PauseReason.InputRequired)) == ("PauseReason.Manual", "PauseReason.InputRequired")
    with pytest.raises(TypeError):
        hash(PauseReason.Manual)
    with pytest.raises(TypeError):
        PauseReason.Manual < PauseReason.InputRequired
