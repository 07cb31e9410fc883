"""Downloads through the model cache's Python API against the mock hub (tests/support/mock_hub.py): progress
receivers, a cached hit, one transfer for concurrent callers, resumption, the token's hosts, and errors."""

import asyncio
import json
import os
import pathlib
import subprocess
import sys
import urllib.request

import pytest

import ploven
from ploven import CacheError, ModelCache, ProgressCallback

SUPPORT = pathlib.Path(__file__).resolve().parent / "support"


class MockHub:
    def __init__(self, root):
        self.root = root
        self.process = subprocess.Popen(
            [sys.executable, str(SUPPORT / "mock_hub.py"), str(root)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        ports = json.loads(self.process.stdout.readline())
        self.endpoint = f"http://127.0.0.1:{ports['hub']}"

    def add(self, repo, path, content):
        target = self.root / repo / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(content)

    def log(self):
        with urllib.request.urlopen(self.endpoint + "/_mock/log") as reply:
            return json.load(reply)

    def blob_requests(self):
        return [entry for entry in self.log() if entry["port"] == "files"]

    def faults(self, **spec):
        request = urllib.request.Request(self.endpoint + "/_mock/faults", data=json.dumps(spec).encode(), method="POST")
        urllib.request.urlopen(request).close()

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


@pytest.fixture
def hub(tmp_path):
    server = MockHub(tmp_path / "served")
    yield server
    server.stop()


def cache_for(hub, tmp_path, **settings):
    return ploven._testing.model_cache_with_hub(
        tmp_path / "models", hub.endpoint, tmp_path / "hub", token=settings.pop("token", "hf_secret"), **settings
    )


def content(size):
    return bytes((i * 7 + i // 251) % 256 for i in range(size))


def header(entry, name):
    return next((value for key, value in entry["headers"] if key.lower() == name), None)


async def test_download_places_the_file_and_reports_progress(hub, tmp_path):
    data = content(300_000)
    hub.add("org/model", "onnx/model.onnx", data)
    cache = cache_for(hub, tmp_path, chunk_size=64 * 1024, max_parallel=3)
    calls = []
    path = await cache.download("org/model", "onnx/model.onnx", lambda done, total: calls.append((done, total)))
    assert isinstance(path, str)
    assert path == f"{cache.cache_dir()}/org/model/onnx/model.onnx"
    assert pathlib.Path(path).read_bytes() == data
    assert cache.is_cached("org/model", "onnx/model.onnx")
    assert calls[0] == (0, 300_000) and calls[1] == (0, 300_000)
    assert calls[-1] == (300_000, 300_000)
    assert max(done for done, _ in calls) == 300_000
    assert all(total == 300_000 for _, total in calls)

    # A second call answers from the cache: no request, no report.
    before = len(hub.log())
    calls.clear()
    assert await cache.download("org/model", "onnx/model.onnx", lambda d, t: calls.append((d, t))) == path
    assert len(hub.log()) == before and calls == []


async def test_progress_receivers(hub, tmp_path):
    hub.add("org/model", "a.bin", content(5000))
    hub.add("org/model", "b.bin", content(5000))
    hub.add("org/model", "c.bin", content(5000))
    cache = cache_for(hub, tmp_path)

    class Logger(ProgressCallback):
        def __init__(self):
            self.seen = []

        def on_progress(self, downloaded, total=None):
            self.seen.append((downloaded, total))

    logger = Logger()
    await cache.download("org/model", "a.bin", logger)
    assert logger.seen[0] == (0, 5000) and logger.seen[-1] == (5000, 5000)

    def raises(downloaded, total):
        raise ValueError("receiver failure")

    assert pathlib.Path(await cache.download("org/model", "b.bin", raises)).read_bytes() == content(5000)
    await cache.download("org/model", "c.bin", ProgressCallback())  # the base class does nothing


async def test_concurrent_callers_share_one_transfer(hub, tmp_path):
    hub.add("org/model", "w.bin", content(200_000))
    cache = cache_for(hub, tmp_path, max_parallel=1, chunk_size=1 << 20)
    paths = await asyncio.gather(*(cache.download("org/model", "w.bin") for _ in range(3)))
    assert len(set(paths)) == 1
    assert len(hub.blob_requests()) == 1


async def test_an_interrupted_transfer_resumes(hub, tmp_path):
    data = content(400_000)
    hub.add("org/model", "big.bin", data)
    hub.faults(drop_after=150_000, times=1)
    cache = cache_for(hub, tmp_path, max_parallel=1, chunk_size=1 << 20, retries=0)
    with pytest.raises(CacheError, match="^failed to download model: "):
        await cache.download("org/model", "big.bin")
    assert not cache.is_cached("org/model", "big.bin")

    calls = []
    path = await cache.download("org/model", "big.bin", lambda d, t: calls.append((d, t)))
    assert pathlib.Path(path).read_bytes() == data
    resumed_from = calls[1][0]
    assert calls[0] == (0, 400_000) and 0 < resumed_from <= 150_000
    assert header(hub.blob_requests()[-1], "range") == f"bytes={resumed_from}-399999"


async def test_the_token_stays_with_the_hub(hub, tmp_path):
    hub.add("org/model", "a.bin", content(1000))
    await cache_for(hub, tmp_path).download("org/model", "a.bin")
    log = hub.log()
    assert {entry["port"] for entry in log} == {"hub", "files"}
    for entry in log:
        expected = "Bearer hf_secret" if entry["port"] == "hub" else None
        assert header(entry, "authorization") == expected


async def test_failures_raise_cache_error(hub, tmp_path):
    cache = cache_for(hub, tmp_path)
    with pytest.raises(CacheError, match=r"^failed to download model: .*HTTP status 404") as caught:
        await cache.download("org/model", "missing.bin")
    assert "hf_secret" not in str(caught.value)
    assert (tmp_path / "models" / "org" / "model").is_dir()

    hub.add("org/model", "a.bin", content(10))
    (tmp_path / "models" / "org" / "model" / "a.bin").mkdir()
    with pytest.raises(CacheError, match="^IO error: "):
        await cache.download("org/model", "a.bin")
