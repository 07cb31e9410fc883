"""The control-plane worker against a grpcio stand-in control plane (tests/support/control_plane.py): the
handshake and the order of frames, heartbeat intervals and backoff gaps (measured on the frames' arrival
times, with tolerances), assignments with their outcomes, deadlines and cancellation, offers, input
requests, drains, bearer tokens and TLS; and the configuration and handle classes."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap
import threading
import uuid

import grpc
import pytest

import ploven
from ploven import (AdmissionMode, AssignmentContext, AssignmentHandler, ControlPlaneError, ControlPlaneWorker,
                    ControlPlaneWorkerConfig, ResourceHint, WorkerCapability)
from support.control_plane import (ControlPlaneStandin, Status, assignment, cancel, drain, input_response, offer,
                                   reject, welcome)
from support.compact import envelope
from support.peer_certs import make_pki
from support.scripted import mutual_tls_credentials

DeviceMemorySource = ControlPlaneWorkerConfig.DeviceMemorySource  # reached through the configuration


@pytest.fixture
async def server():
    standin = ControlPlaneStandin()
    yield standin
    for task in standin.tasks:  # a test that failed half-way leaves no worker running
        task.cancel()
    await asyncio.gather(*standin.tasks, return_exceptions=True)
    standin.close()


def config(server, **kw) -> ControlPlaneWorkerConfig:
    cfg = ControlPlaneWorkerConfig(server.endpoint, "node-1")
    if "interval" in kw:
        cfg = cfg.with_heartbeat_interval_ms(kw["interval"])
    return cfg


class Recorder(AssignmentHandler):
    """Answers each assignment from `answers` (by workflow name; a callable is called with the dict and ctx)."""

    def __new__(cls, *args, **kwargs):
        return super().__new__(cls)

    def __init__(self, answers=None, offer_answer="claim"):
        self.answers = answers or {}
        self.offer_answer = offer_answer
        self.cancelled: list = []
        self.drained: list = []
        self.offers: list = []

    def handle(self, assignment, ctx):
        answer = self.answers.get(assignment["workflow_name"], assignment)
        return answer(assignment, ctx) if callable(answer) else answer

    def evaluate_offer(self, offer):
        self.offers.append(offer)
        if isinstance(self.offer_answer, Exception):
            raise self.offer_answer
        return self.offer_answer

    def on_cancel(self, run_id):
        self.cancelled.append(run_id)

    def on_drain(self, immediate):
        self.drained.append(immediate)


def after_last_result(frames, kind, **fields):
    """The frames of `kind` (with `fields`) that came after the last AssignmentResult."""
    last = max(i for i, f in enumerate(frames) if f["kind"] == "AssignmentResult")
    return [f for f in frames[last + 1:] if f["kind"] == kind and all(f[k] == v for k, v in fields.items())]


async def wait(session, kind, count=1):
    return await asyncio.to_thread(session.wait_kind, kind, count)


async def start(server, handler, cfg=None):
    worker = ControlPlaneWorker.connect(cfg or config(server))
    task = asyncio.ensure_future(worker.run(handler))
    server.tasks.append(task)
    session = await asyncio.to_thread(server.wait_session, 0)
    return worker, task, session


async def stop(task):
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_handshake_assignment_and_heartbeats(server):
    run = uuid.uuid4()
    parent = uuid.uuid4()
    cfg = (ControlPlaneWorkerConfig(server.endpoint, "node-1").with_capability(WorkerCapability("llm", 2))
           .with_tag("zone", "b").with_tag("arch", "x").with_admission(AdmissionMode.fixed(4))
           .with_heartbeat_interval_ms(150))
    handler = Recorder()
    worker, task, session = await start(server, handler, cfg)
    (hello,) = await wait(session, "Hello")
    assert (hello["envelope_version"], hello["node_id"], hello["capabilities"], list(hello["tags"].items()),
            hello["admission"], hello["supported"]) == (3, "node-1", [("llm", 2)], [("arch", "x"), ("zone", "b")],
                                                         ("Fixed", 4), [3])
    assert (hello["labels"], hello["taints"], hello["records"], hello["place"], hello["rest"]) == (
        {}, [], [], None, b"")
    session.send(assignment(run, "echo", b'{"n":[1,2]}', deadline_ms=60000, attempt=3, parent=parent, version=7,
                            hint=(8, 1.5, None)))
    (result,) = await wait(session, "AssignmentResult")
    assert (result["run_id"], result["status"], result["error"]) == (run, 0, None)
    assert json.loads(result["output_json"]) == {
        "run_id": str(run), "parent_run_id": str(parent), "workflow_name": "echo", "workflow_version": 7,
        "input": {"n": [1, 2]}, "deadline_ms": 60000, "attempt": 3,
        "resource_hint": {"vram_mb": 8, "cpu_cores": 1.5, "expected_seconds": None}}

    beats = await wait(session, "Heartbeat", 4)
    times = [t for t, _ in session.of_kind("Heartbeat")]
    hello_time = session.of_kind("Hello")[0][0]
    assert session.frames[0][1]["kind"] == "Hello"
    assert times[0] - hello_time >= 0.14  # no heartbeat before one period after Welcome
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(0.1 <= gap <= 0.6 for gap in gaps), gaps
    assert beats[-1]["in_flight"] == 0 and beats[-1]["capacity_score"] == 1.0
    assert beats[-1]["model_residency"] == [] and beats[-1]["vram_free_mb"] is None and beats[-1]["zeros"] == (0, 0, 0.0)
    await stop(task)


async def test_hello_carries_the_configured_versions_labels_taints_records_and_place(server):
    cfg = (config(server).with_supported_envelope_versions([3, 300]).with_label("rack", "r2").with_label("pool", "a")
           .with_taint("gpu", "a100", "PreferNoSchedule").with_taint("spot")
           .with_hello_record("r", WorkerCapability("llm", 2), text_a="a", resource_hint=ResourceHint(vram_mb=8),
                              forbidden=["f"], number=5, text_c="c", options=[None, "o"])
           .with_place("eu-west"))
    worker, task, session = await start(server, Recorder(), cfg)
    (hello,) = await wait(session, "Hello")
    assert hello["supported"] == [3, 300]
    assert list(hello["labels"].items()) == [("pool", "a"), ("rack", "r2")]
    assert hello["taints"] == [("gpu", "a100", 1), ("spot", None, 0)]
    assert hello["records"] == [{"name": "r", "capability": ("llm", 2), "text_a": "a", "text_b": "",
                                 "resource_hint": (8, None, None), "selector": ([], ["f"], []), "number": 5,
                                 "text_c": "c", "options": [None, "o", None, None]}]
    assert (hello["place"], hello["rest"]) == ("eu-west", b"")
    await stop(task)


def test_config_builders_refuse_bad_values():
    cfg = ControlPlaneWorkerConfig("http://127.0.0.1:1", "n")
    cases = [
        (lambda: cfg.with_supported_envelope_versions([3, -1]), OverflowError),
        (lambda: cfg.with_supported_envelope_versions([1 << 32]), OverflowError),
        (lambda: cfg.with_supported_envelope_versions("3"), TypeError),
        (lambda: cfg.with_label("k", 1), TypeError),
        (lambda: cfg.with_taint("k", effect="Evict"), ValueError),
        (lambda: cfg.with_taint(1), TypeError),
        (lambda: cfg.with_hello_record("r", "llm"), TypeError),
        (lambda: cfg.with_hello_record("r", WorkerCapability("x"), options=[None] * 5), ValueError),
        (lambda: cfg.with_hello_record("r", WorkerCapability("x"), number=-1), OverflowError),
        (lambda: cfg.with_place(5), TypeError),
        (lambda: cfg.with_max_reconnect_attempts(-1), OverflowError),
        (lambda: cfg.with_max_reconnect_attempts("3"), TypeError),
        (lambda: cfg.with_device_memory_source([100]), TypeError),
        (lambda: DeviceMemorySource().publish([100, -1]), OverflowError),
        (lambda: DeviceMemorySource().publish(100), TypeError),
    ]
    for call, error in cases:
        with pytest.raises(error):
            call()
    with pytest.raises(ValueError, match="^with_taint\\(\\) argument 'effect' must be \"NoSchedule\" or "
                                         "\"PreferNoSchedule\", not 'Evict'$"):
        cfg.with_taint("k", effect="Evict")
    assert repr(cfg) == 'ControlPlaneWorkerConfig(endpoint="http://127.0.0.1:1", node_id="n", capabilities=0, tags=0)'
    source = DeviceMemorySource()
    source.publish((100, None))
    assert (source.free_mb, repr(source)) == ([100, None], "DeviceMemorySource(devices=2)")


async def test_heartbeats_report_the_free_device_memory_when_every_device_has_a_figure(server):
    source = DeviceMemorySource()
    cfg = config(server, interval=30).with_device_memory_source(source)
    worker, task, session = await start(server, Recorder(), cfg)

    def latest_reports(expected):
        def check(frames):
            beats = [f for f in frames if f["kind"] == "Heartbeat"]
            return beats and beats[-1]["vram_free_mb"] == expected
        return check

    # Each figure differs from the one before it, so the latest heartbeat showing it shows the new devices.
    for devices, expected in (([100, 24], 124), ([100, None], None), ([7], 7), ([], None)):
        source.publish(devices)
        await asyncio.to_thread(session.wait_for, latest_reports(expected))
    await stop(task)


@pytest.mark.parametrize("limit, openers, refused, message", [
    # three failed sessions: the third one's error
    (3, [], [Status(grpc.StatusCode.UNAVAILABLE, "down")] * 3,
     "rpcstack transport error: code: 'The service is currently unavailable', message: \"down\""),
    # a session that reached Welcome and was then disconnected: the limit of one is reached at once
    (1, [[welcome()]], [], "rpcstack transport error: reconnect exhausted after 1 attempts"),
    # sessions that reached Welcome count too: the count is never reset within one run
    (3, [[welcome()]] * 3, [], "rpcstack transport error: reconnect exhausted after 3 attempts"),
    (0, [[reject("no entry")]], [], "unauthenticated: no entry"),
])
async def test_reconnection_gives_up_at_the_attempt_limit(server, limit, openers, refused, message):
    server.session_openers = openers
    server.refused_sessions = list(refused)
    worker = ControlPlaneWorker.connect(config(server).with_max_reconnect_attempts(None)
                                        .with_max_reconnect_attempts(limit))
    task = asyncio.ensure_future(worker.run(Recorder()))
    server.tasks.append(task)
    for index in range(len(openers) if "reconnect exhausted" in message else 0):
        welcomed = await asyncio.to_thread(server.wait_session, index)
        await wait(welcomed, "Hello")
        welcomed.end()
    with pytest.raises(ControlPlaneError) as raised:
        await asyncio.wait_for(task, 30)
    assert str(raised.value) == message
    assert len(server.sessions) == max(limit, 1)


async def test_an_envelope_whose_payload_field_is_no_byte_string_ends_the_session(server):
    worker, task, first = await start(server, Recorder())
    await wait(first, "Hello")
    first.send_message(b"\x08\x05")  # field 1 as a varint: a malformed message, not an empty frame
    await asyncio.to_thread(first.wait_closed)
    second = await asyncio.to_thread(server.wait_session, 1)  # the worker connects again
    await wait(second, "Hello")
    run = uuid.uuid4()
    second.send_message(b"\x10\x07" + envelope(assignment(run)))  # an unknown field 2 is skipped
    (result,) = await wait(second, "AssignmentResult")
    assert result["run_id"] == run and result["status"] == 0
    await stop(task)


async def test_capacity_score_reports_running_assignments(server):
    release = threading.Event()
    cfg = config(server, interval=50).with_admission(AdmissionMode.fixed(4))
    handler = Recorder({"slow": lambda a, ctx: release.wait(20) and None})
    worker, task, session = await start(server, handler, cfg)
    session.send(assignment(uuid.uuid4(), "slow"))
    beat = await asyncio.to_thread(session.wait_for, lambda fs: [f for f in fs if f["kind"] == "Heartbeat"
                                                                 and f["in_flight"] == 1])
    assert beat[0]["capacity_score"] == 0.75
    release.set()
    await wait(session, "AssignmentResult")
    await stop(task)


def fail(assignment, ctx):
    raise RuntimeError("boom")


class Unserializable:
    pass


@pytest.mark.parametrize("answer, input_json, status, output, error", [
    (None, b"{}", 0, "null", None),
    ({"b": 1, "a": [True, None]}, b"{}", 0, '{"a":[true,null],"b":1}', None),
    (fail, b"{}", 1, "", "AssignmentHandler.handle raised: RuntimeError: boom"),
    (lambda a, ctx: Unserializable(), b"{}", 1, "",
     "AssignmentHandler.handle returned a non-JSON-serializable value: "),
    (None, b"", 1, "", "AssignmentHandler.handle raised: ValueError: assignment.input_json was not valid JSON: "),
    (None, b"{nope", 1, "", "AssignmentHandler.handle raised: ValueError: assignment.input_json was not valid JSON: "),
])
async def test_assignment_outcomes(server, answer, input_json, status, output, error):
    handler = Recorder({"wf": answer})
    worker, task, session = await start(server, handler)
    run = uuid.uuid4()
    session.send(assignment(run, "wf", input_json))
    (result,) = await wait(session, "AssignmentResult")
    assert (result["run_id"], result["status"], result["output_json"]) == (run, status, output)
    if error is None:
        assert result["error"] is None
    else:
        assert result["error"].startswith(error), result["error"]
    await stop(task)


async def test_coroutine_handlers_and_the_default_handle(server):
    class Async(AssignmentHandler):
        async def handle(self, assignment, ctx):
            await asyncio.sleep(0)
            assert isinstance(ctx, AssignmentContext) and ctx.run_id == assignment["run_id"]
            assert repr(ctx) == f"AssignmentContext(run_id={ctx.run_id})"
            await ctx.emit_event("progress", {"pct": 50})
            return {"ok": assignment["input"]}

    worker, task, session = await start(server, Async())
    run = uuid.uuid4()
    session.send(assignment(run, "wf", b"[1]"))
    (result,) = await wait(session, "AssignmentResult")
    assert result["output_json"] == '{"ok":[1]}'
    events = session.of_kind("Event")
    assert [(e["event_type"], e["data"], e["run_id"]) for _, e in events] == [("progress", b'{"pct":50}', run)]
    assert events[0][0] < session.of_kind("AssignmentResult")[0][0]
    await stop(task)


async def test_a_handler_that_overrides_nothing_fails_each_assignment(server):
    class Bare(AssignmentHandler):
        pass

    worker, task, session = await start(server, Bare())
    session.send(assignment(uuid.uuid4()))
    (result,) = await wait(session, "AssignmentResult")
    assert (result["status"], result["error"]) == (1, "AssignmentHandler.handle raised: NotImplementedError: "
                                                      "AssignmentHandler.handle must be overridden by a subclass")
    await stop(task)


async def test_cancel_deadline_and_two_assignments_of_one_run(server):
    started = threading.Semaphore(0)
    release = threading.Event()

    def block(assignment, ctx):
        started.release()
        release.wait(20)
        return "late"

    handler = Recorder({"block": block})
    worker, task, session = await start(server, handler, config(server, interval=50))
    run = uuid.uuid4()
    # Two assignments of the same run: a cancel reaches both, and the first one's end leaves the second's entry.
    session.send(assignment(run, "block"), assignment(run, "block"))
    for _ in range(2):
        await asyncio.to_thread(started.acquire, True, 20)
    session.send(cancel(run), cancel(uuid.UUID(int=7)))
    results = await wait(session, "AssignmentResult", 2)
    assert [(r["run_id"], r["status"], r["output_json"], r["error"]) for r in results] == [(run, 2, "", None)] * 2
    await asyncio.to_thread(session.wait_for, lambda fs: len(handler.cancelled) == 2)
    assert handler.cancelled == [str(run), str(uuid.UUID(int=7))]

    deadline_run = uuid.uuid4()
    session.send(assignment(deadline_run, "block", deadline_ms=50))
    results = await wait(session, "AssignmentResult", 3)
    assert (results[2]["run_id"], results[2]["status"], results[2]["error"]) == (deadline_run, 1, "deadline exceeded")
    # Every ended assignment left the books: the count is back at 0 although the handlers still block.
    await asyncio.to_thread(session.wait_for, lambda fs: after_last_result(fs, "Heartbeat", in_flight=0))
    release.set()
    await stop(task)


@pytest.mark.parametrize("answer, decline", [
    ("claim", None),
    ("CLAIM", None),
    ("Decline", (3, "python handler declined")),
    (None, (3, "python handler gave no decision")),
    (True, (3, "python handler gave no decision")),
    ("maybe", (3, "python handler gave no decision")),
    (RuntimeError("no"), (3, "python handler raised")),
])
async def test_offers(server, answer, decline):
    handler = Recorder(offer_answer=answer)
    worker, task, session = await start(server, handler)
    run = uuid.uuid4()
    session.send(offer(run, "wf", b'{"x":1}'))
    (decision,) = await wait(session, "OfferDecision")
    assert (decision["run_id"], decision["decline"]) == (run, decline)
    assert handler.offers[0]["assignment"]["input"] == {"x": 1} and list(handler.offers[0]) == ["assignment"]
    if decline is None:
        (result,) = await wait(session, "AssignmentResult")
        assert result["run_id"] == run and result["status"] == 0
    else:
        session.send(assignment(uuid.uuid4()))
        await wait(session, "AssignmentResult")
        assert [f["run_id"] for _, f in session.of_kind("AssignmentResult")] != [run]
    await stop(task)


async def test_input_requests(server):
    async def ask(assignment, ctx):
        try:
            return await ctx.request_input("name?", {"hint": 1}, timeout_ms=assignment["input"].get("timeout"))
        except ControlPlaneError as error:
            return {"error": str(error)}

    handler = Recorder({"ask": ask})
    worker, task, session = await start(server, handler)

    async def request(run, input_json):
        session.send(assignment(run, "ask", input_json))
        found = await asyncio.to_thread(session.wait_for, lambda fs: [f for f in fs if f["kind"] == "Event"
                                                                      and f["run_id"] == run])
        return json.loads(found[0]["data"])

    def result_of(run):
        return asyncio.to_thread(session.wait_for, lambda fs: [json.loads(f["output_json"]) for f in fs
                                                               if f["kind"] == "AssignmentResult" and f["run_id"] == run])

    run = uuid.uuid4()
    data = await request(run, b"{}")
    assert list(data) == ["metadata", "prompt", "request_id"] and data["metadata"] == {"hint": 1}
    assert data["prompt"] == "name?" and len(data["request_id"]) == 36
    session.send(input_response(run, "unknown", b"1"), input_response(run, data["request_id"], b'{"v": "Ada"} '))
    assert (await result_of(run))[0] == {"v": "Ada"}

    run = uuid.uuid4()
    data = await request(run, b"{}")
    session.send(input_response(run, data["request_id"], b"not json"))
    assert (await result_of(run))[0]["error"].startswith(
        "rpcstack transport error: input response was not valid JSON: ")

    run = uuid.uuid4()
    await request(run, b'{"timeout": 30}')
    assert (await result_of(run))[0] == {"error": "rpcstack transport error: timed out awaiting input"}

    run = uuid.uuid4()
    await request(run, b"{}")
    session.send(cancel(run))
    found = await asyncio.to_thread(session.wait_for, lambda fs: [f for f in fs if f["kind"] == "AssignmentResult"
                                                                  and f["run_id"] == run])
    assert found[0]["status"] == 2
    await stop(task)


@pytest.mark.parametrize("immediate", [False, True])
async def test_drain_ends_the_run(server, immediate):
    release = threading.Event()
    handler = Recorder({"block": lambda a, ctx: release.wait(20) and "done"})
    worker, task, session = await start(server, handler, config(server, interval=50))
    await wait(session, "Hello")
    run = uuid.uuid4()
    session.send(assignment(run, "block"), drain(immediate))
    await asyncio.to_thread(session.wait_for, lambda fs: handler.drained)
    if not immediate:
        assert not task.done()
        release.set()
        await wait(session, "AssignmentResult")
        await asyncio.to_thread(session.wait_for, lambda fs: after_last_result(fs, "Heartbeat", in_flight=0))
        session.send(welcome())  # the drain check runs after the next frame
    assert await asyncio.wait_for(task, 20) is None
    await wait(session, "AssignmentResult")  # the stand-in records the worker's last frames on its own thread
    (result,) = session.of_kind("AssignmentResult")
    assert result[1]["status"] == (2 if immediate else 0)
    assert handler.drained == [immediate]
    # The worker ends its requests and lets the server end the call: a cancelled call may lose the last
    # frames still in the transport.
    await asyncio.to_thread(session.wait_closed)
    assert not session.cancelled
    release.set()


async def test_reconnect_backoff_counts_every_reconnection_of_the_run(server):
    server.refused_sessions = [Status(grpc.StatusCode.UNAVAILABLE, "down"), Status(grpc.StatusCode.UNAVAILABLE, "down")]
    server.session_openers = [[], [], [welcome()], [reject("nope")], [assignment(uuid.uuid4())]]
    worker, task, _ = await start(server, Recorder())
    third = await asyncio.to_thread(server.wait_session, 2)
    await wait(third, "Hello")
    third.end()
    sessions = [await asyncio.to_thread(server.wait_session, i) for i in range(5)]
    starts = [s.started for s in sessions]
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    # refused, refused (0.5 s, 1 s), then a session that reached Welcome ends: the count goes on (2 s); a Reject
    # is a failure of the handshake (then 4 s).
    expected = [0.5, 1.0, 2.0, 4.0]
    assert all(e - 0.05 <= g <= e + 1.0 for g, e in zip(gaps, expected)), gaps
    await stop(task)


async def test_shutdown_run_once_and_bearer(server, monkeypatch):
    monkeypatch.setenv("PLOVEN_PEER_TOKEN", "env-token")
    idle = ControlPlaneWorker.connect(config(server))
    assert idle.shutdown() is None and idle.shutdown() is None
    assert await idle.run(Recorder()) is None
    with pytest.raises(ControlPlaneError, match="^ControlPlaneWorker.run already called; create a fresh worker$"):
        await idle.run(Recorder())
    assert server.sessions == []

    worker, task, session = await start(server, Recorder())
    assert "authorization" not in session.metadata
    await stop(task)
    worker = ControlPlaneWorker.connect(config(server).with_peer_token())
    task = asyncio.ensure_future(worker.run(Recorder()))
    session = await asyncio.to_thread(server.wait_session, 1)
    assert session.metadata["authorization"] == "Bearer env-token"
    worker.shutdown()  # the run has taken the worker: no effect
    await stop(task)
    worker = ControlPlaneWorker.connect(config(server).with_bearer_token("s3cret").with_peer_token())
    task = asyncio.ensure_future(worker.run(Recorder()))
    session = await asyncio.to_thread(server.wait_session, 2)
    assert session.metadata["authorization"] == "Bearer s3cret"
    await stop(task)


async def test_worker_over_mutual_tls(tmp_path):
    pki = make_pki(tmp_path)
    credentials = mutual_tls_credentials(pki)
    standin = ControlPlaneStandin(credentials)
    try:
        cfg = ControlPlaneWorkerConfig(f"https://127.0.0.1:{standin.port}", "tls-node").with_mtls(
            str(pki["client_cert"]), str(pki["client_key"]), str(pki["ca"]))
        assert "BEGIN" not in repr(cfg)
        worker, task, session = await start(standin, Recorder({"wf": 5}), cfg)
        session.send(assignment(uuid.uuid4()))
        (result,) = await wait(session, "AssignmentResult")
        assert result["output_json"] == "5"
        await stop(task)
    finally:
        for task in standin.tasks:
            task.cancel()
        await asyncio.gather(*standin.tasks, return_exceptions=True)
        standin.close()


def test_config_and_handle_classes(tmp_path):
    cfg = ControlPlaneWorkerConfig("not a uri", "")
    assert (cfg.endpoint, cfg.node_id) == ("not a uri", "")
    assert repr(cfg) == 'ControlPlaneWorkerConfig(endpoint="not a uri", node_id="", capabilities=0, tags=0)'
    cfg.with_tag("a", "1")
    assert str(cfg) == repr(cfg) and "tags=0" in repr(cfg)
    built = cfg.with_tag("a", "1").with_tag("a", "2").with_capability(WorkerCapability("x")).with_capability(
        WorkerCapability("x")).with_bearer_token("secret")
    assert repr(built).endswith("capabilities=2, tags=1)") and "secret" not in repr(built)
    with pytest.raises(ControlPlaneError, match="^rpcstack transport error: invalid endpoint URI: "):
        ControlPlaneWorker.connect(cfg)
    with pytest.raises(ValueError):
        cfg.with_heartbeat_interval_ms(0)
    with pytest.raises(TypeError):
        cfg.with_admission("fixed")
    with pytest.raises(TypeError):
        cfg.with_capability(3)
    missing = tmp_path / "missing.pem"
    with pytest.raises(ControlPlaneError) as raised:
        cfg.with_mtls(str(missing), str(tmp_path / "k"), str(tmp_path / "c"))
    assert str(raised.value) == (f"TLS configuration error: TLS configuration error: failed to read client cert "
                                 f"{missing}: No such file or directory (os error 2)")
    junk = tmp_path / "junk.pem"
    junk.write_text("not pem")
    cfg.with_mtls(str(junk), str(junk), str(junk))
    worker = ControlPlaneWorker.connect(ControlPlaneWorkerConfig("http://127.0.0.1:1", "n"))
    assert repr(worker) == "ControlPlaneWorker(...)"
    for cls in (ControlPlaneWorker, AssignmentContext):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        AssignmentHandler(1)

    class WithInit(AssignmentHandler):
        def __init__(self, x):
            self.x = x

    with pytest.raises(TypeError):
        WithInit(1)
    assert AssignmentHandler().evaluate_offer(None) == "claim"
    with pytest.raises(NotImplementedError, match="^AssignmentHandler.handle must be overridden by a subclass$"):
        AssignmentHandler().handle({}, None)


async def test_a_session_without_welcome_fails_at_the_handshake_deadline_and_is_tried_again(server):
    server.session_openers = [[], [welcome()]]  # the first session opens and never says a word
    cfg = ploven._testing.worker_config_with_handshake_timeout(config(server), 100)
    worker, task, first = await start(server, Recorder(), cfg)
    second = await asyncio.to_thread(server.wait_session, 1)
    await wait(second, "Hello")
    await asyncio.to_thread(first.wait_closed)  # the first call was given up
    assert not task.done()
    await stop(task)


WORKER_LOG_CHILD = """
    import asyncio, sys
    sys.path[:0] = [sys.argv[2]]
    import ploven
    from support.control_plane import ControlPlaneStandin, reject, welcome
    token = sys.argv[1]

    async def main():
        server = ControlPlaneStandin()
        server.session_openers = [[reject(f"token Bearer {token} is not welcome")],
                                  [welcome(), b"\\x08", b"\\x63\\x01", b"\\x08"]]
        class Handler(ploven.AssignmentHandler):
            pass
        cfg = ploven.ControlPlaneWorkerConfig(server.endpoint, "node-1").with_bearer_token(token)
        task = asyncio.ensure_future(ploven.ControlPlaneWorker.connect(cfg).run(Handler()))
        second = await asyncio.to_thread(server.wait_session, 1)
        await asyncio.to_thread(second.wait_kind, "Hello")
        second.end()  # after its three broken frames
        await asyncio.to_thread(server.wait_session, 2)  # the second session has ended
        task.cancel()
        server.close()

    asyncio.run(main())
