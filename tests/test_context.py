"""The `Context` a step receives: storing and reading values through the storage tiers, bytes, events,
the run id, and the rule that the last store of a key wins whatever tier it took."""

import asyncio
import decimal
import enum
import fractions
import gc
import inspect
import math
import pickle
import sys
import threading

import pytest

import ploven
from ploven import DynamicEvent, Event, StopEvent
from support.at_once import run_at_once

T = ploven._testing
RUN_ID = "0b8e4c3c-5c3c-4c3c-8c3c-0b8e4c3c5c3c"


@pytest.fixture
def ctx():
    context, _probe = T.new_test_context(run_id=RUN_ID)
    return context


def stored(ctx, key="k"):
    """What the run state holds under `key`: ("json", text), ("bytes", b), ("native", b) or None."""
    return T.context_state(ctx).get(key)


def live_count(ctx):
    return T.context_registry(ctx).len()


class Colour(enum.IntEnum):
    RED = 1


class Unpicklable:
    """An object that pickle refuses, like a connection or a lock."""

    def __reduce__(self):
        raise TypeError("cannot pickle this")


# ---- the class ----


def test_class_properties():
    with pytest.raises(TypeError):
        ploven.Context()
    with pytest.raises(TypeError):

        class Sub(ploven.Context):  # noqa: F841
            pass

    context, _ = T.new_test_context()
    with pytest.raises(AttributeError):
        context.anything = 1
    assert repr(context) == "Context()"
    for name, params in [
        ("set", ["key", "value"]),
        ("aget", ["key", "default"]),
        ("send_event", ["event"]),
        ("aget_bytes", ["key", "default"]),
        ("run_id", []),
    ]:
        assert list(inspect.signature(getattr(context, name)).parameters) == params
    assert context.get.__doc__.startswith("Retrieve a value") and context.aget.__doc__ == context.get.__doc__


# ---- tiers: what a value is stored as and what comes back ----

BIG = 10**400
TIER_CASES = [
    # value, stored kind (None: a live reference), what get returns (None: the value itself)
    (None, "json", None),
    (0, "json", None),
    ("", "json", None),
    (False, "json", None),
    ([], "json", None),
    ({}, "json", None),
    (True, "json", None),
    (-(2**63), "json", None),
    (2**63, "json", None),  # beyond the signed range: still an exact JSON integer
    (2**64 - 1, "json", None),
    (2**64, "native", None),  # beyond both ranges: pickled, never rounded to a float
    (-(2**63) - 1, "native", None),
    (BIG, "native", None),
    (1.5, "json", None),
    ("text", "json", None),
    ((1, "a"), "json", [1, "a"]),
    ({"b": 1, "a": [2, {"c": None}]}, "json", None),
    (Colour.RED, "json", 1),
    (decimal.Decimal("1.10"), "native", None),  # not 1.1 as a float
    (fractions.Fraction(1, 3), "native", None),
    ({1: "x", "1": "y"}, "native", None),  # non-str keys would collapse
    ({None: 0, (1, 2): 2}, "native", None),
    ({"__ploven_pickled__": "gASVAAAAAAAAAABOLg=="}, "native", None),  # a marker shape stays a dict
    ({1, 2}, "native", None),
    ([1, b"x"], "native", None),
    ("a\ud800b", "native", None),
    (b"ab", "bytes", None),
    (bytearray(b"ab"), "bytes", b"ab"),
    (b"", "bytes", None),
]


@pytest.mark.parametrize("value, kind, expected", TIER_CASES, ids=lambda v: repr(v)[:30])
def test_each_value_takes_the_tier_that_keeps_it_exactly(ctx, value, kind, expected):
    ctx.set("k", value)
    assert stored(ctx)[0] == kind
    back = ctx.get("k")
    want = value if expected is None else expected
    assert back == want and type(back) is type(want)


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf")])
def test_non_finite_floats_come_back_unchanged(ctx, value):
    ctx.set("k", value)
    assert stored(ctx)[0] == "native"
    back = ctx.get("k", 7)
    assert back == value or (math.isnan(back) and math.isnan(value))


@pytest.mark.parametrize("value", [threading.Lock(), Unpicklable(), (lambda: 1)])
def test_unpicklable_values_are_kept_by_reference(ctx, value):
    ctx.set("k", value)
    assert stored(ctx) is None and live_count(ctx) == 1
    assert ctx.get("k") is value
    assert ctx.session.get("k") is value


