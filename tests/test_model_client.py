"""The model-server client: request dicts read into the documented payload bytes, replies decoded into
dicts, and every failure (argument, transport, status, undecodable payload, server error record) against a
grpcio stand-in model server (tests/support/model_server.py)."""

import asyncio
import socket
import struct

import grpc
import pytest

import ploven
from ploven import ControlPlaneError, ModelClient
from support.compact import Writer, hx
from support.model_server import ModelServerStandin, Raw, Status
from support.peer_certs import make_pki
from support.scripted import mutual_tls_standin, standin_fixtures


server, client = standin_fixtures(ModelServerStandin, ModelClient)


async def test_lifecycle_calls_send_and_read_the_documented_bytes(server, client):
    assert repr(client) == "ModelClient(...)"
    server.script("Load", hx("00 07"))
    server.script("Unload", hx("00 01"))
    server.script("IsLoaded", hx("00 01 01"), hx("00 01 00"), hx("00 01 02"))
    assert await client.load({"model_id": "m1", "other": object()}) == {"envelope_version": 7}
    assert await client.unload(request={"model_id": "m1"}) == {"envelope_version": 1}
    assert await client.is_loaded("m1") is True
    assert await client.is_loaded(model_id="m1") is False
    with pytest.raises(ControlPlaneError, match="^compact encoding failed: Found a bool that wasn't 0 or 1$"):
        await client.is_loaded("m1")
    for method in ("Load", "Unload", "IsLoaded"):
        assert server.payloads(method)[0] == hx("01 02 6D 31")

    server.script("LoadFromHf", hx("00 01 02"), hx("00 01 04"))
    assert await client.load_from_hf({"model_id": "a", "repo": "b"}) == {"envelope_version": 1,
                                                                         "chosen_backend": "tensorkit"}
    with pytest.raises(ControlPlaneError, match="^compact encoding failed: "):
        await client.load_from_hf({"model_id": "a", "repo": "b", "backend_hint": "llama_cpp",
                                   "memory_estimate_bytes": 300})
    assert server.payloads("LoadFromHf") == [hx("01 01 61 01 62 00 00 00 00 00 00"),
                                             hx("01 01 61 01 62 01 AC 02 01 03 00 00 00 00")]

    server.script("Status", hx("00 01 01 02 69 64 01 00 01 00 00"))
    assert await client.status() == await client.status("anything") == {
        "envelope_version": 1,
        "models": [{"id": "id", "loaded": True, "memory_estimate_bytes": 0, "pool": "gpu:0", "adapters": []}]}
    assert server.payloads("Status") == [b"\x01", b"\x01"]


async def test_adapter_calls(server, client):
    server.script("LoadAdapter", hx("00 01 01 78 80 08 01"), hx("00 01 01 78 80 08 03"))
    server.script("ListAdapters", hx("00 01 01 01 78 00 00 00 3F 02 2F 61 80 08"))
    server.script("UnloadAdapter", hx("00 01"))
    request = {"model_id": "m", "adapter_dir": "/a", "adapter_id": "x", "scale": 1}
    assert await client.load_adapter(request) == {"envelope_version": 1, "adapter_id": "x", "memory_bytes": 1024,
                                                  "mount_strategy": "rebuilt"}
    with pytest.raises(ControlPlaneError):
        await client.load_adapter(dict(request, scale=0.5))
    assert server.payloads("LoadAdapter") == [hx("01 01 6D 02 2F 61 01 78 00 00 80 3F"),
                                              hx("01 01 6D 02 2F 61 01 78 00 00 00 3F")]
    assert await client.list_adapters({"model_id": "m"}) == {
        "envelope_version": 1, "adapters": [{"adapter_id": "x", "scale": 0.5, "source_dir": "/a", "memory_bytes": 1024}]}
    assert await client.unload_adapter({"model_id": "m", "adapter_id": "x"}) == {"envelope_version": 1}
    assert server.payloads("UnloadAdapter") == [hx("01 01 6D 01 78")]
    assert server.payloads("ListAdapters") == [hx("01 01 6D")]


