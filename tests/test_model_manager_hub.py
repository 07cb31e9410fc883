"""`ModelManager.load_from_hf` against the mock hub (tests/support/mock_hub.py): the listing request, the
backend choice and the estimate, the hub's error replies, the token's road, and registration once a
backend is built."""

import json
import urllib.request

import pytest

import ploven
from ploven import BackendHint, HfLoadOptions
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


@pytest.mark.parametrize(
    "siblings, options, backend",
    [
        ([{"rfilename": "Q4.GGUF", "size": 1}, {"rfilename": "model.safetensors", "size": 1}], {}, "omniengine"),
        ([{"rfilename": "Q4.GGUF", "size": 1}, {"rfilename": "model.safetensors", "size": 1}],
         {"gguf_file": "Q4.GGUF"}, "llamacpp"),
        ([{"rfilename": "Q4.GGUF", "size": 1}], {"backend_hint": BackendHint.TENSORKIT}, "tensorkit"),
        ([{"rfilename": "adapter_config.json"}, {"rfilename": "adapter_model.safetensors", "size": 5}], {}, "omniengine"),
        ([], {"backend_hint": BackendHint.LLAMACPP, "memory_estimate_bytes": 0}, "llamacpp"),
    ],
)
async def test_the_backend_is_chosen_and_not_built_here(hub, siblings, options, backend):
    script(hub, "org/model", siblings=siblings)
    manager = ploven._testing.model_manager_with_hub(hub.endpoint)
    with pytest.raises(RuntimeError) as raised:
        await manager.load_from_hf("m", "org/model", HfLoadOptions(**options))
    assert str(raised.value) == not_built(backend)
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
    ],
)
async def test_refusals_from_the_listing(hub, siblings, options, error):
    script(hub, "org/model", siblings=siblings)
    manager = ploven._testing.model_manager_with_hub(hub.endpoint)
    with pytest.raises(ValueError) as raised:
        await manager.load_from_hf("m", "org/model", HfLoadOptions(**options))
    assert str(raised.value) == "invalid input: " + error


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
