"""The control-plane client and its run-event streams against a grpcio stand-in control plane
(tests/support/control_plane.py): request payloads byte for byte, replies into dicts, every failure text,
the bearer rules, TLS; and the control plane's value classes."""

import asyncio
import uuid

import grpc
import pytest

from ploven import (AdmissionMode, ControlPlaneClient, ControlPlaneError, PlovenError, ResourceHint, RunStatus,
                    WorkerCapability)
from support.compact import Writer, hx
from support.control_plane import ControlPlaneStandin, Status
from support.scripted import mutual_tls_standin, standin_fixtures

RUN = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")


def run_state(run_id=RUN, status=2, started=5, completed=None, assigned=None, last=None, output=b"", error=None,
              version=3) -> bytes:
    w = Writer().u32(version).uuid(run_id).u32(status).u64(started)
    w.optional(completed, w.u64).optional(assigned, w.string).optional(last, w.u64).bytes(output)
    return w.optional(error, w.string).string("trailing").done()


def run_event(run_id=RUN, event_type="step", data=b'{"a":1}', ts=7, raw_id: bytes | None = None) -> bytes:
    w = Writer().u32(99)
    if raw_id is None:
        w.uuid(run_id)
    else:
        w.bytes(raw_id)
    return w.string(event_type).bytes(data).u64(ts).done()


server, client = standin_fixtures(ControlPlaneStandin, ControlPlaneClient)


async def test_submit_sends_the_request_record_and_reads_the_run_state(server, client):
    server.script("SubmitWorkflow", run_state(output=b'{"x":[1,2]}', completed=9, assigned="n1", last=8),
                  run_state(status=1))
    state = await client.submit_workflow("wf", None)
    assert server.payloads("SubmitWorkflow")[0] == hx("03 02") + b"wf" + hx("00 04") + b"null" + hx("00 00 00 01 00 00")
    assert state == {"run_id": str(RUN), "status": "Completed", "started_at_ms": 5, "completed_at_ms": 9,
                     "assigned_to": "n1", "last_event_at_ms": 8, "output": {"x": [1, 2]}, "error": None}
    assert list(state) == ["run_id", "status", "started_at_ms", "completed_at_ms", "assigned_to", "last_event_at_ms",
                           "output", "error"]
    assert state["status"] != RunStatus.Completed

    state = await client.submit_workflow("wf", {"k": 1}, workflow_version=2, required_tags=("gpu",),
                                         idempotency_key="key", deadline_ms=300, wait_for_worker=False,
                                         resource_hint=ResourceHint(vram_mb=8, cpu_cores=0.5, expected_seconds=3))
    assert server.payloads("SubmitWorkflow")[1] == (
        hx("03 02") + b"wf" + hx("01 02 07") + b'{"k":1}' + hx("01 03") + b"gpu" + hx("01 03") + b"key" +
        hx("01 ac 02 00 01 01 08 01") + bytes.fromhex("0000003f") + hx("01 03 00"))
    assert state["status"] == "Running" and state["output"] is None and state["completed_at_ms"] is None


async def test_run_id_calls(server, client):
    server.script("CancelWorkflow", run_state(status=4, output=b"null"))
    server.script("DescribeWorkflow", run_state(error="boom", status=3))
    assert (await client.cancel_workflow(str(RUN).upper()))["output"] is None
    assert server.payloads("CancelWorkflow") == [hx("03 10") + RUN.bytes]
    state = await client.describe_workflow("{" + str(RUN) + "}")
    assert (state["run_id"], state["status"], state["error"]) == (str(RUN), "Failed", "boom")
    with pytest.raises(ControlPlaneError) as raised:
        client.cancel_workflow("abc")
    assert str(raised.value) == "invalid run_id `abc`: invalid length: expected length 32 for simple format, found 3"
    with pytest.raises(ControlPlaneError, match="^invalid run_id `abc`"):
        client.subscribe_run_events("abc")