async def test_completion_request_and_reply(server, client):
    reply = Writer().u32(0).u32(1).string("hi").optional(None, int).optional(None, int).optional(None, int).bytes(b"")
    server.script("Complete", reply.done(), Writer().u32(0).u32(1).string("").varint(0).varint(0).varint(0)
                  .bytes(b"\xff").done())
    base = {"model_id": "m", "tags": {"b": "2", "a": "1"}, "temperature": 1, "max_tokens": 0}
    assert await client.complete(dict(base, messages=[])) == {
        "envelope_version": 1, "text": "hi", "prompt_tokens": None, "completion_tokens": None,
        "finish_reason": None, "tool_calls_json": ""}
    with pytest.raises(ValueError, match="^server returned non-UTF-8 tool_calls_json: .*index 0"):
        await client.complete(dict(base, messages=None, tags={"a": "1", "b": "2"}))
    first, second = server.payloads("Complete")
    assert first == second  # an empty message list and None send the same bytes; tags in key order
    w = Writer().u32(1).string("m").varint(0)
    w.optional(0, w.u32).optional(1.0, w.f32).optional(None, w.f32).varint(0).string("").string("")
    w.varint(2).string("a").string("1").string("b").string("2")
    assert first == w.done()


@pytest.mark.parametrize("method, request_dict, error, message", [
    ("complete", {"model_id": "m"}, KeyError, "missing required key 'messages'"),
    ("complete", {"messages": ({"role": "u", "text": "t"},), "model_id": "m"}, TypeError, "'messages' must be a list of dicts"),
    ("complete", {"messages": ["hi"], "model_id": "m"}, TypeError, "each entry in 'messages' must be a dict with 'role' and 'text'"),
    ("complete", {"messages": [{"text": "t"}]}, KeyError, "missing required key 'role'"),
    ("complete", {"messages": [{"role": None, "text": "t"}]}, TypeError, "'role' must be a string"),
    ("complete", {"messages": [], "model_id": "m", "temperature": "1"}, TypeError, "'temperature' must be a float"),
    ("complete", {"messages": [], "model_id": "m", "tags": {"a": 1}}, TypeError, "'tags' must be a dict[str, str]"),
    ("complete", {"messages": [], "model_id": "m", "stop": "x"}, TypeError, "'stop' must be a list of strings"),
    ("load", {}, KeyError, "missing required key 'model_id'"),
    ("load", {"model_id": None}, TypeError, "'model_id' must be a string"),
    ("load", {"model_id": "\ud800"}, TypeError, "'model_id' must be a string"),
    ("load_from_hf", {"backend_hint": 3}, TypeError, "'backend_hint' must be a string"),
    ("load_from_hf", {"backend_hint": "Auto"}, ValueError,
     "invalid backend_hint 'Auto'; expected one of 'auto', 'omniengine', 'tensorkit', 'llama_cpp'"),
    ("load_from_hf", {"model_id": "a", "repo": "b", "memory_estimate_bytes": 2**64}, TypeError,
     "'memory_estimate_bytes' must be an int"),
    ("load_from_hf", {"model_id": "a", "repo": "b", "memory_estimate_bytes": -1}, TypeError,
     "'memory_estimate_bytes' must be an int"),
    ("load_adapter", {"model_id": "m", "adapter_id": "x"}, KeyError, "missing required key 'adapter_dir'"),
    ("load_adapter", {"model_id": "m", "adapter_dir": "/a", "adapter_id": "x", "scale": None}, TypeError,
     "'scale' must be a float"),
    ("embed", {"model_id": "m"}, KeyError, "missing required key 'inputs'"),
    ("embed", {"inputs": "one", "model_id": "m"}, TypeError, "'inputs' must be a list of strings"),
    ("embed", {"inputs": [], "model_id": "m", "dimensions": 2**32}, TypeError, "'dimensions' must be an int"),
    ("transcribe", {"model_id": "m", "audio": "x", "mime": "a"}, TypeError, "'audio' must be bytes"),
    ("transcribe", {"model_id": "m", "audio": [256], "mime": "a"}, TypeError, "'audio' must be bytes"),
    ("transcribe", {"model_id": "m", "audio": b""}, KeyError, "missing required key 'mime'"),
    ("generate_music", {"model_id": "m", "prompt": "p", "duration_secs": "10"}, TypeError,
     "'duration_secs' must be a float"),
])
async def test_request_dicts_are_checked_at_the_call(server, client, method, request_dict, error, message):
    with pytest.raises(error) as raised:
        getattr(client, method)(request_dict)
    assert raised.value.args[0] == message
    assert server.requests == []


async def test_argument_errors_name_the_argument(client):
    with pytest.raises(TypeError, match="request"):
        client.load([("model_id", "m")])
    for call in (lambda: client.is_loaded(1), lambda: client.status(2)):
        with pytest.raises(TypeError, match="model_id"):
            call()


