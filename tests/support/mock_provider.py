"""The mock provider server of the test suites: a local stand-in for hosted model providers.

Run as a program (`python3 tests/support/mock_provider.py`). It listens on four free loopback ports and
prints one JSON line on standard output once they accept connections:

    {"http": P1, "http_alt": P2, "https": P3, "h2": P4, "ca_file": "/tmp/.../ca.pem"}

- `http` and `http_alt`: plain HTTP/1.1 (aiohttp). Two ports give two origins (for redirect rules).
- `https`: HTTP/1.1 over TLS; `h2`: HTTP/2 over TLS (ALPN "h2", served with the h2 library). Their
  certificate is signed by a CA made when the server starts; clients trust it through `ca_file`
  (SSL_CERT_FILE), never by turning certificate checks off.

The server stops when its standard input closes (the test run that started it ended).

Sessions. Every request path may start with `/s/<session>`: the rest of the path is the route, and the
request log and scripted replies are kept per session, so tests that share the server see only their own
traffic. Control requests live under `/_mock/` and are never logged:

- `POST /_mock/s/<session>/script` with {"method": "POST" or "*", "path": "/v1/x", "replies": [reply...]}
  queues replies for that route (first in, first out; a reply with "repeat": true stays).
- `GET /_mock/s/<session>/log`: the requests received, in order: {"method", "path", "query", "headers"
  (pairs in the order received), "body_b64", "http_version", "peer"}.

A reply: {"status": 200, "headers": [[name, value], ...], "body": text | "body_b64": base64,
"split": [byte offsets] (send the body as chunks cut there, also inside UTF-8 characters or SSE lines),
"chunks": [text or {"b64": ...}, ...], "chunk_delay": seconds between chunks, "delay": seconds before the
head, "drop": "before_head" | "after_head" | "after_chunks" (with "drop_after": n chunks) to close the
connection abruptly, "generate": {"total": bytes, "chunk": bytes} for a large body made on the fly,
"length": bytes to announce that Content-Length whatever the body holds (HTTP/1.1; the connection closes
after the body)}.

Routes answered without a script (see `_generic`) are the ones the transport's own tests use. Provider
routes come with the provider tests: add them in `_generic` or as a function in `ROUTES`.
"""

import asyncio
import base64
import collections
import datetime
import ipaddress
import json
import os
import re
import ssl
import sys
import tempfile
import urllib.parse

from aiohttp import web

# ---------------------------------------------------------------------------------------------------
# State: per-session request logs and scripted replies.


class Session:
    def __init__(self):
        self.log = []
        self.scripts = collections.defaultdict(collections.deque)  # (METHOD or "*", path) -> replies


sessions = collections.defaultdict(Session)


def split_session(path):
    """('/s/abc/v1/x') -> ('abc', '/v1/x'); paths outside a session belong to session ''."""
    if path.startswith("/s/"):
        rest = path[3:]
        sid, sep, tail = rest.partition("/")
        return sid, "/" + tail if sep else "/"
    return "", path


