"""Session references in Python: the step's session scope (context variable and run-step helper), the
`RegistryKey` value, the `SessionRefRegistry` handle with its lookups, removal and lifetime purging,
`RemoteRefDescriptor` and `RefLifetime`."""

import asyncio
import contextvars
import gc
import inspect
import json
import struct
import threading
import uuid
import weakref

import pytest

import ploven
from ploven import (
    RefLifetime,
    RegistryKey,
    RemoteRefDescriptor,
    SessionRefRegistry,
    StartEvent,
    StopEvent,
    Workflow,
    WorkflowResult,
    step,
)

T = ploven._testing
PATIENCE = 60
LIFETIMES = [RefLifetime.UntilContextDrop, RefLifetime.UntilExplicitDrop, RefLifetime.UntilSnapshot,
             RefLifetime.UntilParentFinish]


def siphash13(data: bytes) -> int:
    """SipHash-1-3 with a zero key, as a signed 64-bit integer: the reference for RegistryKey's hash."""
    mask = (1 << 64) - 1
    rotl = lambda x, b: ((x << b) | (x >> (64 - b))) & mask  # noqa: E731
    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def round_():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & mask; v1 = rotl(v1, 13) ^ v0; v0 = rotl(v0, 32)  # noqa: E702
        v2 = (v2 + v3) & mask; v3 = rotl(v3, 16) ^ v2  # noqa: E702
        v0 = (v0 + v3) & mask; v3 = rotl(v3, 21) ^ v0  # noqa: E702
        v2 = (v2 + v1) & mask; v1 = rotl(v1, 17) ^ v2; v2 = rotl(v2, 32)  # noqa: E702

    tail = len(data) % 8
    blocks = data[: len(data) - tail] + data[len(data) - tail:] + bytes(7 - tail) + bytes([len(data) & 0xFF])
    for (m,) in struct.iter_unpack("<Q", blocks):
        v3 ^= m
        round_()
        v0 ^= m
    v2 ^= 0xFF
    for _ in range(3):
        round_()
    value = v0 ^ v1 ^ v2 ^ v3
    value = value - (1 << 64) if value >= 1 << 63 else value
    return -2 if value == -1 else value


# ---- the step session scope ----


def test_outside_a_step_there_is_no_registry():
    assert T.session_registry_contextvar().get() is None
    assert T.current_session_registry() is None
    assert T.session_registry_contextvar() is T.session_registry_contextvar()


def test_handle_class_is_private():
    handle = T.new_registry_handle()
    assert type(handle).__name__ == "_SessionRegistryHandle" and not hasattr(ploven, "_SessionRegistryHandle")
    with pytest.raises(TypeError):
        type(handle)()
    with pytest.raises(TypeError, match="argument 'handle': 'int' object is not an instance of '_SessionRegistryHandle'"):
        T.handle_registry(5)


def test_a_foreign_value_in_the_variable_is_ignored():
    variable = T.session_registry_contextvar()
    token = variable.set("not a handle")
    try:
        assert T.current_session_registry() is None
    finally:
        variable.reset(token)


async def test_run_step_helper_sets_the_variable_in_its_own_task():
    helper = T.run_step_helper()
    assert helper is T.run_step_helper() and inspect.iscoroutinefunction(helper)
    assert list(inspect.signature(helper).parameters) == ["handle", "coro"]
    handle = T.new_registry_handle()
    variable = T.session_registry_contextvar()

    async def body():
        await asyncio.sleep(0)
        return variable.get()

    async def failing():
        raise KeyError("inside")

    assert await asyncio.create_task(helper(handle, body())) is handle
    with pytest.raises(KeyError, match="inside"):
        await asyncio.create_task(helper(handle, failing()))
    assert variable.get() is None, "the caller's context is untouched"


async def test_concurrent_steps_each_see_their_own_run_registry():
    seen = {}

    @step
    async def probe(ctx, ev: StartEvent):
        marker = object()
        ctx.session["marker"] = marker
        for _ in range(5):
            await asyncio.sleep(0.001)
        current = T.current_session_registry()
        seen[ev.n] = current.keys() == T.context_registry(ctx).keys() and current.len() == 1
        return StopEvent(result=ev.n)

    results = await asyncio.wait_for(
        asyncio.gather(*(Workflow(f"w{n}", [probe]).run(n=n) for n in range(6))), PATIENCE
    )
    assert [r.result for r in results] == list(range(6))
    assert seen == {n: True for n in range(6)}


