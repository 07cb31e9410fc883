"""Model-layer tool and response classes: `ToolDefinition`, `ToolCall`, `ToolOutput`, `LlmPayload`, the
response details, `FinishReason`, `ResponseFormat`, `ModelResponse`, artifacts, generated media and stream
chunks."""

import dataclasses

import pytest

from ploven import (
    Artifact,
    Citation,
    ContentPart,
    FinishReason,
    Generated3DModel,
    LlmPayload,
    MediaType,
    ModelResponse,
    ReasoningTrace,
    RequestTiming,
    ResponseFormat,
    StreamChunk,
    StreamChunkEvent,
    StreamCompleteEvent,
    TokenUsage,
    ToolCall,
    ToolDefinition,
    ToolOutput,
    _testing,
)


def response(**fields):
    return _testing.model_response_from_py({"model": "m", **fields}, "")


# ---- tools ----


def test_tool_definition_and_call():
    definition = ToolDefinition(name="search", description="Search the web",
                                parameters={"type": "object", "properties": {"query": {"type": "string"}}})
    assert list(definition.parameters) == ["properties", "type"]
    assert definition.parameters is not definition.parameters
    definition.parameters["type"] = "changed"
    assert definition.parameters["type"] == "object"
    assert repr(definition) == 'ToolDefinition(name="search", description="Search the web")'
    call = ToolCall(id="call_1", name="add", arguments={"a": 1, "b": 2})
    assert (call.arguments, repr(call)) == ({"a": 1, "b": 2}, 'ToolCall(id="call_1", name="add")')
    assert ToolCall(id="c", name="f", arguments='{"a": 1}').arguments == '{"a": 1}'
    assert repr(ToolCall(id="c", name='say "hi"\n', arguments=None)) == 'ToolCall(id="c", name="say \\"hi\\"\\n")'
    for bad in (lambda: ToolDefinition("n", "d", {}), lambda: ToolDefinition(name="n", description="d"),
                lambda: ToolCall(id=1, name="f", arguments={})):
        with pytest.raises(TypeError):
            bad()


def test_tool_output_and_payloads():
    plain = ToolOutput({"items": [1, 2]})
    assert (plain.data, plain.llm_override, repr(plain)) == ({"items": [1, 2]}, None, "ToolOutput(data=...)")
    assert ToolOutput(None).data is None
    override = ToolOutput({"n": 2}, LlmPayload.text("Found 2 items."))
    assert repr(override) == "ToolOutput(data=..., llm_override=...)"
    assert override.llm_override.text_value == "Found 2 items." and override.llm_override is not override.llm_override
    with pytest.raises(TypeError, match="llm_override"):
        ToolOutput(data=1, llm_override="text")
    # The override is checked before the data is converted.
    with pytest.raises(TypeError, match="llm_override"):
        ToolOutput(data=object(), llm_override="text")

    text = LlmPayload.text("")
    assert (text.kind, text.text_value, text.value, text.parts_value, text.provider, repr(text)) == (
        "text", "", None, None, None, 'LlmPayload.text("")')
    assert repr(LlmPayload.text("x" * 100)) == 'LlmPayload.text("' + "x" * 40 + '")'
    assert repr(LlmPayload.text("\U0001F600" * 40)) == 'LlmPayload.text("' + "\U0001F600" * 40 + '")'
    assert (LlmPayload.json(None).kind, LlmPayload.json(None).value) == ("json", None)
    parts = LlmPayload.parts([])
    assert (parts.parts_value, repr(parts)) == ([], "LlmPayload.parts(<0 parts>)")
    assert repr(LlmPayload.parts([ContentPart.text(text="a")])) == "LlmPayload.parts(<1 parts>)"
    raw = LlmPayload.provider_raw(provider="anthropic", value={"type": "text", "text": "x"})
    assert (raw.kind, raw.provider, raw.value, raw.text_value, raw.parts_value) == (
        "provider_raw", "anthropic", {"text": "x", "type": "text"}, None, None)
    assert repr(raw) == "LlmPayload.provider_raw(provider='anthropic', ...)"
    with pytest.raises(ValueError) as info:
        LlmPayload.provider_raw(provider="OpenAI", value={})
    assert str(info.value) == ("unknown provider: 'OpenAI' (expected one of: openai, openai_compat, azure, anthropic, "
                               "gemini, responses, fal)")
    for bad in (lambda: LlmPayload.provider_raw("openai", {}), lambda: LlmPayload.parts("abc"),
                lambda: LlmPayload.parts([1]), lambda: LlmPayload()):
        with pytest.raises(TypeError):
            bad()


# ---- response details ----


