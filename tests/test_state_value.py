"""The Python state-value classes `StateValue` and `BytesWrapper`."""

import inspect

import pytest

import ploven
from ploven import BytesWrapper, StateValue
from support.session_registry import active_registry

T = ploven._testing

KINDS = {"json": "is_json", "bytes": "is_bytes", "native": "is_native"}


def test_registered_in_order():
    names = ploven.__all__
    assert names.index("BytesWrapper") + 1 == names.index("StateValue")


@pytest.mark.parametrize(
    "value, kind, text, serialized",
    [
        (StateValue.json({"b": 1, "a": [None]}), "json", "StateValue.Json(...)", {"Json": {"a": [None], "b": 1}}),
        (StateValue.json(None), "json", "StateValue.Json(...)", {"Json": None}),
        (StateValue.bytes(b""), "bytes", "StateValue.Bytes(len=0)", {"Bytes": []}),
        (StateValue.bytes([1, 255]), "bytes", "StateValue.Bytes(len=2)", {"Bytes": [1, 255]}),
        (StateValue.native(bytearray(b"abc")), "native", "StateValue.Native(len=3)", {"Native": [97, 98, 99]}),
    ],
)
def test_kinds_reprs_and_serialized_form(value, kind, text, serialized):
    assert value.kind == kind and repr(value) == text
    for name, method in KINDS.items():
        assert getattr(value, method)() is (name == kind)
    assert value.to_dict() == serialized
    assert StateValue.from_dict(serialized).to_dict() == serialized


def test_json_payload_keeps_the_engine_key_order():
    value = StateValue.json({"b": 1, "a": 2})
    assert list(value.as_json()) == ["a", "b"]
    assert value.to_dict()["Json"] == value.as_json()


def test_payload_accessors():
    assert StateValue.bytes([1, 255]).as_bytes() == b"\x01\xff"
    assert StateValue.native(b"xy").as_native() == b"xy"
    assert type(StateValue.bytes(b"").as_bytes()) is bytes


@pytest.mark.parametrize(
    "value, accessor, message",
    [
        (StateValue.bytes(b"a"), "as_json", "StateValue is not a Json variant"),
        (StateValue.native(b"a"), "as_json", "StateValue is not a Json variant"),
        (StateValue.json(1), "as_bytes", "StateValue is not a Bytes variant"),
        (StateValue.native(b"a"), "as_bytes", "StateValue is not a Bytes variant"),
        (StateValue.json(1), "as_native", "StateValue is not a Native variant"),
        (StateValue.bytes(b"a"), "as_native", "StateValue is not a Native variant"),
    ],
)
def test_wrong_variant(value, accessor, message):
    with pytest.raises(ValueError) as caught:
        getattr(value, accessor)()
    assert str(caught.value) == message


def test_native_accepts_every_form_of_byte_input_alike():
    inputs = (b"\x01\x02\x03", bytearray([1, 2, 3]), [1, 2, 3], (1, 2, 3))
    payloads = {StateValue.native(data).as_native() for data in inputs}
    assert payloads == {b"\x01\x02\x03"}


@pytest.mark.parametrize(
    "data, error",
    [("abc", TypeError), (5, TypeError), ([1.5], TypeError), ([256], OverflowError), ([-1], OverflowError)],
)
def test_refused_byte_input(data, error):
    for build in (StateValue.bytes, StateValue.native, BytesWrapper):
        with pytest.raises(error) as caught:
            build(data)
        assert "argument 'data'" in str(caught.value)
        if error is OverflowError:
            assert str(caught.value).endswith("argument 'data' must hold integers 0 to 255, not %d" % data[0])


def test_from_dict_reads_a_string_payload_as_its_utf8_bytes():
    value = StateValue.from_dict({"Native": "ab"})
    assert value.kind == "native" and value.as_native() == b"ab"


@pytest.mark.parametrize(
    "serialized, reason",
    [
        ({"Bytes": [256]}, "invalid byte payload: integer out of range 0..255"),
        ({"Bytes": [1.5]}, "invalid byte payload: expected an integer 0..255 for each byte"),
        ({"json": 1}, "unknown variant `json`, expected one of `Json`, `Bytes`, `Native`"),
        ({}, "expected a map with a single key (`Json`, `Bytes` or `Native`)"),
        ({"Json": 1, "Bytes": []}, "expected a map with a single key (`Json`, `Bytes` or `Native`)"),
    ],
)
def test_from_dict_refuses_invalid_forms(serialized, reason):
    with pytest.raises(ValueError) as caught:
        StateValue.from_dict(serialized)
    assert str(caught.value) == "invalid StateValue dict: " + reason


def test_from_dict_needs_a_dict():
    with pytest.raises(TypeError, match="argument 'value'"):
        StateValue.from_dict([("Json", 1)])


def test_bytes_object_as_a_byte_payload():
    # Outside a step the bytes object cannot be converted at all; inside one it becomes a session
    # reference marker, which is not a byte list.
    with pytest.raises(TypeError, match="^cannot serialize `bytes` to JSON outside an active workflow step"):
        StateValue.from_dict({"Bytes": b"\x01"})
    with active_registry():
        with pytest.raises(ValueError, match="^invalid StateValue dict: "):
            StateValue.from_dict({"Bytes": b"\x01"})


def test_json_conversion_errors_pass_unchanged():
    with pytest.raises(TypeError, match="^cannot serialize `object`"):
        StateValue.json(object())


def test_json_values_held_by_reference_inside_a_step():
    thing = object()
    with active_registry():
        value = StateValue.json({"thing": thing})
        assert value.as_json()["thing"] is thing and value.to_dict()["Json"]["thing"] is thing


def test_state_value_is_sealed_and_keyword_friendly():
    with pytest.raises(TypeError):
        StateValue()
    with pytest.raises(TypeError):
        type("Sub", (StateValue,), {})
    with pytest.raises(AttributeError):
        StateValue.json(1).extra = 1
    assert StateValue.json(value=[1]).as_json() == [1]
    assert StateValue.bytes(data=b"a").as_bytes() == b"a"
    assert StateValue.from_dict(value={"Json": 2}).as_json() == 2
    for name in ("json", "bytes", "native", "from_dict"):
        assert str(inspect.signature(getattr(StateValue, name))) in ("(value)", "(data)")


class TestBytesWrapper:
    def test_three_bytes(self):
        wrapper = BytesWrapper(b"abc")
        assert len(wrapper) == 3 and wrapper.data == b"abc" and bytes(wrapper) == b"abc"
        assert repr(wrapper) == "BytesWrapper(len=3)"

    def test_empty(self):
        wrapper = BytesWrapper([])
        assert len(wrapper) == 0 and repr(wrapper) == "BytesWrapper(len=0)"

    def test_is_immutable_and_compared_by_identity(self):
        wrapper = BytesWrapper(data=bytearray(b"x"))
        with pytest.raises(AttributeError):
            wrapper.data = b"y"
        assert wrapper != BytesWrapper(b"x") and wrapper == wrapper
        assert str(inspect.signature(BytesWrapper)) == "(data)"
