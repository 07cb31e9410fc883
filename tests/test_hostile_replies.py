"""Replies a hostile or broken server sends: bodies too large to hold, and error replies that echo the
caller's key. Each case runs in a child interpreter, which measures its own peak memory and logs at the
most verbose level, so nothing it prints or logs may carry a key."""

import base64
import json
import os
import subprocess
import sys
import textwrap

import pytest

from support.traced_run import run_traced_child

MIB = 1 << 20


def run_child(code, *args, log_filter="trace"):
    env = dict(os.environ, PLOVEN_LOG=log_filter, NO_COLOR="1", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-4000:]
    return done


# ---------------------------------------------------------------------------------------------------
# Bodies read into memory are capped.

BODY_CHILD = """
    import asyncio, sys
    import ploven
    from ploven import ChatMessage, OpenAiProvider, ProviderOptions

    async def main():
        provider = OpenAiProvider(options=ProviderOptions(api_key="k-body", base_url=sys.argv[1]))
        try:
            await provider.complete([ChatMessage.user("hi")])
            print("no error")
        except ploven.PlovenError as error:
            print("failed:", error)

    asyncio.run(main())
    # The peak of this process's own memory (VmHWM, KiB): getrusage's figure also counts the parent's,
    # shared with a child started by vfork before it runs this program.
    with open("/proc/self/status") as status:
        print(next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) // 1024)
"""


@pytest.mark.parametrize("reply, expected", [
    ({"length": 1 << 30, "generate": {"total": 1 << 30, "chunk": 1 << 20}}, "announces a body of 1073741824 bytes"),
    ({"generate": {"total": 1 << 30, "chunk": 1 << 20}}, "grew past the limit of 134217728 bytes"),
    ({"status": 500, "generate": {"total": 200 * MIB, "chunk": 1 << 20}}, "grew past the limit of 134217728 bytes"),
], ids=["announced 1 GiB", "chunked 1 GiB", "200 MiB error body"])
def test_a_body_over_the_cap_fails_and_memory_stays_near_the_cap(mock, reply, expected):
    mock.script("POST", "/v1/chat/completions", reply)
    out = run_child(BODY_CHILD, mock.url("/v1"), log_filter="warn").stdout.splitlines()
    assert out[0].startswith("failed: request failed: error reading response body: ") and expected in out[0], out
    # Peak RSS of the whole interpreter: the cap plus one growth step of the buffer, never the body's size.
    assert int(out[1]) < 512, out


# ---------------------------------------------------------------------------------------------------
# Keys echoed by a server stay out of errors and logs.

KEY = "sk-echo-7f3a9c1e"


def forms(secret):
    return [secret, base64.b64encode(secret.encode()).decode().rstrip("=")]


def echoing(status, secrets, body=None):
    """A reply echoing every secret in its body, its request id and another header."""
    text = " | ".join(f"seen Bearer {s}" for s in secrets)
    return {"status": status, "body": body if body is not None else json.dumps({"error": {"message": text}}),
            "headers": [["x-request-id", "req-" + secrets[0]], ["x-echo", " ".join(secrets)]]}


PROVIDER_CHILD = """
    import asyncio, sys
    import ploven
    from ploven import *

    key, base = sys.argv[1], sys.argv[2]
    quick = RetryConfig(max_retries=1, initial_delay_ms=1, max_delay_ms=2, jitter=False)
    made = {
        "openai": lambda: OpenAiProvider(options=ProviderOptions(api_key=key, base_url=base + "/v1")),
        "compatible": lambda: GroqProvider(options=ProviderOptions(api_key=key, base_url=base + "/v1")),
        "azure": lambda: AzureOpenAiProvider(options=AzureOptions("r", "d", api_key=key, base_url=base)),
        "anthropic": lambda: AnthropicProvider(options=ProviderOptions(api_key=key, base_url=base + "/v1")),
        "gemini": lambda: GeminiProvider(options=ProviderOptions(api_key=key, base_url=base + "/v1beta", model="m")),
        "fal": lambda: FalProvider(options=FalOptions(api_key=key, base_url=base + "/fal-queue",
                                                     endpoint=FalLlmEndpointKind.AnyLlm)),
        "retry": lambda: Model.openai(options=ProviderOptions(api_key=key, base_url=base + "/v1")).with_retry(quick),
    }[sys.argv[3]]()

    async def main():
        for _ in range(int(sys.argv[4])):
            try:
                await made.complete([ChatMessage.user("hi")])
                print("no error")
            except Exception as error:  # the Model wrapper's RuntimeError too
                print("failed:", type(error).__name__, str(error), repr(error.args),
                      *(repr(getattr(error, name, None)) for name in ("raw_body", "detail", "request_id")))

    asyncio.run(main())
"""

