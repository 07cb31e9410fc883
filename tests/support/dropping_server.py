"""A stand-in HTTP/1.1 server on a loopback port (threads on plain sockets) that counts the requests it
receives by the marker word in their body and, for one holding DROP, reads it whole and closes the connection
without a byte of reply.

    TOGETHER  answered once `together` of them have arrived, so that the client holds that many connections
    HOLD      answered once `release()` is called (a request left in flight)
    DROP      read, counted, the connection closed with no reply
    anything else (OK)  answered at once

Answers are a small chat completion (an event stream of one chunk when the body asks for `"stream": true`)
on a connection kept alive. `close_idle()` closes every connection waiting for its next request, as a
server's keep-alive time-out does, and returns once the client's side has received each close."""

import collections
import json
import socket
import struct
import threading
import time

MARKERS = ("TOGETHER", "HOLD", "DROP")

_COMPLETION = json.dumps({
    "id": "c", "object": "chat.completion", "created": 0, "model": "m",
    "choices": [{"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": "ok"}}],
    "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}).encode()
_CHUNK = json.dumps({
    "id": "c", "object": "chat.completion.chunk", "created": 0, "model": "m",
    "choices": [{"index": 0, "finish_reason": "stop", "delta": {"role": "assistant", "content": "ok"}}]})
_EVENTS = f"data: {_CHUNK}\n\ndata: [DONE]\n\n".encode()

_TCP_FIN_WAIT1 = 4  # tcp_info.tcpi_state: our close sent, not yet acknowledged by the client


def _reply(body: bytes) -> bytes:
    streamed = b'"stream":true' in body.replace(b" ", b"")
    payload, kind = (_EVENTS, b"text/event-stream") if streamed else (_COMPLETION, b"application/json")
    return b"HTTP/1.1 200 OK\r\ncontent-type: %s\r\ncontent-length: %d\r\n\r\n%s" % (kind, len(payload), payload)


class DroppingServer:
    def __init__(self):
        self._cond = threading.Condition()
        self.seen = collections.Counter()  # marker -> requests received
        self.connections = 0  # connections accepted
        self.together = 0
        self._released = False
        self._idle = set()  # connections between a reply and the first byte of their next request
        self._closed = set()  # connections `close_idle` closed
        self._listener = socket.create_server(("127.0.0.1", 0), backlog=256)
        self.base = "http://127.0.0.1:%d" % self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._listener.close()
        self.release()

    def release(self):
        with self._cond:
            self._released = True
            self._cond.notify_all()

    def wait_seen(self, marker, count, limit=60):
        with self._cond:
            if not self._cond.wait_for(lambda: self.seen[marker] >= count, limit):
                raise TimeoutError(f"the server did not see {count} {marker} request(s)")

    def close_idle(self, limit=60):
        with self._cond:
            idle = list(self._idle)
            self._closed.update(idle)
        for conn in idle:
            conn.shutdown(socket.SHUT_WR)
        # The client's kernel holds the close once it acknowledged it: the next request's check of the
        # pooled connection sees it.
        deadline = time.monotonic() + limit
        for conn in idle:
            while struct.unpack("B", conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1))[0] == _TCP_FIN_WAIT1:
                if time.monotonic() > deadline:
                    raise TimeoutError("the client did not acknowledge the close")
                time.sleep(0.001)
        return len(idle)

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._cond:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _request(self, conn):
        """The body of the next request, or None when the connection ends (or was closed by us)."""
        got = conn.recv(65536)
        with self._cond:
            self._idle.discard(conn)
            if not got or conn in self._closed:
                return None
        buf = got
        while b"\r\n\r\n" not in buf:
            got = conn.recv(65536)
            if not got:
                return None
            buf += got
        head, body = buf.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            got = conn.recv(65536)
            if not got:
                return None
            body += got
        return body

    def _serve(self, conn):
        with self._cond:
            self._idle.add(conn)
        with conn:
            while (body := self._request(conn)) is not None:
                marker = next((m for m in MARKERS if m.encode() in body), "OK")
                with self._cond:
                    self.seen[marker] += 1
                    self._cond.notify_all()
                    if marker == "TOGETHER":
                        self._cond.wait_for(lambda: self.seen["TOGETHER"] >= self.together, 60)
                    elif marker == "HOLD":
                        self._cond.wait_for(lambda: self._released, 60)
                if marker == "DROP":
                    conn.shutdown(socket.SHUT_RDWR)
                    return
                with self._cond:
                    self._idle.add(conn)  # before the client has its reply and may go on
                conn.sendall(_reply(body))