async def test_a_plain_step_restores_the_enclosing_handle():
    outer = T.new_registry_handle()
    variable = T.session_registry_contextvar()
    inside = {}

    @step
    def plain(ctx, ev: StartEvent):
        inside["registry"] = T.context_registry(ctx).keys() == T.current_session_registry().keys()
        ctx.session["x"] = object()
        inside["own"] = T.current_session_registry().len() == 1
        return StopEvent(result=None)

    token = variable.set(outer)
    try:
        await asyncio.wait_for(Workflow("plain", [plain]).run(), PATIENCE)
        assert variable.get() is outer
    finally:
        variable.reset(token)
    assert inside == {"registry": True, "own": True}


# ---- RegistryKey ----

TEXT = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def test_key_text_forms_are_one_key():
    forms = [TEXT, TEXT.upper(), TEXT.replace("-", ""), "{" + TEXT + "}", "urn:uuid:" + TEXT]
    keys = [RegistryKey(form) for form in forms]
    assert all(key == keys[0] and hash(key) == hash(keys[0]) for key in keys)
    assert {str(key) for key in keys} == {TEXT}
    assert repr(keys[0]) == f"RegistryKey({TEXT})"
    assert RegistryKey(uuid_str=TEXT) == keys[0]


@pytest.mark.parametrize(
    "text, reason",
    [
        ("", "invalid length: expected length 32 for simple format, found 0"),
        ("xyz", "invalid character: found `x` at 1"),
        ("abc", "invalid length: expected length 32 for simple format, found 3"),
        ("67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"),
        ("67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"),
        ("URN:UUID:" + TEXT, "invalid character: found `U` at 1"),
    ],
)
def test_key_parse_errors(text, reason):
    with pytest.raises(ValueError) as error:
        RegistryKey(text)
    assert str(error.value) == "invalid UUID: " + reason


def test_key_argument_and_comparisons():
    with pytest.raises(TypeError, match="argument 'uuid_str': 'int' object is not an instance of 'str'"):
        RegistryKey(5)
    with pytest.raises(TypeError):
        RegistryKey()
    key = RegistryKey(TEXT)
    assert key != TEXT and not (key == TEXT)
    with pytest.raises(TypeError):
        key < RegistryKey(TEXT)  # noqa: B015
    lookup = {key: 1}
    assert lookup[RegistryKey(str(key))] == 1 and RegistryKey(str(key)) in {key}
    with pytest.raises(AttributeError):
        key.x = 1
    with pytest.raises(TypeError):
        type("Sub", (RegistryKey,), {})


def test_random_keys_are_version_4():
    a, b = RegistryKey.new_random(), RegistryKey.new_random()
    assert a != b
    for key in (a, b):
        text = str(key)
        assert text[14] == "4" and text[19] in "89ab"


def test_key_hash_is_the_unseeded_siphash_of_the_bytes():
    for _ in range(20):
        key = RegistryKey.new_random()
        assert hash(key) == siphash13(uuid.UUID(str(key)).bytes)


# ---- SessionRefRegistry: queries ----


def test_new_registry_is_empty():
    registry = SessionRefRegistry()
    assert (registry.len(), registry.is_empty(), registry.keys()) == (0, True, [])
    assert repr(registry) == "SessionRefRegistry(len=0)"
    assert bool(registry)
    with pytest.raises(TypeError):
        len(registry)
    with pytest.raises(TypeError):
        iter(registry)
    with pytest.raises(TypeError):
        1 in registry  # noqa: B015
    with pytest.raises(TypeError):
        SessionRefRegistry(1)
    with pytest.raises(TypeError):
        registry.len(1)
    with pytest.raises(TypeError):
        SessionRefRegistry.len(object())


def test_only_live_entries_are_counted():
    registry = SessionRefRegistry()
    live = T.insert_registry_entry(registry, object())
    T.insert_registry_entry(registry, None)  # no live object
    T.insert_registry_entry(registry, None, remote=RemoteRefDescriptor("n", "t", 1))
    assert registry.len() == 1 == len(registry.keys()) and not registry.is_empty()
    assert registry.keys() == [live] and registry.keys()[0] is not live
    assert repr(registry) == "SessionRefRegistry(len=1)"