"""


def test_worker_log_lines_carry_no_token_and_count_malformed_frames():
    token = "tok-SECRET-0123456789"
    env = dict(os.environ, PLOVEN_LOG="warn", NO_COLOR="1", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(WORKER_LOG_CHILD), token,
                           os.path.dirname(os.path.abspath(__file__))], capture_output=True, text=True, timeout=120,
                          env=env)
    assert done.returncode == 0, done.stderr[-4000:]
    log = done.stderr
    assert token not in log
    assert "worker connection error; retrying" in log and "token <redacted> is not welcome" in log
    assert log.count("discarding malformed ServerToWorker") == 1
    (summary,) = [line for line in log.splitlines() if "discarded malformed ServerToWorker frames this session" in line]
    assert "count=3" in summary


async def test_a_frame_over_the_receive_limit_ends_the_session(server):
    big = b'{"x":"' + b"y" * (5 << 20) + b'"}'
    run, second_run = uuid.uuid4(), uuid.uuid4()
    worker, task, first = await start(server, Recorder({"wf": lambda a, ctx: len(a["input"]["x"])}))
    await wait(first, "Hello")
    first.send(assignment(run, "wf", big))
    await asyncio.to_thread(first.wait_closed)  # the call was ended by the refused frame
    second = await asyncio.to_thread(server.wait_session, 1)  # and the worker connects again
    await wait(second, "Hello")
    assert first.of_kind("AssignmentResult") == []
    await stop(task)

    roomy = config(server).with_max_receive_message_bytes(8 << 20)
    worker, task, _ = await start(server, Recorder({"wf": lambda a, ctx: len(a["input"]["x"])}), roomy)
    third = await asyncio.to_thread(server.wait_session, 2)
    await wait(third, "Hello")
    third.send(assignment(second_run, "wf", big))
    (result,) = await wait(third, "AssignmentResult")
    assert (result["run_id"], json.loads(result["output_json"])) == (second_run, 5 << 20)
    await stop(task)


KEY_PATH_CHILD = """
    import asyncio, json, sys, uuid
    sys.path[:0] = [sys.argv[1]]
    import ploven
    from support.control_plane import ControlPlaneStandin, assignment, key_response

    def resolved(provider):
        try:
            return ploven.resolve_api_key(provider)
        except Exception as error:
            return "error: " + str(error)

    class Handler(ploven.AssignmentHandler):
        def handle(self, assignment, ctx):
            return {p: resolved(p) for p in ("openai", "anthropic")}

    async def main():
        server = ControlPlaneStandin()
        cfg = ploven._testing.worker_config_with_key_providers(
            ploven.ControlPlaneWorkerConfig(server.endpoint, "node-1"), ["openai", "anthropic"])
        task = asyncio.ensure_future(ploven.ControlPlaneWorker.connect(cfg).run(Handler()))
        session = await asyncio.to_thread(server.wait_session, 0)
        await asyncio.to_thread(session.wait_kind, "Hello")

        def requests():
            return [f for _, f in session.frames if f["kind"] == "KeyRequest"]

        async def answer(count, key, ttl_secs=None):
            (*_, request) = await asyncio.to_thread(session.wait_kind, "KeyRequest", count)
            session.send(key_response(request["request_id"], key, ttl_secs))
            return request

        # The first assignment fetches both keys before its handler runs: openai has one, anthropic none.
        session.send(assignment(uuid.uuid4(), "wf"))
        first = await answer(1, "sk-cp-SECRET-openai")
        session.send(key_response(first["request_id"], "sk-cp-SECRET-late"))  # a duplicate: dropped
        await answer(2, None)
        (result,) = await asyncio.to_thread(session.wait_kind, "AssignmentResult")
        out = {"first": json.loads(result["output_json"])}
        # The second asks only for the key it has not got; a key with no time to live is never used.
        session.send(assignment(uuid.uuid4(), "wf"))
        await answer(3, "sk-cp-SECRET-anthropic", ttl_secs=0)
        results = await asyncio.to_thread(session.wait_kind, "AssignmentResult", 2)
        out["second"] = json.loads(results[1]["output_json"])
        out["requests"] = [f["provider"] for f in requests()]
        out["frames"] = [f["kind"] for _, f in session.frames if f["kind"] != "Heartbeat"]
        print("RESULT " + json.dumps(out), flush=True)
        task.cancel()
        server.close()

    asyncio.run(main())