async def test_drain_respond_and_list_workers(server, client):
    server.script("DrainWorker", b"anything")
    server.script("RespondToInput", b"")
    assert await client.drain_worker("ab", True) is None
    assert server.payloads("DrainWorker") == [hx("03 02") + b"ab" + hx("01")]
    assert await client.respond_to_input(str(RUN), "req-1", None) is None
    assert await client.respond_to_input(str(RUN), "req-1", {"b": [True]}) is None
    assert server.payloads("RespondToInput") == [hx("03 10") + RUN.bytes + hx("05") + b"req-1" + hx("04") + b"null",
                                                 hx("03 10") + RUN.bytes + hx("05") + b"req-1" + hx("0c") + b'{"b":[true]}']

    w = Writer().u32(3).varint(2)
    w.u32(3).string("n1").varint(1).string("llm").u32(2).varint(2).string("a").string("2").string("b").string("1")
    w.u32(0).u32(4).u32(1).out.append(0)
    w.u64(77).string("")
    w.u32(3).string("n2").varint(0).varint(0).u32(1).u64(24576).u32(0).out.append(1)
    w.f32(0.5).varint(2).string("m2").string("m1").optional(100, w.u64).u64(3).u64(78).string("x")
    server.script("ListWorkers", w.done())
    first, second = await client.list_workers()
    assert server.payloads("ListWorkers") == [hx("03")]
    assert list(first) == ["node_id", "capabilities", "tags", "admission", "in_flight", "admission_snapshot",
                           "connected_at_ms"]
    assert first["capabilities"] == [{"kind": "llm", "version": 2}]
    assert list(first["tags"]) == ["a", "b"] and first["admission_snapshot"] is None
    assert repr(first["admission"]) == "AdmissionMode.fixed(max_in_flight=4)" and first["connected_at_ms"] == 77
    assert second["admission"].max_vram_mb == 24576
    assert second["admission_snapshot"] == {"capacity_score": 0.5, "model_residency": ["m1", "m2"],
                                            "vram_free_mb": 100, "in_flight_vram_mb": 3}
    server.script("ListWorkers", hx("03 00"))
    assert await client.list_workers() == []


@pytest.mark.parametrize("method, call, message", [
    ("DescribeWorkflow", lambda c: c.describe_workflow(str(RUN)),
     "control-plane RPC failed (code=NotFound): no such run"),
    ("ListWorkers", lambda c: c.list_workers(), "control-plane RPC failed (code=NotFound): no such run"),
    ("DrainWorker", lambda c: c.drain_worker("n", False),
     "rpcstack transport error: code: 'Some requested entity was not found', message: \"no such run\""),
    ("RespondToInput", lambda c: c.respond_to_input(str(RUN), "r", 1),
     "rpcstack transport error: code: 'Some requested entity was not found', message: \"no such run\""),
])
async def test_error_statuses_follow_each_call_s_rule(server, client, method, call, message):
    server.script(method, Status(grpc.StatusCode.NOT_FOUND, "no such run"))
    with pytest.raises(ControlPlaneError) as raised:
        await call(client)
    assert str(raised.value) == message
    assert isinstance(raised.value, PlovenError)


async def test_a_long_error_text_arrives_cut(server, client):
    # 64 KiB of text is far past gRPC's default bound on a reply's metadata (8 KiB).
    server.script("DescribeWorkflow", Status(grpc.StatusCode.NOT_FOUND, "E" * 65536))
    with pytest.raises(ControlPlaneError) as raised:
        await client.describe_workflow(str(RUN))
    assert str(raised.value) == ("control-plane RPC failed (code=NotFound): " + "E" * 4096 +
                                 " ... [truncated 61440 bytes]")


