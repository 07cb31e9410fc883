"""The memory API through Python: one table of store behaviours over every backend (in-memory, JSONL,
Valkey, a retrying one and a `MemoryBackend` written in Python), then the adapter over Python backends,
the records, the bases, the argument errors and the similarity functions."""

import asyncio
import dataclasses
import os
import uuid

import pytest

import ploven
from ploven import (InMemoryBackend, JsonlBackend, Memory, MemoryBackend, MemoryEntry, MemoryResult, MemoryStore,
                    RetryConfig, RetryMemoryBackend, StoredEntry, UpstashBackend, ValkeyBackend)
from support.resp import RespClient

REDIS_URL = os.environ.get("PLOVEN_TEST_REDIS_URL")
NO_REDIS = "PLOVEN_TEST_REDIS_URL is not set (scripts/run-tests starts a redis-server)"
NO_MODEL = "no embedding model configured \u2014 use Memory::new() instead of Memory::local()"
ACCEPTED = ("expected InMemoryBackend, JsonlBackend, ValkeyBackend, UpstashBackend, RetryMemoryBackend, or "
            "MemoryBackend subclass")


def need_redis():
    if REDIS_URL is None:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{NO_REDIS}, which CI requires")
        pytest.skip(NO_REDIS)


class LetterEmbedder:
    """An embedding model in Python: a text becomes the counts of its bytes over 64 dimensions."""

    def __init__(self):
        self.calls = []

    async def embed(self, texts):
        self.calls.append(list(texts))
        vectors = []
        for text in texts:
            vector = [0.01] * 64
            for byte in text.encode():
                vector[byte % 64] += 1.0
            vectors.append(vector)
        return vectors


class DictBackend(MemoryBackend):
    """A backend written in Python, as the base class documents it."""

    def __init__(self):
        super().__init__()
        self.entries = {}
        self.puts = []

    async def put(self, entry):
        self.puts.append(entry)
        self.entries[entry["id"]] = entry

    async def get(self, id):
        return self.entries.get(id)

    async def delete(self, id):
        return self.entries.pop(id, None) is not None

    async def list(self):
        return list(self.entries.values())

    async def len(self):
        return len(self.entries)

    async def search_by_bands(self, bands, limit):
        found = [e for e in self.entries.values() if any(a == b for a, b in zip(e["bands"], bands))]
        return found[:limit]


async def make_backend(kind, tmp_path, mock=None):
    if kind == "in-memory":
        return InMemoryBackend()
    if kind == "jsonl":
        return await JsonlBackend.create(str(tmp_path / "memory.jsonl"))
    if kind == "valkey":
        need_redis()
        return ValkeyBackend(REDIS_URL, prefix=f"ploven-test:{uuid.uuid4().hex}:")
    if kind == "upstash":  # the mock's Upstash route forwards to the same redis-server
        need_redis()
        return UpstashBackend(mock.base_url + "/upstash", "upstash-test-token", f"ploven-test:{uuid.uuid4().hex}:")
    if kind == "retry":
        return RetryMemoryBackend(InMemoryBackend(), RetryConfig(initial_delay_ms=1))
    return DictBackend()


KINDS = ["in-memory", "jsonl", "valkey", "upstash", "retry", "python"]


