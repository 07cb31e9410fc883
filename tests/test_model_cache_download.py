"""Downloads through the model cache's Python API against the mock hub (tests/support/mock_hub.py): progress
receivers, a cached hit, one transfer for concurrent callers, resumption, a download given up, the token's
hosts, and errors."""

import asyncio
import hashlib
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


async def test_a_download_given_up_stops_and_removes_its_partial_file(hub, tmp_path):
    data = content(400_000)
    hub.add("org/model", "big.bin", data)
    hub.faults(stall_after=150_000)
    cache = cache_for(hub, tmp_path, max_parallel=1, chunk_size=1 << 20, retries=0)
    received = []
    download = asyncio.ensure_future(cache.download("org/model", "big.bin", lambda d, t: received.append(d)))
    while not received or received[-1] < 150_000:
        assert not download.done()
        await asyncio.sleep(0.01)
    download.cancel()
    with pytest.raises(asyncio.CancelledError):
        await download
    parts = lambda: [p for p in (tmp_path / "hub").rglob("*") if p.suffix in (".part", ".prefix")]
    for _ in range(6000):  # the dropped transfer removes them as it goes, on a worker thread
        if not parts():
            break
        await asyncio.sleep(0.01)
    assert parts() == []
    assert not cache.is_cached("org/model", "big.bin")

    path = await cache.download("org/model", "big.bin")
    assert pathlib.Path(path).read_bytes() == data
    assert header(hub.blob_requests()[-1], "range") == "bytes=0-399999"  # nothing kept to resume from


# A program that exits while its download runs: asyncio.run returns with the download's future still
# pending, once the transfer has passed `after` bytes.
EXITS_MID_DOWNLOAD = """
import asyncio, sys
import ploven
endpoint, root, after = sys.argv[1], sys.argv[2], int(sys.argv[3])
cache = ploven._testing.model_cache_with_hub(root + "/models", endpoint, root + "/hub", token="hf_secret",
                                             max_parallel=1, chunk_size=64 * 1024, retries=0)
async def main():
    loop, passed = asyncio.get_running_loop(), asyncio.Event()
    def progress(done, total):
        if done >= after:
            loop.call_soon_threadsafe(passed.set)
    download = cache.download("org/model", "big.bin", progress)
    await passed.wait()
asyncio.run(main())
"""


@pytest.mark.parametrize("left", ["intact", "damaged"])
async def test_the_next_download_resumes_from_what_an_exit_left_and_checks_it(hub, tmp_path, left):
    data = content(400_000)
    hub.add("org/model", "big.bin", data)
    chunk = 64 * 1024
    hub.faults(stall_after=1000, skip=2)  # two chunks served whole, the third stalls
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PLOVEN_TESTING="1")
    exited = await asyncio.to_thread(
        subprocess.run, [sys.executable, "-c", EXITS_MID_DOWNLOAD, hub.endpoint, str(tmp_path), str(2 * chunk + 1000)],
        env=env, timeout=120)
    assert exited.returncode == 0
    sha = hashlib.sha256(data).hexdigest()
    part, prefix = blobs_folder(tmp_path) / f"{sha}.part", blobs_folder(tmp_path) / f"{sha}.part.prefix"
    assert int(prefix.read_text()) == 2 * chunk and part.read_bytes()[:2 * chunk] == data[:2 * chunk]
    if left == "damaged":
        with open(part, "r+b") as file:
            file.seek(1000)
            file.write(bytes([data[1000] ^ 1]))

    cache = cache_for(hub, tmp_path, max_parallel=1, chunk_size=chunk, retries=0)
    assert pathlib.Path(await cache.download("org/model", "big.bin")).read_bytes() == data
    ranges = [header(entry, "range") for entry in hub.blob_requests()[3:]]
    resumed = [f"bytes={start}-{min(start + chunk, 400_000) - 1}" for start in range(2 * chunk, 400_000, chunk)]
    again = [f"bytes={start}-{min(start + chunk, 400_000) - 1}" for start in range(0, 400_000, chunk)]
    # The resumed bytes are checked against the hub's sha256: a damaged prefix is fetched again, whole.
    assert ranges == (resumed if left == "intact" else resumed + again)
    assert kept_names(tmp_path) == [sha]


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


def blobs_folder(tmp_path):
    return tmp_path / "hub" / "models--org--model" / "blobs"


def kept_names(tmp_path):
    """The files the hub cache keeps, besides the locks of its entries."""
    return sorted(p.name for p in blobs_folder(tmp_path).iterdir() if not p.name.endswith(".lock"))


@pytest.mark.parametrize("if_range", [True, False])  # a host that honours If-Range, and one that ignores it
async def test_a_file_that_changes_during_the_transfer_starts_again(hub, tmp_path, if_range):
    data = content(300_000)
    hub.add("org/model", "w.bin", data)
    hub.faults(change_after=1, if_range=if_range)
    cache = cache_for(hub, tmp_path, chunk_size=64 * 1024, max_parallel=1, retries=0)
    path = await cache.download("org/model", "w.bin")
    changed = bytes(b ^ 0xFF for b in data)
    assert pathlib.Path(path).read_bytes() == changed
    assert kept_names(tmp_path) == [hashlib.sha256(changed).hexdigest()]
    blobs = hub.blob_requests()
    assert header(blobs[0], "if-range") is None and header(blobs[1], "if-range") is not None
    assert header(blobs[-1], "range") == f"bytes={4 * 64 * 1024}-299999"