@pytest.mark.parametrize("reply, message", [
    (run_state(status=5), "compact decode failed: "),
    (hx("03 0f") + bytes(15), "compact decode failed: "),
    (run_state(output=b"{oops"), "serialization error: "),
    (b"", "compact decode failed: "),
])
async def test_bad_replies_fail_the_call_and_leave_the_client_usable(server, client, reply, message):
    server.script("DescribeWorkflow", reply, run_state())
    with pytest.raises(ControlPlaneError) as raised:
        await client.describe_workflow(str(RUN))
    assert str(raised.value).startswith(message)
    assert (await client.describe_workflow(str(RUN)))["status"] == "Completed"


async def test_bearer_header(server, monkeypatch):
    server.script("DrainWorker", b"")
    monkeypatch.setenv("PLOVEN_PEER_TOKEN", "from-env")
    plain = await ControlPlaneClient.connect(server.endpoint)
    await plain.drain_worker("n", False)  # the peer token is not the control plane's unless asked for
    opted = await ControlPlaneClient.connect(server.endpoint, use_peer_token=True)
    await opted.drain_worker("n", False)
    empty = await ControlPlaneClient.connect(server.endpoint, bearer_token="")
    await empty.drain_worker("n", False)
    given = await ControlPlaneClient.connect(server.endpoint, bearer_token="s3cret", use_peer_token=True)
    await given.drain_worker("n", False)
    assert [meta.get("authorization") for meta in server.metadata("DrainWorker")] == [
        None, "Bearer from-env", "Bearer ", "Bearer s3cret"]

    bad = await ControlPlaneClient.connect(server.endpoint, bearer_token="a\nb")
    with pytest.raises(ControlPlaneError) as raised:
        await bad.drain_worker("n", False)
    assert str(raised.value) == "unauthenticated: invalid bearer header: failed to parse metadata value"
    with pytest.raises(ControlPlaneError) as raised:
        await bad.describe_workflow(str(RUN))
    assert str(raised.value) == "invalid bearer header: failed to parse metadata value"
    stream = bad.subscribe_all()
    with pytest.raises(ControlPlaneError) as raised:
        await stream.__anext__()
    assert str(raised.value) == ("subscribe_all failed: unauthenticated: invalid bearer header: "
                                 "failed to parse metadata value")
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    assert len(server.metadata("DrainWorker")) == 4 and server.payloads("DescribeWorkflow") == []


async def test_run_event_streams(server, client):
    other = uuid.uuid4()
    pickled = b'{"__ploven_pickled__":"gASVBQAAAAAAAABLAS4="}'
    server.script("SubscribeRunEvents", run_event(), run_event(data=b""), run_event(raw_id=bytes(15)),
                  run_event(run_id=other, event_type="input.request", data=b"null", ts=9), run_event(data=pickled))
    stream = client.subscribe_run_events(str(RUN).upper())
    assert server.payloads("SubscribeRunEvents") == []  # nothing is sent before the first step
    assert await stream.__anext__() == {"run_id": str(RUN), "event_type": "step", "data": {"a": 1}, "timestamp_ms": 7}
    with pytest.raises(ControlPlaneError, match="^serialization error: "):
        await stream.__anext__()
    with pytest.raises(ControlPlaneError, match="^compact decode of RunEventWire: "):
        await stream.__anext__()
    assert await stream.__anext__() == {"run_id": str(other), "event_type": "input.request", "data": None,
                                        "timestamp_ms": 9}
    # Data from the control plane is outside data: a pickled-value marker stays the dict it is.
    assert (await stream.__anext__())["data"] == {"__ploven_pickled__": "gASVBQAAAAAAAABLAS4="}
    for _ in range(2):
        with pytest.raises(StopAsyncIteration, match="stream exhausted"):
            await stream.__anext__()
    assert server.payloads("SubscribeRunEvents") == [hx("03 10") + RUN.bytes]

    server.script("SubscribeAll", run_event(), run_event(ts=8), Status(grpc.StatusCode.INTERNAL, "gone"))
    seen = []
    with pytest.raises(ControlPlaneError) as raised:
        async for event in client.subscribe_all(["a"]):
            seen.append(event["timestamp_ms"])
    assert seen == [7, 8] and str(raised.value) == "control-plane RPC failed (code=Internal): gone"
    assert server.payloads("SubscribeAll") == [hx("03 01 01 61")]