def header_text(raw):
    """Header bytes as text: UTF-8 when they are UTF-8, else one character per byte (latin-1)."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


class Incoming:
    """A request as both front-ends see it."""

    def __init__(self, method, raw_path, headers, body, http_version, peer):
        self.method = method
        path, _, query = raw_path.partition("?")
        self.session_id, self.path = split_session(path)
        self.query = query
        self.headers = headers  # [(name, value)] as received (see `header_text`)
        self.body = body
        self.http_version = http_version
        self.peer = peer

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def record(self):
        return {
            "method": self.method,
            "path": self.path,
            "query": self.query,
            "headers": [[k, v] for k, v in self.headers],
            "body_b64": base64.b64encode(self.body).decode(),
            "http_version": self.http_version,
            "peer": self.peer,
        }


# ---------------------------------------------------------------------------------------------------
# Replies: a plan of head, chunks and faults that both front-ends carry out.


class Plan:
    def __init__(self, status=200, headers=(), chunks=(), delay=0.0, chunk_delay=0.0, drop=None, drop_after=0,
                 generate=None, length_known=True, length=None):
        self.status = status
        self.headers = list(headers)
        self.chunks = list(chunks)
        self.delay = delay
        self.chunk_delay = chunk_delay
        self.drop = drop
        self.drop_after = drop_after
        self.generate = generate
        self.length_known = length_known  # send Content-Length (one chunk) instead of chunked framing
        self.length = length  # a Content-Length announced whatever the body holds

    async def body(self):
        """Yields the body chunks, honouring delays."""
        if self.generate:
            total, size = self.generate["total"], self.generate.get("chunk", 65536)
            block = bytes(i % 251 for i in range(size))
            sent = 0
            while sent < total:
                piece = block[: min(size, total - sent)]
                sent += len(piece)
                yield piece
                if self.chunk_delay:
                    await asyncio.sleep(self.chunk_delay)
            return
        for i, chunk in enumerate(self.chunks):
            if i and self.chunk_delay:
                await asyncio.sleep(self.chunk_delay)
            yield chunk


def json_plan(value, status=200, headers=()):
    return Plan(status, [("content-type", "application/json"), *headers], [json.dumps(value).encode()])


def plan_from_script(reply):
    if "body_b64" in reply:
        body = base64.b64decode(reply["body_b64"])
    else:
        body = reply.get("body", "").encode()
    chunks = [body]
    streamed = False
    if "split" in reply:
        cuts = [0, *reply["split"], len(body)]
        chunks = [body[a:b] for a, b in zip(cuts, cuts[1:])]
        streamed = True
    if "chunks" in reply:
        chunks = [base64.b64decode(c["b64"]) if isinstance(c, dict) else c.encode() for c in reply["chunks"]]
        streamed = True
    generate = reply.get("generate")
    return Plan(
        status=reply.get("status", 200),
        headers=[tuple(h) for h in reply.get("headers", [])],
        chunks=chunks,
        delay=reply.get("delay", 0.0),
        chunk_delay=reply.get("chunk_delay", 0.0),
        drop=reply.get("drop"),
        drop_after=reply.get("drop_after", 0),
        generate=generate,
        length_known=not streamed and not generate,
        length=reply.get("length"),
    )


def _generic(req):
    """Routes the transport tests use.

    /echo                      200, JSON of the request as received
    /status/<code>             that status, empty body
    /bytes?total=N&chunk=M     N bytes (i % 251) sent chunked in pieces of M
    /redirect?to=URL&status=S  S (default 302) with Location: URL
    /slow?delay=SECONDS        waits, then 200 "ok"
    """
    query = dict(urllib.parse.parse_qsl(req.query, keep_blank_values=True))
    if req.path == "/echo":
        return json_plan(req.record())
    if req.path.startswith("/status/"):
        return Plan(int(req.path.split("/")[2]), [], [b""])
    if req.path == "/bytes":
        total = int(query.get("total", "0"))
        return Plan(200, [("content-type", "application/octet-stream")],
                    generate={"total": total, "chunk": int(query.get("chunk", "65536"))},
                    chunk_delay=float(query.get("chunk_delay", "0")), length_known=False)
    if req.path == "/redirect":
        return Plan(int(query.get("status", "302")), [("location", query["to"])], [b""])
    if req.path == "/slow":
        return Plan(200, [("content-type", "text/plain")], [b"ok"], delay=float(query.get("delay", "1")))
    route = ROUTES.get(req.path)
    if route is not None:
        return route(req)
    for prefix, route in PREFIX_ROUTES:
        if "/" + req.path.lstrip("/") == prefix or req.path.startswith(prefix):  # "//x" reaches route "/x"
            return route(req)
    return json_plan({"error": "no route", "path": req.path}, status=404)


# Provider routes: path -> function(Incoming) -> Plan. Later provider tests add theirs here.
ROUTES = {}
# Routes for a family of paths: (path prefix, function(Incoming) -> Plan), tried in order after ROUTES.
PREFIX_ROUTES = []


# ---------------------------------------------------------------------------------------------------
# The four file services (OpenAI files, Anthropic files, Gemini files, fal storage). Each session keeps
# its own files; uploads are parsed strictly, so a malformed multipart body is answered with 400.

file_stores = collections.defaultdict(dict)  # session -> {file id: {"data", "name", "mime"}}


def new_file_id(prefix):
    return prefix + os.urandom(8).hex()


def session_origin(req):
    """The URL prefix of the request's session as the client reached it: "http://host:port/s/<id>"."""
    prefix = f"/s/{req.session_id}" if req.session_id else ""
    return f"http://{req.header('host')}{prefix}"


