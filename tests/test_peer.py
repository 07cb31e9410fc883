"""Peers: the request and response records, the TLS loaders and the peer token, the gRPC peer server and
client against each other over loopback (plain, with a token, with TLS), the client against a grpcio
stand-in that answers crafted records, and the HTTP/JSON client against an aiohttp stand-in."""

import asyncio
import contextlib
import os
import pathlib
import re
import socket
import subprocess
import sys
import uuid
from concurrent import futures

import grpc
import pytest

import ploven
from ploven import (
    DerefRequest,
    DerefResponse,
    HttpPeerClient,
    PeerError,
    PeerRemoteRefDescriptor,
    PlovenPeerClient,
    PlovenPeerServer,
    ReleaseRequest,
    ReleaseResponse,
    SubWorkflowRequest,
    SubWorkflowResponse,
)
from support import compact
from support.http_peer import HttpPeerStandin, invoke_reply
from support.peer_certs import make_pki

T = ploven._testing
ECHO, FAIL, SLOW, STORE = (f"ploven.test.peer.{name}" for name in ("echo", "fail", "slow", "store"))
KEY = "0123456789abcdef0123456789abcdef"
CANONICAL = "01234567-89ab-cdef-0123-456789abcdef"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


async def wait_listening(port: int) -> None:
    """Polls until the port accepts connections (the server task binds it)."""
    for _ in range(2000):
        try:
            _, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.close()
            return
        except OSError:
            await asyncio.sleep(0.005)
    raise AssertionError(f"nothing listens on port {port}")


@pytest.fixture
async def peer_host():
    """The endpoint of a peer in a child process that serves the native test steps."""
    port = free_port()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    host = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).parent / "support" / "peer_host.py"), str(port)],
                            env=env)
    try:
        await wait_listening(port)
        yield f"http://127.0.0.1:{port}"
    finally:
        host.kill()
        host.wait()


@contextlib.asynccontextmanager
async def serving(node_id="node-a", server=None, **tls):
    """A peer server in this process (no steps registered) on a free loopback port; yields (server, port)."""
    server = server or PlovenPeerServer(node_id)
    port = free_port()
    task = asyncio.ensure_future(server.serve(f"127.0.0.1:{port}", **tls))
    try:
        await wait_listening(port)
        yield server, port
    finally:
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError, PeerError):
            await task


# ---- records ----

def test_sub_workflow_request_builds_its_wire_record():
    bare = SubWorkflowRequest("etl")
    assert (bare.workflow_name, bare.step_ids, bare.timeout_secs, bare.envelope_version) == ("etl", [], None, 1)
    assert bare.input_value() == {}
    full = SubWorkflowRequest("etl", ("a", "b"), {"b": 1, "a": [2], 1: None}, 30)
    assert full.step_ids == ["a", "b"]
    assert list(full.input_value().items()) == [("1", None), ("a", [2]), ("b", 1)]
    assert repr(full) == 'SubWorkflowRequest(workflow_name="etl", steps=2, timeout_secs=Some(30))'
    assert repr(SubWorkflowRequest('e"t', timeout_secs=0)) == 'SubWorkflowRequest(workflow_name="e\\"t", steps=0, timeout_secs=Some(0))'
    with pytest.raises(AttributeError):
        full.workflow_name = "x"


@pytest.mark.parametrize("args, error, name", [
    ((), TypeError, "workflow_name"),
    (("w", "ab"), TypeError, "step_ids"),
    (("w", None, [1]), TypeError, "input"),
    (("w", None, None, -1), OverflowError, None),
    (("w", None, None, 1.5), TypeError, "timeout_secs"),
])
def test_sub_workflow_request_refuses_bad_arguments(args, error, name):
    with pytest.raises(error) as raised:
        SubWorkflowRequest(*args)
    if name:
        assert name in str(raised.value)


