"""The checkpoint stores through Python: one table of behaviours that the embedded-database store, the Valkey
store and a store written in Python (a `CheckpointStore` subclass) all pass, then what each engine store
does of its own (files and locks; URLs, expiries, scans and other key types)."""

import asyncio
import base64
import datetime
import gc
import json
import os
import pickle
import socket
import stat
import uuid

import pytest

import ploven
from ploven import (CheckpointStore, EmbeddedDbCheckpointStore, PersistError, ValkeyCheckpointStore,
                    WorkflowCheckpoint)
from support.resp import RespClient

T = ploven._testing
REDIS_URL = os.environ.get("PLOVEN_TEST_REDIS_URL")
NO_REDIS = "PLOVEN_TEST_REDIS_URL is not set (scripts/run-tests starts a redis-server)"


def need_redis():
    """Skips the calling test when the run has no redis-server; under CI (CI=true) fails it instead."""
    if REDIS_URL is None:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{NO_REDIS}, which CI requires")
        pytest.skip(NO_REDIS)


@pytest.fixture
def needs_redis():
    need_redis()


NEEDS_REDIS = pytest.mark.usefixtures("needs_redis")
# Keys of this test run live under their own prefix, so that runs sharing a server keep apart.
RUN_PREFIX = f"ploven-test:{uuid.uuid4().hex}:"


def checkpoint_at(hour, **fields):
    return WorkflowCheckpoint(fields.pop("workflow_name", "flow"), timestamp=f"2024-05-01T{hour:02}:00:00Z", **fields)


def fields_of(cp):
    return (cp.workflow_name, cp.run_id, cp.timestamp, cp.state,
            [(e.event_type, e.data) for e in cp.pending_events], cp.metadata)


class MemoryCheckpointStore(CheckpointStore):
    """A store written in Python, as the base class documents it: four async methods over a dict."""

    def __init__(self, name):
        self.name = name
        self._entries = {}

    async def save(self, checkpoint):
        self._entries[str(uuid.UUID(checkpoint.run_id))] = checkpoint

    async def load(self, run_id):
        return self._entries.get(str(uuid.UUID(run_id)))

    async def list(self):
        return sorted(self._entries.values(), key=lambda cp: datetime.datetime.fromisoformat(cp.timestamp),
                      reverse=True)

    async def delete(self, run_id):
        self._entries.pop(str(uuid.UUID(run_id)), None)


class EmbeddedHarness:
    engine = True

    def __init__(self, directory):
        self.path = str(directory / "checkpoints.db")
        self.store = EmbeddedDbCheckpointStore(self.path)

    async def put_raw(self, run_id, data):
        # The file is locked while a store holds it: release it, write behind its back, open it again.
        self.store = None
        gc.collect()
        T.put_raw_checkpoint_entry(self.path, run_id, data)
        self.store = EmbeddedDbCheckpointStore(self.path)


class ValkeyHarness:
    engine = True

    def __init__(self, store, prefix):
        self.store, self.prefix = store, prefix
        self.redis = RespClient(REDIS_URL)

    @classmethod
    async def connect(cls, ttl_seconds=None):
        prefix = f"{RUN_PREFIX}{uuid.uuid4().hex[:8]}:"
        return cls(await T.connect_valkey_store(REDIS_URL, prefix, ttl_seconds), prefix)

    async def put_raw(self, run_id, data):
        self.redis.command("SET", self.prefix + run_id, data)

    def close(self):
        for key in self.redis.keys_under(self.prefix):
            self.redis.command("DEL", key)
        self.redis.close()


class PythonHarness:
    engine = False

    def __init__(self):
        self.store = MemoryCheckpointStore("memory")


@pytest.fixture(params=["embedded", "valkey", "python"])
async def harness(request, tmp_path):
    if request.param == "embedded":
        yield EmbeddedHarness(tmp_path)
    elif request.param == "python":
        yield PythonHarness()
    else:
        need_redis()
        valkey = await ValkeyHarness.connect()
        yield valkey
        valkey.close()


@pytest.fixture
async def valkey():
    need_redis()
    harness = await ValkeyHarness.connect()
    yield harness
    harness.close()


# ---- the shared table ----


