"""Workflow events as a Python program sees them: `Event` and its subclasses, the built-in event
classes, the engine mirrors, the event-type functions and the accepted types a step infers."""

import json
import typing

import pytest

import ploven
from ploven import (
    DynamicEvent,
    Event,
    EventEnvelope,
    InputRequestEvent,
    InputResponseEvent,
    StartEvent,
    StopEvent,
    Workflow,
    step,
)


class Greet(Event):
    pass


class Loud(Greet):
    def __init__(self, *args, **kwargs):  # replaced by the generated one
        raise AssertionError("never called")


class WithDefault(Event):
    style = "formal"


def test_event_type_data_and_text():
    assert repr(Event("X")) == "Event('X', {})" == str(Event("X"))
    assert Event().event_type == ""
    event = Event("AnalyzeEvent", text="hello", score=0.9)
    assert repr(event) == 'Event(\'AnalyzeEvent\', {"score":0.9,"text":"hello"})'
    assert list(Event("X", b=2, a=1).to_dict()) == ["a", "b"]
    event.event_type = "Other"
    assert event.event_type == "Other"
    with pytest.raises(TypeError):
        event.event_type = 5


def test_subclass_is_named_after_its_class():
    greet = Greet(name="Ann")
    assert (greet.event_type, greet.name, repr(greet)) == ("Greet", "Ann", 'Event(\'Greet\', {"name":"Ann"})')
    assert isinstance(greet, Event)
    with pytest.raises(TypeError):
        Greet("extra", name="Ann")
    named = Greet(event_type="Other")
    assert (named.event_type, named.to_dict()) == ("Greet", {})
    assert Loud(volume=11).event_type == "Loud"  # the body's __init__ is replaced


def test_user_subclass_named_stop_event_keeps_its_given_type():
    class StopEvent(Event):  # noqa: shadows the built-in name on purpose
        pass

    assert StopEvent().event_type == ""
    assert StopEvent("custom").event_type == "custom"


def test_attribute_lookup_order_and_errors():
    greet = Greet(name="Ann", to_dict="data member")
    assert callable(greet.to_dict)  # methods hide data members
    assert greet.to_dict()["to_dict"] == "data member"
    assert WithDefault(style="casual").style == "formal"  # class attributes hide data members
    with pytest.raises(AttributeError, match=r"^'Event' object has no attribute 'missing'$"):
        greet.missing
    with pytest.raises(TypeError):
        greet["name"]
    with pytest.raises(AttributeError):
        Event("X").anything = 1
    greet.name = "Bob"  # a subclass instance has a dict
    assert greet.name == "Bob" and greet.to_dict() == {"name": "Ann", "to_dict": "data member"}


def test_reads_convert_afresh_and_events_compare_by_identity():
    event = Event("X", items=[1, 2])
    assert event.items == [1, 2] and event.items is not event.items
    twin = Event("X", items=[1, 2])
    assert event != twin and hash(event) != hash(twin)


def test_built_in_event_classes():
    start = StartEvent(event_type="x")
    assert (start.event_type, start.to_dict()) == ("ploven::StartEvent", {"event_type": "x"})
    stop = StopEvent(result={"answer": 42})
    assert (stop.event_type, stop.result) == ("ploven::StopEvent", {"answer": 42})
    assert isinstance(stop, Event)
    for cls in (StartEvent, StopEvent):
        with pytest.raises(TypeError):
            cls("positional")
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_non_json_fields_are_refused_outside_a_step():
    with pytest.raises(TypeError, match="outside an active workflow step"):
        Event("X", thing=object())


def test_dynamic_event():
    event = DynamicEvent("Ping", count=1)
    assert (event.event_type, event.to_dict(), repr(event)) == ("Ping", {"count": 1}, "DynamicEvent('Ping', {\"count\":1})")
    assert not isinstance(event, Event)
    with pytest.raises(AttributeError):
        event.count
    with pytest.raises(TypeError):
        DynamicEvent(count=1)


def test_event_envelope():
    envelope = EventEnvelope(StopEvent(result=1))
    first = envelope.event
    assert type(first) is Event and first.event_type == "ploven::StopEvent" and first.to_dict() == {"result": 1}
    assert envelope.event is not first
    assert repr(envelope) == "EventEnvelope(event_type='ploven::StopEvent', source_step=None)"
    named = EventEnvelope(Greet(name="Ann"), source_step='step "a"')
    assert (named.event_type, named.source_step) == ("Greet", 'step "a"')
    assert repr(named) == 'EventEnvelope(event_type=\'Greet\', source_step=Some("step \\"a\\""))'
    with pytest.raises(TypeError, match="event"):
        EventEnvelope(DynamicEvent("X"))


def test_input_request_and_response_events():
    request = InputRequestEvent("r1")
    assert (request.request_id, request.prompt, request.metadata) == ("r1", "", None)
    assert repr(request) == "InputRequestEvent(request_id='r1', prompt='', metadata=null)"
    full = InputRequestEvent("r2", prompt="Ship it?", metadata={"b": 1, "a": [True]})
    assert full.metadata == {"a": [True], "b": 1}
    assert repr(full) == 'InputRequestEvent(request_id=\'r2\', prompt=\'Ship it?\', metadata={"a":[true],"b":1})'
    full.prompt = "Really?"
    assert full.prompt == "Really?"
    with pytest.raises(TypeError, match="metadata"):
        InputRequestEvent("r3", metadata=[1])
    response = InputResponseEvent("r1", {"a": 1})
    assert (response.request_id, response.response) == ("r1", {"a": 1})
    assert repr(response) == 'InputResponseEvent(request_id=\'r1\', response={"a":1})'
    assert not isinstance(response, Event) and not isinstance(request, Event)


