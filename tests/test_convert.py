"""Conversion between Python objects and engine JSON values: by-value rules, markers, the session registry
lookups behind them, the trust switch for pickled values, and the nesting limit."""

import base64
import collections
import decimal
import enum
import fractions
import hashlib
import hmac
import json
import os
import pickle
import subprocess
import sys
import threading

import pytest

import ploven
from support.session_registry import active_registry

T = ploven._testing

OUTSIDE_STEP = (
    "cannot serialize `{}` to JSON outside an active workflow step. Construct the event inside a "
    "`@step`-decorated function so non-JSON values can be auto-routed to the session registry, or convert "
    "the value to a JSON-serializable form first."
)
NO_REGISTRY = (
    "session ref `{}` cannot be resolved: no registry is installed (this value can only be read from inside "
    "an active workflow step or the workflow handler that produced it)"
)
GONE = (
    "session ref `{}` no longer available (the workflow may have been resumed in a different process, or "
    "the registry was cleared)"
)
CROSS_RUNTIME = (
    "session ref `{}` has unexpected runtime type (expected Python object or serializable session ref, "
    "got cross-runtime entry)"
)
CAPACITY = (
    "session ref registry capacity exceeded (10000 entries) \u2014 too many live references in this "
    "workflow run"
)


def marker(key):
    return '{"__ploven_session_ref__": "%s"}' % key


def sealed(value):
    return base64.b64encode(T.seal_pickle(pickle.dumps(value))).decode()


def fake_numpy_bool(truth):
    cls = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: truth})
    return cls()


class Index:
    def __index__(self):
        return 7


class Real:
    def __float__(self):
        return 2.5


class Colour(enum.IntEnum):
    RED = 3


Point = collections.namedtuple("Point", "x y")


def hooked(base):
    """A subclass of a built-in type that also offers the serialize hook (which must not be consulted)."""
    return type("Hooked" + base.__name__, (base,), {"__ploven_serialize__": lambda self: b"never"})


# (value, JSON text, value read back)
ROUND_TRIPS = [
    (None, "null", None),
    (True, "true", True),
    (False, "false", False),
    (fake_numpy_bool(False), "false", False),
    (fake_numpy_bool(True), "true", True),
    (0, "0", 0),
    (-5, "-5", -5),
    (2**63 - 1, "9223372036854775807", 2**63 - 1),
    (-(2**63), "-9223372036854775808", -(2**63)),
    (2**63, "9.223372036854776e18", 9.223372036854776e18),
    (-(2**63) - 1, "-9.223372036854776e18", -9.223372036854776e18),
    (Colour.RED, "3", 3),
    (Index(), "7", 7),
    (1.5, "1.5", 1.5),
    (100.0, "100.0", 100.0),
    (float("nan"), "null", None),
    (float("inf"), "null", None),
    (float("-inf"), "null", None),
    (decimal.Decimal("1.5"), "1.5", 1.5),
    (fractions.Fraction(1, 4), "0.25", 0.25),
    (Real(), "2.5", 2.5),
    ("h\u00e9llo \U0001f600", '"h\u00e9llo \U0001f600"', "h\u00e9llo \U0001f600"),
    ([1, "a", [None]], '[1,"a",[null]]', [1, "a", [None]]),
    ((1, 2), "[1,2]", [1, 2]),
    (Point(1, 2), "[1,2]", [1, 2]),
    ({"b": 1, "a": 2}, '{"a":2,"b":1}', {"a": 2, "b": 1}),
    ({1: "int", "1": "str"}, '{"1":"str"}', {"1": "str"}),
    ({None: 1, (1, 2): 2}, '{"(1, 2)":2,"None":1}', {"(1, 2)": 2, "None": 1}),
    (hooked(int)(4), "4", 4),
    (hooked(float)(0.5), "0.5", 0.5),
    (hooked(str)("s"), '"s"', "s"),
    (hooked(list)([1]), "[1]", [1]),
    (hooked(tuple)((1,)), "[1]", [1]),
    (hooked(dict)({"k": 1}), '{"k":1}', {"k": 1}),
]