async def test_stream_openings_that_fail(server, client):
    server.script("SubscribeRunEvents", Status(grpc.StatusCode.NOT_FOUND, "no run"))
    server.script("SubscribeAll", Status(grpc.StatusCode.NOT_FOUND, "no run"))
    stream = client.subscribe_run_events(str(RUN))
    with pytest.raises(ControlPlaneError) as raised:
        await stream.__anext__()
    assert str(raised.value) == "control-plane RPC failed (code=NotFound): no run"
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    with pytest.raises(ControlPlaneError) as raised:
        await client.subscribe_all(None).__anext__()
    assert str(raised.value).startswith(
        "subscribe_all failed: rpcstack transport error: code: 'Some requested entity was not found'")
    assert server.payloads("SubscribeAll") == [hx("03 00")]


async def test_two_consumers_of_one_stream_get_distinct_events(server, client):
    server.script("SubscribeAll", *[run_event(ts=i) for i in range(6)])
    stream = client.subscribe_all()
    got = await asyncio.gather(*[stream.__anext__() for _ in range(6)])
    assert sorted(e["timestamp_ms"] for e in got) == list(range(6))


@pytest.mark.parametrize("call, error", [
    (lambda c: c.submit_workflow("wf", None, required_tags="gpu"), TypeError),
    (lambda c: c.submit_workflow("wf", None, wait_for_worker=1), TypeError),
    (lambda c: c.submit_workflow("wf", None, workflow_version=-1), OverflowError),
    (lambda c: c.submit_workflow("wf", None, resource_hint=3), TypeError),
    (lambda c: c.submit_workflow("wf", object()), TypeError),
    (lambda c: c.drain_worker("n", 0), TypeError),
    (lambda c: c.subscribe_all("gpu"), TypeError),
    (lambda c: c.respond_to_input(str(RUN), 3, None), TypeError),
])
async def test_argument_errors_raise_before_anything_is_sent(server, client, call, error):
    with pytest.raises(error):
        call(client)
    assert server.requests == []


async def test_connect(server, tmp_path):
    client = await ControlPlaneClient.connect(server.endpoint)
    assert repr(client) == "ControlPlaneClient(...)"
    with pytest.raises(TypeError):
        ControlPlaneClient()
    with pytest.raises(ControlPlaneError, match="^rpcstack transport error: connect: transport error$"):
        await ControlPlaneClient.connect("http://127.0.0.1:1")
    with pytest.raises(ControlPlaneError, match="^rpcstack transport error: invalid endpoint URI: "):
        await ControlPlaneClient.connect("http://bad host")
    with pytest.raises(TypeError, match="mtls"):
        ControlPlaneClient.connect(server.endpoint, mtls=["a", "b", "c"])
    with pytest.raises(ValueError, match="^expected tuple of length 3, but got tuple of length 2$"):
        ControlPlaneClient.connect(server.endpoint, mtls=("a", "b"))
    missing = tmp_path / "missing.pem"
    with pytest.raises(ControlPlaneError) as raised:
        await ControlPlaneClient.connect(server.endpoint, mtls=(str(missing), str(missing), str(missing)))
    assert str(raised.value) == (f"TLS configuration error: TLS configuration error: failed to read client cert "
                                 f"{missing}: No such file or directory (os error 2)")


async def test_tls_connection(tmp_path):
    with mutual_tls_standin(ControlPlaneStandin, tmp_path) as (standin, pki):
        standin.script("DescribeWorkflow", run_state())
        mtls = (str(pki["client_cert"]), str(pki["client_key"]), str(pki["ca"]))
        client = await ControlPlaneClient.connect(f"https://127.0.0.1:{standin.port}", mtls=mtls)
        assert (await client.describe_workflow(str(RUN)))["status"] == "Completed"
        with pytest.raises(ControlPlaneError, match="^rpcstack transport error: connect: "):
            await ControlPlaneClient.connect(f"https://127.0.0.1:{standin.port}")