"""


def test_provider_keys_come_from_the_control_plane_before_each_assignment_and_never_reach_the_log():
    env = {k: v for k, v in os.environ.items() if k not in ("OPENAI_API_KEY", "ANTHROPIC_API_KEY")}
    env.update(PLOVEN_LOG="debug", NO_COLOR="1", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(KEY_PATH_CHILD),
                           os.path.dirname(os.path.abspath(__file__))], capture_output=True, text=True, timeout=120,
                          env=env)
    assert done.returncode == 0, done.stderr[-4000:]
    (line,) = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    out = json.loads(line[len("RESULT "):])
    no_anthropic = ("error: no API key for anthropic: set the ANTHROPIC_API_KEY environment variable or pass "
                    "api_key in options")
    assert out["first"] == {"openai": "sk-cp-SECRET-openai", "anthropic": no_anthropic}
    assert out["second"] == out["first"]
    assert out["requests"] == ["openai", "anthropic", "anthropic"]
    assert out["frames"] == ["Hello", "KeyRequest", "KeyRequest", "AssignmentResult", "KeyRequest", "AssignmentResult"]
    log = done.stderr
    assert "on_key_response with no pending request (late/duplicate); dropping" in log  # the debug lines are there
    assert "SECRET" not in log and "sk-cp" not in log
