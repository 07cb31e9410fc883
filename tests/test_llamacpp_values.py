"""The value classes of llama.cpp inference (LlamaCppChatRole, LlamaCppChatMessageInput,
LlamaCppInferenceChunk, LlamaCppInferenceResult, LlamaCppInferenceUsage) and the asynchronous iterator
LlamaCppInferenceChunkStream."""

import asyncio

import pytest

import ploven
from ploven import (LlamaCppChatMessageInput, LlamaCppChatRole, LlamaCppError, LlamaCppInferenceChunk,
                    LlamaCppInferenceChunkStream, LlamaCppInferenceResult, LlamaCppInferenceUsage)


def test_role_enum():
    role = LlamaCppChatRole.User
    assert role is LlamaCppChatRole.User and repr(role) == str(role) == "LlamaCppChatRole.User"
    assert role == 1 and role == True and role != "User" and not (role != role)  # noqa: E712
    assert int(LlamaCppChatRole.Assistant) == 2 and LlamaCppChatRole.Tool != LlamaCppChatRole.System
    for call in (lambda: role < LlamaCppChatRole.Tool, lambda: hash(role), lambda: LlamaCppChatRole(1)):
        with pytest.raises(TypeError):
            call()


def test_messages():
    message = LlamaCppChatMessageInput(role=LlamaCppChatRole.User, text="héllo")
    assert message.role is LlamaCppChatRole.User and message.text == "héllo"
    assert repr(message) == str(message) == "LlamaCppChatMessageInput(role=User, text_len=6)"
    made = LlamaCppChatMessageInput.create(LlamaCppChatRole.System, "")
    assert (made.role, made.text, repr(made)) == (LlamaCppChatRole.System, "",
                                                  "LlamaCppChatMessageInput(role=System, text_len=0)")
    assert made != LlamaCppChatMessageInput.create(LlamaCppChatRole.System, "")  # identity equality
    for call in (lambda: LlamaCppChatMessageInput(LlamaCppChatRole.User, "x"),
                 lambda: LlamaCppChatMessageInput(role=1, text="x"),
                 lambda: LlamaCppChatMessageInput(role=LlamaCppChatRole.User, text=b"x"),
                 lambda: LlamaCppChatMessageInput(role=LlamaCppChatRole.User)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(AttributeError):
        message.text = "other"


def test_chunks_results_and_usage():
    assert repr(LlamaCppInferenceChunk()) == "LlamaCppInferenceChunk(delta=None, finish_reason=None)"
    chunk = LlamaCppInferenceChunk(delta="Hi\n", finish_reason="stop")
    assert (chunk.delta, chunk.finish_reason) == ("Hi\n", "stop")
    assert repr(chunk) == 'LlamaCppInferenceChunk(delta=Some("Hi\\n"), finish_reason=Some("stop"))'

    usage = LlamaCppInferenceUsage(prompt_tokens=3, completion_tokens=4, total_time_sec=0.1)
    assert (usage.total_tokens, usage.total_time_sec) == (0, 0.10000000149011612)
    assert repr(usage) == "LlamaCppInferenceUsage(prompt=3, completion=4, total=0, time_sec=0.1)"
    assert repr(LlamaCppInferenceUsage(total_time_sec=2)) == "LlamaCppInferenceUsage(prompt=0, completion=0, total=0, time_sec=2)"
    assert LlamaCppInferenceUsage(prompt_tokens=4294967295).prompt_tokens == 4294967295
    for value, error in [(-1, OverflowError), (4294967296, OverflowError), (None, TypeError), (1.5, TypeError)]:
        with pytest.raises(error):
            LlamaCppInferenceUsage(prompt_tokens=value)

    result = LlamaCppInferenceResult(finish_reason="stop", model="m", usage=usage)
    assert repr(result) == 'LlamaCppInferenceResult(model="m", finish_reason="stop")'
    assert result.content is None and result.usage is not result.usage
    assert (result.usage.prompt_tokens, result.usage.completion_tokens) == (3, 4)
    with pytest.raises(TypeError):
        LlamaCppInferenceResult(finish_reason="stop", model="m", usage=ploven.TokenUsage())


async def test_chunk_stream_yields_fails_once_then_ends():
    with pytest.raises(TypeError):
        LlamaCppInferenceChunkStream()
    stream = ploven._testing.llama_cpp_chunk_stream(
        [LlamaCppInferenceChunk(delta="a"), LlamaCppInferenceChunk(delta="b"), LlamaCppInferenceChunk(finish_reason="stop")])
    assert type(stream) is LlamaCppInferenceChunkStream and stream.__aiter__() is stream
    assert [(c.delta, c.finish_reason) async for c in stream] == [("a", None), ("b", None), (None, "stop")]
    with pytest.raises(StopAsyncIteration, match="^stream exhausted$"):
        await stream.__anext__()

    failing = ploven._testing.llama_cpp_chunk_stream([LlamaCppInferenceChunk(delta="a"), "broken"])
    assert (await failing.__anext__()).delta == "a"
    with pytest.raises(LlamaCppError, match="^llama.cpp inference failed: broken$"):
        await failing.__anext__()
    with pytest.raises(StopAsyncIteration):
        await failing.__anext__()

    with pytest.raises(StopAsyncIteration):
        await ploven._testing.llama_cpp_chunk_stream([]).__anext__()

    pair = ploven._testing.llama_cpp_chunk_stream([LlamaCppInferenceChunk(delta="1"), LlamaCppInferenceChunk(delta="2")])
    # Outstanding pulls are served in the order their tasks reach the stream's lock, which the runtime's
    # workers decide: each gets a different chunk, none twice.
    first, second = pair.__anext__(), pair.__anext__()
    assert sorted(c.delta for c in await asyncio.gather(first, second)) == ["1", "2"]


def test_omniengine_twins_carry_reasoning_and_tool_calls():
    from ploven import ChatRole, InferenceChunk, InferenceResult, InferenceToolCall, InferenceUsage

    assert ChatRole.User == 1 and int(ChatRole.Tool) == 3 and repr(ChatRole.System) == "ChatRole.System"
    call = InferenceToolCall(id="c1", name="search", arguments="{not json")
    assert (call.arguments, repr(call)) == ("{not json", 'InferenceToolCall(id="c1", name="search")')
    chunk = InferenceChunk(reasoning_delta="hm")
    assert (chunk.tool_calls, chunk.delta, repr(chunk)) == ([], None, "InferenceChunk(delta=None, finish_reason=None)")
    calls = [call, InferenceToolCall(id="c2", name="n", arguments="{}")]
    result = InferenceResult(finish_reason="tool_calls", model="m", usage=InferenceUsage(total_time_sec=2), tool_calls=calls)
    calls.clear()
    read = result.tool_calls
    assert [c.id for c in read] == ["c1", "c2"] and result.tool_calls is not read
    assert InferenceResult(finish_reason="s", model="m", usage=InferenceUsage(), tool_calls=None).tool_calls == []
    assert repr(result.usage) == "InferenceUsage(prompt=0, completion=0, total=0, time_sec=2)"
    for bad in (dict(usage=ploven.LlamaCppInferenceUsage()), dict(usage=InferenceUsage(), tool_calls="x"),
                dict(usage=InferenceUsage(), tool_calls=[1])):
        with pytest.raises(TypeError):
            InferenceResult(finish_reason="s", model="m", **bad)


def test_omniengine_messages_and_images(tmp_path):
    from ploven import ChatMessageInput, ChatRole, InferenceImage, InferenceImageSource

    from_bytes = InferenceImageSource.bytes(bytearray(b"\x89PNG"))
    assert (from_bytes.kind, from_bytes.data, from_bytes.path_value) == ("bytes", b"\x89PNG", None)
    assert InferenceImageSource.bytes([137, 80]).data == b"\x89P" and InferenceImageSource.bytes(b"").data == b""
    missing = tmp_path / "nowhere.png"
    by_path = InferenceImageSource.path(missing)
    assert (by_path.kind, by_path.data, by_path.path_value) == ("path", None, missing)
    assert InferenceImageSource.path(str(missing).encode()).path_value == missing
    assert repr(by_path) == 'InferenceImageSource(kind="path")'
    for bad in ("text", [256], None):
        with pytest.raises((TypeError, OverflowError)):
            InferenceImageSource.bytes(bad)
    with pytest.raises(TypeError):
        InferenceImageSource()

    image = InferenceImage.from_bytes(b"img")
    assert repr(image) == 'InferenceImage(source_kind="bytes")' and image.source.data == b"img"
    assert InferenceImage(source=by_path).source.path_value == missing
    assert InferenceImage.from_path(missing).source.kind == "path"

    images = [image, InferenceImage.from_path(missing)]
    message = ChatMessageInput(role=ChatRole.User, text="hello", images=images)
    images.clear()
    assert message.has_images() and repr(message) == "ChatMessageInput(role=User, text_len=5, images=2)"
    assert message.role is ChatRole.User and message.images is not message.images
    assert [i.source.kind for i in message.images] == ["bytes", "path"]
    for plain in (ChatMessageInput(role=ChatRole.System, text=""), ChatMessageInput.text_only(ChatRole.System, ""),
                  ChatMessageInput.with_images(ChatRole.System, "", [])):
        assert not plain.has_images() and repr(plain).endswith("images=0)")
    for call in (lambda: ChatMessageInput.with_images(ChatRole.User, "t", None),
                 lambda: ChatMessageInput(role=ChatRole.User, text="t", images="ab"),
                 lambda: ChatMessageInput(role=1, text="t")):
        with pytest.raises(TypeError):
            call()


async def test_omniengine_chunk_stream():
    from ploven import InferenceChunk, InferenceChunkStream, InferenceToolCall, OmniengineError

    with pytest.raises(TypeError):
        InferenceChunkStream()
    call = InferenceToolCall(id="1", name="f", arguments="{}")
    stream = ploven._testing.inference_chunk_stream(
        [InferenceChunk(delta="a", tool_calls=[call]), InferenceChunk(reasoning_delta="r"), "engine broke"])
    assert stream.__aiter__() is stream
    first = await stream.__anext__()
    assert (first.delta, [c.name for c in first.tool_calls]) == ("a", ["f"])
    assert (await stream.__anext__()).reasoning_delta == "r"
    with pytest.raises(OmniengineError, match="^engine broke$"):
        await stream.__anext__()
    with pytest.raises(StopAsyncIteration, match="^stream exhausted$"):
        await stream.__anext__()
