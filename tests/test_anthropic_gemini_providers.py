"""The Anthropic and Gemini provider classes against the mock provider server: construction, the requests
they send (path, headers in order, body), complete and stream end to end with bodies split anywhere,
status mapping, with_retry_config, http_client, model_id and reprs."""

import asyncio
import json

import pytest

import ploven
from ploven import AnthropicProvider, ChatMessage, GeminiProvider, ProviderOptions, RetryConfig

ANTHROPIC_REPLY = {"id": "msg_1", "type": "message", "role": "assistant", "model": "claude-sonnet-4-20250514",
                   "content": [{"type": "thinking", "thinking": "hm", "signature": "sig"},
                               {"type": "text", "text": "hello"},
                               {"type": "tool_use", "id": "tu_1", "name": "calc", "input": {"a": 1}}],
                   "stop_reason": "tool_use", "usage": {"input_tokens": 1000000, "output_tokens": 100000}}
GEMINI_REPLY = {"candidates": [{"content": {"role": "model", "parts": [{"text": "hel"}, {"text": "lo"},
                                                                      {"functionCall": {"name": "calc"}}]},
                                "finishReason": "STOP",
                                "groundingMetadata": {"webSearchQueries": ["q"],
                                                      "groundingChunks": [{"web": {"uri": "https://a", "title": "A"}}]}}],
                "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 2, "totalTokenCount": 5},
                "modelVersion": "gemini-2.5-flash"}


def reply(body, status=200, **extra):
    return {"status": status, "body": json.dumps(body) if not isinstance(body, str) else body, **extra}


def sse(events, named=True):
    lines = []
    for event in events:
        if named:
            lines.append(f"event: {event['type']}")
        lines.append("data: " + json.dumps(event, ensure_ascii=False))
        lines.append("")
    return "\r\n".join(lines) + "\r\n"


def every_split(text):
    data = text.encode()
    return list(range(1, len(data)))


def test_construction_model_ids_and_reprs(monkeypatch):
    anthropic = AnthropicProvider(options=ProviderOptions(api_key="sk-secret"))
    assert anthropic.model_id == "claude-sonnet-4-5-20250929"
    assert repr(anthropic) == "AnthropicProvider(model_id='claude-sonnet-4-5-20250929')"
    gemini = GeminiProvider(options=ProviderOptions(api_key="sk-secret", model=""))
    assert gemini.model_id == "" and "sk-secret" not in repr(gemini)
    assert repr(GeminiProvider(options=ProviderOptions(api_key="k"))) == "GeminiProvider(model_id='gemini-2.5-flash')"
    monkeypatch.delenv("ANTHROPIC_API_KEY", raising=False)
    with pytest.raises(ploven.AuthError, match="ANTHROPIC_API_KEY"):
        AnthropicProvider()
    monkeypatch.delenv("GEMINI_API_KEY", raising=False)
    with pytest.raises(ploven.AuthError, match="GEMINI_API_KEY"):
        GeminiProvider(options=None)
    with pytest.raises(TypeError):
        AnthropicProvider(ProviderOptions(api_key="k"))


def test_anthropic_complete_sends_the_messages_request(mock):
    mock.script("POST", "/v1/messages", reply(ANTHROPIC_REPLY), reply("no such model", 404),
                reply("", 429, headers=[["retry-after", "2"]]), reply("", 401),
                reply({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}, 529),
                reply({"content": [{"type": "image"}], "model": "m"}))
    provider = AnthropicProvider(options=ProviderOptions(api_key="sk-ant", base_url=mock.url("/v1")))

    async def main():
        response = await provider.complete([ChatMessage.system("Be brief."), ChatMessage.user("hi")])
        assert response.content == "hello" and response.finish_reason == "tool_use"
        assert response.reasoning.text == "hm" and response.reasoning.signature == "sig"
        [call] = response.tool_calls
        assert (call.id, call.name, call.arguments) == ("tu_1", "calc", {"a": 1})
        assert response.usage.total_tokens == 1100000 and response.cost == pytest.approx(4.5)
        with pytest.raises(ploven.PlovenError, match="model not found: no such model"):
            await provider.complete([ChatMessage.user("hi")])
        with pytest.raises(ploven.RateLimitError):
            await provider.complete([ChatMessage.user("hi")])
        with pytest.raises(ploven.AuthError):
            await provider.complete([ChatMessage.user("hi")])
        with pytest.raises(ploven.ProviderError, match="Overloaded"):
            await provider.complete([ChatMessage.user("hi")])
        with pytest.raises(ploven.PlovenError, match="unknown variant `image`"):
            await provider.complete([ChatMessage.user("hi")])

    asyncio.run(main())
    first = mock.log()[0]
    assert first.path == "/v1/messages"
    assert [name.lower() for name, _ in first.headers if name.lower() in ("x-api-key", "anthropic-version", "content-type")] \
        == ["x-api-key", "anthropic-version", "content-type"]
    assert first.header("x-api-key") == "sk-ant" and first.header("anthropic-version") == "2023-06-01"
    assert first.body == (b'{"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],'
                          b'"model":"claude-sonnet-4-5-20250929","stream":false,"system":"Be brief."}')


