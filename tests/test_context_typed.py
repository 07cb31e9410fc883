"""Typed state objects: `PlovenState` subclasses stored field by field with a meta record, rebuilt on
read from classes already imported, with field stores, transient names and the `restore()` hook."""

import dataclasses
import json
import sqlite3
import sys
from typing import Optional

import pytest

import ploven
from ploven import CallbackFieldStore, PlovenState
from support.at_once import run_at_once

T = ploven._testing


@pytest.fixture
def ctx():
    context, _probe = T.new_test_context()
    return context


def state(ctx):
    return T.context_state(ctx)


@dataclasses.dataclass
class Pair(PlovenState):
    a: int = 0
    b: bytes = b""
    inits = 0

    def __post_init__(self):
        type(self).inits += 1


@dataclasses.dataclass
class WithConn(PlovenState):
    input_path: str = ""
    conn: Optional[sqlite3.Connection] = None
    restored_with: object = None

    class Meta:
        transient = {"conn"}
        store_by = {}

    def restore(self):
        self.restored_with = self.conn


@dataclasses.dataclass
class Outer(PlovenState):
    name: str = ""
    child: object = None


@dataclasses.dataclass(frozen=True)
class Frozen(PlovenState):
    a: int = 0


class ListedTransient(PlovenState):
    class Meta:
        transient = ["conn"]


class FailingRestore(PlovenState):
    def restore(self):
        raise LookupError("cannot restore")


def test_layout_and_rebuild(ctx):
    ctx.set("k", Pair(a=1, b=b"x"))
    records = state(ctx)
    assert records["k.a"] == ("json", "1") and records["k.b"] == ("bytes", b"x")
    kind, text = records["k.__ploven_meta__"]
    assert kind == "json" and "k" not in records
    assert json.loads(text) == {"class_module": __name__, "class_name": "Pair", "fields": ["a", "b"], "transient": []}
    before = Pair.inits
    back = ctx.get("k")
    assert type(back) is Pair and (back.a, back.b) == (1, b"x")
    assert Pair.inits == before, "__init__ is not called by a rebuild"


def test_construction():
    with pytest.raises(TypeError, match=r"PlovenState.__new__\(\) takes 0 positional arguments"):
        Pair(1, b"x")
    plain = PlovenState(x=1)
    assert not hasattr(plain, "x")
    plain.y = 2
    assert plain.__dict__ == {"y": 2}


def test_transient_live_attribute_and_restore(ctx):
    conn = sqlite3.connect(":memory:")
    ctx.set("k", WithConn(input_path="", conn=conn))
    meta = json.loads(state(ctx)["k.__ploven_meta__"][1])
    assert meta["fields"] == ["input_path", "conn", "restored_with"] and meta["transient"] == ["conn"]
    assert "k.conn" not in state(ctx), "the connection is held by reference"
    back = ctx.get("k")
    assert back.conn is conn and back.restored_with is conn, "restore() runs after every field is set"
    obj = ListedTransient()
    obj.conn = 1
    ctx.set("t", obj)
    assert json.loads(state(ctx)["t.__ploven_meta__"][1])["transient"] == []


SAVED, LOADS = {}, []


class Blob(PlovenState):
    class Meta:
        store_by = {"blob": CallbackFieldStore(SAVED.__setitem__, lambda key: LOADS.append(key) or SAVED[key])}


class CtxStore:
    """A field store that keeps its values in the run's context, under other keys."""

    def save(self, key, value, ctx):
        ctx.set("side." + key, value)

    def load(self, key, ctx):
        return ctx.get("side." + key)


class UsesCtx(PlovenState):
    class Meta:
        store_by = {"v": CtxStore()}


def test_field_stores(ctx, monkeypatch):
    obj = Blob()
    obj.blob, obj.plain = b"big", 1
    ctx.set("k", obj)
    assert SAVED == {"k.blob": b"big"} and "k.blob" not in state(ctx)
    back = ctx.get("k")
    assert (back.blob, back.plain, LOADS) == (b"big", 1, ["k.blob"])

    monkeypatch.setattr(Blob.Meta, "store_by", {"blob": None})
    with pytest.raises(AttributeError):
        ctx.get("k")
    with pytest.raises(AttributeError):
        ctx.set("k2", obj)


def test_a_field_store_gets_a_context_of_the_same_run(ctx):
    obj = UsesCtx()
    obj.v = [1, 2]
    ctx.set("k", obj)
    assert ctx.get("side.k.v") == [1, 2] and ctx.get("k").v == [1, 2]