@pytest.mark.parametrize("value, text, back", ROUND_TRIPS, ids=[repr(t) for _, t, _ in ROUND_TRIPS])
def test_round_trip_by_value(value, text, back):
    assert T.to_json(value) == text
    result = T.roundtrip(value)
    assert result == back and type(result) is type(back)


def test_dict_keys_come_back_sorted():
    assert list(T.roundtrip({"b": 1, "a": 2})) == ["a", "b"]
    assert T.dict_to_json({"z": [1.0], "y": {}}) == '{"y":{},"z":[1.0]}'


@pytest.mark.parametrize(
    "text, expected",
    [
        ("18446744073709551615", 1.8446744073709552e19),
        ("9223372036854775807", 9223372036854775807),
        ("-5", -5),
        ("1e16", 1e16),
        ('{"__ploven_session_ref__": "x", "other": 1}', {"__ploven_session_ref__": "x", "other": 1}),
        ('{"__ploven_session_ref__": 5}', {"__ploven_session_ref__": 5}),
        ('{"__ploven_pickled__": "not base64!"}', {"__ploven_pickled__": "not base64!"}),
        ('{"__ploven_pickled__": 5}', {"__ploven_pickled__": 5}),
    ],
)
def test_json_to_python(text, expected):
    for trusted in (True, False):
        result = T.from_json(text, trusted)
        assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value", [b"bytes", {1, 2}, 10**400, "\ud800", object()])
def test_non_json_values_outside_a_step_are_refused(value):
    with pytest.raises(TypeError) as caught:
        T.to_json(value)
    assert str(caught.value) == OUTSIDE_STEP.format(type(value).__name__)


class TestPickledMarkers:
    def test_trusted_data_sealed_by_this_process_is_unpickled(self):
        assert T.from_json('{"__ploven_pickled__": "%s"}' % sealed([1, 2]), True) == [1, 2]

    def test_sealed_pickles_still_load_with_plain_pickle(self):
        assert pickle.loads(base64.b64decode(sealed({"a": 1}))) == {"a": 1}

    def test_untrusted_data_keeps_the_marker_as_a_dict(self, tmp_path):
        # A pickle that would run code when loaded: from an untrusted source it must stay inert data.
        flag = tmp_path / "ran"
        payload = sealed(_Exploit(str(flag)))
        assert T.from_json('{"__ploven_pickled__": "%s"}' % payload, False) == {"__ploven_pickled__": payload}
        assert not flag.exists()
        T.from_json('{"__ploven_pickled__": "%s"}' % payload, True)
        assert flag.exists()

    @pytest.mark.parametrize(
        "forge",
        [
            lambda data: data,  # no seal at all
            lambda data: data + bytes(32) + b"PLOVNSG1",  # a seal of zeros
            lambda data: data + hmac.new(b"another key", data, hashlib.sha256).digest() + b"PLOVNSG1",
            lambda data: T.seal_pickle(data)[:-1],  # a seal cut short
            lambda data: T.seal_pickle(data[:-1] + b"\x00")[:-40] + T.seal_pickle(data)[-40:],  # another pickle
        ],
        ids=["unsealed", "zero seal", "other key", "cut seal", "swapped pickle"],
    )
    def test_a_marker_without_this_process_seal_never_runs_code(self, tmp_path, forge):
        flag = tmp_path / "ran"
        text = base64.b64encode(forge(pickle.dumps(_Exploit(str(flag))))).decode()
        assert T.from_json('{"__ploven_pickled__": "%s"}' % text, True) == {"__ploven_pickled__": text}
        assert not flag.exists()

    @pytest.mark.parametrize(
        "value, mangle",
        [
            ([1, 2, 3], lambda text: text.rstrip("=")),
            ([1, 2], lambda text: text[:8] + "\n" + text[8:]),
            ([1, 2, "\xff\xfe~~~"], lambda text: text.replace("+", "-").replace("/", "_")),
        ],
        ids=["padding stripped", "line break", "url-safe alphabet"],
    )
    def test_text_that_is_not_strict_base64_stays_a_dict(self, value, mangle):
        text = mangle(sealed(value))
        assert text != sealed(value)
        escaped = text.replace("\n", "\\n")
        assert T.from_json('{"__ploven_pickled__": "%s"}' % escaped, True) == {"__ploven_pickled__": text}

    def test_a_failing_unpickle_raises_its_own_error(self):
        garbage = base64.b64encode(T.seal_pickle(b"\x80\x04not a pickle")).decode()
        with pytest.raises(pickle.UnpicklingError):
            T.from_json('{"__ploven_pickled__": "%s"}' % garbage, True)