def test_ref_requests_read_back_canonical_uuids():
    for form in (KEY, KEY.upper(), CANONICAL, "{" + CANONICAL + "}", "urn:uuid:" + CANONICAL):
        assert DerefRequest(form).ref_uuid == CANONICAL
        assert ReleaseRequest(ref_uuid=form).ref_uuid == CANONICAL
    assert repr(DerefRequest(KEY)) == f"DerefRequest(ref_uuid={CANONICAL})"
    with pytest.raises(PeerError, match="^invalid UUID: "):
        DerefRequest("xyz")


def test_small_responses_and_descriptor():
    assert repr(DerefResponse(b"")) == "DerefResponse(payload_len=0)"
    assert DerefResponse([104, 105]).payload == b"hi"
    assert DerefResponse(bytearray(b"ab")).payload == b"ab"
    with pytest.raises(TypeError, match="payload"):
        DerefResponse("hi")
    assert repr(ReleaseResponse(True)) == "ReleaseResponse(released=true)"
    with pytest.raises(TypeError, match="released"):
        ReleaseResponse(1)
    d = PeerRemoteRefDescriptor("n\"1", "", True)
    assert repr(d) == 'PeerRemoteRefDescriptor(origin_node_id="n\\"1", type_tag="", created_at_epoch_ms=1)'
    for bad, error in ((-1, OverflowError), (2**64, OverflowError), (1.0, TypeError)):
        with pytest.raises(error):
            PeerRemoteRefDescriptor("n", "t", bad)
    assert d != PeerRemoteRefDescriptor("n\"1", "", 1)
    for cls in (SubWorkflowResponse, PlovenPeerClient, HttpPeerClient):
        with pytest.raises(TypeError):
            cls()


# ---- TLS loaders and the token ----

def test_tls_loaders_read_files_in_order(tmp_path):
    empty = tmp_path / "empty.pem"
    empty.write_bytes(b"")
    assert ploven.load_client_tls(empty, str(empty), empty) is None
    assert ploven.load_server_tls(str(empty), empty, empty) is None
    missing = tmp_path / "missing.pem"
    with pytest.raises(PeerError) as raised:
        ploven.load_client_tls(missing, tmp_path / "also-missing", tmp_path / "gone")
    assert str(raised.value) == (f"TLS configuration error: failed to read client cert {missing}: "
                                 "No such file or directory (os error 2)")
    with pytest.raises(PeerError, match="^TLS configuration error: failed to read CA cert .*Is a directory"):
        ploven.load_server_tls(empty, empty, tmp_path)
    for bad in (1, b"/tmp/x"):
        with pytest.raises(TypeError, match="cert_pem_path"):
            ploven.load_client_tls(bad, empty, empty)


def test_peer_token_and_constants(monkeypatch):
    assert ploven.PEER_TOKEN_ENV == "PLOVEN_PEER_TOKEN" and ploven.ENVELOPE_VERSION == 1
    assert PeerError.__name__ == "PeerException" and issubclass(PeerError, ploven.PlovenError)
    monkeypatch.setenv("PLOVEN_PEER_TOKEN", "")
    assert ploven.resolve_peer_token() is None
    monkeypatch.setenv("PLOVEN_PEER_TOKEN", " tok ")
    assert ploven.resolve_peer_token() == " tok "
    monkeypatch.delenv("PLOVEN_PEER_TOKEN")
    assert ploven.resolve_peer_token() is None


# ---- server and client over loopback ----