TRANSCRIPT = [
    {"type": "message_start", "message": {"model": "claude-x", "usage": {"input_tokens": 3, "output_tokens": 1}}},
    {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
    {"type": "ping"},
    {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "caf\u00e9 \U0001F600"}},
    {"type": "content_block_stop", "index": 0},
    {"type": "content_block_start", "index": 1, "content_block": {"type": "tool_use", "id": "tu", "name": "calc", "input": {}}},
    {"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": "{\"x\": "}},
    {"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": "[1, 2]}"}},
    {"type": "content_block_stop", "index": 1},
    {"type": "message_delta", "delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 9}},
    {"type": "message_stop"},
]


def summary(chunks):
    out = []
    for c in chunks:
        if c.get("delta") is not None:
            out.append(("delta", c["delta"]))
        if c.get("reasoning_delta") is not None:
            out.append(("reasoning", c["reasoning_delta"]))
        for call in c.get("tool_calls") or []:
            out.append(("tool", call["id"], call["name"], call["arguments"]))
        if c.get("finish_reason") is not None:
            out.append(("finish", c["finish_reason"]))
    return out


def test_anthropic_stream_assembles_events_split_anywhere(mock):
    body = sse(TRANSCRIPT)
    raw = body.encode()
    # Cuts inside the emoji and the accented letter, inside a tool-input line, and one byte at a time at the end.
    cuts = sorted({raw.index("\u00e9".encode()) + 1, raw.index("\U0001F600".encode()) + 3, raw.index(b"[1, 2]") + 2,
                   *range(len(raw) - 40, len(raw))})
    error_body = sse([{"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "a"}},
                      {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}},
                      {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "b"}}])
    mock.script("POST", "/v1/messages", {"status": 200, "body": body, "split": cuts},
                {"status": 200, "body": error_body, "split": [3, 50]}, reply("", 404), reply("", 503))
    provider = AnthropicProvider(options=ProviderOptions(api_key="k", base_url=mock.url("/v1")))

    async def main():
        chunks = [chunk async for chunk in provider.stream([ChatMessage.user("hi")])]
        assert summary(chunks) == [("delta", "caf\u00e9 \U0001F600"), ("tool", "tu", "calc", {"x": [1, 2]}),
                                   ("finish", "tool_use")]
        stream = provider.stream([ChatMessage.user("hi")])
        assert (await stream.__anext__())["delta"] == "a"
        with pytest.raises(ploven.PlovenError, match="stream error: Overloaded"):
            await stream.__anext__()
        with pytest.raises(ploven.PlovenError, match="streaming error"):
            await provider.stream([ChatMessage.user("hi")]).__anext__()
        with pytest.raises(ploven.ProviderError, match="^anthropic HTTP 503"):
            await provider.stream([ChatMessage.user("hi")]).__anext__()

    asyncio.run(main())
    assert mock.log()[0].json()["stream"] is True


def test_gemini_complete_sends_the_generate_content_request(mock):
    path = "/v1beta/models/gemini-2.5-flash:generateContent"
    mock.script("POST", path, reply(GEMINI_REPLY), reply("", 403), reply({"candidates": []}),
                reply({"error": {"message": "bad request"}}, 400))
    mock.script("POST", "/v1beta/models/a%2F..%2Fb%3Fx:generateContent", reply(GEMINI_REPLY))
    provider = GeminiProvider(options=ProviderOptions(api_key="g-key", base_url=mock.url("/v1beta")))

    async def main():
        response = await provider.complete([ChatMessage.system("S"), ChatMessage.user("hi")])
        assert response.content == "hello" and response.finish_reason == "STOP"
        assert [(c.id, c.name, c.arguments) for c in response.tool_calls] == [("gemini_call_2", "calc", None)]
        assert [(c.url, c.title, c.metadata) for c in response.citations] == [("https://a", "A", {"web_search_queries": ["q"]})]
        assert response.usage.total_tokens == 5 and response.model == "gemini-2.5-flash"
        assert response.cost == pytest.approx(3 * 0.15 / 1e6 + 2 * 0.6 / 1e6)
        with pytest.raises(ploven.AuthError):
            await provider.complete([ChatMessage.user("hi")])
        with pytest.raises(ploven.PlovenError, match="empty candidates array"):
            await provider.complete([ChatMessage.user("hi")])
        with pytest.raises(ploven.ProviderError, match="bad request"):
            await provider.complete([ChatMessage.user("hi")])
        # A model name cannot leave its path segment.
        other = GeminiProvider(options=ProviderOptions(api_key="g-key", base_url=mock.url("/v1beta"), model="a/../b?x"))
        assert (await other.complete([ChatMessage.user("hi")])).content == "hello"

    asyncio.run(main())
    first = mock.log()[0]
    assert first.path == path and first.header("x-goog-api-key") == "g-key"
    assert [name.lower() for name, _ in first.headers if name.lower() in ("x-goog-api-key", "content-type")] == \
        ["x-goog-api-key", "content-type"]
    assert first.body == (b'{"contents":[{"parts":[{"text":"hi"}],"role":"user"}],'
                          b'"systemInstruction":{"parts":[{"text":"S"}]}}')
    assert mock.log()[-1].path == "/v1beta/models/a%2F..%2Fb%3Fx:generateContent"


