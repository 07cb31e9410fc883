"""The mock provider server's own contract, as later provider tests rely on it: sessions keep their logs
and scripts apart, the log keeps headers in order and bodies as bytes, scripted replies come back as
scripted."""

import json
import urllib.error
import urllib.request


def fetch(url, data=None, headers=(), method=None):
    request = urllib.request.Request(url, data=data, method=method)
    for name, value in headers:
        request.add_header(name, value)
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def test_scripted_replies_and_the_request_log(mock, mock_server):
    mock.script("POST", "/v1/chat", {"status": 429, "headers": [["retry-after", "2"]], "body": "slow down"},
                {"body_b64": "AAEC", "split": [1]})
    assert fetch(mock.url("/v1/chat"), b"\x00one", [("X-B", "2"), ("X-A", "1")])[:3:2] == (429, b"slow down")
    assert fetch(mock.url("/v1/chat"), b"two")[2] == b"\x00\x01\x02"
    status, _, body = fetch(mock.url("/v1/chat"), b"three")  # the script is used up: no route
    assert status == 404 and json.loads(body)["error"] == "no route"

    log = mock.log()
    assert [(r.method, r.path, r.body) for r in log] == [("POST", "/v1/chat", b"\x00one"),
                                                         ("POST", "/v1/chat", b"two"),
                                                         ("POST", "/v1/chat", b"three")]
    names = [name for name, _ in log[0].headers]
    assert names.index("X-B") < names.index("X-A")
    assert log[0].header("x-a") == "1" and log[0].http_version == "1.1"

    # Another session on the same server sees none of it.
    other = type(mock)(mock_server)
    assert other.log() == []
    assert fetch(other.url("/v1/chat"), b"x")[0] == 404


def test_generic_routes(mock):
    status, _, body = fetch(mock.url("/echo?a=1&a=2"), b"hi", [("X-Key", "v")], method="PUT")
    echoed = json.loads(body)
    assert (status, echoed["method"], echoed["query"], echoed["body_b64"]) == (200, "PUT", "a=1&a=2", "aGk=")
    assert fetch(mock.url("/status/418"))[0] == 418
    assert fetch(mock.url("/bytes?total=1000&chunk=7"))[2] == bytes(i % 251 for i in range(7)) * 142 + bytes(range(6))