@pytest.mark.parametrize("kind", KINDS)
async def test_store_behaviours_over_every_backend(kind, tmp_path, mock):
    backend = await make_backend(kind, tmp_path, mock)
    memory = Memory(LetterEmbedder(), backend)
    assert await memory.count() == 0
    assert await memory.get("missing") is None
    assert await memory.delete("missing") is False

    generated = await memory.add("", "the cat sat on the mat", {"lang": "en", "year": 2020})
    assert len(generated) == 36 and generated[14] == "4"
    assert await memory.add("doc1", "dogs bark at night") == "doc1"
    ids = await memory.add_many([{"text": "cats purr softly"}, {"id": "doc3", "text": "the cat sat on the hat",
                                                                 "metadata": {"lang": "de"}}])
    assert ids[1] == "doc3" and len(ids[0]) == 36
    assert await memory.count() == 4

    # Replacing keeps the count; get shows three fields in order.
    await memory.add("doc1", "dogs bark loudly", [1, 2.5, None])
    assert await memory.count() == 4
    got = await memory.get("doc1")
    assert list(got) == ["id", "text", "metadata"] and got["text"] == "dogs bark loudly"
    assert got["metadata"] == [1, 2.5, None]

    # Search by bands: the exact text scores 1.0 and comes first.
    best = await memory.search("the cat sat on the mat", 2)
    assert best[0].id == generated and best[0].score == 1.0
    assert all(isinstance(r, MemoryResult) for r in best) and len(best) <= 2
    assert [r.score for r in best] == sorted((r.score for r in best), reverse=True)
    assert await memory.search("anything", 0) == []

    local = await memory.search_local("the cat sat on the mat", 10, {"lang": "en"})
    assert [r.id for r in local] == [generated] and local[0].metadata == {"lang": "en", "year": 2020}

    # Bad values: metadata nested deeper than a stored entry can be read back is refused, nothing stored.
    deep = 1
    for _ in range(127):
        deep = [deep]
    with pytest.raises(ploven.MemoryError, match="serialization error: recursion limit exceeded"):
        await memory.add("deep", "x", deep)
    assert await memory.get("deep") is None and await memory.count() == 4

    assert await memory.delete("doc1") is True
    assert await memory.get("doc1") is None and await memory.count() == 3


async def test_two_memories_on_one_backend_share_entries():
    shared = InMemoryBackend()
    await Memory.local(shared).add("a", "text")
    assert await Memory.local(shared).count() == 1
    assert await Memory.local(InMemoryBackend()).count() == 0


async def test_local_mode_and_argument_errors():
    memory = Memory.local(InMemoryBackend())
    with pytest.raises(ploven.MemoryError) as raised:
        await memory.search("q")
    assert str(raised.value) == NO_MODEL and isinstance(raised.value, ploven.PlovenError)
    assert await memory.search("q", limit=0) == []
    assert await memory.search_local("q") == []
    assert repr(memory) == "Memory(...)" == repr(Memory(LetterEmbedder(), InMemoryBackend()))

    with pytest.raises(TypeError, match="embedder"):
        Memory(None, InMemoryBackend())
    for bad in [object(), {}, MemoryStore()]:
        with pytest.raises(TypeError, match=ACCEPTED):
            Memory.local(bad)
    with pytest.raises(TypeError, match=ACCEPTED):
        Memory(LetterEmbedder(), {})
    for call in [lambda: memory.search(5), lambda: memory.get(1), lambda: memory.add(None, "t")]:
        with pytest.raises(TypeError):
            call()
    for limit, error in [(None, TypeError), (-1, OverflowError)]:
        with pytest.raises(error):
            memory.search("q", limit)
    with pytest.raises(TypeError, match="each entry must be a dict"):
        memory.add_many([{"text": "ok"}, 5])
    with pytest.raises(TypeError, match="each entry must be a dict"):
        memory.add_many([MemoryEntry(text="t")])
    with pytest.raises(TypeError, match="each entry must have a 'text' key"):
        memory.add_many([{"id": "x"}])
    with pytest.raises(TypeError):
        memory.add_many([{"id": None, "text": "t"}])
    with pytest.raises(TypeError):
        memory.add_many("text")
    assert await memory.count() == 0  # nothing of a refused batch was stored
    assert await memory.add_many([]) == []


def test_methods_need_a_running_event_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        Memory.local(InMemoryBackend()).count()


async def test_the_embedding_model_is_called_once_per_batch():
    embedder = LetterEmbedder()
    memory = Memory(embedder, InMemoryBackend())
    await memory.add_many([{"text": "a b c"}, {"text": "d e f"}])
    await memory.add_many([])
    assert embedder.calls == [["a b c", "d e f"], []]

    class Failing:
        async def embed(self, texts):
            raise ValueError("model down")

    with pytest.raises(ploven.MemoryError, match="embedding model error: .*ValueError: model down"):
        await Memory(Failing(), InMemoryBackend()).add("a", "b")


