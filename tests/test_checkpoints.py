"""The checkpoint records `WorkflowCheckpoint` and `PersistedEvent`, the base class `CheckpointStore` for
stores written in Python, and the exception `PersistError`."""

import datetime
import inspect
import uuid

import pytest

import ploven
from ploven import CheckpointStore, PersistedEvent, PersistError, WorkflowCheckpoint

RUN_ID = "00112233-4455-6677-8899-aabbccddeeff"


def test_registered_in_order_after_the_persistence_classes():
    names = ploven.__all__
    expected = ["WorkflowCheckpoint", "PersistedEvent", "CheckpointStore", "EmbeddedDbCheckpointStore",
                "ValkeyCheckpointStore", "PersistError"]
    start = names.index("WorkflowCheckpoint")
    assert names[start : start + len(expected)] == expected


# ---- WorkflowCheckpoint ----


def test_worked_example_reads_back_through_the_properties():
    cp = WorkflowCheckpoint("demo", RUN_ID, "2024-05-01T12:00:00Z", {"counter": 1},
                            [PersistedEvent("Ping")], {})
    assert cp.workflow_name == "demo"
    assert cp.run_id == RUN_ID
    assert cp.timestamp == "2024-05-01T12:00:00+00:00"
    assert cp.state == {"counter": 1}
    assert [(e.event_type, e.data) for e in cp.pending_events] == [("Ping", None)]
    assert cp.metadata == {}
    assert repr(cp) == ('WorkflowCheckpoint(workflow_name="demo", run_id="00112233-4455-6677-8899-aabbccddeeff", '
                        'timestamp="2024-05-01T12:00:00+00:00")')


def test_defaults_are_a_fresh_v4_run_id_and_now():
    before = datetime.datetime.now(datetime.timezone.utc)
    first, second = WorkflowCheckpoint("flow"), WorkflowCheckpoint("flow", run_id="", timestamp="")
    after = datetime.datetime.now(datetime.timezone.utc)
    for cp in (first, second):
        assert uuid.UUID(cp.run_id).version == 4 and cp.run_id == str(uuid.UUID(cp.run_id))
        assert before - datetime.timedelta(seconds=1) <= datetime.datetime.fromisoformat(cp.timestamp) <= after
        assert (cp.state, cp.pending_events, cp.metadata) == ({}, [], {})
    assert first.run_id != second.run_id


@pytest.mark.parametrize("spelling", [RUN_ID.upper(), RUN_ID.replace("-", ""), "{" + RUN_ID + "}",
                                      "urn:uuid:" + RUN_ID])
def test_run_id_spellings_give_the_lower_case_hyphenated_form(spelling):
    assert WorkflowCheckpoint("flow", run_id=spelling).run_id == RUN_ID


@pytest.mark.parametrize("text, expected", [
    ("2024-05-01T14:00:00+02:00", "2024-05-01T12:00:00+00:00"),
    ("2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500+00:00"),
    ("2024-05-01t12:00:00.000250z", "2024-05-01T12:00:00.000250+00:00"),
    ("2024-05-01 12:00:00.000000250-00:30", "2024-05-01T12:30:00.000000250+00:00"),
    (datetime.datetime(2024, 5, 1, 12, tzinfo=datetime.timezone.utc).isoformat(), "2024-05-01T12:00:00+00:00"),
])
def test_timestamps_convert_to_utc_with_the_fewest_fraction_digits(text, expected):
    assert WorkflowCheckpoint("flow", timestamp=text).timestamp == expected


@pytest.mark.parametrize("text, expected", [
    ("-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59+00:00"),
    ("0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"),
    ("+10000-01-01T00:00:00.5Z", "+10000-01-01T00:00:00.500+00:00"),
    ("+262142-12-31T23:59:59Z", "+262142-12-31T23:59:59+00:00"),
])
def test_what_the_timestamp_property_writes_the_constructor_reads(text, expected):
    cp = WorkflowCheckpoint("flow", timestamp=text)
    assert cp.timestamp == expected
    assert WorkflowCheckpoint("flow", timestamp=cp.timestamp).timestamp == expected