async def test_result_registries_are_shared_views():
    @step
    def keep(ctx, ev: StartEvent):
        ctx.session["thing"] = object()
        return StopEvent(result=1)

    result = await asyncio.wait_for(Workflow("keep", [keep]).run(), PATIENCE)
    first, second = result.session_refs, result.session_refs
    assert first is not second and first != second
    assert first.len() == second.len() == 1
    T.insert_registry_entry(first, object())
    assert second.len() == 2

    mine = SessionRefRegistry()
    built = WorkflowResult(StopEvent(result=1), session_refs=mine)
    T.insert_registry_entry(mine, object())
    assert built.session_refs.len() == 1


async def test_queries_from_every_kind_of_thread():
    counts = {}
    registry = SessionRefRegistry()
    T.insert_registry_entry(registry, object())

    @step
    def plain(ctx, ev: StartEvent):
        counts["worker"] = registry.len()
        return StopEvent(result=None)

    await asyncio.wait_for(Workflow("q", [plain]).run(), PATIENCE)
    counts["loop"] = registry.len()
    counts["awaited"] = await registry.alen()
    thread = threading.Thread(target=lambda: counts.__setitem__("thread", registry.len()))
    thread.start()
    thread.join(PATIENCE)
    assert counts == {"worker": 1, "loop": 1, "awaited": 1, "thread": 1}


async def test_a_pending_query_keeps_the_registry_alive():
    registry = SessionRefRegistry()
    T.insert_registry_entry(registry, object())
    pending = registry.alen()
    del registry
    gc.collect()
    assert await pending == 1


async def test_awaitable_queries():
    registry = SessionRefRegistry()
    key = T.insert_registry_entry(registry, object(), int(RefLifetime.UntilSnapshot))
    assert await registry.ais_empty() is False and await registry.akeys() == [key]
    assert await registry.alifetime_of(key) is RefLifetime.UntilSnapshot
    assert await registry.aget_remote(key) is None and await registry.ais_remote(key) is False
    assert await registry.aremote_entries() == []
    with pytest.raises(TypeError, match="argument 'key': 'str' object is not an instance of 'RegistryKey'"):
        registry.aget_remote(str(key))


# ---- remote lookups ----


def test_lookups_by_kind_of_entry():
    registry = SessionRefRegistry()
    absent = RegistryKey.new_random()
    local = T.insert_registry_entry(registry, object(), int(RefLifetime.UntilExplicitDrop))
    descriptor = RemoteRefDescriptor("node-a", "mod.Class", 42)
    remote = T.insert_registry_entry(registry, None, int(RefLifetime.UntilSnapshot), remote=descriptor)
    table = [
        # key, lifetime_of, descriptor fields or None, is_remote
        (absent, None, None, False),
        (local, RefLifetime.UntilExplicitDrop, None, False),
        (remote, RefLifetime.UntilSnapshot, ("node-a", "mod.Class", 42), True),
    ]
    for key, lifetime, fields, is_remote in table:
        assert registry.lifetime_of(key) is lifetime
        found = registry.get_remote(key=key)
        assert (None if found is None else (found.origin_node_id, found.type_tag, found.created_at_epoch_ms)) == fields
        assert registry.is_remote(key) is is_remote
    (pair,) = registry.remote_entries()
    assert pair[0] == remote and pair[0] is not remote and pair[1].origin_node_id == "node-a"
    assert registry.get_remote(remote) is not registry.get_remote(remote)
    assert registry.get_remote(remote) != registry.get_remote(remote), "descriptors compare by identity"
    with pytest.raises(TypeError, match="argument 'key'"):
        registry.lifetime_of(str(remote))
    with pytest.raises(TypeError, match=r"SessionRefRegistry.get_remote\(\) missing 1 required"):
        registry.get_remote()


# ---- removal and purging ----