def parse_multipart(req):
    """The parts of a multipart body as [(headers {lower name: value}, data)], or None when malformed."""
    ctype = req.header("content-type") or ""
    _, found, boundary = ctype.partition("boundary=")
    if not found or not boundary:
        return None
    delim = b"--" + boundary.encode()
    body = req.body
    if not body.startswith(delim + b"\r\n") or not body.endswith(b"\r\n" + delim + b"--\r\n"):
        return None
    inner = body[len(delim) + 2: -(len(delim) + 6)]
    parts = []
    for piece in inner.split(b"\r\n" + delim + b"\r\n"):
        head, sep, data = piece.partition(b"\r\n\r\n")
        if not sep:
            return None
        headers = {}
        for line in head.split(b"\r\n"):
            name, colon, value = line.decode().partition(":")
            if not colon:
                return None
            headers[name.strip().lower()] = value.strip()
        parts.append((headers, data))
    return parts


def disposition_params(value):
    """{"name": ..., "filename": ...} of a Content-Disposition value, quoted strings unescaped."""
    out = {}
    for key, quoted in re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', value):
        out[key] = re.sub(r"\\(.)", r"\1", quoted)
    return out


def error_plan(status, message):
    return json_plan({"error": {"message": message, "type": "invalid_request_error"}}, status=status)


def file_content_plan(entry):
    return Plan(200, [("content-type", entry["mime"] or "application/octet-stream")], [entry["data"]])


def openai_or_anthropic_files(req):
    """POST /v1/files, GET /v1/files/<id>/content, DELETE /v1/files/<id>: OpenAI's Files API, or
    Anthropic's (beta) when the request carries "anthropic-version"."""
    anthropic = req.header("anthropic-version") is not None
    if anthropic:
        if not req.header("x-api-key") or req.header("anthropic-beta") != "files-api-2025-04-14":
            return error_plan(401, "missing x-api-key or files beta header")
    elif not (req.header("authorization") or "").startswith("Bearer "):
        return error_plan(401, "missing bearer token")
    store = file_stores[req.session_id]
    tail = req.path[len("/v1/files"):]
    if tail == "" and req.method == "POST":
        parts = parse_multipart(req)
        if parts is None:
            return error_plan(400, "malformed multipart body")
        fields = {}
        upload = None
        for headers, data in parts:
            params = disposition_params(headers.get("content-disposition", ""))
            if "filename" in params:
                upload = (params["filename"], headers.get("content-type"), data)
            else:
                fields[params.get("name")] = data.decode()
        if upload is None:
            return error_plan(400, "no file part")
        if not anthropic and "purpose" not in fields:
            return error_plan(400, "no purpose")
        file_id = new_file_id("file_" if anthropic else "file-")
        store[file_id] = {"data": upload[2], "name": upload[0], "mime": upload[1]}
        if anthropic:
            return json_plan({"id": file_id, "type": "file", "filename": upload[0], "mime_type": upload[1],
                              "size_bytes": len(upload[2]), "created_at": "2025-01-01T00:00:00Z",
                              "downloadable": True})
        return json_plan({"id": file_id, "object": "file", "bytes": len(upload[2]), "created_at": 1735689600,
                          "filename": upload[0], "purpose": fields["purpose"]})
    file_id, _, rest = tail.lstrip("/").partition("/")
    entry = store.get(urllib.parse.unquote(file_id))
    if entry is None:
        return error_plan(404, "no such file")
    if rest == "content" and req.method == "GET":
        return file_content_plan(entry)
    if rest == "" and req.method == "DELETE":
        del store[urllib.parse.unquote(file_id)]
        if anthropic:
            return json_plan({"id": file_id, "type": "file_deleted"})
        return json_plan({"id": file_id, "object": "file", "deleted": True})
    return error_plan(405, "method not allowed")