PATHS = {"openai": "/v1/chat/completions", "compatible": "/v1/chat/completions", "retry": "/v1/chat/completions",
         "azure": "/openai/deployments/d/chat/completions", "anthropic": "/v1/messages",
         "gemini": "/v1beta/models/m:generateContent", "fal": "/fal-queue/fal-ai/any-llm"}


@pytest.mark.parametrize("family", list(PATHS))
def test_a_key_echoed_in_an_error_reply_reaches_no_error_and_no_log_line(mock, family):
    secrets = forms(KEY) + [f"Bearer {KEY}"]
    statuses = [500, 500] if family == "retry" else [400, 403, 500]
    mock.script("POST", PATHS[family], *(echoing(status, forms(KEY)) for status in statuses))
    calls = 1 if family == "retry" else len(statuses)
    done = run_child(PROVIDER_CHILD, KEY, mock.base_url, family, str(calls))
    assert done.stdout.count("failed:") == calls, done.stdout
    if family == "retry":
        assert "retrying after" in done.stderr
    for secret in secrets:
        assert secret not in done.stdout and secret not in done.stderr, (secret, done.stdout, done.stderr[-2000:])
    assert "<redacted>" in done.stdout
    assert len(mock.log()) == len(statuses)


UPSTASH_CHILD = """
    import asyncio, sys
    import ploven
    from ploven import Memory, UpstashBackend

    memory = Memory.local(UpstashBackend(sys.argv[1] + "/upstash", sys.argv[2], "p:"))

    async def main():
        for _ in range(int(sys.argv[3])):
            try:
                await memory.get("doc")
                print("no error")
            except Exception as error:
                print("failed:", type(error).__name__, str(error))

    asyncio.run(main())
"""


def test_upstash_errors_carry_neither_the_token_nor_a_whole_body(mock):
    token = "upstash-token-5b2e"
    replies = [echoing(401, forms(token)),
               echoing(200, forms(token), body=json.dumps({"error": "bad token " + token})),
               echoing(200, forms(token), body='{"result": "' + token + '", "result": 1}'),
               {"status": 200, "body": json.dumps({"result": ["x" * 10000]})},
               {"status": 500, "body": "x" * (1 << 20)}]
    mock.script("POST", "/upstash", *replies)
    done = run_child(UPSTASH_CHILD, mock.base_url, token, str(len(replies)))
    lines = done.stdout.splitlines()
    assert [line.startswith("failed:") for line in lines] == [True] * len(replies), lines
    for secret in forms(token):
        assert secret not in done.stdout and secret not in done.stderr, secret
    assert all(len(line) < 4300 for line in lines), [len(line) for line in lines]
    assert "[truncated" in lines[-1]


LANGFUSE_SETUP = """
from ploven import LangfuseConfig, init_langfuse
init_langfuse(LangfuseConfig("pk-lf-public", "sk-lf-secret-42", host=sys.argv[1], batch_size=1))
"""


def test_the_langfuse_warning_shows_the_reply_without_the_credential(mock):
    credential = base64.b64encode(b"pk-lf-public:sk-lf-secret-42").decode()
    secrets = [credential, "pk-lf-public:sk-lf-secret-42", "sk-lf-secret-42"]
    reply = echoing(401, secrets)
    reply["repeat"] = True
    mock.script("POST", "/api/public/ingestion", reply)
    done = run_traced_child(LANGFUSE_SETUP, [mock.base_url], "trace")
    assert "non-success status" in done.stderr
    for secret in secrets:
        assert secret not in done.stderr, secret
    assert "<redacted>" in done.stderr