# ---- the adapter over Python backends ----

class Scripted(MemoryBackend):
    """Each method answers what the test put in `answers`, or raises it when it is an exception."""

    def __init__(self):
        super().__init__()
        self.answers = {}

    async def _answer(self, name):
        value = self.answers[name]
        if isinstance(value, BaseException):
            raise value
        return value

    async def put(self, entry):
        self.answers["received"] = entry

    async def get(self, id):
        return await self._answer("get")

    async def delete(self, id):
        return await self._answer("delete")

    async def list(self):
        return await self._answer("list")

    async def len(self):
        return await self._answer("len")

    async def search_by_bands(self, bands, limit):
        return await self._answer("search_by_bands")


def entry_mapping(**overrides):
    entry = {"id": "a", "text": "t", "text_simhash": 7, "bands": [], "metadata": None}
    entry.update(overrides)
    return entry


async def test_adapter_conversions():
    async def via(**answers):
        backend = Scripted()  # the base's constructor takes no arguments, a subclass's neither
        backend.answers.update(answers)
        return Memory.local(backend), backend

    memory, backend = await via(get=entry_mapping(extra="ignored"))
    assert (await memory.get("a"))["text"] == "t"
    await memory.add("b", "hello", {"k": [1]})
    received = backend.answers["received"]
    assert list(received) == ["id", "text", "elid", "simhash_hex", "text_simhash", "bands", "metadata"]
    assert received["elid"] is None and received["bands"] == [] and received["metadata"] == {"k": [1]}

    @dataclasses.dataclass
    class Row:
        id: str
        text: str
        text_simhash: int
        bands: tuple
        metadata: object

    memory, _ = await via(list=[Row("r", "row", 1, ("x",), None), entry_mapping(id="m")], len=0)
    assert sorted(r.id for r in await memory.search_local("row", 5)) == ["m", "r"]

    cases = [
        ({"get": StoredEntry(id="a", text="t")}, "get", "backend error: failed to depythonize get result: "),
        ({"get": entry_mapping(text_simhash=1.5)}, "get", "backend error: failed to depythonize get result: "),
        ({"get": {"id": "a"}}, "get", "backend error: failed to depythonize get result: missing field `text`"),
        ({"len": -1}, "count", "backend error: failed to depythonize len result: OverflowError: "),
        ({"len": ValueError("boom")}, "count", "backend error: len raised: ValueError: boom"),
        ({"list": None}, "search_local", "backend error: failed to depythonize list result: "),
    ]
    for answers, method, text in cases:
        memory, _ = await via(**answers)
        call = {"get": lambda: memory.get("a"), "count": memory.count,
                "search_local": lambda: memory.search_local("q")}[method]
        with pytest.raises(ploven.MemoryError) as raised:
            await call()
        assert str(raised.value).startswith(text), (answers, str(raised.value))

    memory, _ = await via(delete=None)
    assert await memory.delete("a") is False
    memory, _ = await via(delete=1)
    assert await memory.delete("a") is True


async def test_the_base_class_itself_fails_every_operation():
    memory = Memory.local(MemoryBackend())
    with pytest.raises(ploven.MemoryError) as raised:
        await memory.count()
    assert str(raised.value) == "backend error: len dispatch failed: NotImplementedError: subclass must override len()"
    with pytest.raises(ploven.MemoryError, match="put dispatch failed: NotImplementedError: subclass must override put"):
        await memory.add("a", "b")


async def test_retry_decorator_calls_a_python_backend_again():
    class FlakyLen(DictBackend):
        def __init__(self):
            super().__init__()
            self.attempts = 0

        async def len(self):
            self.attempts += 1
            if self.attempts < 3:
                raise ConnectionError("try again")
            return 0

    flaky = FlakyLen()
    memory = Memory.local(RetryMemoryBackend(flaky, RetryConfig(initial_delay_ms=1, max_delay_ms=2)))
    assert await memory.count() == 0 and flaky.attempts == 3
    with pytest.raises(ploven.MemoryError, match="len raised: ConnectionError"):
        await Memory.local(RetryMemoryBackend(FlakyLen(), RetryConfig(max_retries=0))).count()


