"""Content kinds and handles, the content store class and its factories, byte streams both ways,
Python-implemented stores and the tool-input schema builders."""

import asyncio
import contextlib
import gc
import pathlib

import pytest

import ploven
from ploven import AsyncByteIter, ContentHandle, ContentKind, ContentStore

PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"


# ---- ContentKind ----


def test_kind_forms_equality_and_lookups():
    assert repr(ContentKind.ThreeDModel) == "ContentKind.three_d_model"
    assert str(ContentKind.ThreeDModel) == "three_d_model"
    assert int(ContentKind.ThreeDModel) == 4
    assert ContentKind.ThreeDModel.name_str == "three_d_model"
    assert ContentKind.Image == 0 and ContentKind.Cad == 5 and ContentKind.Image == False  # noqa: E712
    assert ContentKind.Image != "image"
    assert ContentKind.from_str("cad") is ContentKind.Cad
    with pytest.raises(ValueError, match=r"^unknown content kind: 'Image'$"):
        ContentKind.from_str("Image")
    with pytest.raises(TypeError, match="value"):
        ContentKind.from_str(1)  # type: ignore[arg-type]
    for mime, kind in [
        ("IMAGE/PNG", ContentKind.Image),
        ("text/plain", ContentKind.Code),
        ("text/html; charset=utf-8", ContentKind.Code),
        ("application/json", ContentKind.Data),
        ("application/octet-stream", ContentKind.Other),
        ("image", ContentKind.Image),
        ("application/vnd.ms-pki.stl", ContentKind.Cad),
    ]:
        assert ContentKind.from_mime(mime) is kind, mime
    for ext, kind in [("PNG", ContentKind.Image), ("Jpg", ContentKind.Image), (".png", ContentKind.Other),
                      ("tar.gz", ContentKind.Other), ("", ContentKind.Other), ("stl", ContentKind.ThreeDModel)]:
        assert ContentKind.from_extension(ext) is kind, ext


def test_kind_has_no_constructor_hash_or_ordering():
    with pytest.raises(TypeError):
        ContentKind()  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        {ContentKind.Image, ContentKind.Audio}
    with pytest.raises(TypeError):
        ContentKind.Image < ContentKind.Audio  # type: ignore[operator]
    with pytest.raises(TypeError):
        class Sub(ContentKind):  # type: ignore[misc]
            pass


# ---- ContentHandle ----


def test_handle_fields_repr_and_refusals():
    handle = ContentHandle("h1", ContentKind.Image, mime_type="image/png", byte_size=2048)
    assert repr(handle) == (
        "ContentHandle(id='h1', kind=image, mime_type=Some(\"image/png\"), byte_size=Some(2048), display_name=None)"
    )
    bare = ContentHandle("it's", ContentKind.Audio)
    assert repr(bare) == "ContentHandle(id='it's', kind=audio, mime_type=None, byte_size=None, display_name=None)"
    assert bare.kind is ContentKind.Audio
    assert repr(ContentHandle("x", ContentKind.Other, display_name='a"b\n')).endswith('display_name=Some("a\\"b\\n"))')
    with pytest.raises(AttributeError):
        bare.kind = ContentKind.Image  # type: ignore[misc]
    with pytest.raises(TypeError, match="kind"):
        ContentHandle("x", "image")  # type: ignore[arg-type]
    with pytest.raises(OverflowError):
        ContentHandle("x", ContentKind.Image, byte_size=-1)
    with pytest.raises(TypeError, match="byte_size"):
        ContentHandle("x", ContentKind.Image, byte_size=1.5)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        ContentHandle("x", ContentKind.Image, "image/png")  # type: ignore[misc]
    assert ContentHandle("x", ContentKind.Image) != ContentHandle("x", ContentKind.Image)


# ---- ContentStore: built-in backends ----


