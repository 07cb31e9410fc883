"""The Langfuse exporter: its configuration (a representation that never shows the secret) and
`init_langfuse` sending a workflow run to the mock ingestion API from a child process."""

import base64
import json
import re

import pytest

from ploven import LangfuseConfig, init_langfuse
from support.traced_run import run_traced_child


def test_defaults_and_repr():
    config = LangfuseConfig("pk-1", "sk-secret")
    assert (config.host, config.batch_size, config.flush_interval_ms) == (None, 100, 5000)
    assert repr(config) == "LangfuseConfig(public_key=pk-1, host=None, batch_size=100, flush_interval_ms=5000)"
    config.host = 'https://lf"x'
    config.batch_size, config.flush_interval_ms = 0, 2**64 - 1
    assert repr(config) == ('LangfuseConfig(public_key=pk-1, host=Some("https://lf\\"x"), batch_size=0, '
                            "flush_interval_ms=18446744073709551615)")
    assert "sk-secret" not in repr(config) and config.secret_key == "sk-secret"
    config.host = None
    assert config.host is None


@pytest.mark.parametrize(
    "arguments, error",
    [(("pk", 5), TypeError), (("pk", "sk", 3), TypeError), (("pk", "sk", None, -1), OverflowError),
     (("pk", "sk", None, 1, "5000"), TypeError)],
)
def test_argument_errors(arguments, error):
    with pytest.raises(error):
        LangfuseConfig(*arguments)


def test_init_langfuse_refuses_a_clear_text_host_and_other_arguments():
    with pytest.raises(TypeError, match="config"):
        init_langfuse("https://cloud.langfuse.com")
    with pytest.raises(RuntimeError, match="^Workflow error: init_langfuse failed: langfuse error: .*https") as refused:
        init_langfuse(LangfuseConfig("pk", "sk-secret", host="http://langfuse.example.com"))
    assert "sk-secret" not in str(refused.value)


SETUP = """
from ploven import LangfuseConfig, init_langfuse
init_langfuse(LangfuseConfig("pk-test", "sk-secret", host=sys.argv[1], batch_size=int(sys.argv[2])))
"""


@pytest.mark.parametrize("batch_size", [100, 1])
def test_a_workflow_run_reaches_the_ingestion_api_from_plain_python(mock, batch_size):
    # The main thread is in no runtime; the events are sent in batches and flushed at exit.
    done = run_traced_child(SETUP, [mock.base_url, str(batch_size)], "warn,ploven_core=info")
    assert "sk-secret" not in done.stderr
    requests = mock.log()
    assert requests and {r.path for r in requests} == {"/api/public/ingestion"}
    expected = "Basic " + base64.b64encode(b"pk-test:sk-secret").decode()
    assert all(r.header("authorization") == expected for r in requests)
    events = [event for r in requests for event in json.loads(r.body)["batch"]]
    if batch_size == 1:
        assert len(requests) == len(events)
    kinds = sorted(event["type"] for event in events)
    assert kinds == ["span-create", "span-create", "trace-create"]
    (trace,) = [e for e in events if e["type"] == "trace-create"]
    steps = [e for e in events if e["type"] == "span-create"]
    assert all(step["body"]["traceId"] == trace["body"]["id"] for step in steps)


LARGE_CALLS = SETUP + """
import asyncio
import ploven
from ploven import ChatMessage, TracingConfig, wrap_with_tracing
inner = ploven._testing.scripted_model([{"model": "m", "content": "ok"}] * 3, model_id="gpt-x")
traced = wrap_with_tracing(inner, "scripted", config=TracingConfig(capture_messages=True))

async def calls():
    for letter in "abc":
        await traced.complete([ChatMessage.user(letter * 1_500_000)])

asyncio.run(calls())
"""


def test_a_batch_past_the_ingestion_limit_is_sent_in_requests_within_it(mock):
    # Three captured prompts of 1.5 MB: one batch at exit, more than the 3.5 MB one request may hold.
    done = run_traced_child(LARGE_CALLS, [mock.base_url, "100"], "warn,ploven_core=info,ploven_telemetry=info")
    assert "non-success status" not in done.stderr, done.stderr
    requests = mock.log()
    assert len(requests) >= 2 and all(len(r.body) <= 3_500_000 for r in requests)
    events = [event for r in requests for event in json.loads(r.body)["batch"]]
    assert sorted(event["type"] for event in events) == ["generation-create"] * 3 + ["span-create"] * 2 + [
        "trace-create"]


def test_events_the_ingestion_api_rejects_are_logged(mock):
    rejected = {"successes": [], "errors": [{"id": "x", "status": 400, "message": "Invalid request data",
                                             "error": "body.name: Expected string"}]}
    mock.script("POST", "/api/public/ingestion", {"status": 207, "body": json.dumps(rejected), "repeat": True,
                                                  "headers": [["content-type", "application/json"]]})
    done = run_traced_child(SETUP, [mock.base_url, "100"], "warn,ploven_core=info")
    (line,) = [line for line in done.stderr.splitlines() if "ingestion rejected events" in line]
    assert line.endswith('langfuse: ingestion rejected events rejected=1 count=3 '
                         'message="Invalid request data: body.name: Expected string"'), line


OVERSIZED_CALL = LARGE_CALLS.replace('letter * 1_500_000', '(letter * 6_000_000 if letter == "b" else letter)')


def test_an_event_past_the_ingestion_limit_arrives_with_its_input_cut_and_marked(mock):
    done = run_traced_child(OVERSIZED_CALL, [mock.base_url, "100"], "warn,ploven_core=info,ploven_telemetry=info")
    assert "non-success status" not in done.stderr, done.stderr
    requests = mock.log()
    assert all(len(r.body) <= 3_500_000 for r in requests)
    events = [event for r in requests for event in json.loads(r.body)["batch"]]
    calls = {event["body"]["metadata"]["llm.input_messages"][:40]: event for event in events
             if event["type"] == "generation-create"}
    assert len(calls) == 3 and len(events) == 6
    (big,) = [event for key, event in calls.items() if "bbbb" in key]
    small = next(event for key, event in calls.items() if "bbbb" not in key)["body"]["metadata"]
    cut = big["body"]["metadata"]["llm.input_messages"]
    kept, marker = re.fullmatch(r"(.*) \.\.\. \[truncated (\d+) bytes\]", cut, re.S).groups()
    assert len(kept) > 3_000_000 and set(kept[kept.index("bbbb"):]) == {"b"}
    assert len(kept) + int(marker) == len(small["llm.input_messages"]) - 1 + 6_000_000
    assert big["body"]["metadata"]["llm.output_messages"] == small["llm.output_messages"]
    assert big["body"]["model"] == "gpt-x" and big["body"]["traceId"]
