"""`ModelManager` with duck-typed Python models: budgets and pools, register/load/evict sequences (eviction
order, what stays loaded, the errors), loads running at once against one budget, dispatch by id, streams,
adapters, and the manager's small classes."""

import asyncio
import math
import os
import subprocess
import sys

import pytest

import ploven
from ploven import AdapterStatus, BackendHint, HfLoadOptions, ModelManager, ModelStatus

GIB = 1 << 30
UNLIMITED = 18446744073709551615


class Duck:
    """A model that records its load and unload calls in a shared log."""

    def __init__(self, log, name, device=None, fail=None):
        self.log, self.name, self.fail = log, name, fail or set()
        if device is not None:
            self.device = lambda: device

    def load(self):
        if "load" in self.fail:
            raise RuntimeError(f"{self.name} cannot load")
        self.log.append(("load", self.name))

    def unload(self):
        if "unload" in self.fail:
            raise RuntimeError(f"{self.name} cannot unload")
        self.log.append(("unload", self.name))


@pytest.mark.parametrize(
    "kwargs, pools",
    [
        ({}, {"cpu": UNLIMITED, "gpu:0": UNLIMITED}),
        ({"cpu_ram_gb": 64}, {"cpu": 64 * GIB, "gpu:0": 0}),
        ({"gpu_vram_gb": 0.5}, {"cpu": 0, "gpu:0": GIB // 2}),
        ({"cpu_ram_gb": -1, "gpu_vram_gb": math.nan}, {"cpu": 0, "gpu:0": 0}),
        ({"cpu_ram_gb": 1e30, "gpu_vram_gb": 1.9999999999}, {"cpu": UNLIMITED, "gpu:0": 2147483647}),
        ({"pool_budgets": {}}, {}),
        ({"pool_budgets": {" GPU:1 ": 10, "cpu": 5}, "cpu_ram_gb": 3}, {"gpu:1": 10, "cpu": 5}),
        ({"pool_budgets": {"gpu": 1, "gpu:0": 2}}, {"gpu:0": 2}),
    ],
)
def test_budgets(kwargs, pools):
    assert dict(ModelManager(**kwargs).pools()) == pools


@pytest.mark.parametrize(
    "budgets, error, text",
    [
        ({"cpu:0": 1}, ValueError, "invalid pool label \"cpu:0\": expected 'cpu', 'gpu', or 'gpu:N' where N is a non-negative integer"),
        ({"remote": 1}, ValueError, 'invalid pool label "remote"'),
        ({"gpu: 1": 1}, ValueError, 'invalid pool label "gpu: 1"'),
        ({"bogus": -1}, TypeError, "pool_budgets values must be non-negative integers (budgets in bytes)"),
        ({"cpu": 1.5}, TypeError, "pool_budgets values must be non-negative integers (budgets in bytes)"),
        ({1: 1}, TypeError, "pool_budgets keys must be strings (pool labels like 'cpu', 'gpu', 'gpu:0')"),
    ],
)
def test_budget_errors(budgets, error, text):
    with pytest.raises(error) as raised:
        ModelManager(pool_budgets=budgets)
    assert str(raised.value).startswith(text)
    with pytest.raises(TypeError):
        ModelManager(pool_budgets=[("cpu", 1)])
    with pytest.raises(TypeError):
        ModelManager(cpu_ram_gb="a lot")


# Each step: ("register", id, estimate[, device]) / ("load"|"ensure"|"unload", id); the log of model calls,
# the loaded ids and the error text (or None) that the sequence ends with.
SEQUENCES = {
    "the oldest is evicted, then the next oldest": (
        {"cpu": 12 * GIB},
        [("register", "a", 4 * GIB), ("register", "b", 4 * GIB), ("register", "c", 4 * GIB), ("register", "d", 4 * GIB),
         ("load", "a"), ("load", "b"), ("load", "c"), ("load", "d"), ("load", "a")],
        ["load a", "load b", "load c", "unload a", "load d", "unload b", "load a"],
        {"c", "d", "a"},
        None,
    ),
    "a use refreshes the stamp": (
        {"cpu": 12 * GIB},
        [("register", "a", 4 * GIB), ("register", "b", 4 * GIB), ("register", "c", 4 * GIB), ("register", "d", 4 * GIB),
         ("load", "a"), ("load", "b"), ("load", "c"), ("ensure", "a"), ("load", "d")],
        ["load a", "load b", "load c", "unload b", "load d"],
        {"a", "c", "d"},
        None,
    ),
    "a model the size of the budget fits": (
        {"cpu": 10},
        [("register", "a", 10), ("load", "a")],
        ["load a"],
        {"a"},
        None,
    ),
    "one byte over can never fit, and nothing is unloaded": (
        {"cpu": 10},
        [("register", "a", 5), ("register", "b", 11), ("load", "a"), ("load", "b")],
        ["load a"],
        {"a"},
        "invalid input: model 'b' requires 11 bytes but pool cpu budget is only 10 bytes",
    ),
    "a pool without a budget takes only estimates of 0": (
        {},
        [("register", "z", 0), ("register", "a", 1), ("load", "z"), ("load", "a")],
        ["load z"],
        {"z"},
        "invalid input: model 'a' requires 1 bytes but pool cpu budget is only 0 bytes",
    ),
    "another pool's models are never evicted": (
        {"cpu": 10, "gpu:1": 10},
        [("register", "g", 8, "cuda:1"), ("register", "a", 6), ("register", "b", 6), ("load", "g"), ("load", "a"),
         ("load", "b")],
        ["load g", "load a", "unload a", "load b"],
        {"g", "b"},
        None,
    ),
    "an unknown id": (
        {"cpu": 10},
        [("load", "x")],
        [],
        set(),
        "invalid input: model 'x' is not registered",
    ),
    "unloading frees the budget": (
        {"cpu": 10},
        [("register", "a", 6), ("register", "b", 6), ("load", "a"), ("unload", "a"), ("unload", "a"), ("load", "b")],
        ["load a", "unload a", "load b"],
        {"b"},
        None,
    ),
    "registering a loaded id again unloads the old model": (
        {"cpu": 10},
        [("register", "a", 6), ("load", "a"), ("register", "a", 2), ("register", "b", 8), ("load", "b")],
        ["load a", "unload a", "load b"],
        {"b"},
        None,
    ),
}


@pytest.mark.parametrize("name", list(SEQUENCES))
async def test_register_load_evict_sequences(name):
    budgets, steps, expected_log, expected_loaded, expected_error = SEQUENCES[name]
    manager = ModelManager(pool_budgets=budgets)
    log, error = [], None
    for step in steps:
        op, model_id = step[0], step[1]
        try:
            if op == "register":
                device = step[3] if len(step) > 3 else None
                await manager.register(model_id, Duck(log, model_id, device), memory_estimate_bytes=step[2])
            elif op == "load":
                await manager.load(model_id)
            elif op == "ensure":
                await manager.ensure_loaded(model_id)
            else:
                await manager.unload(model_id)
        except ValueError as raised:
            error = str(raised)
            break
    assert [f"{call} {who}" for call, who in log] == expected_log
    assert error == expected_error
    rows = await manager.status()
    assert {row.id for row in rows if row.loaded} == expected_loaded
    for pool in {"cpu"} | set(budgets):
        loaded = sum(row.memory_estimate_bytes for row in rows if row.loaded and row.pool == pool)
        assert await manager.used_bytes(pool) == loaded


class Measured(Duck):
    """A model registered without an estimate that reports its footprint once loaded."""

    def __init__(self, log, name, footprint):
        super().__init__(log, name)
        self.footprint = footprint

    def memory_bytes(self):
        return self.footprint


async def test_a_model_without_an_estimate_is_charged_what_it_reports():
    manager = ModelManager(pool_budgets={"cpu": 10})
    log = []
    await manager.register("m", Measured(log, "m", 6))
    await manager.load("m")
    assert await manager.used_bytes("cpu") == 6
    await manager.register("n", Duck(log, "n"), memory_estimate_bytes=6)
    await manager.load("n")  # makes room by evicting the measured model
    assert log == [("load", "m"), ("unload", "m"), ("load", "n")]
    assert await manager.used_bytes("cpu") == 6
    await manager.register("huge", Measured(log, "huge", 11))
    with pytest.raises(ValueError, match=r"^invalid input: model 'huge' requires 11 bytes but pool cpu budget is only 10"):
        await manager.load("huge")
    assert log[-2:] == [("load", "huge"), ("unload", "huge")]
    assert not await manager.is_loaded("huge") and await manager.used_bytes("cpu") == 6


async def test_failing_models_keep_their_state():
    log = []
    manager = ModelManager(pool_budgets={"cpu": 10})
    await manager.register("a", Duck(log, "a", fail={"unload"}), memory_estimate_bytes=6)
    await manager.register("b", Duck(log, "b"), memory_estimate_bytes=6)
    await manager.register("c", Duck(log, "c", fail={"load"}), memory_estimate_bytes=2)
    await manager.load("a")
    with pytest.raises(RuntimeError, match=r"^LLM error: python_local_model error: RuntimeError: a cannot unload$"):
        await manager.load("b")
    assert await manager.is_loaded("a") and not await manager.is_loaded("b")
    with pytest.raises(RuntimeError, match="c cannot load"):
        await manager.load("c")
    assert not await manager.is_loaded("c") and await manager.used_bytes() == 6



async def test_concurrent_loads_stay_within_the_budget():
    loaded, most = set(), [0]
    gate = asyncio.Event()

    class Slow:
        def __init__(self, name):
            self.name = name

        async def load(self):
            await gate.wait()
            loaded.add(self.name)
            most[0] = max(most[0], len(loaded))

        async def unload(self):
            loaded.discard(self.name)

    manager = ModelManager(pool_budgets={"cpu": 10})
    for i in range(6):
        await manager.register(f"m{i}", Slow(f"m{i}"), memory_estimate_bytes=4)
    loads = [asyncio.ensure_future(manager.load(f"m{i}")) for i in range(6)]
    while await manager.used_bytes() < 8:
        await asyncio.sleep(0)
    assert await manager.used_bytes() == 8  # two loads hold the budget while they run
    gate.set()
    await asyncio.gather(*loads)
    assert most[0] <= 2 and len(loaded) == 2
    assert await manager.used_bytes() == 8


REGISTER_REFUSALS = [
    (object(), "model object must have a callable `load` method (or be a Model with local model support)"),
    (type("L", (), {"load": 5, "unload": lambda self: None})(), "model.load must be callable"),
    (type("U", (), {"load": lambda self: None})(), "model object must have a callable `unload` method"),
    (type("V", (), {"load": lambda self: None, "unload": "x"})(), "model.unload must be callable"),
]


@pytest.mark.parametrize("model, text", REGISTER_REFUSALS)
def test_register_checks_the_object_before_it_needs_a_loop(model, text):
    with pytest.raises(TypeError) as raised:
        ModelManager().register("x", model)
    assert str(raised.value) == text


class Unreadable:
    """A callable whose `__func__` cannot be read: reading it raises an `error` (an exception class)."""

    def __init__(self, error):
        self.error = error

    def __call__(self):
        return True

    def __getattr__(self, name):
        raise self.error(name) if name == "__func__" else AttributeError(name)


@pytest.mark.parametrize("error, swallowed", [(AttributeError, True), (KeyboardInterrupt, False)])
async def test_register_falls_back_on_a_failed_probe_but_lets_an_interrupt_through(error, swallowed):
    """The probe of an optional method reads its `__func__`; a failed read means "not the base's", but an
    interrupt raised there is the user's and must reach them."""

    class Probed(ploven.LocalModel):
        def load(self):
            pass

        def unload(self):
            pass

    model = Probed()
    model.is_loaded = Unreadable(error)
    manager = ModelManager()
    if swallowed:
        await manager.register("x", model)
    else:
        with pytest.raises(KeyboardInterrupt):
            manager.register("x", model)


def test_a_call_outlives_the_manager_object_it_was_made_on():
    """The awaitable of a call holds the manager: the ModelManager object may go before it is awaited."""
    code = (
        "import asyncio, gc, ploven\n"
        "class Duck:\n"
        "    def load(self): pass\n"
        "    def unload(self): pass\n"
        "async def main():\n"
        "    pending = ploven.ModelManager().register('x', Duck())\n"
        "    gc.collect()\n"
        "    await pending\n"
        "    print(await ploven.ModelManager().status())\n"
        "asyncio.run(main())\n")
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "[]\n"), result.stderr


async def test_register_checks_the_object_at_once():
    manager = ModelManager()
    cases = [
        (object(), "model object must have a callable `load` method (or be a Model with local model support)"),
        (type("L", (), {"load": 5, "unload": lambda self: None})(), "model.load must be callable"),
        (type("U", (), {"load": lambda self: None})(), "model object must have a callable `unload` method"),
        (type("V", (), {"load": lambda self: None, "unload": "x"})(), "model.unload must be callable"),
    ]
    for model, text in cases:
        with pytest.raises(TypeError) as raised:
            manager.register("x", model)
        assert str(raised.value) == text
    for estimate in (-1, 1 << 64):
        with pytest.raises((TypeError, OverflowError)):
            manager.register("x", Duck([], "x"), memory_estimate_bytes=estimate)
    assert await manager.status() == []


async def test_pools_of_devices_and_status_rows():
    manager = ModelManager()

    class Base(ploven.LocalModel):
        def load(self):
            pass

        def unload(self):
            pass

    class Cuda(Base):
        def device(self):
            return "cuda:1"

    class Broken(Base):
        def device(self):
            raise OSError("no")

    await manager.register("llm", Base())
    await manager.register("cuda", Cuda())
    await manager.register("broken", Broken())
    rows = {row.id: row for row in await manager.status()}
    assert repr(rows["llm"]) == 'ModelStatus(id="llm", loaded=false, memory_estimate_bytes=0, pool="cpu")'
    assert rows["cuda"].pool == "gpu:1" and rows["broken"].pool == "cpu"
    assert await manager.used_bytes(" GPU:+1 ") == 0 and await manager.available_bytes("gpu:7") == 0
    with pytest.raises(ValueError, match='invalid pool label "tpu"'):
        manager.used_bytes("tpu")
    with pytest.raises(TypeError):
        ModelStatus()


async def test_async_methods_run_on_the_callers_loop():
    loop = asyncio.get_running_loop()
    seen = []

    class Async:
        async def load(self):
            seen.append(asyncio.get_running_loop() is loop)

        async def unload(self):
            seen.append("unload")

        def device(self):
            return "cpu"

    manager = ModelManager()
    await manager.register("a", Async())
    await manager.load("a")
    await manager.unload("a")
    assert seen == [True, "unload"]


async def test_dispatch_by_id():
    manager = ModelManager()
    provider = ploven._testing.scripted_model([{"content": "hi", "model": "scripted"}])
    await manager.register("chat", provider)
    await manager.register("duck", Duck([], "duck"))
    assert await manager.is_loaded("chat") and not await manager.is_loaded("missing")
    assert [row.loaded for row in await manager.status() if row.id == "chat"] == [False]
    message = ploven.ChatMessage.user("hello")
    response = await manager.complete("chat", [message])
    assert response.content == "hi"
    assert [row.loaded for row in await manager.status() if row.id == "chat"] == [True]
    assert isinstance(await manager.get("chat"), ploven.Model)
    assert await manager.get("duck") is None and await manager.get("missing") is None
    with pytest.raises(ValueError, match=r"^invalid input: model 'nope' is not registered$"):
        await manager.complete("nope", [])
    with pytest.raises(RuntimeError) as raised:
        await manager.complete("duck", [message])
    assert str(raised.value) == (
        "LLM error: unsupported: model 'duck' is registered for lifecycle/memory management only and does not "
        "implement the chat Model interface; register it via register_provider with a Model to dispatch completions"
    )
    assert not await manager.is_loaded("duck")  # nothing was loaded for it


async def test_stream_calls_back_per_chunk():
    manager = ModelManager()
    await manager.register("chat", ploven._testing.scripted_model([{"content": "hello", "model": "scripted"}]))
    chunks = []
    await manager.stream("chat", [ploven.ChatMessage.user("x")], chunks.append)
    assert chunks and all(isinstance(chunk, dict) for chunk in chunks)
    assert "".join(chunk.get("delta") or "" for chunk in chunks) == "hello"

    calls = []

    def failing(chunk):
        calls.append(chunk)
        raise KeyError("stop")

    with pytest.raises(KeyError):
        await manager.stream("chat", [ploven.ChatMessage.user("x")], failing)
    assert len(calls) == 1
    await manager.register("duck", Duck([], "duck"))
    with pytest.raises(RuntimeError, match="lifecycle/memory management only"):
        await manager.stream("duck", [], chunks.append)
    with pytest.raises(ValueError, match="not registered"):
        await manager.stream("nope", [], chunks.append)


@pytest.fixture
def adapter_dir(tmp_path):
    folder = tmp_path / "adapter"
    folder.mkdir()
    (folder / "adapter_model.safetensors").write_bytes(b"x" * 1000)
    (folder / "adapter_config.json").write_bytes(b"x" * 200)
    return folder


class Mountable(Duck):
    def __init__(self, log, name, reply=None):
        super().__init__(log, name)
        self.reply = reply
        self.mounted = []

    def load_adapter(self, path, *, adapter_id, scale):
        self.mounted.append((path, adapter_id, scale))
        return self.reply if self.reply is not None else adapter_id

    async def unload_adapter(self, adapter_id):
        self.log.append(("unmount", adapter_id))


async def test_adapters_are_recorded_and_charged(adapter_dir):
    log = []
    manager = ModelManager(pool_budgets={"cpu": 10_000})
    model = Mountable(log, "base", reply={"adapter_id": "a1", "memory_bytes": 1024})
    await manager.register("base", model, memory_estimate_bytes=100)
    assert await manager.list_adapters("base") == []
    assert await manager.load_adapter("base", str(adapter_dir), adapter_id="a1", scale=0.1) == "a1"
    assert model.mounted == [(str(adapter_dir), "a1", 0.10000000149011612)]
    assert log == [("load", "base")]  # the base model was brought up first
    [status] = await manager.list_adapters("base")
    assert isinstance(status, AdapterStatus) and type(status).__module__ == "ploven"
    assert (status.adapter_id, status.memory_bytes, status.source_dir) == ("a1", 1024, str(adapter_dir))
    assert repr(status) == f'AdapterStatus(adapter_id="a1", scale=0.1, source_dir="{adapter_dir}", memory_bytes=1024)'
    assert await manager.used_bytes() == 100 + 1024

    with pytest.raises(ValueError, match=r"adapter 'a1' is already mounted on model 'base'; unload it first"):
        await manager.load_adapter("base", str(adapter_dir), adapter_id="a1")
    await manager.unload_adapter("base", "a1")
    assert log[-1] == ("unmount", "a1") and await manager.used_bytes() == 100
    with pytest.raises(ValueError, match=r"^invalid input: adapter 'a1' is not mounted on model 'base'$"):
        await manager.unload_adapter("base", "a1")

    model.reply = None
    assert await manager.load_adapter("base", str(adapter_dir), adapter_id="plain") == "plain"
    assert (await manager.list_adapters("base"))[0].scale == 1.0
    await manager.unload_adapter("base", "plain")

    # The reply's byte count is any integer (NumPy's have __index__); a bool counts nothing.
    for reply, charged in (({"adapter_id": "n", "memory_bytes": Index(2048)}, 2048),
                           ({"adapter_id": "b", "memory_bytes": True}, 0)):
        model.reply = reply
        await manager.load_adapter("base", str(adapter_dir), adapter_id=reply["adapter_id"])
        assert await manager.used_bytes() == 100 + charged
        await manager.unload_adapter("base", reply["adapter_id"])


async def test_adapter_errors(adapter_dir, tmp_path):
    log = []
    manager = ModelManager(pool_budgets={"cpu": 2000})
    await manager.register("base", Mountable(log, "base"), memory_estimate_bytes=900)
    await manager.register("bare", Duck(log, "bare"))
    await manager.register("bad", Mountable(log, "bad", reply={"adapter_id": 7}))
    await manager.register("remote", ploven._testing.scripted_model([]))
    with pytest.raises(ValueError) as raised:
        await manager.load_adapter("base", str(tmp_path), adapter_id="x")
    assert str(raised.value).startswith(
        f"invalid input: adapter directory missing required file 'adapter_model.safetensors' at {tmp_path}/adapter_model.safetensors: "
    )
    with pytest.raises(ValueError) as raised:
        await manager.load_adapter("base", str(adapter_dir), adapter_id="x")
    assert str(raised.value) == (
        "invalid input: mounting adapter 'x' on 'base' would exceed pool cpu budget (need 1200 more, used 900, budget 2000)"
    )
    await manager.unload("base")
    with pytest.raises(RuntimeError, match=r"^LLM error: unsupported: Python LocalModel does not implement load_adapter$"):
        await manager.load_adapter("bare", str(adapter_dir), adapter_id="x")
    with pytest.raises(RuntimeError, match="load_adapter 'adapter_id' must be str"):
        await manager.load_adapter("bad", str(adapter_dir), adapter_id="x")
    with pytest.raises(RuntimeError, match="model 'remote' is a remote provider and does not support LoRA adapters"):
        await manager.load_adapter("remote", str(adapter_dir), adapter_id="x")
    with pytest.raises(ValueError, match="model 'ghost' is not registered"):
        await manager.list_adapters("ghost")
    with pytest.raises(TypeError):
        manager.load_adapter("base", adapter_dir, adapter_id="x")  # a Path is not a str
    assert await manager.list_adapters("base") == [] and await manager.used_bytes() == 0


def test_enums_and_options():
    assert BackendHint.LLAMACPP == 2 and int(BackendHint.TENSORKIT) == 1
    assert BackendHint.OMNIENGINE != BackendHint.TENSORKIT and BackendHint.OMNIENGINE != "omniengine"
    assert repr(BackendHint.TENSORKIT) == str(BackendHint.TENSORKIT) == "BackendHint.TENSORKIT"
    with pytest.raises(TypeError):
        BackendHint.LLAMACPP < 3
    with pytest.raises(TypeError):
        hash(BackendHint.LLAMACPP)
    with pytest.raises(TypeError):
        BackendHint(0)
    HfLoadOptions(pool="gpu:1", backend_hint=BackendHint.LLAMACPP, memory_estimate_bytes=0)
    with pytest.raises(ValueError, match='invalid pool label "tpu"'):
        HfLoadOptions(pool="tpu")
    with pytest.raises(TypeError):
        HfLoadOptions(backend_hint=2)
    with pytest.raises(OverflowError):
        HfLoadOptions(memory_estimate_bytes=-1)
    with pytest.raises(TypeError):
        HfLoadOptions("main")
    with pytest.raises(AttributeError):
        HfLoadOptions(revision="main").revision
    assert "secret" not in repr(HfLoadOptions(hf_token="secret"))


class Views(ploven.LocalModel):
    def load(self):
        pass

    def unload(self):
        pass


class Answers(Views):
    answers = (False, None, [])

    def is_loaded(self):
        return self.answers[0]

    def memory_bytes(self):
        return self.answers[1]

    async def list_adapters(self):
        return self.answers[2]


class Index:
    """An integer that is not an int, as a NumPy integer is."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def answering(loaded, memory, adapters):
    model = Answers()
    model.answers = (loaded, memory, adapters)
    return model


@pytest.mark.parametrize(
    "model, expected",
    [
        (Views(), (False, 7, [])),  # the base class's defaults are not asked
        (answering(True, None, [{"adapter_id": "a"}]), (True, None, [("a", 1.0, "", 0)])),
        (answering(1, -5, 5), (False, 7, [])),
        # any integer is a byte count (an __index__ object, as NumPy's are); a bool is not
        (answering(False, Index(4096), []), (False, 4096, [])),
        (answering(False, True, []), (False, 7, [])),
        (answering(False, 3.5, iter([{"adapter_id": "a", "source_dir": "/d", "memory_bytes": 9, "scale": 2},
                                   {"scale": 2},
                                   {"adapter_id": "b", "scale": "x", "source_dir": None, "memory_bytes": -1}])),
         (False, 7, [("a", 2.0, "/d", 9), ("b", 1.0, "", 0)])),
        # the items' byte counts follow the same rule
        (answering(False, None, [{"adapter_id": "i", "memory_bytes": Index(64)},
                                 {"adapter_id": "t", "memory_bytes": True}]),
         (False, None, [("i", 1.0, "", 64), ("t", 1.0, "", 0)])),
    ],
)
async def test_the_wrappers_own_views(model, expected):
    assert await ploven._testing.local_model_views(model, 7) == expected