async def test_in_memory_store_round_trip():
    store = ContentStore.in_memory()
    handle = await store.put(b"hello", kind=ContentKind.Other)
    assert handle.id.startswith("ploven_") and handle.byte_size == 5
    assert await store.resolve(handle) == {"data": "aGVsbG8=", "type": "base64"}
    assert await store.fetch_bytes(handle) == b"hello"
    assert [chunk async for chunk in await store.fetch_stream(handle)] == [b"hello"]
    png = await store.put(PNG, display_name="p.png")
    assert list((await store.metadata(png)).items()) == [
        ("kind", "image"), ("mime_type", "image/png"), ("byte_size", len(PNG)), ("display_name", "p.png")]
    await store.delete(handle)
    with pytest.raises(ploven.PlovenError, match="not found"):
        await store.fetch_bytes(handle)
    url = await store.put("https://example.com/a.mp4")
    assert url.kind is ContentKind.Video
    assert await store.resolve(url) == {"type": "url", "url": "https://example.com/a.mp4"}
    with pytest.raises(ploven.UnsupportedError):
        await store.fetch_bytes(url)


async def test_put_body_forms(tmp_path: pathlib.Path):
    seen = []

    async def put(body, hint):
        seen.append((body, hint))
        return ContentHandle("c", ContentKind.Other)

    async def unused(handle):
        raise AssertionError("not called")

    store = ContentStore.custom(put=put, resolve=unused, fetch_bytes=unused)
    for body in (b"hi", bytearray(b"hi"), [104, 105], memoryview(b"hi")):
        await store.put(body)
    assert all(entry == ({"type": "bytes", "data": [104, 105]}, {}) for entry in seen)
    seen.clear()
    await store.put(tmp_path / "f.txt", kind=ContentKind.Image, mime_type="image/png")
    await store.put("https://x")
    assert seen == [
        ({"type": "local_path", "path": str(tmp_path / "f.txt")}, {"mime_type": "image/png", "kind_hint": "image"}),
        ({"type": "url", "url": "https://x"}, {}),
    ]
    for bad in (1, {}, None, [256], [-1]):
        with pytest.raises(ValueError, match=r"^ContentStore body must be bytes, str \(URL\), or pathlib.Path$"):
            store.put(bad)
    with pytest.raises(TypeError, match="kind"):
        store.put(b"x", kind="image")  # type: ignore[arg-type]
    with pytest.raises(OverflowError):
        store.put(b"x", byte_size=-1)


async def test_local_file_store(tmp_path: pathlib.Path):
    root = tmp_path / "a" / "b"
    store = ContentStore.local_file(root)
    assert root.is_dir()
    handle = await store.put(PNG)
    resolved = await store.resolve(handle)
    assert resolved == {"path": str(root / f"{handle.id}.png"), "type": "file"}
    assert (root / f"{handle.id}.png").stat().st_mode & 0o777 == 0o600
    big = bytes(range(256)) * 1000
    big_handle = await store.put(big)
    chunks = [chunk async for chunk in await store.fetch_stream(big_handle)]
    assert b"".join(chunks) == big and len(chunks) > 1 and max(map(len, chunks)) <= 4096
    mine = tmp_path / "mine.txt"
    mine.write_bytes(b"keep me")
    registered = await store.put(mine)
    assert registered.display_name == "mine.txt"
    await store.delete(registered)
    assert mine.read_bytes() == b"keep me"
    await store.delete(handle)
    assert not (root / f"{handle.id}.png").exists()
    with pytest.raises(ploven.UnsupportedError):
        await store.put("https://x")
    plain = tmp_path / "plain"
    plain.write_text("x")
    with pytest.raises(ploven.PlovenError, match="^request failed: LocalFileContentStore: failed to create root"):
        ContentStore.local_file(plain / "below")


@pytest.mark.parametrize("named", [lambda d: f"{d}/victim\0/../elsewhere", lambda d: f"{d}/victim\0/../elsewhere".encode(),
                                   lambda d: pathlib.PurePath(f"{d}/victim\0/../elsewhere")], ids=["str", "bytes", "path"])