@pytest.mark.parametrize("text", ["10000-01-01T00:00:00Z", "+999-01-01T00:00:00Z", "+2024-05-01T12:00:00"])
def test_a_year_outside_four_digits_needs_a_sign(text):
    with pytest.raises(ValueError, match=r"^invalid timestamp \(expected RFC-3339\): "):
        WorkflowCheckpoint("flow", timestamp=text)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"workflow_name": 5}, TypeError, "^argument 'workflow_name': 'int' object is not an instance of 'str'$"),
    ({"run_id": None}, TypeError, "^argument 'run_id': 'None' is not an instance of 'str'$"),
    ({"run_id": uuid.UUID(RUN_ID)}, TypeError, "^argument 'run_id': 'UUID' object is not an instance of 'str'$"),
    ({"timestamp": datetime.datetime.now(datetime.timezone.utc)}, TypeError,
     "^argument 'timestamp': 'datetime.datetime' object is not an instance of 'str'$"),
    ({"pending_events": "abc"}, TypeError, "^argument 'pending_events': Can't extract `str` to `Vec`$"),
    ({"pending_events": 5}, TypeError, "^argument 'pending_events': 'int' object is not an instance of 'Sequence'$"),
    ({"run_id": "not-a-uuid"}, ValueError, "^invalid run_id UUID: "),
    ({"timestamp": "2024-05-01T12:00:00"}, ValueError, r"^invalid timestamp \(expected RFC-3339\): "),
    ({"timestamp": "2024-05-01T12:00:00 UTC"}, ValueError, r"^invalid timestamp \(expected RFC-3339\): "),
    ({"timestamp": "2024-05-01T12:00:00+02:00 "}, ValueError, r"^invalid timestamp \(expected RFC-3339\): "),
    ({"state": [1, 2]}, ValueError,
     r"^state must be a dict\[str, Any\]: invalid type: sequence, expected a map$"),
    ({"metadata": "text"}, ValueError,
     r'^metadata must be a dict\[str, Any\]: invalid type: string "text", expected a map$'),
    ({"state": {"obj": object()}}, TypeError, None),  # no session registry outside a step
    ({"pending_events": [1]}, TypeError, "^pending_events entries must be PersistedEvent or dict$"),
    ({"pending_events": [{"data": 1}]}, TypeError, "^each pending_events entry must have 'event_type'$"),
    ({"pending_events": [{"event_type": 7}]}, TypeError, "event_type' must be str, not int"),
])
def test_construction_faults(kwargs, error, message):
    arguments = {"workflow_name": "flow", **kwargs}
    with pytest.raises(error, match=message):
        WorkflowCheckpoint(**arguments)


def test_type_faults_come_before_value_faults_and_values_in_field_order():
    with pytest.raises(TypeError, match="pending_events"):
        WorkflowCheckpoint("flow", run_id="bad", pending_events="abc")
    with pytest.raises(ValueError, match="run_id"):
        WorkflowCheckpoint("flow", run_id="bad", timestamp="bad", state=[1])
    with pytest.raises(ValueError, match="^state"):
        WorkflowCheckpoint("flow", state=[1], pending_events=[1], metadata=[1])


def test_pending_events_from_dicts_events_and_tuples():
    class Mapping(dict):
        pass

    cp = WorkflowCheckpoint("flow", pending_events=(
        {"event_type": "A"},
        Mapping(event_type="B", data={"x": [1, 2.5]}, ignored=object()),
        PersistedEvent("C", data="text"),
        {"event_type": "D", "data": None},
    ))
    assert [(e.event_type, e.data) for e in cp.pending_events] == [
        ("A", None), ("B", {"x": [1, 2.5]}), ("C", "text"), ("D", None)]


def test_properties_are_new_objects_every_time():
    cp = WorkflowCheckpoint("flow", state={"k": [1]}, metadata={"m": {"n": 1}},
                            pending_events=[{"event_type": "E", "data": {"d": 1}}])
    cp.state["k"].append(2)
    cp.state["new"] = 1
    cp.metadata["m"]["n"] = 2
    cp.pending_events.clear()
    assert cp.state == {"k": [1]} and cp.metadata == {"m": {"n": 1}}
    assert cp.state is not cp.state
    event = cp.pending_events[0]
    event.data["d"] = 2
    assert event.data == {"d": 1} and cp.pending_events[0] is not event


def test_values_keep_their_json_kinds():
    cp = WorkflowCheckpoint("flow", state={"f": 2.0, "i": -3, "big": 2**63 - 1, "t": (1, "a"), "n": None,
                                           "nested": {"b": True}})
    state = cp.state
    assert type(state["f"]) is float and state["f"] == 2.0
    assert state["i"] == -3 and state["big"] == 2**63 - 1
    assert state["t"] == [1, "a"] and state["n"] is None and state["nested"] == {"b": True}


def test_repr_quotes_and_escapes_texts():
    cp = WorkflowCheckpoint('say "hi"\\\n', run_id=RUN_ID, timestamp="2024-05-01T12:00:00Z")
    assert repr(cp).startswith('WorkflowCheckpoint(workflow_name="say \\"hi\\"\\\\\\n", run_id=')


def test_classes_are_sealed_value_holders():
    cp = WorkflowCheckpoint("flow")
    for target, name in ((cp, "workflow_name"), (cp, "state"), (PersistedEvent("E"), "data")):
        with pytest.raises(AttributeError):
            setattr(target, name, 1)
    with pytest.raises(TypeError):
        type("Sub", (WorkflowCheckpoint,), {})
    with pytest.raises(TypeError):
        type("Sub", (PersistedEvent,), {})
    assert not hasattr(cp, "__dict__")