def test_backend_bases_and_handles():
    base = MemoryBackend()
    with pytest.raises(NotImplementedError, match=r"subclass must override put\(\)"):
        base.put(5)
    with pytest.raises(TypeError, match="_id"):
        base.get(5)
    with pytest.raises(TypeError, match="_bands"):
        base.search_by_bands("ab", 1)
    with pytest.raises(TypeError):
        MemoryBackend(1)

    class WithArguments(MemoryBackend):
        def __init__(self, x):
            super().__init__()

    with pytest.raises(TypeError):
        WithArguments(1)

    store = MemoryStore()
    with pytest.raises(NotImplementedError, match=r"subclass must override search_local\(\)"):
        store.search_local("q")
    with pytest.raises(NotImplementedError):
        store.search("q", 5, 5)
    with pytest.raises(TypeError, match="query"):
        store.search(5)
    with pytest.raises(NotImplementedError):
        store.add(None)
    with pytest.raises(TypeError):
        MemoryStore(1)
    assert not isinstance(Memory.local(InMemoryBackend()), MemoryStore)

    assert repr(InMemoryBackend()) == "InMemoryBackend()"
    assert repr(RetryMemoryBackend(InMemoryBackend())) == "RetryMemoryBackend(...)"
    valkey = ValkeyBackend("redis://user:secret@127.0.0.1:1/0", prefix="")
    assert repr(valkey) == "ValkeyBackend(...)"
    with pytest.raises(RuntimeError, match="LLM error: .*TLS"):
        ValkeyBackend("rediss://127.0.0.1:6379")
    with pytest.raises(RuntimeError, match="Redis URL did not parse"):
        ValkeyBackend("ftp://host")
    upstash = UpstashBackend("https://eu1-x.upstash.io/", "tok-secret", prefix="p:")
    assert repr(upstash) == "UpstashBackend(...)"
    Memory.local(upstash)  # accepted by the backend extraction
    for url in ["http://eu1-x.upstash.io", "ftp://x", "eu1-x.upstash.io"]:
        with pytest.raises(ValueError, match="https") as refused:
            UpstashBackend(url, "tok-secret")
        assert "tok-secret" not in str(refused.value)
    with pytest.raises(TypeError):
        UpstashBackend("https://x")
    with pytest.raises(TypeError, match="config"):
        RetryMemoryBackend(object(), 5)
    with pytest.raises(TypeError, match=ACCEPTED):
        RetryMemoryBackend({})
    with pytest.raises(TypeError):
        JsonlBackend()
    for cls in [InMemoryBackend, JsonlBackend, ValkeyBackend, UpstashBackend, RetryMemoryBackend, Memory, StoredEntry,
                MemoryResult]:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


async def test_unreachable_valkey_fails_at_the_first_operation():
    memory = Memory.local(ValkeyBackend("redis://127.0.0.1:1/0"))
    with pytest.raises(ploven.MemoryError, match="backend error: Valkey connection error: "):
        await memory.count()


async def test_valkey_keeps_the_documented_keys():
    need_redis()
    prefix = f"ploven-test:{uuid.uuid4().hex}:"
    memory = Memory(LetterEmbedder(), ValkeyBackend(REDIS_URL, prefix))
    await memory.add("doc1", "hello there")
    redis = RespClient(REDIS_URL)
    try:
        assert redis.command("SMEMBERS", prefix + "ids") == [b"doc1"]
        value = redis.command("GET", prefix + "entry:doc1")
        assert value.startswith(b'{"id":"doc1","text":"hello there","elid":"040')
        assert len(redis.keys_under(prefix + "bands:")) == 4
    finally:
        for key in redis.keys_under(prefix):
            redis.command("DEL", key)
        redis.close()


async def test_jsonl_backend_files(tmp_path):
    path = tmp_path / "m.jsonl"
    backend = await JsonlBackend.create(str(path))
    assert repr(backend) == "JsonlBackend(...)" and not path.exists()
    await Memory.local(backend).add("a", "alpha")
    reloaded = Memory.local(await JsonlBackend.create(str(path)))
    assert (await reloaded.get("a"))["text"] == "alpha"
    with pytest.raises(ploven.MemoryError, match="I/O error: "):
        await JsonlBackend.create(str(tmp_path))


