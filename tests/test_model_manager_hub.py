"""`ModelManager.load_from_hf` against the mock hub (tests/support/mock_hub.py): the listing request, the
backend choice and the estimate, the hub's error replies, the token's road, registration of the built
backends (llama.cpp and the tensor engine, on tiny models written at test time) and their first loads,
and the refusal of the omniengine backend, which the module does not carry."""

import json
import urllib.request

import pytest

import ploven
from ploven import BackendHint, ChatMessage, HfLoadOptions, ModelOptions
from support import gguf_models, tensorkit_models
from test_model_cache_download import MockHub

MIB = 1 << 20


@pytest.fixture
def hub(tmp_path):
    server = MockHub(tmp_path / "served")
    yield server
    server.stop()


def script(hub, repo, status=200, body=None, siblings=None):
    if siblings is not None:
        body = json.dumps({"siblings": siblings})
    request = urllib.request.Request(
        hub.endpoint + "/_mock/listing", data=json.dumps({"repo": repo, "status": status, "body": body}).encode(),
        method="POST")
    urllib.request.urlopen(request).close()


def listing_requests(hub):
    return [entry for entry in hub.log() if entry["path"].startswith("/api/models/")]


def not_built(backend):
    return (f"LLM error: unsupported: load_from_hf chose the {backend} backend but the `{backend}-provider` "
            "feature is not enabled on ploven-manager")


def fetches(hub):
    return [entry for entry in hub.log() if "/resolve/" in entry["path"]]


@pytest.mark.parametrize(
    "siblings, options, backend, estimate, pool",
    [
        ([{"rfilename": "Q4.GGUF", "size": 1}, {"rfilename": "model.safetensors", "size": 1}],
         {"gguf_file": "Q4.GGUF"}, "llamacpp", MIB, "cpu"),
        # The pool option places the model; without it the device does.
        ([{"rfilename": "sub/a.gguf", "size": 3 * MIB}], {"pool": "gpu:1", "device": "cpu"}, "llamacpp", 3 * MIB, "gpu:1"),
        ([{"rfilename": "Q4.GGUF", "size": 1}], {"backend_hint": BackendHint.TENSORKIT}, "tensorkit", MIB, "cpu"),
    ],
)
async def test_a_built_backend_is_registered_and_nothing_is_fetched(hub, tmp_path, siblings, options, backend,
                                                                   estimate, pool):
    script(hub, "org/model", siblings=siblings)
    manager = ploven._testing.model_manager_with_hub(hub.endpoint)
    chosen = await manager.load_from_hf("m", "org/model", HfLoadOptions(cache_dir=str(tmp_path / "cache"), **options))
    assert chosen == backend
    [row] = await manager.status()
    assert (row.id, row.loaded, row.memory_estimate_bytes, row.pool) == ("m", False, estimate, pool)
    assert fetches(hub) == []
    assert not (tmp_path / "cache").exists()


@pytest.mark.parametrize(
    "siblings, options",
    [
        ([{"rfilename": "Q4.GGUF", "size": 1}, {"rfilename": "model.safetensors", "size": 1}], {}),
        ([{"rfilename": "adapter_config.json"}, {"rfilename": "adapter_model.safetensors", "size": 5}], {}),
        ([{"rfilename": "Q4.GGUF", "size": 1}], {"backend_hint": BackendHint.OMNIENGINE}),
    ],
)
async def test_the_omniengine_backend_is_not_part_of_the_module(hub, siblings, options):
    script(hub, "org/model", siblings=siblings)
    manager = ploven._testing.model_manager_with_hub(hub.endpoint)
    with pytest.raises(RuntimeError) as raised:
        await manager.load_from_hf("m", "org/model", HfLoadOptions(**options))
    assert str(raised.value) == not_built("omniengine")
    assert await manager.status() == []  # nothing registered