async def test_invoke_deref_release_round_trip(peer_host):
    client = await PlovenPeerClient.connect(peer_host, "caller")
    assert repr(client) == "PlovenPeerClient(...)"
    echoed = await client.invoke_sub_workflow(SubWorkflowRequest("wf", [ECHO], {"x": [1, "two"]}))
    assert echoed.error is None and echoed.result_value() == {"x": [1, "two"]}
    assert echoed.state_values() == {} and echoed.remote_refs() == {}

    stored = await client.invoke_sub_workflow(SubWorkflowRequest("wf", [STORE], {"value": "payload"}))
    key = stored.result_value()
    refs = stored.remote_refs()
    assert list(refs) == [key] and repr(stored) == "SubWorkflowResponse(refs=1, error=None)"
    assert (refs[key].origin_node_id, refs[key].type_tag) == ("node-a", "ploven.test.bytes")
    assert await client.deref_session_ref(key.upper()) == b"payload"
    assert await client.deref_session_ref(key) == b"payload"
    assert await client.release_session_ref(key) is True
    assert await client.release_session_ref(key) is False
    with pytest.raises(PeerError) as raised:
        await client.deref_session_ref(key)
    assert str(raised.value) == ("conduit transport error: code: 'Some requested entity was not found', "
                                 f"message: \"session ref {key} not found\"")
    with pytest.raises(PeerError, match="^invalid UUID: "):
        client.deref_session_ref("xyz")


async def test_failures_of_the_run_and_of_the_call(peer_host):
    client = await PlovenPeerClient.connect(peer_host, "caller")
    failed = await client.invoke_sub_workflow(SubWorkflowRequest("wf", [FAIL]))
    assert failed.error.startswith("workflow error: ") and failed.result_value() is None
    late = await client.invoke_sub_workflow(SubWorkflowRequest("wf", [SLOW], {"sleep_ms": 10000}, timeout_secs=0))
    assert late.error == "workflow timed out after 0s"
    # a deadline too far off for the clock is no deadline: the run's result comes back
    for secs in (2**33, 10**10, 2**63, 2**64 - 1):
        waited = await client.invoke_sub_workflow(SubWorkflowRequest("wf", [SLOW], {"sleep_ms": 20}, timeout_secs=secs))
        assert (waited.error, waited.result_value()) == (None, {"sleep_ms": 20}), secs
    with pytest.raises(PeerError, match=r"Some requested entity was not found.*unknown step id `nope`"):
        await client.invoke_sub_workflow(SubWorkflowRequest("wf", [ECHO, "nope"]))
    # the client stays usable after a failed call
    assert (await client.invoke_sub_workflow(SubWorkflowRequest("wf", [ECHO], {"k": 1}))).result_value() == {"k": 1}


async def test_raw_calls_get_the_documented_statuses(peer_host):
    async with grpc.aio.insecure_channel(peer_host.removeprefix("http://")) as channel:
        async def call(method, payload, streaming=False):
            path = f"/ploven.peer.v1.PlovenPeer/{method}"
            stub = (channel.unary_stream if streaming else channel.unary_unary)(path)
            try:
                reply = stub(compact.envelope(payload))
                if streaming:
                    return [m async for m in reply]
                return compact.open_envelope(await reply)
            except grpc.aio.AioRpcError as error:
                return error.code(), error.details()

        key = uuid.UUID(KEY)
        assert await call("ReleaseSessionRef", compact.ref_request(key, version=2)) == (
            grpc.StatusCode.FAILED_PRECONDITION, "envelope version 2 is newer than supported 1")
        assert await call("ReleaseSessionRef", compact.ref_request(key, version=0) + b"extra") == b"\x01\x00"
        code, details = await call("DerefSessionRef", b"")
        assert code == grpc.StatusCode.INVALID_ARGUMENT and details.startswith("compact decode failed: ")
        code, details = await call("InvokeSubWorkflow", compact.sub_workflow_request("w", [ECHO], b""))
        assert code == grpc.StatusCode.INVALID_ARGUMENT and details.startswith("invalid input JSON: ")
        ok = compact.read_sub_workflow_response(
            await call("InvokeSubWorkflow", compact.sub_workflow_request("w", [ECHO], b"null")))
        assert ok["result_json"] == b"null" and ok["state_json"] == {}
        for steps, answer in ((1025, (grpc.StatusCode.INVALID_ARGUMENT, "too many step ids: 1025 (at most 1024)")),
                              (110_000, (grpc.StatusCode.INVALID_ARGUMENT, "too many step ids: 110000 (at most 1024)"))):
            assert await call("InvokeSubWorkflow", compact.sub_workflow_request("w", [ECHO] * steps, b"1")) == answer
        many = compact.read_sub_workflow_response(
            await call("InvokeSubWorkflow", compact.sub_workflow_request("w", [ECHO] * 1024, b"1")))
        assert many["error"] is None
        assert (await call("Nope", b""))[0] == grpc.StatusCode.UNIMPLEMENTED
        assert await call("StreamSubWorkflowEvents", b"junk", streaming=True) == (
            grpc.StatusCode.UNIMPLEMENTED, "StreamSubWorkflowEvents is not yet implemented (Phase 12.8)")


