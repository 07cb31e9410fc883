"""`ctx.state` and `ctx.session`: the persistable state and the live objects of a run, as namespaces
with methods and mapping operators."""

import gc
import threading
import weakref

import pytest

import ploven

T = ploven._testing


@pytest.fixture
def ctx():
    context, _probe = T.new_test_context()
    return context


NAMESPACES = ["state", "session"]


@pytest.mark.parametrize("name", NAMESPACES)
def test_namespace_class_properties(ctx, name):
    cls = getattr(ploven, {"state": "StateNamespace", "session": "SessionNamespace"}[name])
    ns = getattr(ctx, name)
    assert type(ns) is cls and repr(ns) == cls.__name__ + "()"
    assert getattr(ctx, name) is not ns and getattr(ctx, name) != ns
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        ns.foo = 1
    with pytest.raises(AttributeError):
        setattr(ctx, name, None)
    with pytest.raises(TypeError):
        len(ns)
    iter(ns)  # the sequence protocol answers, and the first item fails the key check
    with pytest.raises(TypeError, match="argument 'key'"):
        list(ns)
    for call in [lambda: ns.get(1), lambda: ns[1], lambda: 1 in ns, lambda: ns.__setitem__(1, 2)]:
        with pytest.raises(TypeError, match="argument 'key': 'int' object is not an instance of 'str'"):
            call()
    for key in ["k", 1]:
        with pytest.raises(NotImplementedError, match="can't delete item"):
            del ns[key]


# ---- state ----


def test_state_mapping_and_default_rule(ctx):
    ns = ctx.state
    ns.set("k", None)
    assert ns.get("k") is None and ns.get("k", 7) == 7 and "k" not in ns
    with pytest.raises(KeyError) as missing:
        ns["missing"]
    assert missing.value.args == ("missing",)
    assert ns.get("missing", None) is None and "missing" not in ns
    ns["k"] = {"a": 1}
    assert ns["k"] == {"a": 1} and "k" in ns
    assert ns.get_bytes("k") is None and ns.get_bytes("k", b"x") == b"x"
    ns.set_bytes("b", [104, 105])
    assert ns.get("b") == b"hi" and ns.get_bytes("b") == b"hi"
    ns.set_bytes("e", b"")
    assert ns.get_bytes("e", b"d") == b""
    with pytest.raises(OverflowError):
        ns.set_bytes("b", [256])
    with pytest.raises(TypeError, match="argument 'default'"):
        ns.get_bytes("b", "text")


def test_state_shares_the_context_store(ctx):
    ctx.state.set("a", 1)
    ctx.set("b", 2)
    ctx.state["c"] = 3
    assert ctx.get("a") == 1 and ctx.state["b"] == 2 and ctx.state.get("c") == 3
    lock = threading.Lock()
    ctx.state["live"] = lock
    assert ctx.state["live"] is lock and ctx.session["live"] is lock


def test_state_namespace_outlives_its_context_object():
    context, _ = T.new_test_context()
    ns = context.state
    del context
    gc.collect()
    ns["k"] = 1
    assert ns["k"] == 1


async def test_state_awaitables(ctx):
    ns = ctx.state
    assert await ns.aset("k", [1]) is None and await ns.aget("k") == [1]
    assert await ns.aget("missing", 5) == 5
    assert await ns.aset_bytes("b", b"x") is None and await ns.aget_bytes("b") == b"x"
    with pytest.raises(TypeError, match="argument 'default'"):
        ns.aget_bytes("k", "text")


def test_state_method_signatures(ctx):
    ns = ctx.state
    assert [m for m in dir(ns) if not m.startswith("_")] == sorted(
        ["set", "aset", "get", "aget", "set_bytes", "aset_bytes", "get_bytes", "aget_bytes"]
    )
    assert ns.set.__doc__.startswith("Store a value under the given key.")
    with pytest.raises(TypeError, match=r"StateNamespace.get\(\) missing 1 required positional argument: 'key'"):
        ns.get()


# ---- session ----


def test_session_identity_and_none(ctx):
    ns = ctx.session
    obj = object()
    ns.set("k", obj)
    assert ns.get("k") is obj and ns["k"] is obj and ctx.session.get("k") is obj and ctx.get("k") is obj
    ns["none"] = None
    assert ns.get("none", 5) is None, "a stored None is a value"
    assert "none" in ns and ns.has("none")
    with pytest.raises(KeyError):
        ns["none"]
    assert ns.get("missing") is None and ns.get("missing", 3) == 3 and ns.get("missing", None) is None
    with pytest.raises(KeyError) as missing:
        ns["missing"]
    assert missing.value.args == ("missing",)


def test_session_replace_and_remove(ctx):
    ns = ctx.session
    registry = T.context_registry(ctx)
    first, second = object(), object()
    ns["k"] = first
    ns["k"] = second
    assert ns["k"] is second and registry.len() == 1
    assert ns.remove("never") is None
    ns.remove("k")
    assert not ns.has("k") and ns.get("k") is None and registry.len() == 0


def test_session_entry_whose_registry_entry_is_gone(ctx):
    ctx.session["k"] = object()
    registry = T.context_registry(ctx)
    (key,) = registry.keys()
    assert registry.remove(key)
    assert ctx.session.has("k") and ctx.session.get("k", "d") == "d"


def test_session_leaves_persistable_values_alone(ctx):
    ctx.set("k", 1)
    obj = object()
    ctx.session["k"] = obj
    assert ctx.get("k") == 1 and ctx.session["k"] is obj, "two namespaces, one name"


def test_removed_object_is_released_before_remove_returns(ctx):
    class Thing:
        pass

    thing = Thing()
    released = threading.Event()
    weakref.finalize(thing, released.set)
    ctx.session["k"] = thing
    del thing
    ctx.session.remove("k")
    assert released.is_set()


async def test_session_awaitables(ctx):
    ns = ctx.session
    obj = object()
    assert await ns.aset("k", obj) is None
    assert await ns.aget("k") is obj and await ns.ahas("k") is True
    assert await ns.aget("missing", 4) == 4
    assert await ns.aremove("k") is None and await ns.ahas("k") is False
    with pytest.raises(TypeError, match="argument 'key'"):
        ns.aset(1, obj)


def test_session_method_table(ctx):
    ns = ctx.session
    assert ns.set.__doc__.startswith("Store a live reference under the given key.")
    assert ns.set.__text_signature__ == "($self, key, value)"
    assert ns.get.__text_signature__ == "($self, key, default=None)"
    assert ns.has.__doc__ == "Check whether a live reference exists under the given key."