def test_default_replaces_only_nothing_and_none(ctx):
    assert ctx.get("missing") is None
    assert ctx.get("missing", "x") == "x"
    assert ctx.get("missing", None) is None
    ctx.set("k", None)
    assert ctx.get("k") is None and ctx.get("k", 7) == 7
    for falsy in [0, "", False, [], {}]:
        ctx.set("k", falsy)
        assert ctx.get("k", 7) == falsy


def test_a_stored_container_is_a_copy(ctx):
    value = {"a": [1]}
    ctx.set("k", value)
    value["a"].append(2)
    assert ctx.get("k") == {"a": [1]}
    assert ctx.get("k") is not ctx.get("k")


def test_a_container_that_contains_itself_is_pickled(ctx):
    value = [1]
    value.append(value)
    ctx.set("k", value)
    back = ctx.get("k")
    assert stored(ctx)[0] == "native" and back[1] is back


def test_dict_keys_come_back_in_byte_order(ctx):
    ctx.set("k", {"b": 1, "a": 2})
    assert list(ctx.get("k")) == ["a", "b"]


# ---- the last store of a key wins, whatever the tiers ----


class Small(ploven.PlovenState):
    def __init__(self, a):
        self.a = a


TIER_EXAMPLES = {
    "json": lambda: {"j": 1},
    "bytes": lambda: b"raw",
    "pickle": lambda: {1, 2},
    "live": lambda: threading.Lock(),
    "typed": lambda: Small(a=5),
}


def same(a, b):
    if isinstance(a, Small):
        return type(b) is Small and b.a == a.a
    return a is b if type(a) is type(threading.Lock()) else a == b


@pytest.mark.parametrize("first", list(TIER_EXAMPLES))
@pytest.mark.parametrize("second", list(TIER_EXAMPLES))
def test_the_last_store_wins_across_tiers(ctx, first, second):
    ctx.set("k", TIER_EXAMPLES[first]())
    value = TIER_EXAMPLES[second]()
    ctx.set("k", value)
    assert same(value, ctx.get("k"))
    state = T.context_state(ctx)
    assert ("k.__ploven_meta__" in state) == (second == "typed")
    assert ("k" in state) == (second in ("json", "bytes", "pickle"))
    assert live_count(ctx) == (second == "live"), "a replaced live object leaves the registry"


def test_set_bytes_also_replaces_every_other_form(ctx):
    for value in [Small(a=1), threading.Lock(), {"a": 1}]:
        ctx.set("k", value)
        ctx.set_bytes("k", b"z")
        assert ctx.get("k") == b"z" and live_count(ctx) == 0 and "k.__ploven_meta__" not in T.context_state(ctx)


def test_a_replaced_live_object_is_released(ctx):
    class Tracked:
        def __reduce__(self):
            raise TypeError("no")

    obj = Tracked()
    gone = threading.Event()
    import weakref

    weakref.finalize(obj, gone.set)
    ctx.set("k", obj)
    del obj
    gc.collect()
    assert not gone.is_set()
    ctx.set("k", 1)
    assert gone.is_set(), "released before set returned"


def test_a_full_registry_keeps_the_old_live_object(ctx):
    registry = T.context_registry(ctx)
    old = threading.Lock()
    ctx.set("k", old)
    for _ in range(10_000 - 1):
        T.insert_registry_entry(registry, 0)
    with pytest.raises(RuntimeError, match="capacity exceeded.*keeps its previous value"):
        ctx.set("k", threading.Lock())
    assert ctx.get("k") is old
    with pytest.raises(RuntimeError, match="capacity exceeded"):
        ctx.session["k"] = threading.Lock()
    assert ctx.session["k"] is old
    ctx.set("k", 1)  # a persistable value needs no room in the registry
    assert ctx.get("k") == 1 and registry.len() == 10_000 - 1


# ---- failures ----


def test_pickle_that_cannot_be_imported(ctx, monkeypatch):
    monkeypatch.setitem(sys.modules, "pickle", None)
    with pytest.raises(ImportError):
        ctx.set("k", {1, 2})
    assert stored(ctx) is None
    ctx.set("k", [1, 2])
    assert ctx.get("k") == [1, 2]


def test_pickle_that_returns_no_bytes(ctx, monkeypatch):
    class FakePickle:
        @staticmethod
        def dumps(value):
            return 5

    monkeypatch.setitem(sys.modules, "pickle", FakePickle)
    with pytest.raises(TypeError):
        ctx.set("k", {1, 2})
    assert stored(ctx) is None


def test_a_failing_unpickle_is_raised_and_the_default_not_used(ctx):
    class Breaks:
        def __reduce__(self):
            return (_explode, ())

    ctx.set("k", Breaks())
    with pytest.raises(ValueError, match="boom"):
        ctx.get("k", 7)


