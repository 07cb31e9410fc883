"""The test side of the mock provider server (mock_provider.py): starts it and gives each test a private
session on it. tests/conftest.py turns these into the fixtures `mock_server` (one per test run) and `mock`
(one session per test):

    def test_something(mock):
        mock.script("POST", "/v1/chat/completions", {"status": 429, "headers": [["retry-after", "2"]]})
        ...  # point the code under test at mock.base_url (or mock.url("/v1/..."))
        [request] = mock.log()
        assert request.header("authorization") == "Bearer sk-test"
"""

import base64
import json
import pathlib
import subprocess
import urllib.request
import uuid

_PROGRAM = pathlib.Path(__file__).resolve().with_name("mock_provider.py")


class MockServer:
    """The server process: ports `http`, `http_alt`, `https`, `h2` and the test CA `ca_file`."""

    def __init__(self, python="/usr/bin/python3"):
        self._process = subprocess.Popen([python, str(_PROGRAM)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self._process.stdout.readline()
        if not line:
            self._process.wait()
            raise RuntimeError("the mock provider server did not start")
        ready = json.loads(line)
        self.http, self.http_alt, self.https, self.h2 = ready["http"], ready["http_alt"], ready["https"], ready["h2"]
        self.ca_file = ready["ca_file"]

    def close(self):
        self._process.stdin.close()  # the server leaves when its standard input closes
        self._process.wait(timeout=30)
        self._process.stdout.close()

    def control(self, method, path, value=None):
        data = None if value is None else json.dumps(value).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.http}{path}", data=data, method=method)
        with urllib.request.urlopen(request, timeout=30) as reply:
            return json.loads(reply.read())


class LoggedRequest:
    """One request the server received: method, path (without the session prefix), query (as sent),
    headers (name, value) pairs in the order received, body bytes, http_version ("1.1" or "2"), peer."""

    def __init__(self, entry):
        self.method = entry["method"]
        self.path = entry["path"]
        self.query = entry["query"]
        self.headers = [tuple(pair) for pair in entry["headers"]]
        self.body = base64.b64decode(entry["body_b64"])
        self.http_version = entry["http_version"]
        self.peer = entry["peer"]

    def header(self, name):
        """The first value of header `name` (any case), or None."""
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"LoggedRequest({self.method} {self.path}?{self.query})"


class MockSession:
    """A private namespace on the shared server: its own request log and scripted replies."""

    def __init__(self, server):
        self.server = server
        self.id = uuid.uuid4().hex
        self.ca_file = server.ca_file

    def url(self, path="", listener="http", host="127.0.0.1"):
        """The URL of `path` in this session; listener is "http", "http_alt", "https" or "h2"."""
        scheme = "https" if listener in ("https", "h2") else "http"
        return f"{scheme}://{host}:{getattr(self.server, listener)}/s/{self.id}{path}"

    @property
    def base_url(self):
        return self.url()

    def script(self, method, path, *replies):
        """Queues replies for `method` ("*" for any) and `path` (see mock_provider.py for their keys)."""
        self.server.control("POST", f"/_mock/s/{self.id}/script",
                            {"method": method, "path": path, "replies": list(replies)})

    def log(self):
        return [LoggedRequest(entry) for entry in self.server.control("GET", f"/_mock/s/{self.id}/log")]
