"""The file-service content stores from Python: the four factories against the mock's file routes."""

import pytest

import ploven
from ploven import ContentKind, ContentStore

PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"

FACTORIES = [
    ("openai_files", "/v1"),
    ("anthropic_files", "/v1"),
    ("gemini_files", ""),
    ("fal_storage", ""),
]


@pytest.mark.parametrize("factory, path", FACTORIES)
async def test_factories_round_trip_against_the_mock(mock, tmp_path, factory, path):
    store = getattr(ContentStore, factory)("sk-secret-key", base_url=mock.base_url + path)
    assert "sk-secret-key" not in repr(store)
    assert repr(store).startswith("ContentStore(") and mock.base_url in repr(store)
    handle = await store.put(PNG, display_name="p.png")
    assert (handle.kind, handle.mime_type, handle.byte_size, handle.display_name) == (
        ContentKind.Image, "image/png", len(PNG), "p.png")
    source = await store.resolve(handle)
    assert source["type"] in ("provider_file", "url")
    file = tmp_path / "doc.pdf"
    file.write_bytes(b"%PDF-1.4 tiny")
    from_path = await store.put(file)
    assert from_path.display_name == "doc.pdf" and from_path.kind is ContentKind.Document
    if factory == "gemini_files":
        with pytest.raises(ploven.UnsupportedError):
            await store.fetch_bytes(handle)
    else:
        assert await store.fetch_bytes(handle) == PNG
        assert b"".join([chunk async for chunk in await store.fetch_stream(from_path)]) == b"%PDF-1.4 tiny"
    await store.delete(handle)
    # The key travelled only in its header, never in a URL.
    for request in mock.log():
        assert "sk-secret-key" not in request.path + request.query


async def test_factory_arguments():
    store = ContentStore.openai_files(api_key="k")
    assert "https://api.openai.com/v1" in repr(store)
    assert "https://api.anthropic.com/v1" in repr(ContentStore.anthropic_files("k", base_url=None))
    with pytest.raises(TypeError):
        ContentStore.gemini_files("k", "https://x")  # base_url is keyword-only
    with pytest.raises(TypeError):
        ContentStore.fal_storage()
    with pytest.raises(TypeError):
        ContentStore.fal_storage(b"k")


async def test_errors_map_to_python_classes(mock):
    store = ContentStore.openai_files("k", base_url=mock.base_url + "/v1")
    mock.script("POST", "/v1/files", {"status": 401, "body": "no"})
    with pytest.raises(ploven.AuthError):
        await store.put(b"x")
    with pytest.raises(ploven.UnsupportedError):
        await store.put("https://example.com/a.png")
    fal = ContentStore.fal_storage("k", base_url=mock.base_url)
    handle = await fal.put("file:///etc/passwd")  # a reference is kept, never fetched
    with pytest.raises(ploven.PlovenError, match="not an http"):
        await fal.fetch_bytes(handle)