def _explode():
    raise ValueError("boom")


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda c: c.set(5, 1), TypeError, "argument 'key': 'int' object is not an instance of 'str'"),
        (lambda c: c.get(None), TypeError, "argument 'key': 'None' is not an instance of 'str'"),
        (lambda c: c.get("k", 1, 2), TypeError, r"Context.get\(\) takes from 1 to 2 positional arguments"),
        (lambda c: c.set("k"), TypeError, r"Context.set\(\) missing 1 required positional argument: 'value'"),
        (lambda c: c.set("k", 1, extra=2), TypeError, "unexpected keyword argument 'extra'"),
        (lambda c: c.set("a\ud800", 1), UnicodeEncodeError, "surrogates not allowed"),
        (lambda c: c.set_bytes("k", "hi"), TypeError, "argument 'data': "),
        (lambda c: c.set_bytes("k", 5), TypeError, "argument 'data': 'int' object is not an instance of 'Sequence'"),
        (lambda c: c.set_bytes("k", None), TypeError, "argument 'data': 'None' is not an instance of 'Sequence'"),
        (lambda c: c.set_bytes("k", ["a"]), TypeError, "argument 'data': "),
        (lambda c: c.set_bytes("k", [256]), OverflowError, "^out of range integral type conversion attempted$"),
        (lambda c: c.set_bytes("k", [-1]), OverflowError, "^out of range integral type conversion attempted$"),
        (lambda c: c.get_bytes("k", "text"), TypeError, "argument 'default': "),
    ],
)
def test_argument_errors(ctx, call, error, message):
    ctx.set_bytes("k", b"held")
    with pytest.raises(error, match=message):
        call(ctx)
    assert ctx.get_bytes("k") == b"held", "a failed call changes nothing"


def test_str_subclass_keys_are_their_text(ctx):
    class Key(str):
        pass

    ctx.set(Key("k"), 1)
    assert ctx.get("k") == 1


# ---- bytes ----


def test_bytes_methods(ctx):
    ctx.set_bytes("k", [104, 105])
    assert ctx.get_bytes("k") == b"hi" and ctx.get("k") == b"hi"
    ctx.set("k", b"abc")
    assert ctx.get_bytes("k") == b"abc"
    ctx.set_bytes("k", b"")
    assert ctx.get_bytes("k", b"d") == b""
    for other in [{"a": 1}, {1, 2}, threading.Lock(), Small(a=1)]:
        ctx.set("k", other)
        assert ctx.get_bytes("k") is None and ctx.get_bytes("k", b"x") == b"x"
    got = ctx.get_bytes("missing", bytearray(b"ab"))
    assert got == b"ab" and type(got) is bytes
    assert ctx.get_bytes("missing", [1, 2]) == b"\x01\x02"
    ctx.set_bytes("k", memoryview(b"mv"))
    assert ctx.get_bytes("k") == b"mv"


# ---- events and the run id ----


class Note(Event):
    pass


def test_events_are_queued_or_published_as_copies():
    context, probe = T.new_test_context(run_id=RUN_ID)
    note = Note(text="a")
    context.send_event(note)
    context.send_event(event=StopEvent(result=1))
    note.text = "changed"
    context.write_event_to_stream(Event("progress", step=1))
    assert probe.queued() == [("Note", {"text": "a"}), ("ploven::StopEvent", {"result": 1})]
    assert probe.streamed() == [("progress", {"step": 1})]
    probe.close_queue()
    assert context.send_event(note) is None, "a run that stopped receiving drops the event quietly"


@pytest.mark.parametrize(
    "value, message",
    [
        (42, "argument 'event': 'int' object is not an instance of 'Event'"),
        (None, "argument 'event': 'None' is not an instance of 'Event'"),
        (DynamicEvent("X"), "argument 'event': 'DynamicEvent' object is not an instance of 'Event'"),
    ],
)
def test_non_events_are_refused(ctx, value, message):
    for method in (ctx.send_event, ctx.write_event_to_stream, ctx.asend_event, ctx.awrite_event_to_stream):
        with pytest.raises(TypeError, match=message):
            method(value)


def test_run_id(ctx):
    assert ctx.run_id() == RUN_ID == ctx.run_id()
    for broken in [None, 5, "not a uuid"]:
        context, _ = T.new_test_context(run_id=broken)
        with pytest.raises(RuntimeError, match="run_id must be set in workflow metadata"):
            context.run_id()


# ---- awaitable twins ----