class _MarkerKey:
    """A key whose text is a marker's member name."""

    def __str__(self):
        return "__ploven_pickled__"

    def __eq__(self, other):
        return isinstance(other, _MarkerKey)

    def __hash__(self):
        return 1


class _Text(str):
    pass


MARKER_SHAPED = [
    {"__ploven_pickled__": "gASVAAAAAAAAAABOLg=="},
    collections.OrderedDict(__ploven_pickled__="gASVAAAAAAAAAABOLg=="),
    {_MarkerKey(): "gASVAAAAAAAAAABOLg=="},
    {"__ploven_pickled__": _Text("gASVAAAAAAAAAABOLg==")},
]


class TestMarkerShapedDicts:
    @pytest.mark.parametrize("value", MARKER_SHAPED, ids=lambda value: type(value).__name__ + repr(list(value)))
    def test_a_dict_that_reads_as_a_marker_travels_sealed_and_comes_back_as_itself(self, value):
        text = T.to_json([value])
        (written,) = json.loads(text)
        assert list(written) == ["__ploven_pickled__"] and written != {str(k): str(v) for k, v in value.items()}
        (back,) = T.from_json(text, True)
        assert back == value and type(back) is type(value)
        assert T.from_json(text, False) == [written]  # untrusted: the sealed marker stays data

    def test_dicts_with_more_members_or_other_values_convert_plainly(self):
        for value in [{"__ploven_pickled__": 5}, {"__ploven_pickled__": "x", "b": 1}, {"__ploven_other__": "x"}]:
            assert json.loads(T.to_json(value)) == value

    def test_the_run_keywords_dict_itself_is_escaped(self):
        text = T.dict_to_json({"__ploven_pickled__": "x"})
        assert list(json.loads(text)) == ["__ploven_pickled__"] and json.loads(text)["__ploven_pickled__"] != "x"
        assert T.from_json(text, True) == {"__ploven_pickled__": "x"}

    def test_a_session_reference_marker_handed_in_names_the_live_object(self):
        thing = object()
        with active_registry():
            key = json.loads(T.to_json(thing))["__ploven_session_ref__"]
            for given in [{"__ploven_session_ref__": key}, [{"__ploven_session_ref__": key}]]:
                text = T.to_json(given)
                assert json.loads(text) == given  # written as it is, not sealed
                back = T.from_json(text, True)
                assert (back if isinstance(given, dict) else back[0]) is thing


PICKLE_KEY_SCRIPT = """
import base64, hashlib, hmac, pickle, ploven
data = pickle.dumps([1, 2])
def marker(key):
    sealed = data + hmac.new(key, data, hashlib.sha256).digest() + b"PLOVNSG1"
    return '{"__ploven_pickled__": "%s"}' % base64.b64encode(sealed).decode()
print(ploven._testing.from_json(marker(b"s3cret key"), True))
print(type(ploven._testing.from_json(marker(b"another key"), True)).__name__)
"""