def test_remove():
    registry = SessionRefRegistry()
    assert registry.remove(RegistryKey.new_random()) is False
    key = T.insert_registry_entry(registry, object())
    assert registry.remove(key=key) is True and registry.remove(key) is False
    remote = T.insert_registry_entry(registry, None, remote=RemoteRefDescriptor("n", "t", 0))
    assert registry.remove(remote) is False, "a remote-only entry holds no live object"
    assert registry.is_remote(remote) is False and registry.lifetime_of(remote) is None
    with pytest.raises(TypeError, match="argument 'key'"):
        registry.remove(str(remote))


def test_drain_counts_every_entry():
    registry = SessionRefRegistry()
    assert registry.drain() == 0
    T.insert_registry_entry(registry, object())
    T.insert_registry_entry(registry, object())
    T.insert_registry_entry(registry, None, remote=RemoteRefDescriptor("n", "t", 0))
    assert registry.len() == 2 and registry.drain() == 3
    assert registry.len() == 0 and registry.is_empty()


def test_clear_on_context_drop_purges_by_lifetime():
    registry = SessionRefRegistry()
    keys = [T.insert_registry_entry(registry, object(), int(lifetime)) for lifetime in LIFETIMES]
    assert registry.clear_on_context_drop(False) == 0 and registry.len() == 4
    assert registry.clear_on_context_drop(owns_registry=True) == 2
    kept = [registry.lifetime_of(key) for key in keys]
    assert kept == [None, RefLifetime.UntilExplicitDrop, RefLifetime.UntilSnapshot, None]
    for wrong in [1, None, "yes"]:
        with pytest.raises(TypeError, match="argument 'owns_registry'"):
            registry.clear_on_context_drop(wrong)


@pytest.mark.parametrize("method", ["remove", "drain", "clear"])
def test_removed_objects_are_released_before_the_call_returns(method):
    class Thing:
        pass

    registry = SessionRefRegistry()
    thing = Thing()
    released = threading.Event()
    weakref.finalize(thing, released.set)
    key = T.insert_registry_entry(registry, thing)
    del thing
    {"remove": lambda: registry.remove(key), "drain": registry.drain,
     "clear": lambda: registry.clear_on_context_drop(True)}[method]()
    assert released.is_set()


async def test_awaitable_removal():
    registry = SessionRefRegistry()

    class Thing:
        pass

    thing = Thing()
    released = threading.Event()
    weakref.finalize(thing, released.set)
    key = T.insert_registry_entry(registry, thing)
    del thing
    assert await registry.aremove(key) is True and released.is_set()
    T.insert_registry_entry(registry, object())
    assert await registry.aclear_on_context_drop(True) == 1
    T.insert_registry_entry(registry, object())
    assert await registry.adrain() == 1
    with pytest.raises(TypeError, match="argument 'owns_registry'"):
        registry.aclear_on_context_drop(1)


def test_objects_outlive_a_step_until_released():
    released = threading.Event()

    class Thing:
        pass

    @step
    def keep(ctx, ev: StartEvent):
        thing = Thing()
        weakref.finalize(thing, released.set)
        ctx.session["thing"] = thing
        return StopEvent(result=None)

    async def run():
        return await asyncio.wait_for(Workflow("keep", [keep]).run(), PATIENCE)

    result = asyncio.run(run())
    refs = result.session_refs
    gc.collect()
    assert not released.is_set() and refs.len() == 1, "the run's registry keeps its objects after the run"
    assert refs.drain() == 1
    assert released.is_set()


# ---- RemoteRefDescriptor ----