@pytest.mark.parametrize(
    "siblings, options, error",
    [
        ([{"rfilename": "adapter_config.json"}, {"rfilename": "adapter_model.bin"}], {},
         "repo contains only PEFT adapter files (adapter_config.json) and no base weights; mount it on a registered "
         "base model via ModelManager::load_adapter instead of load_from_hf"),
        ([{"rfilename": "sub/config.json"}, {"rfilename": "CONFIG.JSON"}, {"rfilename": ".gguf", "size": 1}], {},
         "repo contains no recognisable model weights (no *.gguf, no *.safetensors); config.json present: true, "
         "adapter_config.json present: false"),
        ([{"rfilename": "model.safetensors"}], {},
         "could not determine memory footprint for repo 'org/model'; pass HfLoadOptions::memory_estimate_bytes explicitly"),
        # llama.cpp needs one GGUF file, named or listed, that stays inside the repository.
        ([{"rfilename": "model.safetensors", "size": 1}], {"backend_hint": BackendHint.LLAMACPP},
         "repo 'org/model' holds no GGUF file for the llamacpp backend; name one with HfLoadOptions::gguf_file"),
        ([{"rfilename": "a.gguf", "size": 1}], {"gguf_file": "../../a.gguf"},
         'gguf_file "../../a.gguf" is not a plain path inside the repository'),
    ],
)
async def test_refusals_from_the_listing(hub, siblings, options, error):
    script(hub, "org/model", siblings=siblings)
    manager = ploven._testing.model_manager_with_hub(hub.endpoint)
    with pytest.raises(ValueError) as raised:
        await manager.load_from_hf("m", "org/model", HfLoadOptions(**options))
    assert str(raised.value) == "invalid input: " + error
    assert await manager.status() == []


@pytest.mark.parametrize(
    "status, body, error, text",
    [
        (404, "Repository not found", ValueError,
         "invalid input: model-hub returned 404 Not Found for repo 'org/model': Repository not found"),
        (500, "boom", RuntimeError,
         "LLM error: request failed: internal: model-hub returned 500 Internal Server Error for repo 'org/model': boom"),
        (200, "", RuntimeError,
         "LLM error: request failed: internal: failed to parse model-hub /api/models response for 'org/model': "),
        (200, '{"siblings": [], "siblings": []}', RuntimeError,
         "LLM error: request failed: internal: failed to parse model-hub /api/models response for 'org/model': "),
    ],
)
async def test_hub_error_replies(hub, status, body, error, text):
    script(hub, "org/model", status=status, body=body)
    manager = ploven._testing.model_manager_with_hub(hub.endpoint)
    with pytest.raises(error) as raised:
        await manager.load_from_hf("m", "org/model", HfLoadOptions(hf_token="hf_secret"))
    assert str(raised.value).startswith(text)
    assert "hf_secret" not in str(raised.value)


async def test_the_request_the_estimate_and_a_built_backend(hub, monkeypatch):
    hub.add("org/model", "model-00001-of-00002.safetensors", b"x" * (MIB + 1))
    hub.add("org/model", "model-00002-of-00002.safetensors", b"x" * 10)
    hub.add("org/model", "README.md", b"readme")
    monkeypatch.setenv("HF_TOKEN", "hf_from_env")
    manager = ploven._testing.model_manager_with_hub(hub.endpoint, built=["omniengine"])
    backend = await manager.load_from_hf("m", "org/model", HfLoadOptions(revision="refs/pr/1"))
    assert backend == "omniengine"
    [row] = await manager.status()
    assert (row.id, row.loaded, row.memory_estimate_bytes, row.pool) == ("m", False, 2 * MIB, "cpu")
    [request] = listing_requests(hub)
    assert request["path"] == "/api/models/org/model/revision/refs%2Fpr%2F1"
    headers = {key.lower(): value for key, value in request["headers"]}
    assert headers["authorization"] == "Bearer hf_from_env"

    # The option's token wins over the environment; an explicit estimate replaces the computed one.
    await manager.load_from_hf("m", "org/model", HfLoadOptions(hf_token="hf_option", memory_estimate_bytes=7,
                                                                 device="cuda:0"))
    [row] = await manager.status()
    assert (row.memory_estimate_bytes, row.pool) == (7, "gpu:0")
    headers = {key.lower(): value for key, value in listing_requests(hub)[-1]["headers"]}
    assert headers["authorization"] == "Bearer hf_option"


async def test_a_hub_the_client_refuses_fails_the_listing():
    manager = ploven._testing.model_manager_with_hub("ftp://hub.invalid")
    with pytest.raises(RuntimeError) as raised:
        await manager.load_from_hf("m", "org/model", HfLoadOptions(hf_token="hf_secret"))
    assert str(raised.value) == ("LLM error: request failed: internal: model-hub build: the hub endpoint is not an "
                                 "http(s) URL")
    assert await manager.status() == []


async def test_repo_ids_are_checked_before_any_request(hub):
    manager = ploven._testing.model_manager_with_hub(hub.endpoint)
    with pytest.raises(ValueError, match=r"^invalid input: repo id must not be empty$"):
        await manager.load_from_hf("m", "  \t")
    with pytest.raises(ValueError, match="not a plain repository path"):
        await manager.load_from_hf("m", "org/../../etc")
    with pytest.raises(TypeError):
        manager.load_from_hf("m", "org/model", {"revision": "main"})
    assert listing_requests(hub) == []
    # Blanks around an otherwise valid id are sent as they are.
    with pytest.raises(ValueError, match="404 Not Found for repo ' org/model '"):
        await manager.load_from_hf("m", " org/model ")
    assert listing_requests(hub)[0]["path"] == "/api/models/%20org/model%20/revision/main"


