"""The HTTP transport from Python: HttpClient, HttpClientConfig, HttpClientHandle, and requests through a
stock client (over the private test hooks, until providers hand out clients) against the mock provider
server; requests a server reads and drops, through the client and through a provider, against a stand-in
that counts them (tests/support/dropping_server.py)."""

import asyncio
import base64
import json
import os
import subprocess
import sys

import pytest

import ploven
from support.dropping_server import DroppingServer

hooks = ploven._testing


# ---- HttpClientConfig ----


@pytest.mark.parametrize("kwargs, timeouts, text", [
    ({}, (60.0, 10.0), "HttpClientConfig(request_timeout=Some(60.0), connect_timeout=Some(10.0), user_agent=None)"),
    ({"request_timeout": None, "connect_timeout": None}, (None, None),
     "HttpClientConfig(request_timeout=None, connect_timeout=None, user_agent=None)"),
    ({"request_timeout": 0.1, "connect_timeout": 0}, (0.1, 0.0),
     "HttpClientConfig(request_timeout=Some(0.1), connect_timeout=Some(0.0), user_agent=None)"),
    ({"request_timeout": 2, "user_agent": 'my "agent"'}, (2.0, 10.0),
     'HttpClientConfig(request_timeout=Some(2.0), connect_timeout=Some(10.0), user_agent=Some("my \\"agent\\""))'),
    ({"request_timeout": 1e-9, "connect_timeout": 1e9}, (1e-9, 1e9),
     "HttpClientConfig(request_timeout=Some(1e-9), connect_timeout=Some(1000000000.0), user_agent=None)"),
])
def test_config_values_and_repr(kwargs, timeouts, text):
    config = ploven.HttpClientConfig(**kwargs)
    assert (config.request_timeout, config.connect_timeout) == timeouts
    assert config.user_agent == kwargs.get("user_agent")
    assert repr(config) == text


def test_config_unlimited_and_refusals():
    unlimited = ploven.HttpClientConfig.unlimited()
    assert (unlimited.request_timeout, unlimited.connect_timeout, unlimited.user_agent) == (None, None, None)
    assert repr(unlimited) == repr(ploven.HttpClientConfig(request_timeout=None, connect_timeout=None))

    with pytest.raises(TypeError, match="request_timeout"):
        ploven.HttpClientConfig(request_timeout="1")
    with pytest.raises(TypeError, match="user_agent"):
        ploven.HttpClientConfig(user_agent=b"x")
    with pytest.raises(TypeError):
        ploven.HttpClientConfig(1)  # keyword-only
    # Type errors come first, in order; a value without a duration only after all three are taken.
    with pytest.raises(TypeError, match="user_agent"):
        ploven.HttpClientConfig(request_timeout=-1, user_agent=3)
    for bad in (-1, float("nan"), float("inf"), 2.0 ** 64):
        with pytest.raises(ValueError, match="connect_timeout"):
            ploven.HttpClientConfig(connect_timeout=bad)
    with pytest.raises(AttributeError):
        unlimited.request_timeout = 3
    with pytest.raises(TypeError):
        type("Sub", (ploven.HttpClientConfig,), {})


# ---- HttpClient ----


async def test_http_client_base_methods_fail_when_awaited():
    client = ploven.HttpClient()
    for name, message in (("send", "subclass must override send()"),
                          ("send_streaming", "subclass must override send_streaming()")):
        awaitable = getattr(client, name)(request={"anything": 1})  # calling does not raise
        with pytest.raises(NotImplementedError, match=message.replace("(", r"\(").replace(")", r"\)")):
            await awaitable
        with pytest.raises(TypeError):
            getattr(client, name)()
    with pytest.raises(TypeError):
        ploven.HttpClient.send(object(), 1)
    with pytest.raises(TypeError):
        ploven.HttpClient(1)

    class Sub(ploven.HttpClient):
        def __init__(self, x):
            self.x = x

    with pytest.raises(TypeError):
        Sub(1)  # the base takes no arguments, even through a subclass without its own __new__

    class Echo(ploven.HttpClient):
        async def send(self, request):
            return {"status": 200, "headers": [], "body": request}

    assert (await Echo().send(b"x"))["body"] == b"x"


# ---- HttpClientHandle ----