async def test_an_unknown_long_step_id_is_cut_in_the_status_and_the_log_line(tmp_path):
    port = free_port()
    log = tmp_path / "peer.log"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PLOVEN_LOG="warn", NO_COLOR="1")
    with open(log, "wb") as stderr:
        host = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).parent / "support" / "peer_host.py"),
                                 str(port)], env=env, stderr=stderr)
    try:
        await wait_listening(port)
        step = "z" * (1 << 20)
        async with grpc.aio.insecure_channel(f"127.0.0.1:{port}") as channel:
            stub = channel.unary_unary("/ploven.peer.v1.PlovenPeer/InvokeSubWorkflow")
            with pytest.raises(grpc.aio.AioRpcError) as raised:
                await stub(compact.envelope(compact.sub_workflow_request("w", [step], b"1")), timeout=60)
    finally:
        host.kill()
        host.wait()
    cut = f"{'z' * 4096} ... [truncated {(1 << 20) - 4096} bytes]"
    assert (raised.value.code(), raised.value.details()) == (grpc.StatusCode.NOT_FOUND, f"unknown step id `{cut}`")
    [line] = [line for line in log.read_text().splitlines() if "unknown step in invoke_sub_workflow" in line]
    assert cut in line and len(line) < 4096 + 200, len(line)


async def test_the_client_reads_the_servers_cut_text_as_sent_and_the_debug_line_is_bounded(tmp_path):
    port = free_port()
    log = tmp_path / "peer.log"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PLOVEN_LOG="debug", NO_COLOR="1")
    with open(log, "wb") as stderr:
        host = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).parent / "support" / "peer_host.py"),
                                 str(port)], env=env, stderr=stderr)
    try:
        await wait_listening(port)
        client = await PlovenPeerClient.connect(f"http://127.0.0.1:{port}", "caller")
        texts = {}
        for size in (4079, 4096, 4097, 40_000):
            with pytest.raises(PeerError) as raised:
                await client.invoke_sub_workflow(SubWorkflowRequest("wf", ["s" * size]))
            texts[size] = str(raised.value)
        with pytest.raises(PeerError, match="unknown step id"):
            await client.invoke_sub_workflow(SubWorkflowRequest("wf", ["s" * 4000] * 900))
    finally:
        host.kill()
        host.wait()
    status = "conduit transport error: code: 'Some requested entity was not found', message: \"unknown step id `{}`\""
    for size in (4079, 4096):
        assert texts[size] == status.format("s" * size)
    for size in (4097, 40_000):
        assert texts[size] == status.format("s" * 4096 + f" ... [truncated {size - 4096} bytes]")
    # Each id is cut, and the list of them too: 900 ids of 4,000 bytes would make a line of 3.6 MB.
    [line] = [line for line in log.read_text().splitlines() if "received invoke_sub_workflow" in line and '\\", \\"s' in line]
    listed = len("[" + ", ".join([f'"{"s" * 4000}"'] * 900) + "]") - 4096
    assert f" ... [truncated {listed} bytes]" in line and len(line) < 4096 + 200, len(line)