async def test_saves_loads_replaces_and_deletes(harness):
    store = harness.store
    missing = str(uuid.uuid4())
    assert await store.list() == []
    assert await store.load(missing) is None
    assert await store.delete(missing) is None  # deleting what is not there is no error

    first = checkpoint_at(10, state={"counter": 1}, pending_events=[{"event_type": "Ping"}], metadata={"m": "x"})
    assert await store.save(first) is None
    run_id = first.run_id
    for spelling in (run_id, run_id.upper(), "{" + run_id + "}", run_id.replace("-", ""), "urn:uuid:" + run_id):
        assert fields_of(await store.load(spelling)) == fields_of(first)

    later = WorkflowCheckpoint("flow", run_id=run_id, timestamp="2024-05-01T11:00:00Z", state={"counter": 2})
    await store.save(later)
    listed = await store.list()
    assert [fields_of(cp) for cp in listed] == [fields_of(later)]

    assert await store.delete(run_id.upper()) is None
    assert await store.load(run_id) is None
    assert await store.list() == []


async def test_lists_newest_first(harness):
    for hour in (10, 12, 11):
        await harness.store.save(checkpoint_at(hour, workflow_name=f"at-{hour}"))
    assert [cp.workflow_name for cp in await harness.store.list()] == ["at-12", "at-11", "at-10"]


async def test_round_trips_every_value_form(harness):
    cp = WorkflowCheckpoint(
        "naïve \"flow\"", timestamp="2024-05-01T12:00:00.000000250Z",
        state={"float": 2.0, "neg": -5, "big": 2**63 - 1, "text": "ü\n", "list": [None, True, 1.5e-7],
               "obj": {"b": 1, "a": {}}},
        pending_events=[{"event_type": "First", "data": [1]}, {"event_type": "Second", "data": {"k": None}}],
        metadata={"workflow_name": "flow", "empty": []})
    await harness.store.save(cp)
    loaded = await harness.store.load(cp.run_id)
    assert fields_of(loaded) == fields_of(cp)
    assert type(loaded.state["float"]) is float
    assert loaded.timestamp == "2024-05-01T12:00:00.000000250+00:00"


async def test_concurrent_saves_all_land(harness):
    checkpoints = [checkpoint_at(1 + i % 20, state={"i": i}) for i in range(40)]
    await asyncio.gather(*(harness.store.save(cp) for cp in checkpoints))
    listed = await harness.store.list()
    assert sorted(cp.state["i"] for cp in listed) == list(range(40))


async def test_argument_faults_raise_at_the_call(harness):
    if not harness.engine:
        pytest.skip("a Python store checks its own arguments")
    store = harness.store
    with pytest.raises(ValueError, match="^invalid run_id UUID: "):
        store.load("not a uuid")
    with pytest.raises(ValueError, match="^invalid run_id UUID: "):
        store.delete("")
    with pytest.raises(TypeError, match="^argument 'run_id': 'UUID' object is not an instance of 'str'$"):
        store.load(uuid.uuid4())
    with pytest.raises(TypeError,
                       match="^argument 'checkpoint': 'dict' object is not an instance of 'WorkflowCheckpoint'$"):
        store.save({"workflow_name": "x"})
    with pytest.raises(TypeError):
        store.list(1)


async def test_a_json_entry_reads_and_a_damaged_one_fails_alone(harness, capfd):
    if not harness.engine:
        pytest.skip("a Python store keeps objects, not bytes")
    good = checkpoint_at(9)
    await harness.store.save(good)
    json_id, damaged_id = str(uuid.uuid4()), str(uuid.uuid4())
    as_json = {"workflow_name": "from-json", "run_id": json_id, "timestamp": "2024-05-01T14:00:00+02:00",
               "state": {}, "pending_events": [["Ping", None]], "metadata": {}, "extra": 1}
    await harness.put_raw(json_id, json.dumps(as_json).encode())
    await harness.put_raw(damaged_id, b"\x86")
    store = harness.store

    from_json = await store.load(json_id)
    assert (from_json.workflow_name, from_json.timestamp) == ("from-json", "2024-05-01T12:00:00+00:00")
    assert [(e.event_type, e.data) for e in from_json.pending_events] == [("Ping", None)]
    with pytest.raises(PersistError, match=r"^serialization error: expected value at line 1 column 1$"):
        await store.load(damaged_id)
    assert fields_of(await store.load(good.run_id)) == fields_of(good)

    if isinstance(harness, EmbeddedHarness):
        with pytest.raises(PersistError, match="^serialization error: "):
            await store.list()  # the file's listing fails as a whole
    else:
        assert {cp.workflow_name for cp in await store.list()} == {"flow", "from-json"}
        log = capfd.readouterr().err
        assert "skipping malformed checkpoint entry" in log and damaged_id in log
    await store.delete(damaged_id)
    assert len(await store.list()) == 2


# ---- the embedded-database store ----


