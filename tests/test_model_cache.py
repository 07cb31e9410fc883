"""The model cache's Python API: the cache root, presence checks, the repr, CacheError, the progress base
class, and downloads that need no hub (a cached file, refused names)."""

import inspect
import os
import pathlib

import pytest

import ploven
from ploven import CacheError, ModelCache, PlovenError, ProgressCallback


def test_default_root_follows_ploven_cache_dir(monkeypatch, tmp_path):
    monkeypatch.setenv("PLOVEN_CACHE_DIR", str(tmp_path))
    cache = ModelCache()
    assert cache.cache_dir() == f"{tmp_path}/models"
    assert not (tmp_path / "models").exists()
    monkeypatch.delenv("PLOVEN_CACHE_DIR")
    monkeypatch.setenv("XDG_CACHE_HOME", "/x")
    assert ModelCache().cache_dir() == "/x/ploven/models"


def test_constructors_refuse_arguments():
    with pytest.raises(TypeError):
        ModelCache("somewhere")  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        ProgressCallback(1)  # type: ignore[call-arg]

    class Takes(ProgressCallback):
        def __init__(self, label: str) -> None:
            self.label = label

    with pytest.raises(TypeError):
        Takes("x")


def test_with_dir_takes_text_paths_only(tmp_path):
    as_text = ModelCache.with_dir(str(tmp_path / "c"))
    as_path = ModelCache.with_dir(tmp_path / "c")
    assert as_text.cache_dir() == as_path.cache_dir() == str(tmp_path / "c")
    assert type(as_text.with_dir("x")) is ModelCache
    assert not (tmp_path / "c").exists()
    for bad in (b"/tmp", 3, None):
        with pytest.raises(TypeError):
            ModelCache.with_dir(bad)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        type("Sub", (ModelCache,), {})  # not a base class


def test_is_cached_and_paths(tmp_path):
    cache = ModelCache.with_dir(tmp_path)
    (tmp_path / "org" / "model" / "dir").mkdir(parents=True)
    (tmp_path / "org" / "model" / "empty").write_bytes(b"")
    assert cache.is_cached("org/model", "empty")
    assert not cache.is_cached("org/model", "dir")
    assert not cache.is_cached("org/model", "missing")
    with pytest.raises(TypeError):
        cache.is_cached("org/model", 1)  # type: ignore[arg-type]
    assert callable(cache.cache_dir)


def test_repr_quotes_the_root():
    assert repr(ModelCache.with_dir('/a"b\tc')) == 'ModelCache(cache_dir="/a\\"b\\tc")'
    assert repr(ModelCache.with_dir("/it's")) == "ModelCache(cache_dir=\"/it's\")"


def test_cache_error_family():
    assert issubclass(CacheError, PlovenError)
    assert CacheError.__name__ == "CacheException"
    assert CacheError.__module__ == "ploven"


def test_signatures():
    assert str(inspect.signature(ModelCache.download)) == "(self, /, repo, file, progress=None)"
    assert str(inspect.signature(ModelCache.with_dir)) == "(path)"
    assert str(inspect.signature(ProgressCallback.on_progress)) == "(self, /, downloaded, total=None)"


def test_progress_base_checks_its_counts():
    callback = ProgressCallback()
    assert callback.on_progress(5) is None
    assert callback.on_progress(5, total=None) is None
    assert callback.on_progress(downloaded=0, total=0) is None
    with pytest.raises(TypeError):
        callback.on_progress("5")  # type: ignore[arg-type]
    with pytest.raises(OverflowError):
        callback.on_progress(-1)
    with pytest.raises(OverflowError):
        callback.on_progress(1, 2**64)


async def test_a_cached_file_is_returned_without_the_hub(tmp_path):
    (tmp_path / "org" / "model").mkdir(parents=True)
    (tmp_path / "org" / "model" / "config.json").write_text("{}")
    cache = ModelCache.with_dir(tmp_path)
    calls = []
    path = await cache.download("org/model", "config.json", lambda d, t: calls.append((d, t)))
    assert isinstance(path, str)
    assert path == f"{tmp_path}/org/model/config.json"
    assert calls == []


@pytest.mark.parametrize("repo,file", [("org/model", "../x"), ("org/model", "/etc/passwd"), ("../org", "a")])
async def test_names_that_leave_the_cache_are_refused(tmp_path, repo, file):
    cache = ModelCache.with_dir(tmp_path / "c")
    with pytest.raises(CacheError, match="^failed to download model: invalid "):
        await cache.download(repo, file)
    assert not (tmp_path / "c").exists()


def test_download_checks_arguments_at_once(tmp_path):
    cache = ModelCache.with_dir(tmp_path)
    with pytest.raises(TypeError):
        cache.download(1, "a")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        cache.download("a")  # type: ignore[call-arg]


def test_download_needs_a_running_loop(tmp_path):
    with pytest.raises(RuntimeError):
        ModelCache.with_dir(tmp_path).download("org/model", "a")
