"""The gRPC roads (peer client, control-plane client, model-server client) against servers that send too
much or echo what they were sent: replies over the receive limit are refused as they arrive, credentials
echoed in a status never reach an exception, and long error texts are cut. Peak memory under a huge reply
is measured by hand (bench), not here."""

import uuid
from concurrent import futures

import grpc
import pytest

import ploven
from ploven import ControlPlaneClient, ControlPlaneError, ModelClient, PeerError, PlovenPeerClient
from support.compact import Writer, envelope
from support.control_plane import ControlPlaneStandin, Status
from support.model_server import ModelServerStandin
from support.scripted import standin_fixture

MIB = 1 << 20
TOKEN = "tok-SECRET-0123456789"


def completion_reply(text: str) -> bytes:
    w = Writer().u32(0).u32(1).string(text)
    return w.optional(None, int).optional(None, int).optional(None, int).bytes(b"").done()


model_server = standin_fixture(ModelServerStandin)
control_plane = standin_fixture(ControlPlaneStandin)


@pytest.fixture
def peer():
    """A peer that answers DerefSessionRef with `peer.deref_size` payload bytes and refuses
    ReleaseSessionRef, echoing the authorization it received."""

    class Peer:
        deref_size = 0

    state = Peer()

    def deref(request, context):
        return envelope(b"\x01" + Writer().varint(state.deref_size).done() + b"x" * state.deref_size)

    def release(request, context):
        context.abort(grpc.StatusCode.PERMISSION_DENIED,
                      f"token {dict(context.invocation_metadata()).get('authorization')} refused")

    service = grpc.method_handlers_generic_handler("ploven.peer.v1.PlovenPeer", {
        "DerefSessionRef": grpc.unary_unary_rpc_method_handler(deref),
        "ReleaseSessionRef": grpc.unary_unary_rpc_method_handler(release)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2), handlers=[service])
    state.endpoint = f"http://127.0.0.1:{server.add_insecure_port('127.0.0.1:0')}"
    server.start()
    yield state
    server.stop(None)


async def test_replies_over_the_receive_limit_fail_the_call_and_leave_the_client_usable(model_server):
    client = await ModelClient.connect(model_server.endpoint)
    model_server.script("Complete", completion_reply("x" * (5 * MIB)), completion_reply("x" * (64 * MIB)),
                        completion_reply("ok"))
    with pytest.raises(ControlPlaneError, match=r"Some resource has been exhausted.*Received message larger than max "
                                                r"\(\d+ vs\. 4194304\)"):
        await client.complete({"model_id": "m", "messages": []})
    # Far past the limit the connection's memory budget stops the reply before it is all read.
    with pytest.raises(ControlPlaneError, match="^rpcstack transport error: code: 'Some resource has been exhausted'"):
        await client.complete({"model_id": "m", "messages": []})
    assert (await client.complete({"model_id": "m", "messages": []}))["text"] == "ok"

    roomy = await ModelClient.connect(model_server.endpoint, max_receive_message_bytes=8 * MIB)
    model_server.script("Complete", completion_reply("y" * (5 * MIB)))
    assert len((await roomy.complete({"model_id": "m", "messages": []}))["text"]) == 5 * MIB


async def test_the_control_plane_and_peer_clients_have_the_same_limit(control_plane, peer):
    client = await ControlPlaneClient.connect(control_plane.endpoint)
    control_plane.script("DescribeWorkflow", b"x" * (5 * MIB))
    with pytest.raises(ControlPlaneError, match=r"^control-plane RPC failed \(code=ResourceExhausted\): Received "
                                                r"message larger than max"):
        await client.describe_workflow(str(uuid.uuid4()))

    peer.deref_size = 5 * MIB
    peer_client = await PlovenPeerClient.connect(peer.endpoint, "n")
    with pytest.raises(PeerError) as raised:
        await peer_client.deref_session_ref(str(uuid.uuid4()))
    assert str(raised.value) == ("conduit transport error: code: 'Operation was attempted past the valid range', "
                                 "message: \"Error, decoded message length too large: found 5242890 bytes, the limit "
                                 "is: 4194304 bytes\"")
    peer.deref_size = 3
    assert await peer_client.deref_session_ref(str(uuid.uuid4())) == b"xxx"


@pytest.mark.parametrize("value, error", [(0, ValueError), (2**31, ValueError), (-1, ValueError), ("1", TypeError),
                                          (True, TypeError)])
async def test_the_receive_limit_argument_is_checked_at_the_call(model_server, value, error):
    with pytest.raises(error, match="max_receive_message_bytes"):
        ModelClient.connect(model_server.endpoint, max_receive_message_bytes=value)
    with pytest.raises(error, match="max_receive_message_bytes"):
        ControlPlaneClient.connect(model_server.endpoint, max_receive_message_bytes=value)
    with pytest.raises(error):
        ploven.ControlPlaneWorkerConfig(model_server.endpoint, "n").with_max_receive_message_bytes(value)


async def test_a_token_echoed_in_a_status_is_redacted(control_plane, peer, monkeypatch):
    monkeypatch.setenv("PLOVEN_PEER_TOKEN", TOKEN)
    peer_client = await PlovenPeerClient.connect(peer.endpoint, "n")
    with pytest.raises(PeerError) as raised:
        await peer_client.release_session_ref(str(uuid.uuid4()))
    assert TOKEN not in str(raised.value) and "token <redacted> refused" in str(raised.value)

    monkeypatch.delenv("PLOVEN_PEER_TOKEN")
    control_plane.script("DescribeWorkflow", Status(grpc.StatusCode.PERMISSION_DENIED, f"token Bearer {TOKEN} or {TOKEN}"))
    control_plane.script("DrainWorker", Status(grpc.StatusCode.PERMISSION_DENIED, f"no {TOKEN}"))
    client = await ControlPlaneClient.connect(control_plane.endpoint, bearer_token=TOKEN)
    with pytest.raises(ControlPlaneError) as raised:
        await client.describe_workflow(str(uuid.uuid4()))
    assert str(raised.value) == "control-plane RPC failed (code=PermissionDenied): token <redacted> or <redacted>"
    with pytest.raises(ControlPlaneError) as raised:
        await client.drain_worker("n", False)
    assert TOKEN not in str(raised.value) and "no <redacted>" in str(raised.value)


async def test_long_error_texts_are_cut_on_a_character_boundary(model_server, control_plane):
    client = await ModelClient.connect(model_server.endpoint)
    message = "é" * MIB
    model_server.script("Load", Writer().u32(1).u32(3).string(message).boolean(False).done())
    with pytest.raises(ControlPlaneError) as raised:
        await client.load({"model_id": "m"})
    text = str(raised.value)
    assert text == "model rpc error (code 3): " + "é" * 2048 + f" ... [truncated {len(message.encode()) - 4096} bytes]"

    # A status message (bounded by the transport's metadata limit, still above the cut).
    cp = await ControlPlaneClient.connect(control_plane.endpoint)
    control_plane.script("DescribeWorkflow", Status(grpc.StatusCode.INTERNAL, "a" * 4095 + "é" + "b" * 1000))
    with pytest.raises(ControlPlaneError) as raised:
        await cp.describe_workflow(str(uuid.uuid4()))
    assert str(raised.value) == ("control-plane RPC failed (code=Internal): " + "a" * 4095 +
                                 " ... [truncated 1002 bytes]")