def gemini_upload(req):
    """POST /upload/v1beta/files?uploadType=multipart: a multipart/related body of JSON metadata and media."""
    if not req.header("x-goog-api-key"):
        return json_plan({"error": {"code": 403, "message": "no key", "status": "PERMISSION_DENIED"}}, 403)
    parts = parse_multipart(req)
    if req.method != "POST" or "uploadType=multipart" not in req.query or parts is None or len(parts) != 2:
        return json_plan({"error": {"code": 400, "message": "bad upload", "status": "INVALID_ARGUMENT"}}, 400)
    meta = json.loads(parts[0][1])
    name = "files/" + os.urandom(6).hex()
    mime = parts[1][0].get("content-type")
    file_stores[req.session_id][name] = {"data": parts[1][1], "name": meta["file"]["display_name"], "mime": mime}
    return json_plan({"file": {"name": name, "displayName": meta["file"]["display_name"], "mimeType": mime,
                               "sizeBytes": str(len(parts[1][1])), "state": "ACTIVE",
                               "uri": f"{session_origin(req)}/v1beta/{name}"}})


def gemini_file(req):
    """GET or DELETE /v1beta/files/<name>."""
    if not req.header("x-goog-api-key"):
        return json_plan({"error": {"code": 403, "message": "no key", "status": "PERMISSION_DENIED"}}, 403)
    name = "files/" + urllib.parse.unquote(req.path[len("/v1beta/files/"):])
    store = file_stores[req.session_id]
    if name not in store:
        return json_plan({"error": {"code": 404, "message": "not found", "status": "NOT_FOUND"}}, 404)
    if req.method == "DELETE":
        del store[name]
        return json_plan({})
    return json_plan({"name": name, "sizeBytes": str(len(store[name]["data"]))})


def fal_initiate(req):
    """POST /storage/upload/initiate: a pre-signed upload URL and the public file URL."""
    if not (req.header("authorization") or "").startswith("Key "):
        return json_plan({"detail": "missing key"}, 401)
    spec = json.loads(req.body)
    token = os.urandom(6).hex()
    name = urllib.parse.quote(spec["file_name"], safe="")
    file_stores[req.session_id]["fal:" + token] = {"data": None, "name": spec["file_name"],
                                                    "mime": spec["content_type"]}
    origin = session_origin(req)
    return json_plan({"upload_url": f"{origin}/fal/upload/{token}?signature=x",
                      "file_url": f"{origin}/fal/files/{token}/{name}"})


def fal_object(req):
    """PUT /fal/upload/<token> stores the bytes; GET /fal/files/<token>/<name> serves them."""
    store = file_stores[req.session_id]
    kind, _, rest = req.path[len("/fal/"):].partition("/")
    entry = store.get("fal:" + rest.partition("/")[0])
    if entry is None:
        return Plan(404, [("content-type", "text/plain")], [b"no such object"])
    if kind == "upload" and req.method == "PUT":
        if req.header("authorization") is not None:
            return Plan(400, [("content-type", "text/plain")], [b"pre-signed URLs take no credentials"])
        entry["data"] = req.body
        entry["mime"] = req.header("content-type")
        return Plan(200, [], [b""])
    if kind == "files" and req.method == "GET" and entry["data"] is not None:
        return file_content_plan(entry)
    return Plan(404, [("content-type", "text/plain")], [b"no such object"])


# ---------------------------------------------------------------------------------------------------
# Upstash REST: POST /upstash (one command as a JSON array) and POST /upstash/pipeline (an array of
# them), forwarded to the test run's real redis-server (PLOVEN_TEST_REDIS_URL), replies in Upstash's
# JSON form. The bearer token must be "upstash-test-token".

UPSTASH_TOKEN = "upstash-test-token"


def _upstash_value(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, list):
        return [_upstash_value(v) for v in value]
    return value


def _upstash_run(client, command):
    try:
        return {"result": _upstash_value(client.command(*command))}
    except RuntimeError as error:
        return {"error": str(error)}


def upstash(req):
    if req.method != "POST":
        return json_plan({"error": "method not allowed"}, status=405)
    if req.header("authorization") != "Bearer " + UPSTASH_TOKEN:
        return json_plan({"error": "Unauthorized"}, status=401)
    url = os.environ.get("PLOVEN_TEST_REDIS_URL")
    if not url:
        return json_plan({"error": "no redis-server for this run"}, status=503)
    try:
        body = json.loads(req.body)
    except ValueError:
        return json_plan({"error": "ERR failed to parse command"}, status=400)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from resp import RespClient
    client = RespClient(url)
    try:
        if req.path == "/upstash/pipeline":
            return json_plan([_upstash_run(client, command) for command in body])
        if req.path == "/upstash":
            reply = _upstash_run(client, body)
            return json_plan(reply, status=400 if "error" in reply else 200)
        return json_plan({"error": "no route"}, status=404)
    finally:
        client.close()