async def test_embedded_creates_a_private_file_and_an_empty_table(tmp_path):
    path = tmp_path / "new.db"
    store = EmbeddedDbCheckpointStore(path=str(path))
    assert path.exists() and stat.S_IMODE(path.stat().st_mode) == 0o600
    assert await store.list() == [] and await store.load(str(uuid.uuid4())) is None
    assert repr(store) == "EmbeddedDbCheckpointStore(...)"


async def test_embedded_file_is_held_by_one_store_at_a_time(tmp_path):
    path = str(tmp_path / "held.db")
    first = EmbeddedDbCheckpointStore(path)
    saved = checkpoint_at(8)
    await first.save(saved)
    with pytest.raises(PersistError, match="^database error: "):
        EmbeddedDbCheckpointStore(path)
    pending = first.list()  # a call in flight keeps its own share of the store
    del first
    gc.collect()
    assert [cp.run_id for cp in await pending] == [saved.run_id]
    gc.collect()
    second = EmbeddedDbCheckpointStore(path)
    assert [cp.run_id for cp in await second.list()] == [saved.run_id]


@pytest.mark.parametrize("make_path", [lambda d: d / "missing" / "db", lambda d: d, lambda d: f"{d}/a\0b"])
def test_embedded_refuses_paths_it_cannot_use(tmp_path, make_path):
    with pytest.raises(PersistError, match="^database error: "):
        EmbeddedDbCheckpointStore(str(make_path(tmp_path)))
    assert not (tmp_path / "missing").exists() and not (tmp_path / "a").exists()


def test_embedded_argument_faults(tmp_path):
    with pytest.raises(TypeError, match="^argument 'path': 'PosixPath' object is not an instance of 'str'$"):
        EmbeddedDbCheckpointStore(tmp_path / "db")
    with pytest.raises(TypeError):
        EmbeddedDbCheckpointStore()


def pickled_marker(value):
    """A pickled-value marker as this process writes it: sealed under its pickle key."""
    return {"__ploven_pickled__": base64.b64encode(T.seal_pickle(pickle.dumps(value))).decode()}


async def test_embedded_file_counts_as_trusted(tmp_path):
    # A marker-shaped dict travels pickled and sealed; the trusted store gives back the dict itself.
    store = EmbeddedDbCheckpointStore(str(tmp_path / "db"))
    cp = WorkflowCheckpoint("flow", state={"p": pickled_marker({1, 2})})
    await store.save(cp)
    assert (await store.load(cp.run_id)).state == cp.state == {"p": pickled_marker({1, 2})}


# ---- the Valkey store ----


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("url, ttl, expected", [
    ("not a url", None, r"^redis error: failed to parse URL: Redis URL did not parse - InvalidClientConfig$"),
    ("rediss://127.0.0.1:6379/0", None,
     r"^redis error: failed to parse URL: .*can't connect with TLS, the feature is not enabled"),
    ("redis://127.0.0.1:6379/0", 0, r"^redis error: ttl_seconds must be at least 1"),
])
async def test_valkey_connect_refusals(url, ttl, expected):
    with pytest.raises(PersistError, match=expected) as caught:
        await ValkeyCheckpointStore.connect(url, ttl_seconds=ttl)
    assert len(caught.value.args) == 1


async def test_valkey_connect_without_a_server():
    with pytest.raises(PersistError) as caught:
        await ValkeyCheckpointStore.connect(f"redis://127.0.0.1:{free_port()}/0")
    message = caught.value.args[0]
    assert message.startswith("redis error: ") and not message.startswith("redis error: failed to parse URL: ")


TIMED_OUT = r"^redis error: timed out waiting for 127\.0\.0\.1:\d+ to reply \(response timeout 300 ms\) - IoError$"


def store_calls(store):
    run_id = str(uuid.uuid4())
    return [lambda: store.save(WorkflowCheckpoint("flow", run_id)), lambda: store.load(run_id), store.list,
            lambda: store.delete(run_id)]


async def test_valkey_commands_time_out_against_a_silent_socket():
    with socket.socket() as silent:  # accepts connections (the kernel does) and never answers
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        url = "redis://127.0.0.1:%d/0" % silent.getsockname()[1]
        store = await ValkeyCheckpointStore.connect(url, response_timeout=0.3)
        for call in store_calls(store):
            with pytest.raises(PersistError, match=TIMED_OUT):
                await asyncio.wait_for(call(), 30)
        # The handshake a password asks for is bounded too, and the password is never shown.
        with pytest.raises(PersistError, match=TIMED_OUT) as caught:
            await asyncio.wait_for(ValkeyCheckpointStore.connect(url + "?password=hunter2", response_timeout=0.3), 30)
        assert "hunter2" not in str(caught.value)