async def test_serve_refuses_bad_addresses_and_serves_once():
    server = PlovenPeerServer("n")
    assert repr(server) == "PlovenPeerServer(...)"
    for addr in ("localhost:7443", "127.0.0.1"):
        with pytest.raises(PeerError) as raised:
            server.serve(addr)
        assert str(raised.value) == f'invalid socket address "{addr}": invalid socket address syntax'
    with pytest.raises(TypeError, match="registry"):
        server.with_session_refs(ploven.SessionRefRegistry())
    async with serving(server=server):
        with pytest.raises(PeerError, match=r"^server already consumed by serve\(\)$"):
            await server.serve("127.0.0.1:0")
        with pytest.raises(PeerError, match=r"^server already consumed by serve\(\)$"):
            server.with_session_refs(T.new_registry_handle())


async def test_address_in_use_fails_the_awaitable():
    async with serving() as (_, port):
        other = PlovenPeerServer("b")
        with pytest.raises(PeerError) as raised:
            await other.serve(f"127.0.0.1:{port}")
        assert str(raised.value) == "conduit transport error: transport error"


async def test_shared_registry_is_listed_to_callers():
    handle = T.new_registry_handle()
    server = PlovenPeerServer("n")
    server.with_session_refs(handle)
    key = T.insert_registry_entry(T.handle_registry(handle), "held here")
    async with serving(server=server) as (_, port):
        client = await PlovenPeerClient.connect(f"http://127.0.0.1:{port}", "caller")
        assert await client.release_session_ref(str(key)) is True  # the embedder's entry, served remotely
        assert await client.release_session_ref(str(key)) is False


async def test_connect_failures():
    for endpoint, detail in (("", "empty string"), ("http://a b:1", "invalid uri character")):
        with pytest.raises(PeerError, match=f"^conduit transport error: {detail}$"):
            await PlovenPeerClient.connect(endpoint, "n")
    port = free_port()
    with pytest.raises(PeerError, match="^conduit transport error: transport error$"):
        await PlovenPeerClient.connect(f"http://127.0.0.1:{port}", "n")
    async with serving() as (_, port):
        with pytest.raises(PeerError, match="^conduit transport error: transport error$"):
            await PlovenPeerClient.connect(f"https://127.0.0.1:{port}", "n")


async def test_peer_token_is_required_when_set(monkeypatch):
    monkeypatch.setenv("PLOVEN_PEER_TOKEN", "s3cret")
    async with serving() as (_, port):
        endpoint = f"http://127.0.0.1:{port}"
        with_token = await PlovenPeerClient.connect(endpoint, "n")
        monkeypatch.setenv("PLOVEN_PEER_TOKEN", "other")
        wrong = await PlovenPeerClient.connect(endpoint, "n")
        monkeypatch.delenv("PLOVEN_PEER_TOKEN")
        without = await PlovenPeerClient.connect(endpoint, "n")
        assert await with_token.release_session_ref(KEY) is False
        for client in (wrong, without):
            with pytest.raises(PeerError, match="valid authentication credentials"):
                await client.release_session_ref(KEY)


async def test_tls_with_client_certificates(tmp_path):
    pki = make_pki(tmp_path)
    server_tls = dict(cert_pem_path=pki["server_cert"], key_pem_path=pki["server_key"], ca_pem_path=pki["ca"])
    async with serving(**server_tls) as (_, port):
        client = await PlovenPeerClient.connect(f"https://127.0.0.1:{port}", "n", cert_pem_path=pki["client_cert"],
                                                key_pem_path=pki["client_key"], ca_pem_path=pki["ca"])
        assert await client.release_session_ref(KEY) is False
        with pytest.raises(PeerError, match="transport error"):
            await PlovenPeerClient.connect(f"http://127.0.0.1:{port}", "n")
        stranger = make_pki(tmp_path, "other")
        with pytest.raises(PeerError, match="transport error"):
            await PlovenPeerClient.connect(f"https://127.0.0.1:{port}", "n", cert_pem_path=stranger["client_cert"],
                                           key_pem_path=stranger["client_key"], ca_pem_path=pki["ca"])
    with pytest.raises(ValueError, match="together"):
        PlovenPeerServer("n").serve("127.0.0.1:0", cert_pem_path=pki["server_cert"])


# ---- the client against a stand-in that answers crafted records ----