# ---- event type functions ----


def test_try_deserialize_event_without_a_deserializer_or_with_bad_json():
    assert ploven.try_deserialize_event("Nobody::Registered", '{"a": 1}') is None
    with pytest.raises(ValueError, match=r"^invalid JSON: "):
        ploven.try_deserialize_event("Nobody::Registered", "{not json")


@pytest.mark.parametrize(
    "deserializer, expected",
    [
        (lambda data: Event("T.plain", **data), ("T.plain", {"a": 1})),
        (lambda data: Event("T.other", seen=data["a"]), ("T.other", {"seen": 1})),
        (lambda data: Greet(**data), ("Greet", {"a": 1})),
        (lambda data: 1 / 0, None),
        (lambda data: {"not": "an event"}, None),
        ("not callable", None),
    ],
)
def test_python_deserializers(deserializer, expected):
    name = f"T.case.{id(deserializer)}"
    ploven.register_event_deserializer(name, deserializer)
    event = ploven.try_deserialize_event(name, '{"a": 1}')
    if expected is None:
        assert event is None
    else:
        assert type(event) is Event
        assert (event.event_type, event.to_dict()) == expected


def _raise(error):
    raise error


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError])
def test_an_interrupted_deserializer_reaches_the_caller(error):
    # A failing deserializer declines (None above); an interruption is not a failure to decline with.
    name = f"T.interrupted.{error.__name__}"
    ploven.register_event_deserializer(name, lambda data: _raise(error("stop")))
    with pytest.raises(error, match="^stop$"):
        ploven.try_deserialize_event(name, '{"a": 1}')
    # The deserializer after it runs as usual.
    ploven.register_event_deserializer(name, lambda data: Event(name, **data))
    assert ploven.try_deserialize_event(name, '{"a": 1}').to_dict() == {"a": 1}


def test_registering_again_replaces_the_deserializer():
    ploven.register_event_deserializer("T.replaced", lambda data: Event("first"))
    ploven.register_event_deserializer("T.replaced", lambda data: Event("second"))
    assert ploven.try_deserialize_event("T.replaced", "{}").event_type == "second"
    with pytest.raises(TypeError):
        ploven.register_event_deserializer(5, lambda data: None)


def test_deserialized_json_is_not_unpickled():
    import base64
    import pickle

    sealed = ploven._testing.seal_pickle(pickle.dumps([1, 2]))
    marker = {"__ploven_pickled__": base64.b64encode(sealed).decode()}
    ploven.register_event_deserializer("T.pickled", lambda data: Event("T.pickled", **data))
    event = ploven.try_deserialize_event("T.pickled", json.dumps({"value": marker}))
    # The deserializer's Event(**data) escapes the marker-shaped dict; read back untrusted it stays data.
    value = event.to_dict()["value"]
    assert isinstance(value, dict) and list(value) == ["__ploven_pickled__"]


async def test_engine_registers_the_stop_event_deserializer_when_a_run_handles_events():
    @step
    async def finish(ctx, ev: StartEvent):
        return StopEvent(result=1)

    await Workflow("stop-deserializer", [finish]).run()
    event = ploven.try_deserialize_event("ploven::StopEvent", '{"result": 1}')
    assert (event.event_type, event.to_dict()) == ("ploven::StopEvent", {"result": 1})


def test_intern_and_native_serializer_functions():
    assert ploven.intern_event_type("Some::Type") == "Some::Type"
    assert ploven.intern_event_type("") == ""
    assert ploven.register_native_serializer() is None
    assert ploven.register_native_serializer() is None
    with pytest.raises(TypeError):
        ploven.register_native_serializer(1)


# ---- accepted types from type hints ----


class GreetEvent(Event):
    pass


async def f_greet(ctx, ev: GreetEvent): ...
async def f_stop(ctx, ev: StopEvent): ...
async def f_start(ctx, ev: StartEvent): ...
async def f_event(ctx, ev: Event): ...
async def f_optional(ctx, ev: typing.Optional[GreetEvent]): ...
async def f_other_class(ctx, ev: int): ...
async def f_plain(ctx, ev): ...
async def f_named_event(ctx, event: GreetEvent): ...
async def f_named_e(ctx, e: GreetEvent): ...
async def f_both(ctx, ev: StopEvent, event: GreetEvent = None): ...
async def f_unresolvable(ctx, ev: "NoSuchType"): ...  # noqa: F821


@pytest.mark.parametrize(
    "function, accepts",
    [
        (f_greet, ["GreetEvent"]),
        (f_stop, ["ploven::StopEvent"]),
        (f_start, ["ploven::StartEvent"]),
        (f_event, ["ploven::StartEvent"]),
        (f_optional, ["ploven::StartEvent"]),
        (f_other_class, ["ploven::StartEvent"]),
        (f_plain, ["ploven::StartEvent"]),
        (f_named_event, ["GreetEvent"]),
        (f_named_e, ["ploven::StartEvent"]),
        (f_both, ["ploven::StopEvent"]),
        (f_unresolvable, ["ploven::StartEvent"]),
    ],
)
def test_accepted_types_from_hints(function, accepts):
    assert step(function).accepts == accepts