def test_handle_is_opaque_and_shows_only_the_config():
    with pytest.raises(TypeError):
        ploven.HttpClientHandle()
    assert ploven.HttpClientHandle.__module__ == "ploven"
    handle = hooks.http_client()
    assert repr(handle) == ("HttpClientHandle(HttpClientConfig { request_timeout: Some(60s), "
                            "connect_timeout: Some(10s), user_agent: None })")
    odd = hooks.http_client(ploven.HttpClientConfig(request_timeout=1.5, connect_timeout=0.25, user_agent="a"))
    assert repr(odd) == ('HttpClientHandle(HttpClientConfig { request_timeout: Some(1.5s), '
                         'connect_timeout: Some(250ms), user_agent: Some("a") })')
    again = hooks.http_client_again(handle)
    assert again is not handle and hooks.http_same_client(handle, again)
    assert not hooks.http_same_client(handle, odd)


def test_a_config_that_cannot_be_built_is_refused():
    for agent in ("line\nfeed", "nul\x00", "del\x7f"):
        with pytest.raises(ploven.ValidationError, match="user agent"):
            hooks.http_client(ploven.HttpClientConfig(user_agent=agent))


# ---- requests against the mock provider server ----


async def test_send_plain_and_streamed(mock):
    body = "data: {\"t\": \"h\u00e9\"}\n\ndata: [DONE]\n\n".encode()
    mock.script("POST", "/v1/stream", {"headers": [["content-type", "text/event-stream"]],
                                       "body_b64": base64.b64encode(body).decode(), "split": [15, 24],
                                       "chunk_delay": 0.02})
    handle = hooks.http_client()
    plain = await hooks.http_send(handle, "POST", mock.url("/echo"), [("x-a", "1"), ("x-a", "2")], b"\x00\xff")
    assert plain["status"] == 200
    assert ("content-type", "application/json") in plain["headers"]
    streamed = await hooks.http_send_streaming(handle, "POST", mock.url("/v1/stream"), None, "{}")
    assert streamed["status"] == 200 and streamed["error"] is None
    assert b"".join(streamed["chunks"]) == body and len(streamed["chunks"]) == 3

    sent = mock.log()
    assert [v for k, v in sent[0].headers if k == "x-a"] == ["1", "2"]
    assert sent[0].body == b"\x00\xff" and sent[1].body == b"{}"