def test_a_root_holding_a_nul_is_refused_and_nothing_is_made(named, tmp_path: pathlib.Path):
    # The file system would take the path only up to the NUL, a directory other than the one named.
    with pytest.raises(ploven.PlovenError) as raised:
        ContentStore.local_file(named(tmp_path))
    assert str(raised.value) == (f"request failed: LocalFileContentStore: root '{tmp_path}/victim\\0/../elsewhere': "
                                 "path contains a NUL character")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("make, text", [
    (ContentStore.local_file, "LocalFileContentStore: file '{}': path contains a NUL character"),
    (lambda _: ContentStore.openai_files("k", base_url="http://127.0.0.1:9"),
     "OpenAiFilesStore: failed to read '{}': path contains a NUL character"),
], ids=["file", "service"])
async def test_a_local_path_holding_a_nul_is_refused_not_read_up_to_it(make, text, tmp_path: pathlib.Path):
    (tmp_path / "victim").write_bytes(b"not this one")
    store = make(tmp_path / "store")
    with pytest.raises(ploven.PlovenError) as raised:
        await store.put(pathlib.PurePath(f"{tmp_path}/victim\0/../elsewhere"))
    assert str(raised.value) == "request failed: " + text.format(f"{tmp_path}/victim\\0/../elsewhere")


@pytest.mark.parametrize("make", [lambda _: ContentStore.in_memory(), ContentStore.local_file], ids=["memory", "file"])
async def test_a_handle_id_holding_a_nul_is_shown_whole(make, tmp_path: pathlib.Path):
    store = make(tmp_path)
    with pytest.raises(ploven.PlovenError) as raised:
        await store.fetch_bytes(ContentHandle("abc\0def", ContentKind.Image))
    assert str(raised.value).endswith("ContentStore: handle 'abc\\0def' not found")


# ---- the base class and subclasses ----


async def test_base_without_backend_and_subclasses():
    base = ContentStore()
    assert repr(base) == "ContentStore(<subclass>)"
    handle = ContentHandle("x", ContentKind.Other)
    for name in ("resolve", "fetch_bytes", "fetch_stream", "metadata", "delete"):
        with pytest.raises(NotImplementedError, match=f"^ContentStore subclass must override `{name}\\(\\)`$"):
            getattr(base, name)(handle)
    with pytest.raises(NotImplementedError, match="put"):
        base.put(object())
    with pytest.raises(TypeError):
        base.resolve(1)
    with pytest.raises(TypeError):
        ContentStore(1)  # type: ignore[call-arg]

    class Mine(ContentStore):
        async def put(self, body, **hints):  # type: ignore[override]
            with pytest.raises(NotImplementedError):
                super().put(body)
            return ContentHandle("mine", ContentKind.Data)

    assert (await Mine().put(b"x")).id == "mine"
    assert type(Mine.in_memory()) is ContentStore

    class WithInit(ContentStore):
        def __init__(self, value):
            self.value = value

    with pytest.raises(TypeError):
        WithInit(1)


# ---- Python-implemented stores ----


def make_store(**overrides):
    async def put(body, hint):
        return ContentHandle("c1", ContentKind.Other)

    async def resolve(handle):
        return {"type": "base64", "data": "aGk="}

    async def fetch_bytes(handle):
        return b"hi"

    callbacks = dict(put=put, resolve=resolve, fetch_bytes=fetch_bytes)
    callbacks.update(overrides)
    return ContentStore.custom(**callbacks)


def streaming_store(chunks):
    """A store whose fetch_stream (a plain callable returning an awaitable) answers the async iterator
    `chunks()` makes."""
    async def answer():
        return chunks()

    return make_store(fetch_stream=lambda handle: answer())


HANDLE = ContentHandle("h", ContentKind.Image, mime_type="image/png", byte_size=3, display_name="d")


async def test_custom_store_round_trip_and_defaults():
    store = make_store()
    assert repr(store) == 'ContentStore(CustomContentStore { name: "custom", .. })'
    assert repr(make_store(name="mine")) == 'ContentStore(CustomContentStore { name: "mine", .. })'
    assert await store.resolve(HANDLE) == {"data": "aGk=", "type": "base64"}
    assert await store.metadata(HANDLE) == {"kind": "image", "mime_type": "image/png", "byte_size": 3, "display_name": "d"}
    assert [c async for c in await store.fetch_stream(HANDLE)] == [b"hi"]
    assert await store.delete(HANDLE) is None