async def test_media_calls(server, client):
    server.script("Embed", Writer().u32(0).u32(1).varint(2).varint(1).f32(0.5).varint(0).optional(None, int).done())
    server.script("GenerateImage", Writer().u32(0).u32(1).varint(1).string("image/png").bytes(b"\x89P").done())
    music = Writer().u32(0).u32(7).string("audio/wav").bytes(b"RIFF")
    server.script("GenerateMusic", music.optional(32000, music.u32).done())
    server.script("Transcribe", Writer().u32(0).u32(1).string("t").optional(None, int).bytes(b"not json").done(),
                  Writer().u32(0).u32(1).string("t").optional(None, int).bytes(b"\xc3").done())
    assert await client.embed({"inputs": ("a", "b"), "model_id": "m"}) == {
        "envelope_version": 1, "vectors": [[0.5], []], "prompt_tokens": None}
    assert await client.generate_image({"model_id": "m", "prompt": "p", "seed": 2**64 - 1}) == {
        "envelope_version": 1, "images": [{"mime": "image/png", "data": b"\x89P"}]}
    assert (await client.generate_music({"model_id": "m", "prompt": "p", "duration_secs": 10}))["sample_rate_hz"] == 32000
    assert (await client.transcribe({"model_id": "m", "audio": bytearray(b"ab"), "mime": "audio/wav"}))[
        "segments_json"] == "not json"
    with pytest.raises(ValueError, match="^server returned non-UTF-8 segments_json: "):
        await client.transcribe({"model_id": "m", "audio": [1, 2], "mime": "audio/wav"})
    assert server.payloads("Embed")[0] == Writer().u32(1).string("m").varint(2).string("a").string("b").optional(
        None, int).string("").done()
    assert server.payloads("GenerateMusic")[0].endswith(struct.pack("<f", 10.0) + b"\x00\x00")
    assert server.payloads("Transcribe") == [Writer().u32(1).string("m").bytes(b"ab").string("audio/wav")
                                             .optional(None, int).string("").done(),
                                             Writer().u32(1).string("m").bytes(b"\x01\x02").string("audio/wav")
                                             .optional(None, int).string("").done()]


async def test_failures_of_the_call(server, client):
    server.script("Load", hx("01 05 09") + b"not found" + b"\x00", Status(grpc.StatusCode.NOT_FOUND, 'no "m"'),
                  Raw(b""), hx("02"), hx("00 01"))
    with pytest.raises(ControlPlaneError, match=r"^model rpc error \(code 5\): not found$"):
        await client.load({"model_id": "m"})
    with pytest.raises(ControlPlaneError) as raised:
        await client.load({"model_id": "m"})
    assert str(raised.value) == ("rpcstack transport error: code: 'Some requested entity was not found', "
                                 "message: \"no \\\"m\\\"\"")
    with pytest.raises(ControlPlaneError, match="^compact encoding failed: Hit the end of buffer, expected more data$"):
        await client.load({"model_id": "m"})
    with pytest.raises(ControlPlaneError, match="^compact encoding failed: "):
        await client.load({"model_id": "m"})
    assert await client.load({"model_id": "m"}) == {"envelope_version": 1}  # still usable
    assert issubclass(ControlPlaneError, ploven.PlovenError) and ControlPlaneError.__name__ == "ControlPlaneException"


async def test_a_long_error_text_arrives_cut(server, client):
    # 64 KiB of text is far past gRPC's default bound on a reply's metadata (8 KiB).
    server.script("Load", Status(grpc.StatusCode.NOT_FOUND, "E" * 65536))
    with pytest.raises(ControlPlaneError) as raised:
        await client.load({"model_id": "m"})
    assert str(raised.value) == ("rpcstack transport error: code: 'Some requested entity was not found', "
                                 'message: "' + "E" * 4096 + ' ... [truncated 61440 bytes]"')