# ---------------------------------------------------------------------------------------------------
# Langfuse ingestion: POST /api/public/ingestion with Basic auth (public key "pk-test", any secret) and
# {"batch": [event, ...]}; answered 207 with one success per event, as the service does. A body over the
# 3.5 MB the service documents is refused with 413.

LANGFUSE_REQUEST_LIMIT = 3_500_000


def langfuse_ingestion(req):
    auth = req.header("authorization") or ""
    try:
        public, _, secret = base64.b64decode(auth.removeprefix("Basic ")).decode().partition(":")
    except ValueError:
        public, secret = "", ""
    if not auth.startswith("Basic ") or public != "pk-test" or not secret:
        return json_plan({"message": "Invalid credentials"}, status=401)
    if len(req.body) > LANGFUSE_REQUEST_LIMIT:
        return json_plan({"message": "Request body too large"}, status=413)
    try:
        batch = json.loads(req.body)["batch"]
    except (ValueError, KeyError, TypeError):
        return json_plan({"message": "Invalid request data"}, status=400)
    return json_plan({"successes": [{"id": event.get("id"), "status": 201} for event in batch], "errors": []},
                     status=207)


ROUTES["/api/public/ingestion"] = langfuse_ingestion


# OpenAI chat completions: POST /v1/chat/completions answers every request with one fixed answer, as a
# JSON completion or, when the body asks for "stream": true, as server-sent chunks ending in "[DONE]" (with
# a usage chunk when "stream_options" asks for one). For code that runs as a user writes it (the README's
# examples); a test of the provider itself scripts its replies.

CHAT_ANSWER = ["Sencha", ", ", "gyokuro", " and ", "matcha", "."]


def openai_chat(req):
    try:
        body = json.loads(req.body)
    except ValueError:
        return json_plan({"error": {"message": "body is not JSON", "type": "invalid_request_error"}}, status=400)
    if not isinstance(body, dict):
        return json_plan({"error": {"message": "body is not an object", "type": "invalid_request_error"}}, status=400)
    model = body.get("model") or "gpt-4o"
    usage = {"prompt_tokens": 12, "completion_tokens": 6, "total_tokens": 18}
    if not body.get("stream"):
        return json_plan({"id": "chatcmpl-mock", "object": "chat.completion", "created": 0, "model": model,
                          "choices": [{"index": 0, "finish_reason": "stop",
                                       "message": {"role": "assistant", "content": "".join(CHAT_ANSWER)}}],
                          "usage": usage})

    def chunk(delta, finish=None, **extra):
        return "data: " + json.dumps({"id": "chatcmpl-mock", "object": "chat.completion.chunk", "created": 0,
                                      "model": model, "choices": [{"index": 0, "delta": delta,
                                                                   "finish_reason": finish}], **extra}) + "\n\n"

    events = [chunk({"role": "assistant", "content": CHAT_ANSWER[0]})]
    events += [chunk({"content": piece}) for piece in CHAT_ANSWER[1:]]
    events.append(chunk({}, "stop"))
    if (body.get("stream_options") or {}).get("include_usage"):
        events.append("data: " + json.dumps({"id": "chatcmpl-mock", "object": "chat.completion.chunk", "created": 0,
                                             "model": model, "choices": [], "usage": usage}) + "\n\n")
    events.append("data: [DONE]\n\n")
    return Plan(200, [("content-type", "text/event-stream")], [event.encode() for event in events],
                length_known=False)


ROUTES["/v1/chat/completions"] = openai_chat


PREFIX_ROUTES += [
    ("/v1/files", openai_or_anthropic_files),
    ("/upload/v1beta/files", gemini_upload),
    ("/v1beta/files/", gemini_file),
    ("/storage/upload/initiate", fal_initiate),
    ("/fal/", fal_object),
    ("/upstash", upstash),
]


# ---------------------------------------------------------------------------------------------------
# fal: the queue under /fal-queue and the direct-run host under /fal-run (fal storage is under /fal).


class FalJobs:
    """The queue jobs of one session: ids "req-1", "req-2", ... in submission order."""

    def __init__(self):
        self.count = 0
        self.jobs = {}  # id -> {"model", "input", "reads", "cancelled"}