@pytest.mark.parametrize(
    "overrides, operation, message",
    [
        ({"put": lambda b, h: asyncio.sleep(0, {"id": "x"})}, "put",
         "custom error: put() must return a ContentHandle: TypeError"),
        ({"resolve": lambda h: asyncio.sleep(0, {"type": "nope"})}, "resolve",
         "custom error: resolve() result is not a valid MediaSource: "),
        ({"resolve": lambda h: asyncio.sleep(0, None)}, "resolve",  # a null is described as "null"
         "custom error: resolve() result is not a valid MediaSource: invalid type: null, expected internally "
         "tagged enum ImageSource"),
        ({"resolve": lambda h: asyncio.sleep(0, {"type": "url", "url": None})}, "resolve",
         "custom error: resolve() result is not a valid MediaSource: invalid type: null, expected a string"),
        ({"resolve": lambda h: asyncio.sleep(0, {1, 2})}, "resolve",
         "custom error: failed to convert resolve() result from Python objects: "),
        ({"fetch_bytes": lambda h: asyncio.sleep(0, "text")}, "fetch_bytes",
         "custom error: fetch_bytes() must return bytes: "),
        ({"fetch_bytes": lambda h: b"not awaitable"}, "fetch_bytes", "custom error: fetch_bytes raised: TypeError"),
        ({"put": 5}, "put", "custom error: put dispatch failed: TypeError"),
        ({"fetch_stream": lambda h: asyncio.sleep(0, "text")}, "fetch_stream",
         "custom error: fetch_stream() must return bytes or AsyncIterator[bytes]"),
    ],
)
async def test_custom_store_failures(overrides, operation, message):
    store = make_store(name="named", **overrides)
    call = getattr(store, operation)
    with pytest.raises(ploven.ProviderError) as raised:
        await (call(b"x") if operation == "put" else call(HANDLE))
    assert str(raised.value).startswith(message)
    assert raised.value.provider == "custom" and raised.value.status is None


async def test_custom_store_raised_exception_text():
    async def resolve(handle):
        raise ValueError("boom")

    with pytest.raises(ploven.ProviderError, match=r"^custom error: resolve raised: ValueError: boom$"):
        await make_store(resolve=resolve).resolve(HANDLE)


async def test_custom_fetch_bytes_results_and_stream_fallback():
    for value in (bytearray(b"ab"), [97, 98], memoryview(b"ab")):
        store = make_store(fetch_bytes=lambda h, v=value: asyncio.sleep(0, v))
        assert await store.fetch_bytes(HANDLE) == b"ab"
        assert [c async for c in await store.fetch_stream(HANDLE)] == [b"ab"]


async def test_custom_fetch_stream_from_async_iterators():
    async def three():
        for chunk in (b"a", b"", b"bc"):
            yield chunk

    async def failing():
        yield b"one"
        raise ValueError("x")

    async def wrong():
        yield b"ok"
        yield "text"

    store = streaming_store(three)
    assert [c async for c in await store.fetch_stream(HANDLE)] == [b"a", b"", b"bc"]

    stream = await streaming_store(failing).fetch_stream(HANDLE)
    assert await stream.__anext__() == b"one"
    with pytest.raises(ploven.PlovenError, match=r"^request failed: Python async iterator raised: ValueError: x$"):
        await stream.__anext__()
    for _ in range(2):
        with pytest.raises(StopAsyncIteration, match="stream exhausted"):
            await stream.__anext__()

    stream = await streaming_store(wrong).fetch_stream(HANDLE)
    assert await stream.__anext__() == b"ok"
    with pytest.raises(ploven.PlovenError, match=r"^request failed: failed to extract chunk: TypeError: async iterator"):
        await stream.__anext__()

    class NoAnext:
        def __aiter__(self):
            return object()

    stream = await make_store(fetch_stream=lambda h: asyncio.sleep(0, NoAnext())).fetch_stream(HANDLE)
    with pytest.raises(ploven.PlovenError, match=r"^request failed: __anext__ dispatch failed: AttributeError"):
        await stream.__anext__()


