"""A stand-in control plane (`ploven.controlplane.v1.PlovenControlPlane`) on grpcio generic handlers.

Unary methods answer the replies scripted for them, in order (the last one repeats), and record each
request's payload and metadata. The two subscription methods send the scripted items of one stream
(payloads), then end it cleanly or with a scripted `Status`. Every WorkerSession call becomes a `Session`:
the frames the worker sends are decoded and recorded with the monotonic time they arrived, and the test
drives the server side by queueing frames (`send`), whole messages that are no envelope of a frame
(`send_message`), a clean end (`end`) or a status (`abort`). Each new
session starts with the frames of `session_openers` (one list per session, in order; `[welcome()]` once
they run out). Tests wait on recorded frames through `Session.wait_for`, which blocks on a condition:
call it through `asyncio.to_thread` from a coroutine. A stand-in made with the `port` of a closed one
comes back on that port.
"""

from __future__ import annotations

import queue
import threading
import time
import uuid
from dataclasses import dataclass, field

import grpc

from support.compact import Reader, Writer, envelope, open_envelope
from support.scripted import ScriptedService, Status  # noqa: F401  (Status for the tests)

SERVICE = "ploven.controlplane.v1.PlovenControlPlane"
UNARY = ("SubmitWorkflow", "CancelWorkflow", "DescribeWorkflow", "ListWorkers", "DrainWorker", "RespondToInput")
STREAMS = ("SubscribeRunEvents", "SubscribeAll")


# ---- server frames ----

def welcome(session_id: uuid.UUID | None = None, version: int = 3) -> bytes:
    return Writer().u32(0).u32(version).uuid(session_id or uuid.uuid4()).u32(version).done()


def assignment_record(run_id: uuid.UUID, workflow: str = "wf", input_json: bytes = b"{}", *,
                      deadline_ms: int | None = None, attempt: int = 1, parent: uuid.UUID | None = None,
                      version: int | None = None, hint: tuple | None = None) -> bytes:
    w = Writer().u32(3).uuid(run_id)
    w.optional(parent, w.uuid).string(workflow)
    w.optional(version, w.u32).bytes(input_json).optional(deadline_ms, w.u64).u32(attempt)
    if hint is None:
        w.out.append(0)
    else:
        vram, cpu, seconds = hint
        w.out.append(1)
        w.optional(vram, w.u64).optional(cpu, w.f32).optional(seconds, w.u32)
    w.out.append(0)  # priority
    w.varint(0).varint(0).varint(0)  # selector
    w.varint(0)  # tolerations
    return w.done()


def assignment(run_id: uuid.UUID, *args, **kwargs) -> bytes:
    return Writer().u32(1).done() + assignment_record(run_id, *args, **kwargs)


def offer(run_id: uuid.UUID, *args, **kwargs) -> bytes:
    return Writer().u32(2).u32(3).done() + assignment_record(run_id, *args, **kwargs)


def cancel(run_id: uuid.UUID) -> bytes:
    return Writer().u32(3).u32(3).uuid(run_id).done()


def drain(immediate: bool) -> bytes:
    return Writer().u32(4).u32(3).boolean(immediate).done()


def reject(reason: str) -> bytes:
    return Writer().u32(5).string(reason).done()


def input_response(run_id: uuid.UUID, request_id: str, response_json: bytes) -> bytes:
    return Writer().u32(6).u32(3).uuid(run_id).string(request_id).bytes(response_json).done()


def key_response(request_id: uuid.UUID, key: str | None, ttl_secs: int | None = None, version: int = 0) -> bytes:
    w = Writer().u32(7).u32(3).uuid(request_id)
    return w.optional(key, w.string).optional(ttl_secs, w.u64).u64(version).done()


# ---- worker frames ----

def _hello_record(r: Reader) -> dict:
    out = {"name": r.string(), "capability": (r.string(), r.u32()), "text_a": r.string(), "text_b": r.string(),
           "resource_hint": (r.optional(r.u64), r.optional(r.f32), r.optional(r.u32))}
    out["selector"] = tuple([r.string() for _ in range(r.u64())] for _ in range(3))
    out["number"], out["text_c"] = r.u32(), r.string()
    out["options"] = [r.optional(r.string) for _ in range(4)]
    return out


def read_worker_frame(payload: bytes) -> dict:
    r = Reader(payload)
    kind = r.u32()
    if kind == 0:
        out = {"kind": "Hello", "envelope_version": r.u32(), "node_id": r.string()}
        out["capabilities"] = [(r.string(), r.u32()) for _ in range(r.u64())]
        out["tags"] = {r.string(): r.string() for _ in range(r.u64())}
        mode = r.u32()
        out["admission"] = ("Fixed", r.u32()) if mode == 0 else ("VramBudget", r.u64()) if mode == 1 else ("Reactive",)
        out["supported"] = [r.u32() for _ in range(r.u64())]
        out["labels"] = {r.string(): r.string() for _ in range(r.u64())}
        out["taints"] = [(r.string(), r.optional(r.string), r.u32()) for _ in range(r.u64())]
        out["records"] = [_hello_record(r) for _ in range(r.u64())]
        out["place"] = r.optional(r.string)
        out["rest"] = payload[r.pos:]
        return out
    if kind == 1:
        out = {"kind": "Heartbeat", "envelope_version": r.u32(), "in_flight": r.u32(), "zeros": (r.u32(), r.u64(), r.f32())}
        assert r.presence()
        out["capacity_score"] = r.f32()
        out["model_residency"] = [r.string() for _ in range(r.u64())]
        out["vram_free_mb"] = r.optional(r.u64)
        out["in_flight_vram_mb"] = r.u64()
        return out
    if kind == 2:
        return {"kind": "AssignmentResult", "envelope_version": r.u32(), "run_id": r.uuid(), "output_json": r.string(),
                "status": r.u32(), "error": r.optional(r.string)}
    if kind == 3:
        return {"kind": "Event", "envelope_version": r.u32(), "run_id": r.uuid(), "event_type": r.string(),
                "data": r.bytes(), "timestamp_ms": r.u64()}
    if kind == 4:
        out = {"kind": "OfferDecision", "envelope_version": r.u32(), "run_id": r.uuid()}
        if r.presence():
            index = r.u32()
            out["decline"] = (index, r.string() if index == 3 else None)
        else:
            out["decline"] = None
        return out
    if kind == 5:
        return {"kind": "KeyRequest", "envelope_version": r.u32(), "request_id": r.uuid(), "provider": r.string()}
    raise ValueError(f"unknown worker frame {kind}")