fal_sessions = collections.defaultdict(FalJobs)

# The states a job passes through, one per status read; the last one stays.
FAL_STATES = ["IN_QUEUE", "IN_PROGRESS", "COMPLETED"]


def _fal_origin(req):
    host = req.header("host") or "127.0.0.1"
    return f"http://{host}/s/{req.session_id}/fal-queue"


def fal_queue(req):
    """fal's queue protocol, simulated (scripts on the same paths take precedence):

    POST /fal-queue/<model>                         {"request_id", "status_url", "response_url", "cancel_url"}
    GET  /fal-queue/<model>/requests/<id>/status    IN_QUEUE, then IN_PROGRESS, then COMPLETED (with metrics)
    GET  /fal-queue/<model>/requests/<id>           the result: {"echo": input, "model": model}
    PUT  /fal-queue/<model>/requests/<id>/cancel    202, or 400 once the job has completed
    Unknown ids give 404; a request without "Authorization: Key ..." gives 401.
    """
    if not (req.header("authorization") or "").startswith("Key "):
        return json_plan({"detail": "missing key"}, status=401)
    jobs = fal_sessions[req.session_id]
    rest = req.path[len("/fal-queue/"):]
    model, sep, tail = rest.partition("/requests/")
    if not sep:
        if req.method != "POST":
            return json_plan({"detail": "method not allowed"}, status=405)
        jobs.count += 1
        request_id = f"req-{jobs.count}"
        jobs.jobs[request_id] = {"model": rest, "input": json.loads(req.body or b"null"), "reads": 0}
        base = f"{_fal_origin(req)}/{rest}/requests/{request_id}"
        return json_plan({"request_id": request_id, "status_url": base + "/status", "response_url": base,
                          "cancel_url": base + "/cancel"})
    request_id, _, action = tail.partition("/")
    job = jobs.jobs.get(request_id)
    if job is None or job["model"] != model:
        return json_plan({"detail": "request not found"}, status=404)
    state = FAL_STATES[min(job["reads"], len(FAL_STATES) - 1)]
    if action == "status" and req.method == "GET":
        job["reads"] += 1
        reply = {"status": state, "queue_position": 0 if state == "IN_QUEUE" else None}
        if state == "COMPLETED":
            reply["metrics"] = {"inference_time": 0.25}
        return json_plan(reply)
    if action == "" and req.method == "GET":
        if state != "COMPLETED" and job["reads"] < len(FAL_STATES):
            return json_plan({"detail": "request is still in progress"}, status=400)
        return json_plan({"echo": job["input"], "model": model})
    if action == "cancel" and req.method == "PUT":
        if job["reads"] >= len(FAL_STATES):
            return json_plan({"detail": "request already completed"}, status=400)
        return json_plan({"status": "CANCELLATION_REQUESTED"}, status=202)
    return json_plan({"detail": "no route"}, status=404)


def fal_run(req):
    """fal's direct-run host: POST /fal-run/<path> answers as the endpoint's family would, echoing the
    request's model; "<path>/stream" answers with the prompt-string event stream of "Hello"."""
    if not (req.header("authorization") or "").startswith("Key "):
        return json_plan({"detail": "missing key"}, status=401)
    body = json.loads(req.body or b"{}")
    path = req.path[len("/fal-run/"):]
    if path.endswith("/stream"):
        events = [{"output": "He", "partial": True}, {"output": "Hello", "partial": False}]
        chunks = [f"data: {json.dumps(e)}\n\n".encode() for e in events]
        return Plan(200, [("content-type", "text/event-stream")], chunks, length_known=False)
    if path.startswith("openrouter/router/openai/v1/"):
        if body.get("stream"):
            chunks = [b'data: {"choices":[{"delta":{"content":"Hi"}}]}\n\n',
                      b'data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\n', b"data: [DONE]\n\n"]
            return Plan(200, [("content-type", "text/event-stream")], chunks, length_known=False)
        return json_plan({"model": body.get("model"), "choices": [{"message": {"content": "Hi"}, "finish_reason": "stop"}],
                          "usage": {"prompt_tokens": 3, "completion_tokens": 2}})
    return json_plan({"output": "Hi", "partial": False})


PREFIX_ROUTES += [
    ("/fal-queue/", fal_queue),
    ("/fal-run/", fal_run),
]