@pytest.mark.parametrize("timeout", [0, -1.0, float("nan"), float("inf")])
async def test_valkey_response_timeout_must_be_positive(timeout):
    with pytest.raises(PersistError, match="^redis error: response_timeout must be positive"):
        await ValkeyCheckpointStore.connect("redis://127.0.0.1:1/0", response_timeout=timeout)
    with pytest.raises(TypeError, match="^argument 'response_timeout': 'str' object is not an instance of 'float'$"):
        ValkeyCheckpointStore.connect("redis://127.0.0.1:1/0", response_timeout="1")


class PrivateRedis:
    """A redis-server of the test's own on a free loopback port, stopped at the end."""

    def __init__(self, *arguments):
        import shutil
        import subprocess
        import tempfile
        import time

        if shutil.which("redis-server") is None:
            pytest.skip("redis-server is not installed")
        self.port = free_port()
        self.folder = tempfile.TemporaryDirectory()
        self.process = subprocess.Popen(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--save", "", "--appendonly", "no",
             "--dir", self.folder.name, *arguments], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as probe:
                    probe.sendall(b"PING\r\n")
                    if probe.recv(64):
                        break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    def url(self, query=""):
        return f"redis://127.0.0.1:{self.port}/0{query}"

    def close(self):
        import signal

        self.process.send_signal(signal.SIGCONT)
        self.process.terminate()
        self.process.wait(30)
        self.folder.cleanup()


async def test_valkey_commands_time_out_against_a_frozen_server():
    import signal

    server = PrivateRedis()
    try:
        store = await ValkeyCheckpointStore.connect(server.url(), response_timeout=0.3)
        await store.save(WorkflowCheckpoint("flow"))
        server.process.send_signal(signal.SIGSTOP)
        for call in store_calls(store):
            with pytest.raises(PersistError, match=TIMED_OUT):
                await asyncio.wait_for(call(), 30)
        server.process.send_signal(signal.SIGCONT)
        assert len(await asyncio.wait_for(store.list(), 30)) == 1  # a fresh connection serves again
    finally:
        server.close()


async def test_valkey_password_in_the_url_query_is_used():
    server = PrivateRedis("--requirepass", "s3cret pw")
    try:
        store = await ValkeyCheckpointStore.connect(server.url("?password=s3cret%20pw"))
        cp = WorkflowCheckpoint("flow")
        await store.save(cp)
        assert (await store.load(cp.run_id)).run_id == cp.run_id
        for query in ("?password=wrong-one", "?pass=wrong-one"):
            with pytest.raises(PersistError) as caught:
                await ValkeyCheckpointStore.connect(server.url(query))
            assert "wrong-one" not in str(caught.value)
        with pytest.raises(PersistError, match="Password is given more than once"):
            await ValkeyCheckpointStore.connect(f"redis://:a@127.0.0.1:{server.port}/0?password=b")
    finally:
        server.close()


def test_valkey_argument_faults_raise_before_any_awaitable():
    with pytest.raises(OverflowError):
        ValkeyCheckpointStore.connect("redis://127.0.0.1/0", -1)
    with pytest.raises(TypeError):
        ValkeyCheckpointStore.connect("redis://127.0.0.1/0", ttl_seconds=1.5)
    with pytest.raises(TypeError, match="^argument 'url': 'bytes' object is not an instance of 'str'$"):
        ValkeyCheckpointStore.connect(b"redis://127.0.0.1/0")
    with pytest.raises(TypeError):
        ValkeyCheckpointStore()


@NEEDS_REDIS
async def test_valkey_keys_expire_only_when_saved_with_a_ttl():
    with_ttl = await ValkeyCheckpointStore.connect(REDIS_URL, ttl_seconds=86400)
    without = await with_ttl.connect(REDIS_URL)  # a static method: callable on an instance too
    assert repr(with_ttl) == repr(without) == "ValkeyCheckpointStore(...)"
    redis = RespClient(REDIS_URL)
    cp = WorkflowCheckpoint("flow")
    key = "ploven:checkpoint:" + cp.run_id
    try:
        await with_ttl.save(cp)
        assert 0 < redis.command("TTL", key) <= 86400
        await without.save(cp)
        assert redis.command("TTL", key) == -1
        assert fields_of(await without.load(cp.run_id)) == fields_of(cp)
    finally:
        redis.command("DEL", key)
        redis.close()


