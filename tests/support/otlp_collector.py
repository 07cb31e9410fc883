"""A local OpenTelemetry collector for the tests: it takes OTLP trace exports over gRPC (the trace
service's Export call) and over HTTP (POST of a binary protobuf request), decodes them with messages
compiled at start-up from the project's own .proto files, and keeps every span it received. Like a
collector with the usual settings it takes requests of up to 4 MiB over gRPC."""

import atexit
import importlib
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
from concurrent import futures
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import grpc

_PROTO_ROOT = pathlib.Path(__file__).resolve().parents[2] / "telemetry" / "otel" / "proto"
_PROTOS = [
    "opentelemetry/proto/common/v1/common.proto",
    "opentelemetry/proto/resource/v1/resource.proto",
    "opentelemetry/proto/trace/v1/trace.proto",
    "opentelemetry/proto/collector/trace/v1/trace_service.proto",
]
_messages = None


def _trace_service_messages():
    """The compiled trace_service_pb2 module (compiled once per process with protoc)."""
    global _messages
    if _messages is None:
        out = tempfile.mkdtemp(prefix="otlp_pb2_")
        atexit.register(shutil.rmtree, out, True)  # the modules stay loaded; their folder goes with the process
        subprocess.run(["protoc", f"--proto_path={_PROTO_ROOT}", f"--python_out={out}", *_PROTOS], check=True)
        sys.path.insert(0, out)
        _messages = importlib.import_module("opentelemetry.proto.collector.trace.v1.trace_service_pb2")
    return _messages


def _value(any_value):
    kind = any_value.WhichOneof("value")
    return None if kind is None else getattr(any_value, kind)


class ReceivedSpan:
    """One span as the collector decoded it: ids as hex, attributes as a dict."""

    def __init__(self, span, service_name, scope):
        self.name = span.name
        self.trace_id = span.trace_id.hex()
        self.span_id = span.span_id.hex()
        self.parent_span_id = span.parent_span_id.hex()
        self.attributes = {kv.key: _value(kv.value) for kv in span.attributes}
        self.status_code = span.status.code
        self.start = span.start_time_unix_nano
        self.end = span.end_time_unix_nano
        self.service_name = service_name
        self.scope = scope

    def __repr__(self):
        return f"ReceivedSpan({self.name!r}, {self.attributes!r})"


GRPC_REQUEST_LIMIT = 4 << 20


class OtlpCollector:
    """Listens on two free loopback ports: `grpc_endpoint` and `http_endpoint` (the traces URL). Use as a
    context manager. `status` sets the HTTP status the next exports get; `partial_success` (rejected
    spans, message) makes the next answers on both transports a partial success; after `hold()`, the next
    export waits (at most 30 s) until `release()`."""

    def __init__(self):
        self._messages = _trace_service_messages()
        self._lock = threading.Condition()
        self.spans = []
        self.http_requests = []  # (path, headers dict, content type)
        self.grpc_user_agents = []
        self.status = 200
        self.partial_success = None
        self._released = threading.Event()
        self._hold_next = False

    def hold(self):
        with self._lock:
            self._released.clear()
            self._hold_next = True

    def release(self):
        self._released.set()

    def _wait_if_held(self):
        with self._lock:
            held, self._hold_next = self._hold_next, False
        if held:
            self._released.wait(30)

    def _response(self):
        response = self._messages.ExportTraceServiceResponse()
        if self.partial_success is not None:
            response.partial_success.rejected_spans, response.partial_success.error_message = self.partial_success
        return response

    def __enter__(self):
        messages = self._messages
        handler = grpc.method_handlers_generic_handler(
            "opentelemetry.proto.collector.trace.v1.TraceService",
            {"Export": grpc.unary_unary_rpc_method_handler(
                self._export_grpc,
                request_deserializer=messages.ExportTraceServiceRequest.FromString,
                response_serializer=messages.ExportTraceServiceResponse.SerializeToString)})
        self._grpc = grpc.server(futures.ThreadPoolExecutor(max_workers=4),
                                 options=[("grpc.max_receive_message_length", GRPC_REQUEST_LIMIT)])
        self._grpc.add_generic_rpc_handlers((handler,))
        grpc_port = self._grpc.add_insecure_port("127.0.0.1:0")
        self._grpc.start()
        self.grpc_endpoint = f"http://127.0.0.1:{grpc_port}"

        collector = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                collector._wait_if_held()
                with collector._lock:
                    collector.http_requests.append((self.path, dict(self.headers), self.headers.get("Content-Type")))
                    status = collector.status
                if status == 200:
                    collector._keep(messages.ExportTraceServiceRequest.FromString(body))
                reply = collector._response().SerializeToString() if status == 200 else b""
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/x-protobuf")
                    self.send_header("Content-Length", str(len(reply)))
                    self.end_headers()
                    self.wfile.write(reply)
                except OSError:
                    pass  # the exporter gave up waiting (a held export)

            def log_message(self, *args):
                pass

        self._http = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self._http.serve_forever, daemon=True).start()
        self.http_endpoint = f"http://127.0.0.1:{self._http.server_address[1]}/v1/traces"
        return self

    def __exit__(self, *exc):
        self.release()
        self._http.shutdown()
        self._http.server_close()
        self._grpc.stop(None)

    def _export_grpc(self, request, context):
        self._wait_if_held()
        with self._lock:
            self.grpc_user_agents += [value for key, value in context.invocation_metadata() if key == "user-agent"]
        self._keep(request)
        return self._response()

    def _keep(self, request):
        received = []
        for resource_spans in request.resource_spans:
            service = {kv.key: _value(kv.value) for kv in resource_spans.resource.attributes}.get("service.name")
            for scope_spans in resource_spans.scope_spans:
                received += [ReceivedSpan(s, service, scope_spans.scope.name) for s in scope_spans.spans]
        with self._lock:
            self.spans += received
            self._lock.notify_all()

    def wait_for(self, count, timeout=30):
        """The spans received once there are at least `count` (fewer after `timeout` seconds)."""
        with self._lock:
            self._lock.wait_for(lambda: len(self.spans) >= count, timeout)
            return list(self.spans)