def test_the_pickle_key_is_taken_from_the_environment():
    env = dict(os.environ, PLOVEN_PICKLE_KEY="s3cret key", PLOVEN_TESTING="1", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", PICKLE_KEY_SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "[1, 2]\ndict\n"), done.stderr


class _Exploit:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


class TestSessionReferences:
    def test_each_conversion_of_an_object_makes_a_new_entry(self):
        thing = object()
        with active_registry() as handle:
            text = T.to_json([thing, thing])
            first, second = (item["__ploven_session_ref__"] for item in json.loads(text))
            assert first != second and len(first) == 36 and first == first.lower()
            assert T.registry_len(handle) == 2
            back = T.from_json(text, False)
            assert back[0] is thing and back[1] is thing

    @pytest.mark.parametrize("value", [b"bytes", {1, 2}, 10**400, "\ud800", object()])
    def test_non_json_values_travel_by_reference(self, value):
        with active_registry():
            assert T.roundtrip({"v": value})["v"] is value

    @pytest.mark.parametrize(
        "spell",
        [str.upper, lambda key: key.replace("-", ""), lambda key: "{%s}" % key, lambda key: "urn:uuid:" + key],
        ids=["upper case", "simple", "braced", "urn"],
    )
    def test_every_uuid_form_finds_the_entry(self, spell):
        thing = object()
        with active_registry():
            key = json.loads(T.to_json(thing))["__ploven_session_ref__"]
            assert T.from_json(marker(spell(key)), True) is thing

    @pytest.mark.parametrize(
        "text, description",
        [
            ("zz", "invalid character: found `z` at 1"),
            ("550e8400-e29b-41d4-a716", "invalid group count: expected 5, found 4"),
        ],
    )
    def test_malformed_key_is_reported_before_the_registry_is_looked_for(self, text, description):
        with pytest.raises(RuntimeError) as caught:
            T.from_json(marker(text), True)
        assert str(caught.value) == "malformed session ref uuid `%s`: %s" % (text, description)

    def test_marker_outside_a_step(self):
        key = "550E8400E29B41D4A716446655440000"
        with pytest.raises(RuntimeError) as caught:
            T.from_json(marker(key), True)
        assert str(caught.value) == NO_REGISTRY.format(key)

    def test_marker_whose_entry_is_gone(self):
        with active_registry() as handle:
            text = T.to_json(object())
            T.clear_registry(handle)
            key = json.loads(text)["__ploven_session_ref__"]
            with pytest.raises(RuntimeError) as caught:
                T.from_json(text, True)
            assert str(caught.value) == GONE.format(key)

    def test_marker_of_an_entry_without_a_python_object(self):
        with active_registry() as handle:
            key = T.insert_foreign(handle)
            with pytest.raises(RuntimeError) as caught:
                T.from_json(marker(key), True)
            assert str(caught.value) == CROSS_RUNTIME.format(key)

    def test_capacity(self):
        with active_registry() as handle:
            T.to_json([object() for _ in range(10000)])
            with pytest.raises(RuntimeError) as caught:
                T.to_json({"one more": object()})
            assert str(caught.value) == CAPACITY
            assert T.registry_len(handle) == 10000

    async def test_on_an_event_loop_thread(self):
        # Coroutine steps convert on the loop's thread: the registry waits must work there too.
        thing = object()
        with active_registry() as handle:
            assert T.roundtrip([thing, {"k": thing}]) == [thing, {"k": thing}]
            assert T.registry_len(handle) == 2

    def test_other_python_threads_run_while_the_registry_is_awaited(self):
        # Conversions give up the interpreter lock for each registry wait: two threads converting many
        # objects at once both finish (neither holds the lock while blocked).
        with active_registry() as handle:
            errors = []

            def convert():
                try:
                    variable = T.session_registry_contextvar()
                    variable.set(handle)
                    T.to_json([object() for _ in range(200)])
                except Exception as error:  # pragma: no cover - reported below
                    errors.append(error)

            threads = [threading.Thread(target=convert) for _ in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)
            assert not errors and T.registry_len(handle) == 800


class TestCurrentRegistry:
    def test_the_context_variable_is_read_first(self):
        with active_registry() as handle:
            assert T.current_registry_is(handle)

    def test_a_value_that_is_not_a_handle_is_ignored(self):
        variable = T.session_registry_contextvar()
        token = variable.set("not a handle")
        try:
            with pytest.raises(TypeError):
                T.to_json(object())
        finally:
            variable.reset(token)

    def test_the_task_local_registry_is_the_fallback(self):
        handle = T.new_registry_handle()
        thing = object()
        back = T.with_task_registry(handle, lambda: T.roundtrip([thing]))
        assert back == [thing] and T.registry_len(handle) == 1

    def test_a_thread_scope_is_the_last_fallback(self):
        handle = T.new_registry_handle()
        thing = object()
        text = T.with_thread_registry(handle, lambda: T.to_json(thing))
        assert T.with_thread_registry(handle, lambda: T.from_json(text, True)) is thing
        with pytest.raises(RuntimeError):
            T.from_json(text, True)  # the scope has ended

    def test_the_handle_class_is_opaque_and_private(self):
        handle = T.new_registry_handle()
        assert type(handle).__name__ == "_SessionRegistryHandle"
        assert not hasattr(ploven, "_SessionRegistryHandle")
        with pytest.raises(TypeError):
            type(handle)()

    def test_the_context_variable(self):
        variable = T.session_registry_contextvar()
        assert variable is T.session_registry_contextvar()
        assert variable.name == "_ploven_session_registry" and variable.get() is None


class TestContainerWalks:
    def test_a_list_that_shrinks_while_converted_ends_early(self):
        items = []

        class Shrinks:
            def __index__(self):
                items.pop()
                return 1

        items.extend([Shrinks(), 2, 3])
        assert T.to_json(items) == "[1,2]"

    def test_a_dict_that_grows_while_converted(self):
        data = {}

        class Grows:
            def __index__(self):
                data["new"] = 0
                return 1

        data["k"] = Grows()
        with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
            T.to_json(data)

    def test_a_dict_whose_keys_are_replaced_while_converted(self):
        data = {}

        class Replaces:
            def __str__(self):
                del data[self]
                data["late"] = 0
                return "first"

        data[Replaces()] = 1
        data["second"] = 2
        with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
            T.to_json(data)

    def test_key_conversion_errors_pass_unchanged(self):
        class BadKey:
            def __str__(self):
                raise KeyError("no text")

        with pytest.raises(KeyError):
            T.to_json({BadKey(): 1})
        with pytest.raises(UnicodeEncodeError):
            T.to_json({"\ud800": 1})

    def test_dict_conversion_needs_a_dict(self):
        with pytest.raises(TypeError):
            T.dict_to_json([("a", 1)])


def nested_list(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


class TestNesting:
    TOO_DEEP = "cannot convert a value nested deeper than 127 levels to JSON (does a container contain itself?)"

    def test_as_deep_as_the_json_reader_reads(self):
        text = T.to_json(nested_list(127))
        assert text == "[" * 127 + "]" * 127
        assert T.from_json(text, True) == nested_list(127)

    def test_one_level_deeper_is_refused(self):
        with pytest.raises(RecursionError) as caught:
            T.to_json(nested_list(128))
        assert str(caught.value) == self.TOO_DEEP

    @pytest.mark.parametrize("kind", ["list", "dict"])
    def test_a_container_that_contains_itself(self, kind):
        if kind == "list":
            value = []
            value.append(value)
        else:
            value = {}
            value["self"] = value
        with pytest.raises(RecursionError) as caught:
            T.to_json(value)
        assert str(caught.value) == self.TOO_DEEP


class Interrupting:
    """A number whose conversion is interrupted, as by Ctrl-C in the middle of `__index__`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_an_interrupt_during_conversion_is_not_swallowed(error):
    # A plain failure of `__index__` only means "try the next rule"; an interrupt ends the conversion.
    with pytest.raises(type(error)):
        T.to_json([1, Interrupting(error)])


class InterruptingAttributes:
    """An object whose every attribute lookup is interrupted, as by Ctrl-C inside `__getattr__`."""

    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
@pytest.mark.parametrize("probe", ["memory embedder", "memory embedder model_id"])
def test_an_interrupt_during_an_optional_lookup_is_not_swallowed(error, probe):
    # A missing attribute only means "not that kind of object" or "use the default"; an interrupt ends
    # the call instead of turning into a TypeError or a default.
    if probe == "memory embedder":
        embedder = InterruptingAttributes(error)
    else:
        class Embedder:
            async def embed(self, texts):
                return [[0.0] for _ in texts]

            def __getattr__(self, name):
                raise error

        embedder = Embedder()
    with pytest.raises(type(error)):
        ploven.Memory(embedder, ploven.InMemoryBackend())