@NEEDS_REDIS
async def test_valkey_lists_across_many_scan_batches(valkey):
    await asyncio.gather(*(valkey.store.save(WorkflowCheckpoint(f"n{i}")) for i in range(250)))
    assert len(await valkey.store.list()) == 250


@NEEDS_REDIS
async def test_valkey_key_of_another_type_fails_the_listing(valkey):
    await valkey.store.save(WorkflowCheckpoint("flow"))
    valkey.redis.command("HSET", valkey.prefix + "a-hash", "field", "value")
    with pytest.raises(PersistError, match="^redis error: "):
        await valkey.store.list()


@NEEDS_REDIS
async def test_valkey_values_are_never_unpickled(valkey):
    # Even a marker sealed by this very process stays data when it comes back from the server.
    marker = pickled_marker({1, 2})
    run_id = str(uuid.uuid4())
    stored = {"workflow_name": "flow", "run_id": run_id, "timestamp": "2024-05-01T12:00:00Z", "state": {"p": marker},
              "pending_events": [{"event_type": "E", "data": marker}], "metadata": {}}
    valkey.redis.command("SET", valkey.prefix + run_id, json.dumps(stored))
    for loaded in (await valkey.store.load(run_id), (await valkey.store.list())[0]):
        assert loaded.state == {"p": marker} and loaded.pending_events[0].data == marker


@NEEDS_REDIS
async def test_valkey_keeps_exactly_the_checkpoint_encoding(valkey):
    # The worked example of the checkpoint format: 141 bytes under the run id's key.
    cp = WorkflowCheckpoint("demo", "00112233-4455-6677-8899-aabbccddeeff", "2024-05-01T12:00:00Z",
                            state={"counter": 1}, pending_events=[{"event_type": "Ping"}], metadata={})
    await valkey.store.save(cp)
    stored = valkey.redis.command("GET", valkey.prefix + cp.run_id)
    assert stored == bytes.fromhex(
        "86" "ad776f726b666c6f775f6e616d65" "a464656d6f"
        "a672756e5f6964" "c410" "00112233445566778899aabbccddeeff"
        "a974696d657374616d70" "b4" + b"2024-05-01T12:00:00Z".hex()
        + "a57374617465" "81" "a7636f756e746572" "01"
        "ae70656e64696e675f6576656e7473" "91" "82" "aa6576656e745f74797065" "a450696e67" "a464617461" "c0"
        "a86d65746164617461" "80")
    assert len(stored) == 141


class _Exploit:
    """Unpickling it creates a file."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


@NEEDS_REDIS
async def test_a_valkey_checkpoint_resumed_through_snapshot_text_runs_no_pickle(valkey, tmp_path):
    import hashlib
    import hmac

    from ploven import StopEvent, Workflow, step

    flag = tmp_path / "ran"
    data = pickle.dumps(_Exploit(str(flag)))
    forged = [{"__ploven_pickled__": base64.b64encode(data).decode()},
              {"__ploven_pickled__": base64.b64encode(
                  data + hmac.new(b"a guessed key", data, hashlib.sha256).digest() + b"PLOVNSG1").decode()}]
    run_id = str(uuid.uuid4())
    valkey.redis.command("SET", valkey.prefix + run_id, json.dumps({
        "workflow_name": "flow", "run_id": run_id, "timestamp": "2024-05-01T12:00:00Z",
        "state": {"a": forged[0], "b": forged[1]}, "pending_events": [{"event_type": "Go", "data": {"x": forged[0]}}],
        "metadata": {}}))
    cp = await valkey.store.load(run_id)
    # The caller turns the checkpoint into snapshot text, the one road to resuming it.
    text = json.dumps({
        "version": 1, "workflow_name": cp.workflow_name, "run_id": cp.run_id, "timestamp": cp.timestamp,
        "context_state": {key: {"Json": value} for key, value in cp.state.items()}, "collected_events": {},
        "pending_events": [{"event_type": e.event_type, "data": e.data, "source_step": None} for e in cp.pending_events],
        "metadata": {"run_id": cp.run_id, "workflow_name": cp.workflow_name}})
    seen = []

    @step(accepts=["Go"])
    async def read(ctx, ev):
        seen.extend([ctx.get("a"), ctx.get("b"), ev.x])
        return StopEvent(result=None)

    handler = await Workflow.resume(text, [read])
    await asyncio.wait_for(handler.result(), 30)
    assert seen == [forged[0], forged[1], forged[0]] and not flag.exists()