def respond(req):
    """Logs `req` and picks its reply: a scripted one for its route if queued, else a generic route."""
    session = sessions[req.session_id]
    session.log.append(req.record())
    for key in ((req.method, req.path), ("*", req.path)):
        queue = session.scripts.get(key)
        if queue:
            reply = queue[0] if queue[0].get("repeat") else queue.popleft()
            return plan_from_script(reply)
    return _generic(req)


def control(method, path, body):
    """Handles /_mock/...; returns (status, JSON value)."""
    parts = path.split("/")  # ['', '_mock', 's', sid, action]
    if len(parts) == 5 and parts[2] == "s":
        session = sessions[parts[3]]
        if parts[4] == "log" and method == "GET":
            return 200, session.log
        if parts[4] == "script" and method == "POST":
            spec = json.loads(body)
            session.scripts[(spec.get("method", "*").upper(), spec["path"])].extend(spec["replies"])
            return 200, {"queued": len(spec["replies"])}
    return 404, {"error": "unknown control request"}


# ---------------------------------------------------------------------------------------------------
# HTTP/1.1 front-end (aiohttp).


async def aiohttp_handler(request):
    try:
        return await _aiohttp_reply(request)
    except ConnectionError:  # the client went away (a test that walked off, a time-out): nothing to tell
        return web.Response(status=499)


async def _aiohttp_reply(request):
    raw_path = request.raw_path
    body = await request.read()
    if raw_path.startswith("/_mock/"):
        status, value = control(request.method, raw_path.partition("?")[0], body)
        return web.json_response(value, status=status)
    peer = request.transport.get_extra_info("peername") if request.transport else None
    headers = [(header_text(k), header_text(v)) for k, v in request.raw_headers]
    req = Incoming(request.method, raw_path, headers, body, f"{request.version.major}.{request.version.minor}",
                   f"{peer[0]}:{peer[1]}" if peer else "")
    plan = respond(req)
    if plan.delay:
        await asyncio.sleep(plan.delay)
    if plan.drop == "before_head":
        request.transport.abort()
        return web.Response(status=500)
    response = web.StreamResponse(status=plan.status)
    for name, value in plan.headers:
        response.headers.add(name, value)
    if plan.length is not None:
        return await _announced_length_reply(request, response, plan)
    if plan.length_known:
        body_bytes = b"".join(plan.chunks)
        response.content_length = len(body_bytes)
        await response.prepare(request)
        if plan.drop == "after_head":
            request.transport.abort()
            return response
        await response.write(body_bytes)
        await response.write_eof()
        return response
    response.enable_chunked_encoding()
    await response.prepare(request)
    if plan.drop == "after_head":
        request.transport.abort()
        return response
    sent = 0
    async for chunk in plan.body():
        if plan.drop == "after_chunks" and sent == plan.drop_after:
            request.transport.abort()
            return response
        if chunk:
            await response.write(chunk)
        sent += 1
    await response.write_eof()
    return response


async def _announced_length_reply(request, response, plan):
    """A reply whose Content-Length says `plan.length` whatever its body holds; the connection then closes."""
    response.content_length = plan.length
    response.force_close()
    await response.prepare(request)
    try:
        async for chunk in plan.body():
            if chunk:
                await response.write(chunk)
    except (ConnectionError, RuntimeError):
        pass  # the client refused the body and went away
    if request.transport is not None:
        request.transport.close()
    return response


# ---------------------------------------------------------------------------------------------------
# HTTP/2 front-end (h2 over TLS).