async def test_awaitable_twins_give_what_the_blocking_forms_give(ctx):
    assert await ctx.aset("k", {"a": (1, 2)}) is None
    assert await ctx.aget("k") == ctx.get("k") == {"a": [1, 2]}
    assert await ctx.aget("missing", "d") == "d"
    assert await ctx.aset_bytes("b", [1]) is None
    assert await ctx.aget_bytes("b") == b"\x01" and await ctx.aget_bytes("missing") is None
    assert await ctx.aget_bytes("missing", bytearray(b"x")) == b"x"
    assert await ctx.arun_id() == RUN_ID
    lock = threading.Lock()
    await ctx.aset("live", lock)
    assert await ctx.aget("live") is lock


async def test_awaitable_argument_errors_come_from_the_call(ctx):
    for call in [lambda: ctx.aset(5, 1), lambda: ctx.aget_bytes("k", "t"), lambda: ctx.asend_event(42)]:
        with pytest.raises(TypeError):
            call()  # no awaitable was made, so nothing is left un-awaited


def test_awaitable_twins_need_a_running_loop(ctx):
    with pytest.raises(RuntimeError, match="no running event loop"):
        ctx.asend_event(Note())
    with pytest.raises(RuntimeError, match="no running event loop"):
        ctx.aget("k")


async def test_aset_reads_the_value_when_its_task_runs(ctx):
    value = [1]
    pending = ctx.aset("k", value)
    await pending
    assert ctx.get("k") in ([1], [1, 2])


async def test_awaitables_that_finished_at_once_behave_like_done_futures(ctx):
    await ctx.aset("k", 1)
    pending = ctx.aget("k")
    assert inspect.isawaitable(pending) and not asyncio.isfuture(pending)
    assert await pending == 1 and await pending == 1  # awaited again, it gives the same value
    assert await asyncio.gather(ctx.aget("k"), ctx.aset("j", 2), ctx.arun_id()) == [1, None, RUN_ID]
    assert await asyncio.wait_for(ctx.aget("j"), 10) == 2


def _cannot_rebuild():
    raise ValueError("cannot rebuild")


class Fragile:
    """Pickles, but its pickle cannot be loaded."""

    def __reduce__(self):
        return (_cannot_rebuild, ())


async def test_engine_failures_are_raised_when_awaited_not_by_the_call(ctx):
    ctx.set("k", Fragile())
    pending = ctx.aget("k")  # no exception yet
    for _ in range(2):
        with pytest.raises(ValueError, match="^cannot rebuild$"):
            await pending


def test_a_failure_nobody_awaited_is_reported_as_asyncio_reports_one(ctx):
    ctx.set("k", Fragile())
    reported = []

    async def drop_one():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context))
        ctx.aget("k")  # dropped at once
        gc.collect()

    asyncio.run(drop_one())
    assert [(c["message"], type(c["exception"])) for c in reported] == [
        ("Future exception was never retrieved", ValueError)
    ]


def test_awaitable_twins_need_a_running_loop_also_after_one_ran_here(ctx):
    async def use():
        return await ctx.aget("k", "d")

    assert asyncio.run(use()) == "d"
    with pytest.raises(RuntimeError, match="no running event loop"):
        ctx.aget("k")


async def test_awaitable_events(ctx):
    context, probe = T.new_test_context()
    await context.asend_event(Note(n=1))
    await context.awrite_event_to_stream(Note(n=2))
    assert probe.queued() == [("Note", {"n": 1})] and probe.streamed() == [("Note", {"n": 2})]


# ---- many threads on one context ----


def test_threads_storing_the_same_keys(ctx):
    def worker(n):
        for i in range(300):
            ctx.set("shared", [n, i])
            ctx.set_bytes("raw", bytes([n]))
            got = ctx.get("shared")
            assert isinstance(got, list) and len(got) == 2
            assert len(ctx.get_bytes("raw")) == 1
            ctx.state[f"own{n}"] = i
            assert ctx.state[f"own{n}"] == i

    assert not run_at_once([lambda n=n: worker(n) for n in range(8)])
    assert ctx.get("shared")[1] == 299


async def test_awaitable_stores_racing_on_one_key(ctx):
    await asyncio.gather(*(ctx.aset("k", i) for i in range(50)), *(ctx.aget("k") for _ in range(50)))
    assert ctx.get("k") in range(50)


def test_pickled_values_use_the_default_protocol_and_carry_this_process_seal(ctx):
    ctx.set("k", {1})
    assert stored(ctx)[1] == T.seal_pickle(pickle.dumps({1}))
    assert pickle.loads(stored(ctx)[1]) == {1}  # the seal follows the pickle's end
