"""A minimal synchronous Redis-protocol client over a plain socket, for tests that look at or change keys
on the test server behind a store's back (raw values, other key types, expiries, clean-up)."""

import socket
import urllib.parse


class RespClient:
    """One connection to the server of a redis:// URL; commands are sent one at a time."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self._sock = socket.create_connection((parts.hostname, parts.port or 6379), timeout=30)
        self._buffer = b""
        database = parts.path.lstrip("/")
        if database:
            self.command("SELECT", database)

    def close(self):
        self._sock.close()

    def command(self, *args):
        """Sends one command (str or bytes arguments) and returns its reply: bytes, int, list, None, or
        raises RuntimeError for an error reply."""
        out = [b"*%d\r\n" % len(args)]
        for arg in args:
            data = arg if isinstance(arg, bytes) else str(arg).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(data), data))
        self._sock.sendall(b"".join(out))
        return self._reply()

    def keys_under(self, prefix):
        """Every key that starts with `prefix` (a SCAN walk)."""
        cursor, keys = b"0", []
        while True:
            cursor, batch = self.command("SCAN", cursor, "MATCH", prefix + "*", "COUNT", 1000)
            keys.extend(batch)
            if cursor == b"0":
                return keys

    def _line(self):
        while b"\r\n" not in self._buffer:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise ConnectionError("server closed the connection")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\r\n", 1)
        return line

    def _exactly(self, count):
        while len(self._buffer) < count + 2:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise ConnectionError("server closed the connection")
            self._buffer += chunk
        data, self._buffer = self._buffer[:count], self._buffer[count + 2 :]
        return data

    def _reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            return None if int(rest) < 0 else self._exactly(int(rest))
        if kind == b"*":
            return None if int(rest) < 0 else [self._reply() for _ in range(int(rest))]
        raise ValueError(f"unexpected reply {line!r}")