def test_token_usage():
    assert repr(TokenUsage()) == repr(TokenUsage.zero()) == "TokenUsage(prompt=0, completion=0, total=0, reasoning=0)"
    assert TokenUsage() != TokenUsage.zero()
    assert TokenUsage(prompt_tokens=3, completion_tokens=4).total_tokens == 0
    summed = TokenUsage(prompt_tokens=4294967295, completion_tokens=1).add(TokenUsage(prompt_tokens=1, completion_tokens=2))
    assert (summed.prompt_tokens, summed.completion_tokens) == (4294967295, 3)
    for bad, error in ((-1, OverflowError), (4294967296, OverflowError), (None, TypeError), (1.0, TypeError)):
        with pytest.raises(error):
            TokenUsage(prompt_tokens=bad)
    with pytest.raises(TypeError):
        TokenUsage(1)
    with pytest.raises(TypeError):
        TokenUsage() + TokenUsage()
    with pytest.raises(TypeError):
        TokenUsage().add(1)


def test_reasoning_trace_citation_and_timing():
    trace = ReasoningTrace(text="a")
    assert (trace.signature, trace.redacted, trace.effort, repr(trace)) == (
        None, False, None, 'ReasoningTrace(text="a", redacted=false, effort=None)')
    assert repr(ReasoningTrace(text="y" * 100, redacted=True, effort="high")) == (
        'ReasoningTrace(text="' + "y" * 40 + '", redacted=true, effort=Some("high"))')
    for bad in ({"text": "t", "redacted": None}, {"text": "t", "redacted": 1}, {"text": None}):
        with pytest.raises(TypeError):
            ReasoningTrace(**bad)

    citation = Citation(url="u")
    assert (citation.metadata, citation.title, citation.start, repr(citation)) == (None, None, None,
                                                                                  'Citation(url="u", title=None)')
    assert repr(Citation(url="u", title="T")) == 'Citation(url="u", title=Some("T"))'
    meta = Citation(url="u", metadata={"k": [1]}, start=5, end=2)
    first = meta.metadata
    first["k"].append(2)
    assert meta.metadata == {"k": [1]} and (meta.start, meta.end) == (5, 2)
    with pytest.raises(OverflowError):
        Citation(url="u", start=-1)

    timing = response(timing={"total_ms": 1200}).timing
    assert repr(timing) == "RequestTiming(queue_ms=None, execution_ms=None, total_ms=Some(1200))"
    with pytest.raises(TypeError):
        RequestTiming()


def test_finish_reason():
    cases = {"STOP": ("stop", "stop"), "end_turn": ("end_turn", "end_turn"), "MAX_TOKENS": ("max_tokens", "max_tokens"),
             "RECITATION": ("safety", "safety"), "function_call": ("tool_calls", "tool_calls"),
             "Weird_Reason": ("other", "weird_reason"), "": ("other", "")}
    for given, (kind, value) in cases.items():
        reason = FinishReason.from_provider_string(given)
        assert (reason.kind, reason.value) == (kind, value)
    assert repr(FinishReason.from_provider_string("Weird_Reason")) == 'FinishReason(kind="other", value="weird_reason")'
    assert FinishReason.from_provider_string("stop") == FinishReason.from_provider_string("STOP")
    assert FinishReason.from_provider_string("a") != FinishReason.from_provider_string("b")
    stop = FinishReason.from_provider_string("stop")
    assert (stop == "stop", stop != "stop") == (False, True)
    with pytest.raises(TypeError):
        {stop}
    with pytest.raises(TypeError):
        stop < stop
    with pytest.raises(TypeError):
        FinishReason()


def test_response_format():
    assert ResponseFormat.text().to_dict() == {"type": "text"}
    text = ResponseFormat.text()
    assert (text.kind, text.schema_name, text.schema, text.strict) == ("text", None, None, False)
    assert ResponseFormat.json_object().to_dict() == {"type": "json_object"}
    assert repr(ResponseFormat.json_object()) == 'ResponseFormat(kind="json_object")'
    schema = ResponseFormat.json_schema("Person", {"type": "object"})
    assert (schema.strict, schema.schema_name) == (True, "Person")
    assert list(schema.to_dict()) == ["name", "schema", "strict", "type"]
    assert ResponseFormat.json_schema("P", {}, False).to_dict()["strict"] is False
    assert list(ResponseFormat.json_schema("P", {"b": 1, "a": 2}).schema) == ["a", "b"]
    with pytest.raises(TypeError, match="strict"):
        ResponseFormat.json_schema("P", {}, strict=1)
    with pytest.raises(TypeError):
        ResponseFormat()