# ---- records ----

def test_records():
    entry = StoredEntry(id="a", text="x" * 40, text_simhash=3735928559, bands=("p", "q"))
    assert repr(entry) == f"StoredEntry(id='a', text='{'x' * 40}', text_simhash=3735928559, bands=2 entries)"
    assert repr(StoredEntry(id="a", text="y" * 41)).startswith(f"StoredEntry(id='a', text='{'y' * 40}...'")
    plain = StoredEntry(id="a", text="t")
    assert (plain.text_simhash, plain.elid, plain.simhash_hex, plain.bands, plain.metadata) == (0, None, None, [], None)
    assert entry.bands is not entry.bands
    for kwargs, error in [({"bands": "ab"}, TypeError), ({"bands": None}, TypeError), ({"text_simhash": -1}, OverflowError),
                          ({"text_simhash": 2**64}, OverflowError), ({"elid": 5}, TypeError)]:
        with pytest.raises(error):
            StoredEntry(id="a", text="t", **kwargs)
    with pytest.raises(TypeError):
        StoredEntry("a", "t")
    with pytest.raises(AttributeError):
        entry.text = "changed"

    assert MemoryEntry(text="t").id == ""
    assert repr(MemoryEntry(text='say "hi"')) == 'MemoryEntry(text="say \\"hi\\"")'
    assert repr(MemoryEntry(text="t", id="i", metadata={"k": 1})) == 'MemoryEntry(id="i", text="t")'
    with pytest.raises(TypeError):
        MemoryResult()


async def test_result_repr():
    memory = Memory.local(InMemoryBackend())
    await memory.add("r", "z" * 60)
    [result] = await memory.search_local("z" * 60)
    assert repr(result) == f"MemoryResult(id='r', score=1.0000, text='{'z' * 50}...')"


# ---- similarity functions ----

def test_similarity_functions():
    f = ploven
    assert f.compute_text_simhash_similarity(0, 0) == 1.0
    assert f.compute_text_simhash_similarity(0, 2**64 - 1) == 0.0
    with pytest.raises(OverflowError):
        f.compute_text_simhash_similarity(-1, 0)
    with pytest.raises(TypeError, match="'b'"):
        f.compute_text_simhash_similarity(0, "x")

    assert f.simhash_to_hex(0) == "0" * 32 and f.simhash_to_hex(2**128 - 1) == "f" * 32
    for bad, error in [(-1, OverflowError), (2**128, OverflowError), ("1", TypeError)]:
        with pytest.raises(error):
            f.simhash_to_hex(bad)
    assert f.simhash_from_hex("FF") == 255 == f.simhash_from_hex("+ff")
    assert f.simhash_from_hex("0" * 40 + "1") == 1
    assert f.simhash_from_hex("f" * 32) == 2**128 - 1
    for bad in ["", "-1", "1" + "0" * 32]:
        with pytest.raises(ValueError):
            f.simhash_from_hex(bad)
    with pytest.raises(ValueError) as raised:
        f.simhash_from_hex('xyz!\t"')
    assert str(raised.value) == 'invalid 128-bit hex SimHash: "xyz!\\t\\""'

    assert f.compute_embedding_simhash_similarity("ab", "ab") == 1.0
    assert f.compute_embedding_simhash_similarity("0", "f" * 32) == 0.0
    with pytest.raises(ValueError, match='"xyz1"'):
        f.compute_embedding_simhash_similarity("xyz1", "xyz2")

    with pytest.raises(ploven.MemoryError, match="ELID error: Invalid base32hex encoding"):
        f.compute_elid_similarity("040V", "040v")


async def test_elid_similarity_of_stored_entries():
    backend = DictBackend()
    await Memory(LetterEmbedder(), backend).add("a", "some text")
    elid = backend.entries["a"]["elid"]
    assert len(elid) == 29 and elid.startswith("040")
    assert ploven.compute_elid_similarity(elid, elid) == 1.0