def test_nested_objects_and_dotted_names(ctx):
    inner = Pair(a=2, b=b"y")
    outer = Outer(name="o", child=inner)
    setattr(outer, "x.y", 3)
    ctx.set("k", outer)
    records = state(ctx)
    assert {"k.child.a", "k.child.b", "k.child.__ploven_meta__", "k.x.y"} <= set(records)
    back = ctx.get("k")
    assert type(back.child) is Pair and (back.child.a, back.child.b) == (2, b"y") and getattr(back, "x.y") == 3


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: Frozen(a=1), dataclasses.FrozenInstanceError, "cannot assign"),
        (lambda: FailingRestore(), LookupError, "cannot restore"),
    ],
)
def test_objects_that_store_but_do_not_rebuild(ctx, make, error, message):
    ctx.set("k", make())
    with pytest.raises(error, match=message):
        ctx.get("k")


def test_a_class_defined_in_a_function_is_not_found(ctx):
    class Local(PlovenState):
        pass

    ctx.set("k", Local())
    with pytest.raises(AttributeError, match="<locals>"):
        ctx.get("k")


@pytest.mark.parametrize(
    "meta, error, message",
    [
        ("x", ValueError, "^missing fields$"),
        ({"fields": "a"}, ValueError, "^missing fields$"),
        ({"fields": [1]}, ValueError, "^bad field name$"),
        ({"fields": []}, ValueError, "^missing class_module$"),
        ({"fields": [], "class_module": "m"}, ValueError, "^missing class_name$"),
        ({"fields": [], "class_module": __name__, "class_name": "json"}, TypeError, "not a PlovenState class"),
        ({"fields": [], "class_module": "builtins", "class_name": "dict"}, TypeError, "not a PlovenState class"),
    ],
)
def test_bad_meta_records(ctx, meta, error, message):
    ctx.set("k.__ploven_meta__", meta)
    with pytest.raises(error, match=message):
        ctx.get("k")


def test_a_rebuild_never_imports_a_module(ctx):
    assert "this" not in sys.modules  # importing it would print the Zen of Python
    ctx.set("k.__ploven_meta__", {"fields": [], "class_module": "this", "class_name": "s"})
    with pytest.raises(ImportError, match="module 'this' is not imported"):
        ctx.get("k")
    assert "this" not in sys.modules


class Refusing:
    def save(self, key, value, ctx):
        raise OSError("store down")

    def load(self, key, ctx):
        return None


@dataclasses.dataclass
class Two(PlovenState):
    a: int = 0
    b: object = None


def test_a_failed_store_leaves_the_previous_object_whole(ctx, monkeypatch):
    ctx.set("k", Two(a=1, b=1))
    monkeypatch.setattr(Two, "Meta", type("Meta", (), {"store_by": {"b": Refusing()}}), raising=False)
    with pytest.raises(OSError, match="store down"):
        ctx.set("k", Two(a=2, b=2))
    with pytest.raises(OSError, match="store down"):
        ctx.set("fresh", Two(a=3, b=3))
    monkeypatch.undo()
    back = ctx.get("k")
    assert (back.a, back.b) == (1, 1), "no field of the failed store was written"
    assert ctx.get("fresh") is None and "fresh.a" not in state(ctx)


def test_a_dropped_attribute_keeps_its_old_record_but_is_not_read(ctx):
    obj = Pair(a=1, b=b"x")
    ctx.set("k", obj)
    del obj.b
    ctx.set("k", obj)
    assert state(ctx)["k.b"] == ("bytes", b"x")
    assert not hasattr(ctx.get("k"), "b") or ctx.get("k").b == b""


def test_callback_field_store_surface():
    calls = []
    store = CallbackFieldStore(lambda k, v: calls.append((k, v)), lambda k: k.upper())
    assert repr(store) == "CallbackFieldStore(save_fn=..., load_fn=...)"
    assert store.save("a", 1, None) is None and calls == [("a", 1)]
    assert store.load(key="b", _ctx=None) == "B"
    with pytest.raises(TypeError, match="argument 'key'"):
        store.save(1, "v", None)
    assert calls == [("a", 1)], "save_fn is not called for a bad key"
    with pytest.raises(AttributeError):
        store.x = 1
    with pytest.raises(TypeError):

        class Sub(CallbackFieldStore):  # noqa: F841
            pass


async def test_typed_objects_through_the_namespace_and_awaitables(ctx):
    await ctx.aset("k", Pair(a=7))
    assert (await ctx.aget("k")).a == 7 and ctx.state["k"].a == 7 and "k" in ctx.state


def test_concurrent_stores_are_never_read_half_done(ctx):
    ctx.set("k", Pair(a=0, b=b"0"))

    def writer(n):
        for i in range(200):
            value = n * 1000 + i
            ctx.set("k", Pair(a=value, b=str(value).encode()))

    def reader():
        for _ in range(400):
            got = ctx.get("k")
            assert str(got.a).encode() == got.b, (got.a, got.b)

    assert not run_at_once([lambda n=n: writer(n) for n in range(4)] + [reader] * 4)