# ---- ModelResponse ----

KEYS = ["content", "model", "finish_reason", "tool_calls", "usage", "cost", "timing", "images", "audio", "videos",
        "metadata", "reasoning", "citations", "artifacts"]


def test_model_response_attributes_and_dict_access():
    minimal = response()
    assert minimal.keys() == KEYS
    assert dict(minimal) == {key: minimal[key] for key in KEYS}
    assert (minimal["content"], minimal["tool_calls"], minimal["usage"], minimal["images"], minimal["metadata"]) == (
        None, [], None, [], None)
    assert repr(minimal) == "ModelResponse(model='m', content='')"
    assert minimal.finish_reason_normalized() is None

    full = response(content='say "hi"\n', finish_reason="tool_use", cost=2,
                    usage={"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3, "reasoning_tokens": 9},
                    tool_calls=[{"id": "c", "name": "f", "arguments": {"z": 1}}],
                    reasoning={"text": "t", "redacted": False}, citations=[{"url": "u"}],
                    artifacts=[{"kind": "code_block", "content": "x", "language": "py"}],
                    images=[{"media": {"media_type": {"type": "png"}, "metadata": None, "url": "http://i"},
                             "width": 1024, "height": 768}],
                    metadata={"b": 1, "a": 2})
    assert repr(full) == "ModelResponse(model='m', content='say \"hi\"\n')"
    assert full.usage.reasoning_tokens == 9
    assert full["usage"] == {"completion_tokens": 2, "prompt_tokens": 1, "total_tokens": 3}
    assert list(full["usage"]) == ["completion_tokens", "prompt_tokens", "total_tokens"]
    assert full["tool_calls"] == [{"arguments": {"z": 1}, "id": "c", "name": "f"}]
    assert [repr(call) for call in full.tool_calls] == ['ToolCall(id="c", name="f")']
    assert full["reasoning"] == {"redacted": False, "text": "t"}
    assert full["citations"] == [{"metadata": None, "url": "u"}]
    assert full["artifacts"] == [{"content": "x", "filename": None, "kind": "code_block", "language": "py"}]
    assert full["images"] == [{"height": 768, "media": {"media_type": {"type": "png"}, "metadata": None,
                                                        "url": "http://i"}, "width": 1024}]
    assert isinstance(full["timing"], type(None)) and full.cost == 2.0
    assert full.metadata_extra == full["metadata"] == {"a": 2, "b": 1}
    reason = full.finish_reason_normalized()
    assert (reason.kind, full.finish_reason) == ("tool_calls", "tool_use")
    assert response(finish_reason="").finish_reason_normalized().kind == "other"
    image = full.images[0]
    assert repr(image) == "GeneratedImage(width=Some(1024), height=Some(768))"
    assert repr(image.media) == 'MediaOutput(media_type="image/png", has_url=true)'
    assert full.images[0] is not image and full.images is not full.images
    assert [repr(a) for a in full.artifacts] == ['Artifact(kind="code_block")']
    assert repr(full.citations[0]) == 'Citation(url="u", title=None)'
    assert repr(full.reasoning) == 'ReasoningTrace(text="t", redacted=false, effort=None)'

    with pytest.raises(KeyError) as info:
        minimal["Content"]
    assert info.value.args == ("Content",)
    for bad in (lambda: minimal[0], lambda: list(minimal), lambda: "model" in minimal, lambda: len(minimal)):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(AttributeError):
        minimal.metadata
    with pytest.raises(TypeError):
        ModelResponse()


def test_generated_media():
    mixed = response(
        audio=[{"media": {"media_type": {"type": "wav"}, "metadata": None}}],
        videos=[{"media": {"media_type": {"type": "other", "mime": ""}, "metadata": {}}, "fps": 24}],
        images=[{"media": {"media_type": {"type": "svg"}, "metadata": None, "raw_content": "<svg/>"}}])
    assert repr(mixed.audio[0]) == "GeneratedAudio(duration_seconds=None, sample_rate=None, channels=None)"
    assert repr(mixed.videos[0]) == "GeneratedVideo(width=None, height=None, duration_seconds=None, fps=Some(24.0))"
    assert mixed.videos[0].media.media_type == ""
    svg = mixed.images[0].media
    assert (svg.url, svg.base64, svg.raw_content, repr(svg)) == (
        None, None, "<svg/>", 'MediaOutput(media_type="image/svg+xml", has_url=false)')
    assert (MediaType.FBX, MediaType.M4A, MediaType.MP4, MediaType.PNG) == (
        "application/octet-stream", "audio/mp4", "video/mp4", "image/png")
    for cls in (MediaType, Generated3DModel):
        with pytest.raises(TypeError):
            cls()


# ---- artifacts ----


def test_artifacts():
    custom = Artifact.custom("chart", "c")
    assert (custom.kind, custom.custom_kind, custom.metadata) == ("custom", "chart", {})
    assert Artifact.custom("chart", "c", [1]).metadata == [1]
    data = Artifact.json([1, 2])
    assert data.content == [1, 2] and data.content is not data.content
    assert Artifact.json(None).content is None
    svg = Artifact.svg("<svg/>")
    assert (svg.title, svg.language, svg.filename, svg.custom_kind, svg.metadata) == (None, None, None, None, {})
    block = Artifact.code_block("x", language="py")
    assert (block.filename, repr(block)) == (None, 'Artifact(kind="code_block")')
    assert Artifact.markdown("").content == ""
    with pytest.raises(TypeError):
        Artifact.svg(1)
    with pytest.raises(TypeError):
        Artifact()


# ---- streams ----


def test_stream_classes():
    empty = StreamChunk()
    assert (empty.delta, empty.finish_reason, empty.reasoning_delta, empty.tool_calls, empty.citations,
            empty.artifacts) == (None, None, None, [], [], [])
    assert repr(empty) == "StreamChunk(delta=None, finish_reason=None)"
    assert repr(StreamChunk(delta="Hi", finish_reason="stop")) == 'StreamChunk(delta=Some("Hi"), finish_reason=Some("stop"))'
    calls = (ToolCall(id="a", name="f", arguments={}), ToolCall(id="b", name="g", arguments=[1]))
    chunk = StreamChunk(tool_calls=calls)
    assert [call.id for call in chunk.tool_calls] == ["a", "b"] and chunk.tool_calls is not chunk.tool_calls
    assert chunk.tool_calls[0] is not chunk.tool_calls[0]
    for bad in ("ab", 3, [1]):
        with pytest.raises(TypeError, match="tool_calls"):
            StreamChunk(tool_calls=bad)

    event = StreamChunkEvent(delta="d", model="m")
    assert (event.finish_reason, repr(event)) == (None, 'StreamChunkEvent(model="m", delta="d")')
    with pytest.raises(TypeError):
        StreamChunkEvent(delta="d")
    complete = StreamCompleteEvent(full_text="h\u00e9llo", model="m")
    assert (complete.usage, repr(complete)) == (None, 'StreamCompleteEvent(model="m", full_text_len=6)')
    usage = TokenUsage(prompt_tokens=1)
    with_usage = StreamCompleteEvent(full_text="", model="m", usage=usage)
    assert with_usage.usage is not usage and with_usage.usage.prompt_tokens == 1


def test_stream_chunk_dict():
    assert _testing.stream_chunk_dict({}) == {"tool_calls": [], "citations": [], "artifacts": []}
    full = _testing.stream_chunk_dict({
        "delta": "d", "finish_reason": "stop", "reasoning_delta": "r",
        "tool_calls": [{"id": "c", "name": "f", "arguments": {"b": 1, "a": 2}}],
        "citations": [{"url": "u", "metadata": None, "end": 3, "title": "t"}],
        "artifacts": [{"kind": "svg", "content": "<svg/>"}, {"kind": "custom", "name": "n", "content": "c"}]})
    assert list(full) == ["delta", "tool_calls", "finish_reason", "reasoning_delta", "citations", "artifacts"]
    assert list(full["tool_calls"][0]) == ["id", "name", "arguments"]
    assert list(full["tool_calls"][0]["arguments"]) == ["a", "b"]
    assert full["citations"] == [{"url": "u", "title": "t", "end": 3, "metadata": None}]
    assert list(full["citations"][0]) == ["url", "title", "end", "metadata"]
    assert full["artifacts"] == [{"kind": "svg", "content": "<svg/>", "title": None},
                                 {"kind": "custom", "name": "n", "content": "c", "metadata": None}]
    assert list(full["artifacts"][0]) == ["kind", "content", "title"]


def test_model_response_object_is_taken_as_it_is():
    original = response(content="x")
    assert repr(_testing.model_response_from_py(original, "p: ")) == repr(original)

    @dataclasses.dataclass
    class Result:
        model: str
        content: str

    assert _testing.model_response_from_py(Result("m", "c"), "").content == "c"
    with pytest.raises(ValueError) as info:
        _testing.model_response_from_py({"content": "hi"}, "subclass complete() must return ModelResponse or a compatible dict: ")
    assert str(info.value) == "subclass complete() must return ModelResponse or a compatible dict: missing field `model`"