async def test_custom_fetch_stream_keeps_chunks_and_order_through_batches():
    class Tagged(bytes):
        pass

    # More chunks than the channels hold, of odd sizes, in every accepted form: each arrives whole, in
    # order, as a plain bytes object.
    sent = [bytes([i % 251]) * (i * 37 % 1001) for i in range(60)]
    forms = [Tagged(sent[1]), bytearray(sent[2]), memoryview(sent[3]), list(sent[4])]

    async def chunks():
        for i, chunk in enumerate(sent):
            yield forms[i - 1] if 1 <= i <= len(forms) else chunk
            if i % 7 == 0:
                await asyncio.sleep(0)

    received = [c async for c in await streaming_store(chunks).fetch_stream(HANDLE)]
    assert received == sent
    assert {type(c) for c in received} == {bytes}


async def test_byte_iter_is_made_by_the_runtime_only():
    async def chunks():
        yield b"a"
        yield b"b"

    stream = await streaming_store(chunks).fetch_stream(HANDLE)
    assert isinstance(stream, AsyncByteIter)
    with pytest.raises(TypeError):
        AsyncByteIter()  # type: ignore[call-arg]
    assert [c async for c in stream] == [b"a", b"b"]


async def test_byte_iter_serves_concurrent_readers_once_each():
    async def two():
        yield b"1"
        yield b"2"

    stream = await streaming_store(two).fetch_stream(HANDLE)
    got = await asyncio.gather(stream.__anext__(), stream.__anext__())
    assert sorted(got) == [b"1", b"2"]
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


async def test_a_cancelled_anext_loses_no_chunk():
    # The reader gives up while the source has nothing yet: the chunk that comes later goes to the next
    # reader, and the rest follow in order.
    release = asyncio.Event()

    async def late():
        await release.wait()
        yield b"first"
        yield b"second"

    stream = await streaming_store(late).fetch_stream(HANDLE)
    waiting = stream.__anext__()
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    release.set()
    assert [c async for c in stream] == [b"first", b"second"]


async def test_dropping_a_byte_iter_releases_the_python_generator():
    closed = asyncio.Event()
    produced = []

    class Source:
        def __init__(self):
            self.n = 0

        def __aiter__(self):
            return self

        async def __anext__(self):
            self.n += 1
            produced.append(self.n)
            return b"x" * 10

        def __del__(self):
            closed.set()

    stream = await make_store(fetch_stream=lambda h: asyncio.sleep(0, Source())).fetch_stream(HANDLE)
    assert await stream.__anext__() == b"xxxxxxxxxx"
    del stream
    # The engine drops the generator on a runtime thread; the module releases such references when it is
    # next entered, so poll with a cheap call until it is gone.
    async def released():
        while not closed.is_set():
            gc.collect()
            ContentKind.from_str("cad")
            await asyncio.sleep(0)

    await asyncio.wait_for(released(), 10)
    # Bounded read-ahead: the channels hold at most a few chunks ahead of the reader.
    assert len(produced) <= 16


@pytest.mark.parametrize("reading", ["to its end", "to its failure", "one chunk, then dropped"])
async def test_a_python_byte_stream_leaves_no_task_of_its_own_behind(reading):
    async def chunks():
        for _ in range(10):
            yield b"x"
        if reading == "to its failure":
            raise ValueError("x")

    others = asyncio.all_tasks()
    stream = await streaming_store(chunks).fetch_stream(HANDLE)
    if reading == "one chunk, then dropped":
        assert await stream.__anext__() == b"x"
        del stream
    else:
        with contextlib.suppress(ploven.PlovenError):
            assert [c async for c in stream] == [b"x"] * 10

    async def settled():
        while asyncio.all_tasks() - others - {asyncio.current_task()}:
            ContentKind.from_str("cad")  # lets the module release what the engine dropped
            await asyncio.sleep(0)

    await asyncio.wait_for(settled(), 10)