def test_text_signatures():
    assert str(inspect.signature(WorkflowCheckpoint)) == (
        "(workflow_name, run_id=Ellipsis, timestamp=Ellipsis, state=None, pending_events=None, metadata=None)")
    assert str(inspect.signature(PersistedEvent)) == "(event_type, data=None)"
    assert WorkflowCheckpoint.__doc__.splitlines()[0] == "A snapshot of a workflow's state at a point in time."


# ---- PersistedEvent ----


def test_persisted_event():
    event = PersistedEvent("Ping")
    assert (event.event_type, event.data) == ("Ping", None)
    assert repr(event) == 'PersistedEvent(event_type="Ping")'
    assert PersistedEvent(event_type="ploven::StartEvent", data={"input": "hi"}).data == {"input": "hi"}
    with pytest.raises(TypeError, match="^argument 'event_type': 'None' is not an instance of 'str'$"):
        PersistedEvent(None)
    with pytest.raises(TypeError):
        PersistedEvent("Ping", data=object())  # not convertible outside a step


# ---- CheckpointStore ----


def test_base_methods_refuse_at_the_call():
    store = CheckpointStore()
    for call, message in ((lambda: store.save(object()), "save"), (lambda: store.load("x"), "load"),
                          (lambda: store.list(), "list"), (lambda: store.delete("x"), "delete"),
                          (lambda: store.save(_checkpoint=1), "save")):
        with pytest.raises(NotImplementedError, match=rf"^subclass must override {message}\(\)$"):
            call()


@pytest.mark.parametrize("call", [
    lambda s: s.load(5), lambda s: s.delete(5), lambda s: s.load(), lambda s: s.save(checkpoint=1),
    lambda s: s.list(1),
])
def test_base_argument_faults_come_first(call):
    with pytest.raises(TypeError):
        call(CheckpointStore())


def test_constructor_takes_arguments_only_through_a_subclass_init():
    with pytest.raises(TypeError, match=r"^CheckpointStore\(\) takes no arguments$"):
        CheckpointStore(1)
    with pytest.raises(TypeError):
        CheckpointStore(path="x")

    class WithInit(CheckpointStore):
        def __init__(self, path, *, ttl=None):
            self.path, self.ttl = path, ttl

    store = WithInit("db", ttl=5)
    assert (store.path, store.ttl) == ("db", 5) and isinstance(store, CheckpointStore)

    class WithNew(CheckpointStore):
        def __new__(cls, path):
            instance = super().__new__(cls)
            instance.path = path
            return instance

    assert WithNew("p").path == "p"

    class Plain(CheckpointStore):
        pass

    with pytest.raises(TypeError, match=r"takes no arguments"):
        Plain(1)
    assert isinstance(Plain(), CheckpointStore)


def test_partial_subclass_still_refuses_the_rest():
    class OnlySave(CheckpointStore):
        async def save(self, checkpoint):
            self.saved = checkpoint

    with pytest.raises(NotImplementedError, match=r"^subclass must override list\(\)$"):
        OnlySave().list()


def test_base_docstrings_state_the_contract():
    assert CheckpointStore.__doc__.splitlines()[0] == "Base class for custom workflow checkpoint stores."
    assert str(inspect.signature(CheckpointStore.load)) == "(self, /, _run_id)"
    assert "Return ``None`` if absent." in CheckpointStore.load.__doc__
    assert "most recent first" in CheckpointStore.list.__doc__
    assert not hasattr(CheckpointStore(), "__dict__")


def test_engine_stores_are_not_checkpoint_stores(tmp_path):
    assert not issubclass(ploven.EmbeddedDbCheckpointStore, CheckpointStore)
    assert not issubclass(ploven.ValkeyCheckpointStore, CheckpointStore)
    assert not isinstance(ploven.EmbeddedDbCheckpointStore(str(tmp_path / "db")), CheckpointStore)


# ---- PersistError ----


def test_persist_error_class():
    assert PersistError.__name__ == "PersistException" and PersistError.__module__ == "ploven"
    assert PersistError.__bases__ == (ploven.PlovenError,)
    assert issubclass(PersistError, Exception) and PersistError.__doc__ is None


def test_store_failures_raise_it_with_the_display_text(tmp_path):
    with pytest.raises(PersistError) as caught:
        ploven.EmbeddedDbCheckpointStore(str(tmp_path / "missing" / "db"))
    assert len(caught.value.args) == 1 and caught.value.args[0].startswith("database error: ")
    with pytest.raises(ploven.PlovenError):
        ploven.EmbeddedDbCheckpointStore(str(tmp_path / "missing" / "db"))