NOT_READY = "Service was not ready: transport error"


async def test_a_stopped_control_plane_fails_calls_as_not_ready_and_the_first_call_after_its_return_succeeds():
    standin = ControlPlaneStandin()
    port = standin.port
    client = await ControlPlaneClient.connect(standin.endpoint)
    standin.script("DescribeWorkflow", run_state())
    assert (await client.describe_workflow(str(RUN)))["status"] == "Completed"
    standin.close()
    # The first call may still find the connection up and fail on it; the one after it finds none.
    with pytest.raises(ControlPlaneError):
        await client.describe_workflow(str(RUN))
    run_control = "control-plane RPC failed (code=Unknown): " + NOT_READY
    direct = f"rpcstack transport error: code: 'Unknown error', message: \"{NOT_READY}\""
    for call, message in [
        (lambda: client.describe_workflow(str(RUN)), run_control),
        (lambda: client.list_workers(), run_control),
        (lambda: client.subscribe_run_events(str(RUN)).__anext__(), run_control),
        (lambda: client.drain_worker("n", False), direct),
        (lambda: client.respond_to_input(str(RUN), "r", 1), direct),
        (lambda: client.subscribe_all().__anext__(), "subscribe_all failed: " + direct),
    ]:
        with pytest.raises(ControlPlaneError) as raised:
            await call()
        assert str(raised.value) == message
    standin = ControlPlaneStandin(port=port)
    try:
        standin.script("DescribeWorkflow", run_state(status=1))
        standin.script("SubscribeAll", run_event(ts=3))
        assert (await client.describe_workflow(str(RUN)))["status"] == "Running"
        assert [event["timestamp_ms"] async for event in client.subscribe_all()] == [3]
    finally:
        standin.close()


def test_value_classes():
    assert AdmissionMode.fixed().max_in_flight == 1 and AdmissionMode.fixed(0).max_in_flight == 0
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            AdmissionMode.fixed(bad)
    with pytest.raises(TypeError):
        AdmissionMode.fixed(None)
    reactive = AdmissionMode.reactive()
    assert (reactive.kind, reactive.max_in_flight, reactive.max_vram_mb) == ("Reactive", None, None)
    assert str(AdmissionMode.vram_budget(24576)) == "AdmissionMode.vram_budget(max_vram_mb=24576)"
    with pytest.raises(TypeError):
        AdmissionMode()

    assert repr(ResourceHint()) == "ResourceHint(vram_mb=None, cpu_cores=None, expected_seconds=None)"
    assert repr(ResourceHint(8192, expected_seconds=30)) == \
        "ResourceHint(vram_mb=Some(8192), cpu_cores=None, expected_seconds=Some(30))"
    assert ResourceHint(cpu_cores=2.1).cpu_cores == 2.0999999046325684
    assert repr(ResourceHint(cpu_cores=4)) == "ResourceHint(vram_mb=None, cpu_cores=Some(4.0), expected_seconds=None)"
    assert "Some(1e-5)" in repr(ResourceHint(cpu_cores=1e-5))
    with pytest.raises(TypeError):
        ResourceHint(cpu_cores="4")

    assert repr(WorkerCapability("llm")) == 'WorkerCapability(kind="llm", version=1)'
    assert repr(WorkerCapability('a"b', 2)) == 'WorkerCapability(kind="a\\"b", version=2)'
    assert WorkerCapability("x") != WorkerCapability("x")
    with pytest.raises(TypeError):
        WorkerCapability(3)

    assert RunStatus.Completed == 2 and RunStatus.Completed != "Completed" and int(RunStatus.Failed) == 3
    assert repr(RunStatus.Pending) == "RunStatus.Pending" and RunStatus.Running is RunStatus.Running
    with pytest.raises(TypeError):
        RunStatus.Completed < RunStatus.Running
    with pytest.raises(TypeError):
        {RunStatus.Completed}