async def test_connect_failures(tmp_path):
    with pytest.raises(ControlPlaneError, match="^rpcstack transport error: invalid endpoint URI: empty string$"):
        await ModelClient.connect("")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with pytest.raises(ControlPlaneError, match="^rpcstack transport error: connect: "):
        await ModelClient.connect(f"http://127.0.0.1:{port}")
    with pytest.raises(ValueError, match="^client_cert and client_key must be supplied together$"):
        ModelClient.connect_with_tls("https://127.0.0.1:1", ca_cert="x", client_cert="y")
    missing = tmp_path / "ca.pem"
    # The CA file is read first: an endpoint that does not parse is not looked at before it.
    for endpoint in ("https://127.0.0.1:1", ""):
        with pytest.raises(ControlPlaneError) as raised:
            await ModelClient.connect_with_tls(endpoint, ca_cert=str(missing))
        assert str(raised.value) == (f"TLS configuration error: failed to read CA cert {missing}: "
                                     "No such file or directory (os error 2)"), endpoint
    missing.write_text("not a certificate")
    with pytest.raises(ControlPlaneError) as raised:
        await ModelClient.connect_with_tls("", ca_cert=str(missing), client_cert=str(tmp_path / "c.pem"),
                                           client_key=str(tmp_path / "k.pem"))
    assert str(raised.value).startswith(f"TLS configuration error: failed to read client cert {tmp_path / 'c.pem'}: ")
    with pytest.raises(ControlPlaneError, match="^rpcstack transport error: invalid endpoint URI: empty string$"):
        await ModelClient.connect_with_tls("", ca_cert=str(missing))


async def test_tls_connection(tmp_path):
    with mutual_tls_standin(ModelServerStandin, tmp_path) as (standin, pki):
        standin.script("Load", hx("00 01"))
        client = await ModelClient.connect_with_tls(f"https://127.0.0.1:{standin.port}", ca_cert=str(pki["ca"]),
                                                    client_cert=str(pki["client_cert"]),
                                                    client_key=str(pki["client_key"]))
        assert await client.load({"model_id": "m"}) == {"envelope_version": 1}
        other = make_pki(tmp_path, "other")
        with pytest.raises(ControlPlaneError, match="^rpcstack transport error: connect: "):
            await ModelClient.connect_with_tls(f"https://127.0.0.1:{standin.port}", ca_cert=str(other["ca"]))


NOT_READY = "rpcstack transport error: code: 'Unknown error', message: \"Service was not ready: transport error\""


async def test_a_stopped_server_fails_calls_as_not_ready_and_the_first_call_after_its_return_succeeds():
    standin = ModelServerStandin()
    port = standin.port
    client = await ModelClient.connect(standin.endpoint)
    standin.script("Load", hx("00 01"))
    assert await client.load({"model_id": "m"}) == {"envelope_version": 1}
    standin.close()
    # The first call may still find the connection up and fail on it; the one after it finds none.
    with pytest.raises(ControlPlaneError):
        await client.load({"model_id": "m"})
    for call in (lambda: client.load({"model_id": "m"}), lambda: client.upload_blob(no_pieces()),
                 lambda: client.fetch_blob({"blob_id": "b"}).__anext__()):
        with pytest.raises(ControlPlaneError) as raised:
            await call()
        assert str(raised.value) == NOT_READY
    standin = ModelServerStandin(port=port)
    try:
        standin.script("Load", hx("00 02"))
        standin.script("UploadBlob", hx("00 01 00 00"))
        assert await client.load({"model_id": "m"}) == {"envelope_version": 2}
        assert await client.upload_blob(no_pieces()) == {"envelope_version": 1, "blob_id": "", "bytes_received": 0}
    finally:
        standin.close()


async def no_pieces():
    return
    yield b""


def delta(text: str) -> bytes:
    return Writer().u32(0).u32(0).u32(1).string(text).done()


async def test_stream_complete_yields_chunks_until_the_server_ends(server, client):
    done = Writer().u32(0).u32(1).u32(1).optional(None, int).optional(None, int).optional(None, int).done()
    server.script("StreamComplete", delta("Hel"), hx("01 05 01") + b"x" + b"\x00", Writer().u32(0).u32(2).done(),
                  delta("lo"), done)
    stream = client.stream_complete({"messages": [{"role": "user", "text": "hi"}], "model_id": "m"})
    assert server.payloads("StreamComplete") == []  # nothing is sent before the first advance
    assert await stream.__anext__() == {"kind": "delta", "envelope_version": 1, "text": "Hel"}
    with pytest.raises(ControlPlaneError, match=r"^model rpc error \(code 5\): x$"):
        await stream.__anext__()
    with pytest.raises(ControlPlaneError, match="^compact encoding failed: "):
        await stream.__anext__()
    rest = [chunk async for chunk in stream]
    assert rest == [{"kind": "delta", "envelope_version": 1, "text": "lo"},
                    {"kind": "done", "envelope_version": 1, "prompt_tokens": None, "completion_tokens": None,
                     "finish_reason": None}]
    for _ in range(2):
        with pytest.raises(StopAsyncIteration, match="^stream exhausted$"):
            await stream.__anext__()
    assert len(server.payloads("StreamComplete")) == 1
    with pytest.raises(KeyError, match="messages"):
        client.stream_complete({"model_id": "m"})


