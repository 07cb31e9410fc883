"""What the grpcio stand-in servers share: replies scripted per method and requests recorded.

A unary method answers the replies scripted for it, in order (the last one repeats); a server-streaming
method sends the scripted items of one stream, then ends it cleanly or with a scripted `Status`. A reply is a
payload (bytes, sent in the envelope), `Status(code, message)`, or `Raw(message)` (the protobuf message bytes
as they are); a stream may also hold `Gate(event)` (wait for the event) and `Headers()` (send the response
headers now). Every request's payload and metadata are recorded in arrival order."""

from __future__ import annotations

import threading
from concurrent import futures
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import grpc
import pytest

from support.compact import envelope, open_envelope
from support.peer_certs import make_pki


@dataclass
class Status:
    code: grpc.StatusCode
    message: str = ""


@dataclass
class Raw:
    message: bytes


@dataclass
class Gate:
    """An item of a scripted stream that holds the stream until `event` is set (at most 20 s)."""
    event: threading.Event


class Headers:
    """An item of a scripted stream that sends the response headers now, before any message."""


def standin_fixture(standin_class):
    """A fixture giving a fresh stand-in for each test, closed after it; the test file binds it to a name."""

    @pytest.fixture
    def server():
        standin = standin_class()
        yield standin
        standin.close()

    return server


def standin_fixtures(standin_class, client_class):
    """A test file's `server` (a fresh stand-in for each test, closed after it) and `client` (connected to it)
    fixtures; the file binds them to those names."""
    server = standin_fixture(standin_class)

    @pytest.fixture
    async def client(server):
        return await client_class.connect(server.endpoint)

    return server, client


def mutual_tls_credentials(pki: dict) -> grpc.ServerCredentials:
    """A stand-in's TLS credentials from `make_pki`'s files, requiring a client certificate from its CA."""
    return grpc.ssl_server_credentials([(pki["server_key"].read_bytes(), pki["server_cert"].read_bytes())],
                                       root_certificates=pki["ca"].read_bytes(), require_client_auth=True)


@contextmanager
def mutual_tls_standin(standin_class, folder: Path):
    """A stand-in requiring mutual TLS, with `make_pki`'s files written under `folder`; gives the stand-in and
    the files, and closes the stand-in on leaving."""
    pki = make_pki(folder)
    standin = standin_class(mutual_tls_credentials(pki))
    try:
        yield standin, pki
    finally:
        standin.close()


class ScriptedService:
    def __init__(self) -> None:
        self.lock = threading.Condition()
        self.scripts: dict[str, list] = {}
        self.requests: list[tuple[str, bytes, dict]] = []

    def serve(self, service: str, handlers: dict, credentials: grpc.ServerCredentials | None, workers: int,
              port: int = 0) -> None:
        """Serves on `port` of 127.0.0.1 (0: a free one), so that a stopped stand-in can come back on its port."""
        generic = grpc.method_handlers_generic_handler(service, handlers)
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=workers), handlers=[generic])
        address = f"127.0.0.1:{port}"
        self.port = (self.server.add_secure_port(address, credentials) if credentials
                     else self.server.add_insecure_port(address))
        self.server.start()

    @property
    def endpoint(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def script(self, method: str, *replies) -> None:
        with self.lock:
            self.scripts[method] = list(replies)

    def payloads(self, method: str) -> list[bytes]:
        with self.lock:
            return [payload for name, payload, _ in self.requests if name == method]

    def metadata(self, method: str) -> list[dict]:
        with self.lock:
            return [meta for name, _, meta in self.requests if name == method]

    def _record(self, name: str, request: bytes, context) -> list:
        """Records the request; the method's script (left in place)."""
        with self.lock:
            self.requests.append((name, open_envelope(request), dict(context.invocation_metadata())))
            return self.scripts.get(name) or [Status(grpc.StatusCode.UNIMPLEMENTED, "not scripted")]

    def unary(self, name: str):
        def handle(request: bytes, context):
            replies = self._record(name, request, context)
            with self.lock:
                reply = replies.pop(0) if len(replies) > 1 else replies[0]
            if isinstance(reply, Status):
                context.abort(reply.code, reply.message)
            if isinstance(reply, Raw):
                return reply.message
            return envelope(reply)
        return handle

    def server_stream(self, name: str):
        def handle(request: bytes, context):
            for item in list(self._record(name, request, context)):
                if isinstance(item, Status):
                    context.abort(item.code, item.message)
                if isinstance(item, Gate):
                    item.event.wait(20)
                    continue
                if isinstance(item, Headers):
                    context.send_initial_metadata(())
                    continue
                yield envelope(item)
        return handle

    def close(self) -> None:
        self.server.stop(None)