def test_descriptor_values_and_repr():
    descriptor = RemoteRefDescriptor(origin_node_id="n", type_tag="t", created_at_epoch_ms=2**64 - 1)
    assert descriptor.created_at_epoch_ms == 2**64 - 1
    assert repr(descriptor) == 'RemoteRefDescriptor(origin_node_id="n", type_tag="t", created_at_epoch_ms=18446744073709551615)'
    odd = RemoteRefDescriptor('a"b\\c\nd\'e\t\x00\x07é\u0301', "", True)
    assert repr(odd) == (
        'RemoteRefDescriptor(origin_node_id="a\\"b\\\\c\\nd\'e\\t\\0\\u{7}é\\u{301}", type_tag="", '
        "created_at_epoch_ms=1)"
    )
    assert repr(RemoteRefDescriptor("", "", 0)).endswith("created_at_epoch_ms=0)")
    with pytest.raises(AttributeError):
        descriptor.type_tag = "x"
    assert descriptor.type_tag == "t"
    with pytest.raises(AttributeError):
        descriptor.extra = 1


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("n", "t", -1), OverflowError, ""),
        (("n", "t", 2**64), OverflowError, ""),
        (("n", "t", 1.5), TypeError, "argument 'created_at_epoch_ms': 'float' object cannot be interpreted"),
        ((1, "t", 0), TypeError, "argument 'origin_node_id': 'int' object is not an instance of 'str'"),
        (("n", None, 0), TypeError, "argument 'type_tag': 'None' is not an instance of 'str'"),
        (("n", "t"), TypeError, r"RemoteRefDescriptor.__new__\(\) missing 1 required positional argument"),
    ],
)
def test_descriptor_argument_errors(args, error, message):
    with pytest.raises(error, match=message):
        RemoteRefDescriptor(*args)


# ---- RefLifetime ----


def test_ref_lifetime_values():
    assert [int(v) for v in LIFETIMES] == [0, 1, 2, 3]
    assert repr(RefLifetime.UntilExplicitDrop) == "RefLifetime.UntilExplicitDrop" == str(RefLifetime.UntilExplicitDrop)
    assert RefLifetime.UntilSnapshot == 2 and 2 == RefLifetime.UntilSnapshot and RefLifetime.UntilContextDrop == 0
    assert RefLifetime.UntilSnapshot != 1 and RefLifetime.UntilSnapshot != "UntilSnapshot"
    assert RefLifetime.UntilSnapshot == RefLifetime.UntilSnapshot and RefLifetime.UntilSnapshot != RefLifetime.UntilContextDrop
    assert RefLifetime.UntilContextDrop is RefLifetime.UntilContextDrop
    with pytest.raises(TypeError):
        RefLifetime.UntilContextDrop < RefLifetime.UntilSnapshot  # noqa: B015
    with pytest.raises(TypeError):
        hash(RefLifetime.UntilSnapshot)
    with pytest.raises(TypeError):
        RefLifetime()
    with pytest.raises(TypeError):
        [0, 1][RefLifetime.UntilExplicitDrop]
    assert RefLifetime.__doc__.startswith("Lifetime policy for a single session-ref entry.")


def test_lifetime_results_are_the_shared_members():
    registry = SessionRefRegistry()
    a = T.insert_registry_entry(registry, object())
    b = T.insert_registry_entry(registry, object())
    assert registry.lifetime_of(a) is registry.lifetime_of(b) is RefLifetime.UntilContextDrop


def test_contextvars_are_not_leaked_by_registry_calls():
    before = contextvars.copy_context()
    SessionRefRegistry().len()
    assert dict(before) == dict(contextvars.copy_context())


async def test_a_session_reference_marker_handed_back_into_the_run_names_the_live_object():
    """A marker dict given back (an input answer, an event field, state) resolves: markers run no code."""
    lock = threading.Lock()
    markers = []
    seen = {}

    @step
    async def ask(ctx, ev: StartEvent):
        markers.append(json.loads(T.to_json(lock)))  # the marker the run's registry issues for the object
        return ploven.Event("ploven::InputRequestEvent", request_id="q", prompt="?", metadata={})

    @step(accepts=["ploven::InputResponseEvent"])
    async def forward(ctx, ev):
        seen["answer"] = ev.response
        ctx.set("kept", markers[0])
        seen["state"] = ctx.get("kept")
        return ploven.Event("Mid", payload=markers[0])

    @step(accepts=["Mid"])
    async def finish(ctx, ev):
        seen["field"] = ev.payload
        return StopEvent(result=None)

    handler = await Workflow("markers", [ask, forward, finish]).run_with_handler()
    async for event in handler.stream_events():
        if event.event_type == "ploven::lifecycle" and event.to_dict().get("event_type") == "ploven::InputRequestEvent":
            await handler.respond_to_input("q", markers[0])
    await asyncio.wait_for(handler.result(), PATIENCE)
    assert list(markers[0]) == ["__ploven_session_ref__"]
    assert seen == {"answer": lock, "state": lock, "field": lock}
    assert all(value is lock for value in seen.values())