@contextlib.contextmanager
def standin_peer(answer):
    """A grpcio peer whose every unary method answers `answer(method, payload)`: bytes, or a (code, text) pair."""
    def handler(method):
        def handle(request, context):
            reply = answer(method, compact.open_envelope(request))
            if isinstance(reply, tuple):
                context.abort(*reply)
            return compact.envelope(reply)
        return grpc.unary_unary_rpc_method_handler(handle)

    service = grpc.method_handlers_generic_handler(
        "ploven.peer.v1.PlovenPeer", {m: handler(m) for m in ("InvokeSubWorkflow", "DerefSessionRef", "ReleaseSessionRef")})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2), handlers=[service])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    try:
        yield f"http://127.0.0.1:{port}"
    finally:
        server.stop(None)


async def test_client_decodes_what_peers_send_as_outside_data():
    pickled = b'{"__ploven_pickled__":"gASVBQAAAAAAAACMAXiULg=="}'
    key = uuid.UUID(KEY)
    replies = {
        "InvokeSubWorkflow": compact.sub_workflow_response(pickled, {key: ("far", "t", 7)}, version=2,
                                                           state={"s": pickled, "bad": b"{"}),
        "DerefSessionRef": b"\x01\x00trailing",
        "ReleaseSessionRef": b"\x01\x02",
    }
    with standin_peer(lambda method, _: replies[method]) as endpoint:
        client = await PlovenPeerClient.connect(endpoint, "n")
        response = await client.invoke_sub_workflow(SubWorkflowRequest("wf"))
        assert response.envelope_version == 2
        assert response.result_value() == {"__ploven_pickled__": "gASVBQAAAAAAAACMAXiULg=="}  # never unpickled
        with pytest.raises(PeerError, match="^invalid state JSON: "):
            response.state_values()
        assert response.remote_refs()[CANONICAL].created_at_epoch_ms == 7
        assert await client.deref_session_ref(KEY) == b""
        with pytest.raises(PeerError, match="^compact encoding failed: Found a bool that wasn't 0 or 1$"):
            await client.release_session_ref(KEY)
        replies["InvokeSubWorkflow"] = compact.sub_workflow_response(b"1")[:-2]
        with pytest.raises(PeerError, match="^compact encoding failed: "):
            await client.invoke_sub_workflow(SubWorkflowRequest("wf"))


# ---- the HTTP/JSON client against an aiohttp stand-in ----

@pytest.fixture
async def http_standin():
    standin = await HttpPeerStandin().start()
    yield standin
    await standin.close()


async def test_http_client_sends_the_documented_bodies(http_standin):
    http_standin.replies = [(200, b'{"envelope_version":7,"state_json":{},"result_json":"[1]","remote_refs":{"'
                                  + KEY.encode() + b'":{"origin_node_id":"o","type_tag":"t","created_at_epoch_ms":3}},'
                                  b'"extra":[{}]}'),
                            (299, b'[1,[104,105]]'),
                            (200, b' {"released":true,"envelope_version":1} ')]
    client = HttpPeerClient.new_http(http_standin.base + "/prefix//", "node-1")
    assert repr(client) == "HttpPeerClient(...)"
    response = await client.invoke_sub_workflow(SubWorkflowRequest("etl"))
    assert response.envelope_version == 7 and response.result_value() == [1]
    assert response.remote_refs()[CANONICAL].origin_node_id == "o"
    assert (await client.deref_session_ref(DerefRequest("{" + CANONICAL.upper() + "}"))).payload == b"hi"
    assert (await client.release_session_ref(ReleaseRequest(KEY))).released is True
    paths = [r[0] for r in http_standin.requests]
    assert paths == ["/prefix/v1/peer/invoke_sub_workflow", "/prefix/v1/peer/deref_session_ref",
                     "/prefix/v1/peer/release_session_ref"]
    path, headers, body = http_standin.requests[0]
    assert body == b'{"envelope_version":1,"workflow_name":"etl","step_ids":[],"input_json":[123,125],"timeout_secs":null}'
    names = [name.lower() for name, _ in headers]
    assert names.index("content-type") < names.index("x-ploven-peer-node-id")
    assert http_standin.requests[1][2] == b'{"envelope_version":1,"ref_uuid":"' + CANONICAL.encode() + b'"}'


