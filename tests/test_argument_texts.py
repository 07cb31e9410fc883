"""The texts of errors about hostile arguments: a huge value is quoted cut, an exception raised while an
argument is read is the cause of what the module raises instead, a NUL byte neither ends nor hides in a
text, and the integer arguments of every class are refused in the interpreter's own words."""

import inspect
import socket

import pytest

import ploven
from ploven import ContentStore, HfLoadOptions, JsonlDataset, ModelManager, ProviderId, TiktokenCounter

HUGE = "A" * (1 << 24)


def closed_endpoint():
    """A loopback address bound but not listening: a connection is refused at once."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    return holder, f"http://127.0.0.1:{holder.getsockname()[1]}"


async def with_closed_hub(tmp_path, call):
    """`call(hub endpoint)` against a loopback address that refuses connections."""
    holder, endpoint = closed_endpoint()
    try:
        return await call(endpoint)
    finally:
        holder.close()


def download_named(tmp_path, file):
    return with_closed_hub(tmp_path, lambda endpoint: ploven._testing.model_cache_with_hub(
        tmp_path / "models", endpoint, tmp_path / "hub", retries=0).download("org/model", file))


def hub_load(tmp_path, repo):
    return with_closed_hub(tmp_path, lambda endpoint: ploven._testing.model_manager_with_hub(endpoint).load_from_hf(
        "m", repo))


MISSING = "/nonexistent/" + HUGE
USER = [ploven.ChatMessage.user("x")]


def worker_config():
    return ploven.ControlPlaneWorkerConfig("https://127.0.0.1:1", "node")


def manager_call(name, *args, **kwargs):
    return f"ModelManager.{name}", lambda tmp_path: getattr(ModelManager(), name)(*args, **kwargs)


# Each row puts the huge value in one argument position; a value the site lower-cases is matched so.
HUGE_ARGUMENTS = [
    ("ContentStore.local_file", lambda tmp_path: ContentStore.local_file(HUGE)),
    ("ProviderId.from_str", lambda tmp_path: ProviderId.from_str(HUGE)),
    ("TiktokenCounter model", lambda tmp_path: TiktokenCounter(model=HUGE)),
    ("JsonlDataset tokenizer_path", lambda tmp_path: JsonlDataset.from_path("/nonexistent", HUGE)),
    ("ModelCache.download file", lambda tmp_path: download_named(tmp_path, HUGE)),
    ("ChatMessage role", lambda tmp_path: ploven.ChatMessage(role=HUGE, content="x")),
    ("ContentKind.from_str", lambda tmp_path: ploven.ContentKind.from_str(HUGE)),
    ("LlmPayload.provider_raw", lambda tmp_path: ploven.LlmPayload.provider_raw(provider=HUGE, value={})),
    ("TtsOptions model", lambda tmp_path: ploven.TtsOptions(model=HUGE)),
    ("TtsOptions.model", lambda tmp_path: setattr(ploven.TtsOptions(), "model", HUGE)),
    ("MusicModel.musicgen variant", lambda tmp_path: ploven.MusicModel.musicgen(variant=HUGE)),
    ("MusicModel.stable_audio variant",
     lambda tmp_path: ploven.MusicModel.stable_audio(variant=HUGE, tokenizer_path="t.json")),
    ("MusicModel.stable_audio dtype", lambda tmp_path: ploven.MusicModel.stable_audio(dtype=HUGE, tokenizer_path="t.json")),
    ("resolve_api_key", lambda tmp_path: ploven.resolve_api_key(HUGE)),
    ("simhash_from_hex", lambda tmp_path: ploven.simhash_from_hex(HUGE)),
    ("compute_embedding_simhash_similarity", lambda tmp_path: ploven.compute_embedding_simhash_similarity("ab", HUGE)),
    ("EmbeddedDbCheckpointStore path", lambda tmp_path: ploven.EmbeddedDbCheckpointStore(MISSING)),
    ("UpstashBackend rest_url", lambda tmp_path: ploven.UpstashBackend(HUGE, "token", "p:")),
    ("WorkflowHistory run_id", lambda tmp_path: ploven.WorkflowHistory(HUGE, "w")),
    ("PromptRegistry.render", lambda tmp_path: ploven.PromptRegistry().render(HUGE)),
    ("PromptRegistry.to_file", lambda tmp_path: ploven.PromptRegistry().to_file(MISSING)),
    ("load_server_tls", lambda tmp_path: ploven.load_server_tls(MISSING, "/x", "/y")),
    ("load_client_tls", lambda tmp_path: ploven.load_client_tls(MISSING, "/x", "/y")),
    ("ModelClient.connect_with_tls",
     lambda tmp_path: ploven.ModelClient.connect_with_tls("https://127.0.0.1:1", ca_cert=MISSING)),
    ("ControlPlaneWorkerConfig.with_mtls", lambda tmp_path: worker_config().with_mtls(MISSING, "/k", "/c")),
    ("ControlPlaneWorkerConfig.with_taint", lambda tmp_path: worker_config().with_taint("k", effect=HUGE)),
    ("PlovenPeerServer.serve", lambda tmp_path: ploven.PlovenPeerServer("n").serve(HUGE)),
    ("HfLoadOptions pool", lambda tmp_path: HfLoadOptions(pool=HUGE)),
    manager_call("complete", HUGE, USER),
    manager_call("stream", HUGE, USER, lambda chunk: None),
    manager_call("load", HUGE),
    manager_call("unload", HUGE),
    manager_call("ensure_loaded", HUGE),
    manager_call("load_adapter", HUGE, "/adapter", adapter_id="a"),
    manager_call("unload_adapter", HUGE, "a"),
    manager_call("list_adapters", HUGE),
    manager_call("used_bytes", HUGE),
    manager_call("available_bytes", HUGE),
    ("ModelManager.load_from_hf repo", lambda tmp_path: hub_load(tmp_path, HUGE)),
]


@pytest.mark.parametrize("call", [row[1] for row in HUGE_ARGUMENTS], ids=[row[0] for row in HUGE_ARGUMENTS])
async def test_a_huge_argument_is_quoted_cut(call, tmp_path):
    with pytest.raises(Exception) as caught:
        result = call(tmp_path)
        if inspect.isawaitable(result):
            await result
    text = str(caught.value)
    assert len(text) <= 9000 and "aaaa ... [truncated " in text.lower(), (len(text), text[:200], text[-200:])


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


class JsonModel(ploven.Model):
    async def complete(self, messages, options):
        return ploven.ModelResponse(content="{}")


async def test_an_exception_of_the_schemas_own_method_is_the_cause_of_the_type_error():
    class Schema:
        @classmethod
        def model_json_schema(cls):
            raise Boom("raised by model_json_schema")
    with pytest.raises(TypeError, match=r"model_json_schema\(\): Boom: raised by model_json_schema$") as caught:
        await ploven.LlmProviderDefaults(JsonModel()).extract(Schema, [])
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
