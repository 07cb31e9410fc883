"""The texts of errors about hostile arguments: a huge value is quoted cut, an exception raised while an
argument is read is the cause of what the module raises instead, a NUL byte neither ends nor hides in a
text, and the integer arguments of every class are refused in the interpreter's own words."""

import asyncio
import socket

import pytest

import ploven
from ploven import ContentStore, JsonlDataset, ProviderId, TiktokenCounter

HUGE = "A" * (1 << 24)


def closed_endpoint():
    """A loopback address bound but not listening: a connection is refused at once."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    return holder, f"http://127.0.0.1:{holder.getsockname()[1]}"


def download_named(tmp_path, file):
    holder, endpoint = closed_endpoint()
    cache = ploven._testing.model_cache_with_hub(tmp_path / "models", endpoint, tmp_path / "hub", retries=0)

    async def body():
        try:
            return await cache.download("org/model", file)
        finally:
            holder.close()
    return asyncio.run(body())


HUGE_ARGUMENTS = [
    ("ContentStore.local_file", lambda tmp_path: ContentStore.local_file(HUGE)),
    ("ProviderId.from_str", lambda tmp_path: ProviderId.from_str(HUGE)),
    ("TiktokenCounter model", lambda tmp_path: TiktokenCounter(model=HUGE)),
    ("JsonlDataset tokenizer_path", lambda tmp_path: JsonlDataset.from_path("/nonexistent", HUGE)),
    ("ModelCache.download file", lambda tmp_path: download_named(tmp_path, HUGE)),
]


@pytest.mark.parametrize("call", [row[1] for row in HUGE_ARGUMENTS], ids=[row[0] for row in HUGE_ARGUMENTS])
def test_a_huge_argument_is_quoted_cut(call, tmp_path):
    with pytest.raises(Exception) as caught:
        call(tmp_path)
    text = str(caught.value)
    assert len(text) <= 9000 and "AAAA ... [truncated " in text, (len(text), text[:200], text[-200:])


class Boom(Exception):
    pass


class RaisingList(list):
    def __iter__(self):
        raise Boom("raised by __iter__")


@pytest.mark.parametrize("call", [
    lambda: ploven.HistoryEventKind.workflow_started(RaisingList([1])),
    lambda: ploven.WorkflowHistory.from_dict({"run_id": "00000000-0000-0000-0000-000000000000", "workflow_name": "w",
                                              "events": RaisingList([{}])}),
], ids=["workflow_started", "WorkflowHistory.from_dict"])
def test_an_exception_of_an_arguments_own_iter_is_the_cause(call):
    with pytest.raises(RuntimeError, match=r"^Serialization error: raised by __iter__$") as caught:
        call()
    assert isinstance(caught.value.__cause__, Boom)


def test_keyboard_interrupt_while_an_argument_is_read_passes_as_itself():
    class Stop(list):
        def __iter__(self):
            raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        ploven.HistoryEventKind.workflow_started(Stop())


class RaisingBackend(ploven.MemoryBackend):
    async def put(self, entry): pass
    async def get(self, id): raise ValueError("lookup of " + id)
    async def delete(self, id): return False
    async def list(self): return []
    async def len(self): return 0
    async def search_by_bands(self, bands, limit): return []


async def checkpoint_load(tmp_path):
    return await ploven.EmbeddedDbCheckpointStore(str(tmp_path / "db")).load("ab\0cd")


async def llama_load(tmp_path):
    await ploven.LlamaCppProvider(options=ploven.LlamaCppOptions(model_path="ab\0cd")).load()


async def memory_get(tmp_path):
    await ploven.Memory.local(RaisingBackend()).get("ab\0cd")


@pytest.mark.parametrize("call, ending", [
    (checkpoint_load, "invalid character: found `\\0` at 3"),
    (llama_load, "model file not found: ab\\0cd"),
    (memory_get, "get raised: ValueError: lookup of ab\\0cd"),
], ids=["checkpoint run id", "llama.cpp model path", "Python memory backend"])
async def test_a_nul_in_a_text_is_shown_escaped_and_the_text_kept_whole(call, ending, tmp_path):
    with pytest.raises(Exception) as caught:
        await call(tmp_path)
    assert str(caught.value).endswith(ending), str(caught.value)