@pytest.mark.parametrize("status, body, message", [
    (404, b'{"error":"no such ref","x":1}', "HTTP 404 from /v1/peer/release_session_ref: no such ref"),
    (500, b"plain \xff text", "HTTP 500 from /v1/peer/release_session_ref: plain \ufffd text"),
    (300, b"", "HTTP 300 from /v1/peer/release_session_ref: "),
    (204, b"", "json deserialize: "),
    (200, b'{"envelope_version":1,"released":true,"released":false}', "json deserialize: duplicate field `released`"),
    (200, b'{"envelope_version":1}', "json deserialize: missing field `released`"),
    (200, b"[1]", "json deserialize: "),
])
async def test_http_client_failures(http_standin, status, body, message):
    http_standin.replies = [(status, body), (200, b'{"envelope_version":1,"released":false}')]
    client = HttpPeerClient.new_http(http_standin.base, "n")
    with pytest.raises(PeerError) as raised:
        await client.release_session_ref(ReleaseRequest(KEY))
    assert str(raised.value).startswith("conduit transport error: " + message)
    assert (await client.release_session_ref(ReleaseRequest(KEY))).released is False  # still usable


async def test_http_client_reports_transport_failures():
    for base in ("", f"http://127.0.0.1:{free_port()}"):
        with pytest.raises(PeerError, match="^conduit transport error: http transport: "):
            await HttpPeerClient.new_http(base, "n").release_session_ref(ReleaseRequest(KEY))
    with pytest.raises(TypeError, match="request"):
        HttpPeerClient.new_http("http://x", "n").deref_session_ref(ReleaseRequest(KEY))


async def test_http_client_reads_large_ref_maps_in_linear_time(http_standin):
    # 400,000 refs, every tenth key sent again later with another descriptor: the later entry replaces the
    # earlier, in its own place. Read pairwise this took minutes.
    n = 400_000
    keys = [f"{i:032x}" for i in range(n)]
    refs = [(k, {"type_tag": "t", "origin_node_id": "o", "created_at_epoch_ms": 1}) for k in keys]
    refs += [(k, {"type_tag": "again", "origin_node_id": "o", "created_at_epoch_ms": 2}) for k in keys[::10]]
    http_standin.replies = [(200, invoke_reply(refs)),
                            (200, b'{"envelope_version":1,"state_json":{},"result_json":null,"remote_refs":{},'
                                  b'"remote_refs":{}}')]
    client = HttpPeerClient.new_http(http_standin.base, "n")
    response = await asyncio.wait_for(client.invoke_sub_workflow(SubWorkflowRequest("w")), 60)
    got = response.remote_refs()
    assert len(got) == n
    order = list(got)
    assert order[:2] == [str(uuid.UUID(keys[1])), str(uuid.UUID(keys[2]))]  # key 0 was replaced at the end
    assert order[-1] == str(uuid.UUID(keys[-10]))
    assert got[str(uuid.UUID(keys[10]))].type_tag == "again" and got[str(uuid.UUID(keys[11]))].type_tag == "t"
    with pytest.raises(PeerError, match="^conduit transport error: json deserialize: duplicate field `remote_refs`"):
        await client.invoke_sub_workflow(SubWorkflowRequest("w"))