async def test_two_concurrent_fetches_run_the_callback_twice():
    both_in = asyncio.Event()
    inside = 0

    async def fetch_bytes(handle):
        nonlocal inside
        inside += 1
        if inside == 2:
            both_in.set()
        await both_in.wait()
        return b"ok"

    store = make_store(fetch_bytes=fetch_bytes)
    assert await asyncio.gather(store.fetch_bytes(HANDLE), store.fetch_bytes(HANDLE)) == [b"ok", b"ok"]


# ---- tool-input schemas ----


def test_schema_builders():
    fragment = ploven.content_ref_property(ContentKind.Image, "photo")
    assert list(fragment) == ["description", "type", "x-ploven-content-ref"]
    assert fragment == {"description": "photo", "type": "string", "x-ploven-content-ref": {"kind": "image"}}
    mesh = ploven.three_d_input("mesh", "m")
    assert list(mesh) == ["properties", "required", "type"]
    assert mesh["required"] == ["mesh"] and mesh["properties"]["mesh"]["x-ploven-content-ref"] == {"kind": "three_d_model"}
    assert ploven.file_input("f", "d")["properties"]["f"]["x-ploven-content-ref"]["kind"] == "document"
    assert ploven.cad_input("c", "d")["properties"]["c"]["x-ploven-content-ref"]["kind"] == "cad"
    assert ploven.image_input("i", "d") == ploven.content_ref_required_object("i", ContentKind.Image, "d")
    schema = ploven.content_ref_required_object(
        "doc", ContentKind.Document, "d",
        extra_properties={"zeta": {"b": 1, "a": (1, 2)}, "doc": "anything", "page": {"type": "integer"}, 1: "one"})
    assert list(schema["properties"]) == ["1", "doc", "page", "zeta"]
    assert schema["properties"]["doc"]["x-ploven-content-ref"] == {"kind": "document"}
    assert list(schema["properties"]["zeta"]) == ["a", "b"] and schema["properties"]["zeta"]["a"] == [1, 2]
    assert schema["required"] == ["doc"]
    assert ploven.content_ref_required_object("x", ContentKind.Data, "d", extra_properties={}) == \
        ploven.content_ref_required_object("x", ContentKind.Data, "d")
    assert ploven.image_input("", "d")["required"] == [""]
    with pytest.raises(TypeError, match="extra_properties"):
        ploven.content_ref_required_object("x", ContentKind.Data, "d", extra_properties=[])  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="kind"):
        ploven.content_ref_property("image", "d")  # type: ignore[arg-type]


# ---- bodies only engine callers make (through the test hooks) ----


async def test_streamed_and_provider_file_bodies_reach_python_callbacks():
    testing = ploven._testing
    received = []

    async def put(body, hint):
        entry = {key: value for key, value in body.items() if key != "stream"}
        if "stream" in body:
            assert isinstance(body["stream"], AsyncByteIter)
            entry["chunks"] = [chunk async for chunk in body["stream"]]
        received.append((list(body), entry, hint))
        return ContentHandle("p", ContentKind.Other)

    store = make_store(put=put)
    await testing.content_put_stream(store, [b"ab", b"", b"c"], 3)
    await testing.content_put_provider_file(store, "gemini", "files/1")
    assert received == [
        (["type", "stream", "size_hint"], {"type": "stream", "size_hint": 3, "chunks": [b"ab", b"", b"c"]}, {}),
        (["type", "provider", "id"], {"type": "provider_file", "provider": "gemini", "id": "files/1"}, {}),
    ]

    memory = ContentStore.in_memory()
    handle = await testing.content_put_stream(memory, [b"x", b"y"])
    assert await memory.fetch_bytes(handle) == b"xy"
    with pytest.raises(ploven.PlovenError, match="^request failed: broken$"):
        await testing.content_put_stream(memory, [b"x"], None, "broken")


def test_media_source_dicts_keep_the_table_order():
    from ploven import ImageSource

    assert list(ploven._testing.media_source_dict(ImageSource.url("u")).items()) == [("type", "url"), ("url", "u")]
    assert list(ploven._testing.media_source_dict(ImageSource.file("/p"))) == ["type", "path"]