async def test_fetch_blob_yields_data_frames(server, client):
    start = Writer().u32(0).u32(0).u32(1).string("b").optional(None, int)
    start.optional("text/plain", start.string)
    data = [Writer().u32(0).u32(1).u32(1).bytes(piece).done() for piece in (b"ab", b"")]
    server.script("FetchBlob", start.done(), *data, data[0], Status(grpc.StatusCode.DATA_LOSS, "cut"))
    stream = client.fetch_blob({"blob_id": "b", "offset": 3})
    assert repr(stream) == "FetchBlobStream(...)" and stream.__aiter__() is stream
    assert [await stream.__anext__() for _ in range(3)] == [b"ab", b"", b"ab"]
    with pytest.raises(ControlPlaneError, match="^rpcstack transport error: code: 'Unrecoverable data loss"):
        await stream.__anext__()
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    request = Writer().u32(1).string("b")
    request.optional(3, request.u64).optional(None, request.u32)
    assert server.payloads("FetchBlob") == [request.done()]
    with pytest.raises(TypeError, match="^'offset' must be an int$"):
        client.fetch_blob({"blob_id": "b", "offset": -1})


def blob_start(size=None):
    w = Writer().u32(0).u32(0).u32(1).string("b")
    return w.optional(size, w.u64).optional(None, w.string).done()


def blob_data(piece):
    return Writer().u32(0).u32(1).u32(1).bytes(piece).done()


BLOB_END = Writer().u32(0).u32(2).u32(1).done()


@pytest.mark.parametrize("frames, pieces, broken", [
    ([blob_start(3), blob_data(b"ab"), blob_data(b"c"), BLOB_END], [b"ab", b"c"], None),
    ([blob_start(), blob_data(b"ab"), BLOB_END], [b"ab"], None),  # no size announced: none to check
    ([blob_start(1 << 30), BLOB_END], [], "0 bytes received, 1073741824 announced"),
    ([blob_start(1 << 30)], [], "0 bytes received, 1073741824 announced"),  # the stream ends without End
    ([blob_start(3), blob_data(b"ab"), blob_data(b"x" * (1 << 20)), BLOB_END], [b"ab"],
     "1048578 bytes received, 3 announced"),
    ([blob_start(4), blob_data(b"ab"), BLOB_END], [b"ab"], "2 bytes received, 4 announced"),
    ([blob_data(b"ab"), blob_start(2), BLOB_END], [], "Data frame before Start"),
    ([blob_start(2), blob_data(b"ab"), BLOB_END, blob_data(b"late")], [b"ab"], "Data frame after End"),
], ids=["announced", "unannounced", "nothing sent", "no End", "more sent", "fewer sent", "Data first",
        "Data after End"])
async def test_a_blob_out_of_order_or_of_the_wrong_size_fails(server, client, frames, pieces, broken):
    server.script("FetchBlob", *frames)
    stream = client.fetch_blob({"blob_id": "b"})
    got = [await stream.__anext__() for _ in pieces]
    assert got == pieces
    if broken:
        with pytest.raises(ControlPlaneError) as raised:
            await stream.__anext__()
        assert str(raised.value) == "rpcstack transport error: blob stream broken: " + broken
    with pytest.raises(StopAsyncIteration, match="^stream exhausted$"):
        await stream.__anext__()


async def test_a_stream_that_cannot_open_fails_once_then_ends(server, client):
    server.script("FetchBlob", Status(grpc.StatusCode.NOT_FOUND, "no blob"))
    stream = client.fetch_blob({"blob_id": "missing"})
    with pytest.raises(ControlPlaneError, match="Some requested entity was not found"):
        await stream.__anext__()
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