_END = object()


@dataclass
class _Message:
    data: bytes


@dataclass
class Session:
    metadata: dict
    started: float
    frames: list = field(default_factory=list)  # (monotonic time, frame dict), in arrival order
    outbox: queue.Queue = field(default_factory=queue.Queue)
    cond: threading.Condition = field(default_factory=threading.Condition)
    closed: bool = False  # the worker's request stream ended (or the call did)
    cancelled: bool = False  # the call ended (a cancel, an abort) while the requests were read, not by their end
    counts: dict = field(default_factory=dict)  # frames received, by kind

    def send(self, *payloads: bytes) -> None:
        for payload in payloads:
            self.outbox.put(payload)

    def send_message(self, message: bytes) -> None:
        """Sends `message` as the whole gRPC message, without wrapping it in an envelope."""
        self.outbox.put(_Message(message))

    def end(self) -> None:
        self.outbox.put(_END)

    def abort(self, code: grpc.StatusCode, message: str = "") -> None:
        self.outbox.put(Status(code, message))

    def of_kind(self, kind: str) -> list:
        with self.cond:
            return [(t, f) for t, f in self.frames if f["kind"] == kind]

    def wait_for(self, predicate, timeout: float = 20.0):
        """Blocks until `predicate(frames)` is truthy (frames: list of frame dicts); returns its value."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = predicate([f for _, f in self.frames])
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"frames so far: {[f['kind'] for _, f in self.frames]}")
                self.cond.wait(left)

    def wait_kind(self, kind: str, count: int = 1, timeout: float = 20.0) -> list:
        return self.wait_for(lambda fs: (lambda m: m if len(m) >= count else None)([f for f in fs if f["kind"] == kind]),
                             timeout)

    def wait_count(self, kind: str, count: int, timeout: float = 20.0) -> None:
        """Blocks until `count` frames of `kind` have arrived (cheap for long runs)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.counts.get(kind, 0) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{self.counts.get(kind, 0)} {kind} frames so far")
                self.cond.wait(left)

    def wait_closed(self, timeout: float = 20.0) -> None:
        deadline = time.monotonic() + timeout
        with self.cond:
            while not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("session still open")
                self.cond.wait(left)


class ControlPlaneStandin(ScriptedService):
    def __init__(self, credentials: grpc.ServerCredentials | None = None, port: int = 0) -> None:
        super().__init__()
        self.sessions: list[Session] = []
        self.session_openers: list[list] = []
        self.refused_sessions: list[Status] = []  # statuses to answer the next sessions with, at once
        self.tasks: list = []  # worker tasks a test started against this stand-in, for its teardown
        handlers = {name: grpc.unary_unary_rpc_method_handler(self.unary(name)) for name in UNARY}
        for name in STREAMS:
            handlers[name] = grpc.unary_stream_rpc_method_handler(self.server_stream(name))
        handlers["WorkerSession"] = grpc.stream_stream_rpc_method_handler(self._session)
        self.serve(SERVICE, handlers, credentials, 32, port)

    def wait_session(self, index: int, timeout: float = 20.0) -> Session:
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self.sessions) <= index:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(self.sessions)} sessions so far")
                self.lock.wait(left)
            return self.sessions[index]

    def _session(self, requests, context):
        with self.lock:
            refused = self.refused_sessions.pop(0) if self.refused_sessions else None
            session = Session(dict(context.invocation_metadata()), time.monotonic())
            opener = self.session_openers.pop(0) if self.session_openers else [welcome()]
            self.sessions.append(session)
            self.lock.notify_all()
        if refused is not None:
            context.abort(refused.code, refused.message)
        session.send(*opener)

        def read() -> None:
            try:
                for message in requests:
                    frame = read_worker_frame(open_envelope(message))
                    with session.cond:
                        session.frames.append((time.monotonic(), frame))
                        session.counts[frame["kind"]] = session.counts.get(frame["kind"], 0) + 1
                        session.cond.notify_all()
            except grpc.RpcError:
                with session.cond:
                    session.cancelled = True
            finally:
                with session.cond:
                    session.closed = True
                    session.cond.notify_all()
                session.outbox.put(_END)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        while True:
            item = session.outbox.get()
            if item is _END:
                return
            if isinstance(item, Status):
                context.abort(item.code, item.message)
            yield item.data if isinstance(item, _Message) else envelope(item)
