"""A stand-in model server (`ploven.modelserver.v1.PlovenModelServer`) on grpcio generic handlers: every
unary method answers the replies scripted for it, in order (the last one repeats), and records the request
payloads it received. A reply is a payload (bytes, sent in the envelope), `Status(code, message)`, or
`Raw(message)` (the protobuf message bytes as they are). The streaming methods send the scripted items of
one stream (payloads), then end it cleanly or with a scripted `Status`."""

from __future__ import annotations

import threading
from concurrent import futures
from dataclasses import dataclass

import grpc

from support.compact import envelope, open_envelope

SERVICE = "ploven.modelserver.v1.PlovenModelServer"
UNARY = ("Complete", "Embed", "GenerateImage", "GenerateMusic", "TextToSpeech", "Transcribe", "Load", "LoadFromHf",
         "Unload", "IsLoaded", "Status", "LoadAdapter", "UnloadAdapter", "ListAdapters")


@dataclass
class Status:
    code: grpc.StatusCode
    message: str = ""


@dataclass
class Raw:
    message: bytes


class ModelServerStandin:
    def __init__(self, credentials: grpc.ServerCredentials | None = None) -> None:
        self.lock = threading.Lock()
        self.scripts: dict[str, list] = {}
        self.requests: list[tuple[str, bytes]] = []
        handlers = {name: grpc.unary_unary_rpc_method_handler(self._handler(name)) for name in UNARY}
        for name in ("StreamComplete", "FetchBlob"):
            handlers[name] = grpc.unary_stream_rpc_method_handler(self._stream_handler(name))
        handlers["UploadBlob"] = grpc.stream_unary_rpc_method_handler(self._upload)
        self.uploads: list[tuple[list[bytes], bool]] = []  # the frames of each upload; whether it ended cleanly
        self.upload_done = threading.Event()
        service = grpc.method_handlers_generic_handler(SERVICE, handlers)
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), handlers=[service])
        address = "127.0.0.1:0"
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
            return [payload for name, payload in self.requests if name == method]

    def _handler(self, name: str):
        def handle(request: bytes, context):
            with self.lock:
                self.requests.append((name, open_envelope(request)))
                replies = self.scripts.get(name) or [Status(grpc.StatusCode.UNIMPLEMENTED, "not scripted")]
                reply = replies.pop(0) if len(replies) > 1 else replies[0]
            if isinstance(reply, Status):
                context.abort(reply.code, reply.message)
            if isinstance(reply, Raw):
                return reply.message
            return envelope(reply)
        return handle

    def _stream_handler(self, name: str):
        def handle(request: bytes, context):
            with self.lock:
                self.requests.append((name, open_envelope(request)))
                items = list(self.scripts.get(name) or [Status(grpc.StatusCode.UNIMPLEMENTED, "not scripted")])
            for item in items:
                if isinstance(item, Status):
                    context.abort(item.code, item.message)
                yield envelope(item)
        return handle

    def _upload(self, requests, context):
        frames = []
        try:
            for message in requests:
                frames.append(open_envelope(message))
        except grpc.RpcError:
            pass
        finished = context.is_active()
        with self.lock:
            self.uploads.append((frames, finished))
            replies = self.scripts.get("UploadBlob") or [b""]
        self.upload_done.set()
        if not finished:
            return b""
        return envelope(replies[0])

    def close(self) -> None:
        self.server.stop(None)