class H2Protocol(asyncio.Protocol):
    def __init__(self):
        import h2.config
        import h2.connection

        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
        self.transport = None
        self.streams = {}  # stream id -> {"headers", "body"}
        self.windows = collections.defaultdict(asyncio.Event)

    def connection_made(self, transport):
        self.transport = transport
        self.conn.initiate_connection()
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data and not self.transport.is_closing():
            self.transport.write(data)

    def data_received(self, data):
        import h2.events

        try:
            events = self.conn.receive_data(data)
        except Exception:
            self.transport.abort()
            return
        for event in events:
            if isinstance(event, h2.events.RequestReceived):
                self.streams[event.stream_id] = {"headers": event.headers, "body": bytearray()}
            elif isinstance(event, h2.events.DataReceived):
                self.streams[event.stream_id]["body"] += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                asyncio.get_running_loop().create_task(self.handle(event.stream_id))
            elif isinstance(event, h2.events.WindowUpdated):
                for event_ in self.windows.values():
                    event_.set()
        self.flush()

    def connection_lost(self, exc):
        for event_ in self.windows.values():
            event_.set()

    async def send_data(self, stream_id, data):
        while data:
            if self.transport.is_closing():
                return
            window = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
            if window <= 0:
                self.windows[stream_id].clear()
                await self.windows[stream_id].wait()
                continue
            self.conn.send_data(stream_id, data[:window])
            data = data[window:]
            self.flush()

    async def handle(self, stream_id):
        stream = self.streams.pop(stream_id)
        pseudo = {k.decode(): v.decode("latin-1") for k, v in stream["headers"] if k.startswith(b":")}
        headers = [(header_text(k), header_text(v)) for k, v in stream["headers"] if not k.startswith(b":")]
        peer = self.transport.get_extra_info("peername")
        req = Incoming(pseudo[":method"], pseudo[":path"], headers, bytes(stream["body"]), "2", f"{peer[0]}:{peer[1]}")
        if req.path.startswith("/_mock/"):
            status, value = control(req.method, pseudo[":path"].partition("?")[0], req.body)
            plan = json_plan(value, status)
        else:
            plan = respond(req)
        try:
            if plan.delay:
                await asyncio.sleep(plan.delay)
            if plan.drop == "before_head":
                self.transport.abort()
                return
            head = [(b":status", str(plan.status).encode())]
            head += [(k.lower().encode(), v.encode()) for k, v in plan.headers]
            if plan.length_known:
                head.append((b"content-length", str(sum(len(c) for c in plan.chunks)).encode()))
            self.conn.send_headers(stream_id, head)
            self.flush()
            if plan.drop == "after_head":
                self.transport.abort()
                return
            sent = 0
            async for chunk in plan.body():
                if plan.drop == "after_chunks" and sent == plan.drop_after:
                    self.transport.abort()
                    return
                await self.send_data(stream_id, chunk)
                sent += 1
            if not self.transport.is_closing():
                self.conn.end_stream(stream_id)
                self.flush()
        except Exception:
            if not self.transport.is_closing():
                self.transport.abort()
        finally:
            self.windows.pop(stream_id, None)


# ---------------------------------------------------------------------------------------------------
# Certificates made at start-up.


def make_certificates(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "ploven test CA")])
    ca_cert = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
               .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
               .not_valid_after(now + datetime.timedelta(days=2))
               .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                            data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                            crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
               .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                x509.IPAddress(ipaddress.ip_address("::1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = {name: os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key")}
    with open(paths["ca.pem"], "wb") as f:
        f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.pem"], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.key"], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


def tls_context(paths, alpn):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(paths["server.pem"], paths["server.key"])
    context.set_alpn_protocols(alpn)
    return context


# ---------------------------------------------------------------------------------------------------


async def main():
    folder = tempfile.mkdtemp(prefix="ploven-mock-")
    paths = make_certificates(folder)
    app = web.Application(client_max_size=1 << 30)
    app.router.add_route("*", "/{tail:.*}", aiohttp_handler)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    ports = {}
    for name, context in (("http", None), ("http_alt", None), ("https", tls_context(paths, ["http/1.1"]))):
        site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context, backlog=1024)
        await site.start()
        ports[name] = site._server.sockets[0].getsockname()[1]
    loop = asyncio.get_running_loop()
    h2_server = await loop.create_server(H2Protocol, "127.0.0.1", 0, ssl=tls_context(paths, ["h2"]), backlog=1024)
    ports["h2"] = h2_server.sockets[0].getsockname()[1]
    ports["ca_file"] = paths["ca.pem"]
    sys.stdout.write(json.dumps(ports) + "\n")
    sys.stdout.flush()

    # Run until standard input closes: the process that started us is gone or done.
    stdin_closed = loop.create_future()
    loop.add_reader(sys.stdin.fileno(), lambda: os.read(sys.stdin.fileno(), 4096) or stdin_closed.done()
                    or stdin_closed.set_result(None))
    await stdin_closed
    # Leave at once: replies still sleeping or streaming (a test may have walked away from them) must not
    # hold the test run up.
    for path in paths.values():
        os.unlink(path)
    os.rmdir(folder)
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