HELLO = [ChatMessage.user("Say something")]


def in_whole_mib(*paths):
    return -(-sum(path.stat().st_size for path in paths) // MIB) * MIB


async def test_a_gguf_repository_loads_through_the_model_cache_on_its_first_completion(hub, tmp_path):
    (hub.root / "org" / "tiny").mkdir(parents=True)
    try:
        model = gguf_models.write_tiny(hub.root / "org" / "tiny" / "tiny.gguf")
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    hub.add("org/tiny", "README.md", b"readme")
    cache = tmp_path / "cache"
    manager = ploven._testing.model_manager_with_hub(hub.endpoint)
    options = HfLoadOptions(cache_dir=str(cache), hf_token="hf_secret", revision="v1")
    assert await manager.load_from_hf("tiny", "org/tiny", options) == "llamacpp"
    [row] = await manager.status()
    assert (row.loaded, row.memory_estimate_bytes) == (False, in_whole_mib(model))
    assert fetches(hub) == []

    reply = await manager.complete("tiny", HELLO, options=ModelOptions(max_tokens=3))
    assert (reply.model, reply.usage.completion_tokens) == ("tiny.gguf", 3)
    assert await manager.is_loaded("tiny") is True
    [fetch] = fetches(hub)
    assert fetch["path"] == "/org/tiny/resolve/v1/tiny.gguf"
    # The listing and the fetch reach the manager's hub with the same credentials.
    [listing] = listing_requests(hub)
    for request in (listing, fetch):
        assert ("authorization", "Bearer hf_secret") in [(key.lower(), value) for key, value in request["headers"]]
    assert (cache / "org" / "tiny@v1" / "tiny.gguf").read_bytes() == model.read_bytes()

    # Unloaded and loaded again by a stream, the model comes from the cache; the answer is the same.
    await manager.unload("tiny")
    chunks = []
    await manager.stream("tiny", HELLO, chunks.append, options=ModelOptions(max_tokens=3))
    assert "".join(chunk.get("delta") or "" for chunk in chunks) == reply.content
    assert len(fetches(hub)) == 1
    assert (await manager.get("tiny")).model_id == "org/tiny/tiny.gguf"


async def test_a_missing_gguf_file_fails_the_load_and_leaves_the_model_registered(hub, tmp_path):
    hub.add("org/tiny", "tiny.gguf", b"GGUF")
    manager = ploven._testing.model_manager_with_hub(hub.endpoint)
    options = HfLoadOptions(cache_dir=str(tmp_path / "cache"), gguf_file="other.gguf", memory_estimate_bytes=1)
    assert await manager.load_from_hf("tiny", "org/tiny", options) == "llamacpp"
    with pytest.raises(RuntimeError, match="llama.cpp model load failed: failed to download model: .*404"):
        await manager.load("tiny")
    [row] = await manager.status()
    assert (row.id, row.loaded) == ("tiny", False)


async def test_a_tensorkit_repository_loads_on_its_first_completion(hub, tmp_path):
    written = tmp_path / "written"
    try:
        tensorkit_models.write_model("qwen2", "f32", written)
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    ploven._testing.use_stand_in_tokenizer()
    for name in ("config.json", "model.safetensors"):
        hub.add("org/tk", name, (written / "hf" / name).read_bytes())
    hub.add("org/tk", "tokenizer.json", json.dumps({"specials": {}}).encode())
    cache = tmp_path / "cache"
    manager = ploven._testing.model_manager_with_hub(hub.endpoint)
    options = HfLoadOptions(backend_hint=BackendHint.TENSORKIT, cache_dir=str(cache))
    assert await manager.load_from_hf("tk", "org/tk", options) == "tensorkit"
    [row] = await manager.status()
    assert (row.loaded, row.memory_estimate_bytes) == (False, in_whole_mib(written / "hf" / "model.safetensors"))
    assert fetches(hub) == []

    reply = await manager.complete("tk", HELLO, options=ModelOptions(max_tokens=2))
    assert reply.usage.completion_tokens == 2
    assert await manager.is_loaded("tk") is True
    assert {entry["path"] for entry in fetches(hub)} >= {"/org/tk/resolve/main/config.json",
                                                          "/org/tk/resolve/main/model.safetensors"}
    assert (cache / "models--org--tk").is_dir()  # the hub client's cache is the one named