@pytest.mark.parametrize("fault, message", [
    ({"corrupt": 1}, r"the downloaded bytes have the sha256 [0-9a-f]{64}, not [0-9a-f]{64}$"),
    ({"size_delta": -10}, "the file host gives the size 5000 where the hub gave 4990$"),
    ({"size_delta": 10}, "the file host gives the size 5000 where the hub gave 5010$"),
    ({"resolve_headers": {"x-linked-size": "12abc"}}, r'gives an unusable x-linked-size "12abc"$'),
    ({"resolve_headers": {"location": "file:///etc/passwd"}}, r'redirect to the foreign scheme "file" from http://'),
])
async def test_bytes_that_are_not_the_file_are_never_cached(hub, tmp_path, fault, message):
    hub.add("org/model", "a.bin", content(5000))
    hub.faults(**fault)
    cache = cache_for(hub, tmp_path, retries=0)
    with pytest.raises(CacheError, match="^failed to download model: .*" + message):
        await cache.download("org/model", "a.bin")
    assert not cache.is_cached("org/model", "a.bin")
    assert not blobs_folder(tmp_path).exists() or kept_names(tmp_path) == []
    if "location" in str(fault):
        assert len(hub.log()) == 1  # refused at once, not followed as a relative path


async def test_a_resumed_transfer_that_meets_another_version_starts_again(hub, tmp_path):
    data = content(40_000)
    hub.add("org/model", "a.bin", data)
    sha = hashlib.sha256(data).hexdigest()
    # What an earlier transfer of another version left under this name.
    blobs_folder(tmp_path).mkdir(parents=True)
    (blobs_folder(tmp_path) / f"{sha}.part").write_bytes(b"x" * 1000)
    (blobs_folder(tmp_path) / f"{sha}.part.prefix").write_text("%020d\n" % 1000)
    cache = cache_for(hub, tmp_path, max_parallel=1)
    assert pathlib.Path(await cache.download("org/model", "a.bin")).read_bytes() == data
    assert [header(entry, "range") for entry in hub.blob_requests()] == ["bytes=1000-39999", "bytes=0-39999"]
    assert kept_names(tmp_path) == [sha]


async def test_names_with_control_characters_are_shown_escaped(hub, tmp_path):
    cache = cache_for(hub, tmp_path)
    with pytest.raises(CacheError) as caught:
        await cache.download("org/mo\x00del", "a.bin")
    assert str(caught.value) == r"failed to download model: invalid repository id 'org/mo\0del': holds a NUL byte"
    assert hub.log() == [] and not (tmp_path / "models" / "org").exists()


def symlink_to_fifo(path, outside):
    os.mkfifo(outside / "elsewhere.fifo")
    path.symlink_to(outside / "elsewhere.fifo")


def symlink_elsewhere(path, outside):
    (outside / "elsewhere.prefix").write_text("%020d\n" % 70_000)
    path.symlink_to(outside / "elsewhere.prefix")


# What may be left under a transfer's .prefix name besides the file it writes. None of them says where
# the .part's good bytes end: the transfer starts from nothing, in place of the leftover, and leaves what a
# link names alone.
@pytest.mark.parametrize("leave", [
    lambda path, _: os.mkfifo(path),
    lambda path, _: path.mkdir(),
    symlink_to_fifo,
    symlink_elsewhere,
    lambda path, _: path.write_bytes(b"\x00garbage\n"),
    lambda path, _: path.write_bytes(b""),
], ids=["fifo", "folder", "symlink-to-fifo", "symlink-elsewhere", "garbage", "empty"])
async def test_a_prefix_that_is_not_a_prefix_file_counts_as_none(hub, tmp_path, leave):
    data = content(300_000)
    hub.add("org/model", "big.bin", data)
    sha = hashlib.sha256(data).hexdigest()
    blobs_folder(tmp_path).mkdir(parents=True)
    (blobs_folder(tmp_path) / f"{sha}.part").write_bytes(data[:70_000])
    prefix = blobs_folder(tmp_path) / f"{sha}.part.prefix"
    outside = tmp_path / "outside"
    outside.mkdir()
    leave(prefix, outside)
    cache = cache_for(hub, tmp_path, max_parallel=1, chunk_size=1 << 20, retries=0)
    try:
        path = await asyncio.wait_for(cache.download("org/model", "big.bin"), 60)
    except asyncio.TimeoutError:
        # A reader held in the open of a FIFO: a writer lets it go, so that the process can end.
        for name in (prefix, outside / "elsewhere.fifo"):
            if name.is_fifo():
                os.close(os.open(name, os.O_WRONLY | os.O_NONBLOCK))
        raise
    assert pathlib.Path(path).read_bytes() == data
    assert [header(entry, "range") for entry in hub.blob_requests()] == ["bytes=0-299999"]
    assert kept_names(tmp_path) == [sha]
    assert sorted(p.name for p in outside.iterdir()) in ([], ["elsewhere.fifo"], ["elsewhere.prefix"])
    if (outside / "elsewhere.prefix").exists():
        assert (outside / "elsewhere.prefix").read_text() == "%020d\n" % 70_000


async def test_a_prefix_folder_with_files_in_it_fails_the_download_and_stays(hub, tmp_path):
    data = content(5000)
    hub.add("org/model", "a.bin", data)
    sha = hashlib.sha256(data).hexdigest()
    folder = blobs_folder(tmp_path) / f"{sha}.part.prefix"
    folder.mkdir(parents=True)
    (folder / "kept").write_text("x")
    cache = cache_for(hub, tmp_path, retries=0)
    with pytest.raises(CacheError, match="Is a directory"):
        await asyncio.wait_for(cache.download("org/model", "a.bin"), 60)
    assert (folder / "kept").read_text() == "x"