async def test_tls_and_http2_with_the_test_ca(mock, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", mock.ca_file)
    handle = hooks.http_client()
    results = await asyncio.gather(*(hooks.http_send(handle, "GET", mock.url("/echo", "h2")) for _ in range(10)),
                                   hooks.http_send(handle, "GET", mock.url("/echo", "https")))
    assert [r["status"] for r in results] == [200] * 11
    versions = sorted(r.http_version for r in mock.log())
    assert versions == ["1.1"] + ["2"] * 10

    monkeypatch.delenv("SSL_CERT_FILE")
    untrusting = hooks.http_client()
    with pytest.raises(ploven.PlovenError, match="error sending request"):
        await hooks.http_send(untrusting, "GET", mock.url("/echo", "h2"))


async def test_transport_failures_keep_secrets_out(mock):
    mock.script("GET", "/drop", {"chunks": ["one", "two"], "drop": "after_chunks", "drop_after": 1})
    handle = hooks.http_client(ploven.HttpClientConfig(request_timeout=0.3))
    with pytest.raises(ploven.PlovenError) as refused:
        await hooks.http_send(handle, "GET", mock.url("/echo"), [("x-api-key", "sk-secret\n")])
    assert "sk-secret" not in str(refused.value)
    with pytest.raises(ploven.PlovenError, match="timed out") as timed_out:
        await hooks.http_send(handle, "GET", mock.url("/slow?delay=30&key=sk-query"))
    assert "sk-query" not in str(timed_out.value)
    patient = hooks.http_client()
    streamed = await hooks.http_send_streaming(patient, "GET", mock.url("/drop"))
    assert streamed["chunks"] == [b"one"] and "error reading response body" in streamed["error"]
    # A send cancelled from Python stops; the client goes on serving.
    task = asyncio.ensure_future(hooks.http_send(patient, "GET", mock.url("/slow?delay=30")))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert (await hooks.http_send(patient, "GET", mock.url("/echo")))["status"] == 200


# ---- a request is sent once ----

# The two roads to the transport: its own client (a request body of the marker word), and a provider's
# completion (the marker in the message), each read whole or streamed.
class TransportRoad:
    def __init__(self, server):
        self.handle, self.url = hooks.http_client(), server.base + "/v1/chat/completions"

    async def call(self, marker, streamed):
        if streamed:
            reply = await hooks.http_send_streaming(self.handle, "POST", self.url, None, marker)
            assert reply["error"] is None
        else:
            reply = await hooks.http_send(self.handle, "POST", self.url, None, marker)
        assert reply["status"] == 200


class ProviderRoad:
    def __init__(self, server):
        self.provider = ploven.OpenAiProvider(
            options=ploven.ProviderOptions(model="m", api_key="k", base_url=server.base + "/v1"))

    async def call(self, marker, streamed):
        messages = [ploven.ChatMessage.user(marker)]
        if streamed:
            assert [chunk async for chunk in self.provider.stream(messages)]
        else:
            assert (await self.provider.complete(messages)).content == "ok"


ROADS = [(road, streamed) for road in (TransportRoad, ProviderRoad) for streamed in (False, True)]
ROAD_IDS = ["send", "send_streaming", "complete", "stream"]


@pytest.fixture
def dropping():
    server = DroppingServer()
    yield server
    server.close()


async def warm_up(server, road, connections):
    """Leaves the client with `connections` idle keep-alive connections to the server."""
    server.together = connections
    await asyncio.gather(*(road.call("TOGETHER", False) for _ in range(connections)))
    assert server.connections == connections


@pytest.mark.parametrize("road_kind, streamed", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("beside", [False, True], ids=["alone", "beside_one_in_flight"])
@pytest.mark.parametrize("warm", [0, 1, 8])
async def test_a_request_the_server_read_and_dropped_is_not_sent_again(dropping, road_kind, streamed, beside, warm):
    road = road_kind(dropping)
    # The request in flight holds a connection of its own, so that `warm` stay idle for the dropped one.
    await warm_up(dropping, road, warm + beside)
    held = None
    if beside:
        held = asyncio.ensure_future(road.call("HOLD", False))
        await asyncio.to_thread(dropping.wait_seen, "HOLD", 1)
    with pytest.raises(ploven.PlovenError) as failed:
        await road.call("DROP", streamed)
    assert "error sending request: Empty reply from server" in str(failed.value)
    assert dropping.seen["DROP"] == 1
    if held is not None:
        dropping.release()
        await held
    await road.call("OK", streamed)  # the client goes on serving
    assert dropping.seen["DROP"] == 1 and dropping.seen["OK"] == 1


@pytest.mark.parametrize("road_kind, streamed", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("warm", [1, 8])
async def test_connections_the_server_closed_while_idle_are_replaced(dropping, road_kind, streamed, warm):
    road = road_kind(dropping)
    await warm_up(dropping, road, warm)
    assert await asyncio.to_thread(dropping.close_idle) == warm
    await road.call("OK", streamed)
    assert dropping.seen["OK"] == 1 and dropping.connections == warm + 1


# ---- the descriptor limit ----

# A program under `ulimit -n 128` (below the 256 connections one host may have): a burst of completions, or,
# with every descriptor taken, one completion.
LOW_LIMIT_CHILD = r'''
import asyncio, json, os, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
import ploven
base_url, what = sys.argv[1], sys.argv[2]
provider = ploven.OpenAiProvider(options=ploven.ProviderOptions(model="m", api_key="k", base_url=base_url))

async def complete(i):
    try:
        await provider.complete([ploven.ChatMessage.user(f"q{i}")])
        return None
    except Exception as error:
        return str(error)

async def main():
    if what == "burst":
        return await asyncio.gather(*[complete(i) for i in range(500)])
    warm = await complete(-1)  # the transport is set up; its connection closed after the reply
    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    failed = await complete(0)
    for fd in held:
        os.close(fd)
    return [warm, failed, await complete(1)]

print(json.dumps(asyncio.run(main())))
'''


def run_under_low_limit(mock, what):
    done = subprocess.run(["/usr/bin/python3", "-c", LOW_LIMIT_CHILD, mock.url("/v1"), what], capture_output=True,
                          text=True, timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_a_burst_under_a_low_descriptor_limit_waits_for_connections(mock):
    errors = [error for error in run_under_low_limit(mock, "burst") if error is not None]
    assert errors == []
    assert len(mock.log()) == 500


def test_a_call_that_gets_no_descriptor_names_the_limit(mock):
    answer = {"id": "c", "object": "chat.completion", "created": 0, "model": "m",
              "choices": [{"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": "hi"}}]}
    mock.script("POST", "/v1/chat/completions", {"status": 200, "body": json.dumps(answer),
                                                 "headers": [["content-type", "application/json"],
                                                             ["connection", "close"]]})
    warm, failed, then = run_under_low_limit(mock, "exhausted")
    assert warm is None
    assert failed is not None and "Too many open files (EMFILE)" in failed and "RLIMIT_NOFILE 128" in failed, failed
    assert then is None  # the client serves again once descriptors are free