@pytest.mark.parametrize("body, kept", [
    (b'{"error":"' + b"E" * (10 << 20) + b'"}', "E" * 4096 + f" ... [truncated {(10 << 20) - 4096} bytes]"),
    # plain text whose 4096th byte falls inside a two-byte character: cut before that character
    (b"a" + "\u00e9".encode() * (3 << 20), "a" + "\u00e9" * 2047 + f" ... [truncated {(6 << 20) + 1 - 4095} bytes]"),
], ids=["error body", "plain text"])
async def test_http_client_cuts_error_texts_from_the_peer(http_standin, body, kept):
    http_standin.replies = [(500, body)]
    with pytest.raises(PeerError) as raised:
        await HttpPeerClient.new_http(http_standin.base, "n").release_session_ref(ReleaseRequest(KEY))
    assert str(raised.value) == "conduit transport error: HTTP 500 from /v1/peer/release_session_ref: " + kept


async def test_grpc_client_limits_the_whole_reply_message():
    # A DerefResponse record of 1 + 4 + n bytes travels in a message of 1 + 4 + that many bytes.
    def answer(method, _):
        return b"\x01" + compact.Writer().bytes(b"x" * size).done()
    with standin_peer(answer) as endpoint:
        client = await PlovenPeerClient.connect(endpoint, "n")
        size = 4194304 - 10  # the message is exactly at the limit
        assert len(await client.deref_session_ref(KEY)) == size
        size = 4194304
        with pytest.raises(PeerError) as raised:
            await client.deref_session_ref(KEY)
        assert str(raised.value) == (
            "conduit transport error: code: 'Operation was attempted past the valid range', message: "
            '"Error, decoded message length too large: found 4194314 bytes, the limit is: 4194304 bytes"')


async def test_grpc_client_cuts_a_long_error_text_from_the_peer():
    # 64 KiB of text is far past gRPC's default bound on a reply's metadata (8 KiB).
    with standin_peer(lambda method, _: (grpc.StatusCode.INTERNAL, "E" * 65536)) as endpoint:
        client = await PlovenPeerClient.connect(endpoint, "n")
        with pytest.raises(PeerError) as raised:
            await client.release_session_ref(KEY)
    # Cut at the room a peer server's own texts take (a quoted value of 4096 bytes and its words).
    assert str(raised.value) == ("conduit transport error: code: 'Internal error', message: \"" + "E" * 5120 +
                                 ' ... [truncated 60416 bytes]"')


async def test_callers_share_the_registry_in_parts(peer_host):
    # One caller's connection may hold a quarter of the registry whatever workflow names its requests
    # carry; another caller still stores, and each answer lists the refs of its own run only.
    share = 10_000 // 4
    async with grpc.aio.insecure_channel(peer_host.removeprefix("http://")) as channel:
        stub = channel.unary_unary("/ploven.peer.v1.PlovenPeer/InvokeSubWorkflow")
        async def store(name):
            body = compact.envelope(compact.sub_workflow_request(name, [STORE], b'{"value":"v"}'))
            return compact.read_sub_workflow_response(compact.open_envelope(await stub(body, timeout=120)))
        answers = await asyncio.gather(*[store("abcd"[i % 4]) for i in range(share)])
        assert all(a["error"] is None and len(a["remote_refs"]) == 1 for a in answers)
        for name in ("a", "a fresh name"):
            refused = await store(name)
            assert re.fullmatch(r"workflow error: step 'store' failed: session ref registry capacity exceeded: "
                                r"the runs of caller `ipv4:127\.0\.0\.1:\d+` hold their share of the shared "
                                r"registry \(2500 of its 10000 entries\)", refused["error"]), refused["error"]
        b = await PlovenPeerClient.connect(peer_host, "caller-b")
        echoed = await b.invoke_sub_workflow(SubWorkflowRequest("a", [ECHO], {"x": 1}))
        assert echoed.remote_refs() == {}
        stored = await b.invoke_sub_workflow(SubWorkflowRequest("a", [STORE], {"value": "B's own"}))
        assert stored.error is None and list(stored.remote_refs()) == [stored.result_value()]
        assert await b.deref_session_ref(stored.result_value()) == b"B's own"
        # a released entry frees its place in its owner's share
        first = str(next(iter(answers[0]["remote_refs"])))
        assert await b.release_session_ref(first) is True
        again = await store("d")
        assert again["error"] is None