def test_gemini_stream_reads_events_split_anywhere(mock):
    events = [{"candidates": [{"content": {"parts": [{"text": "thinking", "thought": True}]}}]},
              {"candidates": [{"content": {"parts": [{"text": "caf\u00e9 "}, {"text": "\U0001F600"}]}}]},
              {"candidates": [{"content": {"parts": [{"functionCall": {"name": "f", "args": {"a": 1}}}]},
                               "finishReason": "STOP"}]}]
    body = "".join(f"data: {json.dumps(e, ensure_ascii=False)}\r\n\r\n" for e in events)
    raw = body.encode()
    cuts = sorted({raw.index("\u00e9".encode()) + 1, raw.index("\U0001F600".encode()) + 1, 10, len(raw) - 2})
    path = "/v1beta/models/gemini-2.5-flash:streamGenerateContent"
    mock.script("POST", path, {"status": 200, "body": body, "split": cuts}, reply("whatever", 404), reply("boom", 500))
    provider = GeminiProvider(options=ProviderOptions(api_key="k", base_url=mock.url("/v1beta")))

    async def main():
        chunks = [chunk async for chunk in provider.stream([ChatMessage.user("hi")])]
        assert summary(chunks) == [("reasoning", "thinking"), ("delta", "caf\u00e9 \U0001F600"),
                                   ("tool", "gemini_call_0", "f", {"a": 1}), ("finish", "STOP")]
        with pytest.raises(ploven.PlovenError, match="model not found: model not found"):
            await provider.stream([ChatMessage.user("hi")]).__anext__()
        # the error names the request that was sent, query included
        with pytest.raises(ploven.ProviderError) as raised:
            await provider.stream([ChatMessage.user("hi")]).__anext__()
        assert raised.value.status == 500 and raised.value.endpoint.endswith(path + "?alt=sse")

    asyncio.run(main())
    assert mock.log()[0].query == "alt=sse"


def test_with_retry_config_and_http_client(mock):
    for cls in (AnthropicProvider, GeminiProvider):
        provider = cls(options=ProviderOptions(api_key="k", model="m"))
        retrying = provider.with_retry_config(RetryConfig(max_retries=2))
        assert type(retrying) is cls and retrying is not provider and retrying.model_id == "m"
        assert provider.http_client() is not provider.http_client()
        with pytest.raises(TypeError):
            provider.with_retry_config(None)


def test_streams_end_cleanly_or_report_a_broken_transfer(mock):
    # The body ends inside a line: that line is lost, and the tool_use block still open gives no call.
    cut_short = sse([{"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "a"}},
                     {"type": "content_block_start", "index": 1, "content_block": {"type": "tool_use", "id": "t", "name": "n"}}])
    cut_short += 'data: {"type":"content_block_stop","index":1}'
    first = 'data: {"candidates":[{"content":{"parts":[{"text":"x"}]}}]}\n\n'
    mock.script("POST", "/v1/messages", {"status": 200, "body": cut_short})
    mock.script("POST", "/v1beta/models/m:streamGenerateContent",
                {"status": 200, "chunks": [first, "data: {\"candi", "dates\":[]}\n\n"], "drop": "after_chunks", "drop_after": 2})
    anthropic = AnthropicProvider(options=ProviderOptions(api_key="k", base_url=mock.url("/v1")))
    gemini = GeminiProvider(options=ProviderOptions(api_key="k", base_url=mock.url("/v1beta"), model="m"))

    async def main():
        assert summary([c async for c in anthropic.stream([ChatMessage.user("hi")])]) == [("delta", "a")]
        stream = gemini.stream([ChatMessage.user("hi")])
        assert (await stream.__anext__())["delta"] == "x"
        with pytest.raises(ploven.PlovenError, match="stream error: "):
            await stream.__anext__()
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()

    asyncio.run(main())
