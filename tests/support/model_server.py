"""A stand-in model server (`ploven.modelserver.v1.PlovenModelServer`) on grpcio generic handlers: every
unary method answers the replies scripted for it, in order (the last one repeats), and records the request
payloads it received. A reply is a payload (bytes, sent in the envelope), `Status(code, message)`, or
`Raw(message)` (the protobuf message bytes as they are). The streaming methods send the scripted items of
one stream (payloads), then end it cleanly or with a scripted `Status`. `UploadBlob` records the frames of
each upload and answers its scripted reply; a scripted `Status` fails the upload once `fail_after` frames
have come, while the client is still sending."""

from __future__ import annotations

import threading

import grpc

from support.compact import envelope, open_envelope
from support.scripted import Raw, ScriptedService, Status  # noqa: F401  (Raw and Status for the tests)

SERVICE = "ploven.modelserver.v1.PlovenModelServer"
UNARY = ("Complete", "Embed", "GenerateImage", "GenerateMusic", "TextToSpeech", "Transcribe", "Load", "LoadFromHf",
         "Unload", "IsLoaded", "Status", "LoadAdapter", "UnloadAdapter", "ListAdapters")


class ModelServerStandin(ScriptedService):
    def __init__(self, credentials: grpc.ServerCredentials | None = None, port: int = 0) -> None:
        super().__init__()
        handlers = {name: grpc.unary_unary_rpc_method_handler(self.unary(name)) for name in UNARY}
        for name in ("StreamComplete", "FetchBlob"):
            handlers[name] = grpc.unary_stream_rpc_method_handler(self.server_stream(name))
        handlers["UploadBlob"] = grpc.stream_unary_rpc_method_handler(self._upload)
        self.uploads: list[tuple[list[bytes], bool]] = []  # the frames of each upload; whether it ended cleanly
        self.upload_started = threading.Event()  # the first frame of an upload has come
        self.upload_done = threading.Event()
        self.fail_after = 1
        self.serve(SERVICE, handlers, credentials, 4, port)

    def _upload(self, requests, context):
        with self.lock:
            replies = self.scripts.get("UploadBlob") or [b""]
            reply = replies.pop(0) if len(replies) > 1 else replies[0]
        frames = []
        try:
            for message in requests:
                frames.append(open_envelope(message))
                self.upload_started.set()
                if isinstance(reply, Status) and len(frames) >= self.fail_after:
                    break
        except grpc.RpcError:
            pass
        finished = context.is_active()
        with self.lock:
            self.uploads.append((frames, finished))
        self.upload_done.set()
        if isinstance(reply, Status):
            context.abort(reply.code, reply.message)
        if not finished:
            return b""
        return envelope(reply)