async def test_mutated_replies_decode_or_fail_cleanly(server, client):
    import random
    rng = random.Random(7)
    sample = hx("00 01 02 02 69 64 01 05 01 00 01 01 78 00 00 00 3F 02 2F 61 80 08 01 6D 00 07 02 00")
    replies = [sample[:cut] for cut in range(len(sample))]
    for _ in range(150):
        mutated = bytearray(sample)
        for _ in range(rng.randint(1, 3)):
            mutated[rng.randrange(len(mutated))] = rng.randrange(256)
        replies.append(bytes(mutated))
    server.script("Status", *replies, sample)
    for _ in replies:
        try:
            result = await client.status()
        except ControlPlaneError as error:
            assert str(error).startswith(("compact encoding failed: ", "model rpc error"))
        else:
            assert isinstance(result["models"], list)


STREAM_CANCEL_CHILD = """
    import asyncio, json, sys, threading
    sys.path[:0] = [sys.argv[1]]
    import ploven
    from support.compact import Writer
    from support.model_server import ModelServerStandin
    from support.scripted import Gate, Headers

    def delta(text):
        return Writer().u32(0).u32(0).u32(1).string(text).done()
    def data(piece):
        return Writer().u32(0).u32(1).u32(1).bytes(piece).done()
    START = Writer().u32(0).u32(0).u32(1).string("b").optional(None, int).optional(None, int).done()
    END = Writer().u32(0).u32(2).u32(1).done()
    STREAMS = {"stream_complete": ("StreamComplete", [delta("a"), delta("b")], {"messages": [], "model_id": "m"}),
               "fetch_blob": ("FetchBlob", [START, data(b"a"), data(b"b"), END], {"blob_id": "b"})}

    def shown(value):
        return value["text"] if isinstance(value, dict) else value.decode()

    async def case(client, server, method, when):
        grpc_method, items, request = STREAMS[method]
        gate = threading.Event()
        head, rest = (items[:2], items[2:]) if method == "fetch_blob" else (items[:1], items[1:])
        script = {"opening": [Gate(gate), *items], "waiting": [Headers(), Gate(gate), *items],
                  "after an item": [*head, Gate(gate), *rest]}[when]
        server.script(grpc_method, *script)
        stream = getattr(client, method)(request)
        got = [shown(await stream.__anext__())] if when == "after an item" else []
        try:
            await asyncio.wait_for(stream.__anext__(), 0.05)  # the server holds the stream: this times out
            got.append("no timeout")
        except asyncio.TimeoutError:
            got.append("timeout")
        gate.set()
        while True:
            try:
                got.append(shown(await stream.__anext__()))
            except StopAsyncIteration as end:
                got.append(str(end))
                return got

    async def main():
        server = ModelServerStandin()
        client = await ploven.ModelClient.connect(server.endpoint)
        out = {}
        for method in STREAMS:
            for when in ("opening", "waiting", "after an item"):
                out[method + ", " + when] = await case(client, server, method, when)
        server.close()
        print(json.dumps(out))

    asyncio.run(main())
"""


def test_a_cancelled_advance_loses_nothing_and_the_stream_goes_on():
    # Run in a child interpreter: an advance after a cancelled one used to abort the process.
    import json
    import os
    import subprocess
    import sys
    import textwrap
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(STREAM_CANCEL_CHILD),
                           os.path.dirname(os.path.abspath(__file__))], capture_output=True, text=True, timeout=120,
                          env=env)
    assert done.returncode == 0, done.stderr[-4000:]
    results = json.loads(done.stdout)
    for method in ("stream_complete", "fetch_blob"):
        assert results[method + ", opening"] == ["timeout", "a", "b", "stream exhausted"]
        assert results[method + ", waiting"] == ["timeout", "a", "b", "stream exhausted"]
        assert results[method + ", after an item"] == ["a", "timeout", "b", "stream exhausted"]


async def test_mutated_blob_streams_give_pieces_or_fail_cleanly(server, client):
    import random
    rng = random.Random(11)
    frames = [blob_start(5), blob_data(b"ab"), blob_data(b"cde"), BLOB_END]
    for _ in range(60):
        mutated = [bytearray(frame) for frame in frames]
        for _ in range(rng.randint(1, 3)):
            frame = rng.choice(mutated)
            frame[rng.randrange(len(frame))] = rng.randrange(256)
        server.script("FetchBlob", *map(bytes, mutated))
        stream = client.fetch_blob({"blob_id": "b"})
        while True:
            try:
                assert isinstance(await stream.__anext__(), bytes)
            except ControlPlaneError as error:
                assert str(error).startswith(("compact encoding failed: ", "model rpc error",
                                              "rpcstack transport error: blob stream broken: "))
            except StopAsyncIteration:
                break
