"""Model-layer message classes: `ChatMessage`, `ContentPart`, `Role`, `ImageSource` (`MediaSource`), the
media blocks, `MessageContent` and `ModelRequest`."""

import pathlib

import pytest

import ploven
from ploven import (
    AudioContent,
    ChatMessage,
    ContentPart,
    FileContent,
    ImageContent,
    ImageSource,
    LlmPayload,
    MediaSource,
    MessageContent,
    ModelRequest,
    Role,
    ToolDefinition,
    VideoContent,
)


# ---- registration ----


def test_registered_in_table_order_with_media_source_as_second_name():
    names = ploven.__all__
    run16 = ["Role", "ContentPart", "ChatMessage", "ModelResponse", "ModelRequest", "Artifact", "Citation",
             "ReasoningTrace", "TokenUsage", "FinishReason", "ResponseFormat", "ToolOutput", "LlmPayload", "ToolCall",
             "ToolDefinition"]
    run18 = ["MessageContent", "ImageContent", "AudioContent", "VideoContent", "FileContent", "ImageSource",
             "MediaSource", "StreamChunk", "StreamChunkEvent", "StreamCompleteEvent"]
    run33 = ["MediaOutput", "GeneratedImage", "GeneratedVideo", "GeneratedAudio", "Generated3DModel", "RequestTiming"]
    for run in (run16, run18, run33):
        start = names.index(run[0])
        assert names[start:start + len(run)] == run
    assert names.index("PersistError") < names.index("Role") < names.index("MessageContent")
    assert names.index("RetryConfig") < names.index("MediaType") < names.index("MediaOutput")
    assert MediaSource is ImageSource
    assert repr(MediaSource.url("x")) == 'ImageSource.url("x")'


@pytest.mark.parametrize("cls", [ChatMessage, ContentPart, Role, ImageSource, MessageContent, ImageContent, ModelRequest])
def test_classes_are_final_and_frozen(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", [ContentPart, Role, ImageSource, MessageContent])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


# ---- ChatMessage ----


def test_message_constructor():
    message = ChatMessage()
    assert (message.role, message.content, repr(message)) == ("user", "", "ChatMessage(role='user', content='')")
    assert ChatMessage("system", "be brief").role == "system"
    assert repr(ChatMessage("user", "it's")) == "ChatMessage(role='user', content='it's')"
    both = ChatMessage(content="dropped", parts=[ContentPart.text(text="a")])
    assert both.content is None and repr(both) == "ChatMessage(role='user', content='')"
    assert ChatMessage(parts=()).content is None
    assert ChatMessage(Role.TOOL, "x").role == "tool"
    with pytest.raises(AttributeError):
        message.content = "y"


@pytest.mark.parametrize("role", ["System", "", " user"])
def test_unknown_role(role):
    with pytest.raises(ValueError) as info:
        ChatMessage(role, "x")
    assert str(info.value) == f"unknown role: '{role}' (expected system, user, assistant, or tool)"


@pytest.mark.parametrize("kwargs", [
    {"role": None}, {"content": 1}, {"content": MessageContent.text("x")}, {"parts": "ab"}, {"parts": 3}, {"parts": [1]},
    # a bad `parts` is reported before a bad role
    {"role": "nobody", "parts": [1]},
])
def test_message_argument_errors(kwargs):
    with pytest.raises(TypeError):
        ChatMessage(**kwargs)


def test_message_factories():
    assert [m.role for m in (ChatMessage.system("s"), ChatMessage.user("u"), ChatMessage.assistant("a"),
                             ChatMessage.tool("t"))] == ["system", "user", "assistant", "tool"]
    tool = ChatMessage.tool("42")
    assert (tool.tool_call_id, tool.name, tool.tool_result) == (None, None, None)
    assert tool.tool_result_view() == ("42", None)
    assert ChatMessage.user("x").tool_result_view() is None

    image = ChatMessage.user_image_url(text="what?", url="u")
    assert image.content is None
    with pytest.raises(TypeError):
        ChatMessage.user_image_base64(text="t", data="AAAA")
    with pytest.raises(TypeError):
        ChatMessage.user_image_url("t", "u")
    assert ChatMessage.user_parts(parts=[]).content is None

    result = ChatMessage.tool_result_parts(call_id="c1", name="look",
                                           parts=[ContentPart.text(text="a"), ContentPart.image_url(url="i"),
                                                  ContentPart.text(text="b")])
    assert (result.role, result.tool_call_id, result.name, result.content, result.tool_result) == (
        "tool", "c1", "look", None, None)
    assert result.tool_result_view() == ("a\nb", None)
    only_image = ChatMessage.tool_result_parts(call_id="c", name="n", parts=[ContentPart.image_url(url="i")])
    assert only_image.tool_result_view() == ("", None)


def test_content_part_factories_and_reprs():
    assert repr(ContentPart.text(text="hi")) == "ContentPart.text(text='hi')"
    assert repr(ContentPart.image_url(url="u")) == "ContentPart(image)"
    assert repr(ContentPart.audio_url(url="u")) == "ContentPart(audio)"
    assert repr(ContentPart.video_base64(data="d", media_type="video/mp4")) == "ContentPart(video)"
    with pytest.raises(TypeError):
        ContentPart.image_base64(data="d")
    with pytest.raises(TypeError):
        ContentPart.text("positional")


# ---- ImageSource and media blocks ----


def test_image_source_variants(tmp_path):
    url = ImageSource.url("")
    assert (url.kind, url.url_value, url.data, url.path) == ("url", "", None, None)
    b64 = ImageSource.base64("not base64!")
    assert (b64.kind, b64.data, repr(b64)) == ("base64", "not base64!", "ImageSource.base64(<11 chars>)")
    for given in ("a/b.png", pathlib.Path("a/b.png")):
        source = ImageSource.file(given)
        assert source.kind == "file" and source.path == pathlib.Path("a/b.png")
        assert isinstance(source.path, pathlib.Path) and repr(source) == "ImageSource.file(a/b.png)"
    with pytest.raises(TypeError):
        ImageSource.file(b"a/b.png")
    assert repr(ImageSource.url('say "hi"\n')) == 'ImageSource.url("say \\"hi\\"\\n")'


def test_media_blocks():
    source = ImageSource.url("cat.png")
    image = ImageContent(source=source)
    assert image.media_type is None and repr(image) == "ImageContent(media_type=None)"
    first, second = image.source, image.source
    assert first is not second and repr(first) == repr(source)
    with pytest.raises(TypeError):
        ImageContent(source)
    with pytest.raises(TypeError):
        ImageContent(source="cat.png")

    audio = AudioContent(source=source, media_type="audio/wav", duration_seconds=3.5)
    assert repr(audio) == 'AudioContent(media_type=Some("audio/wav"), duration_seconds=Some(3.5))'
    assert AudioContent(source=source, duration_seconds=1.1).duration_seconds == 1.100000023841858
    assert repr(AudioContent(source=source, duration_seconds=1.1)) == "AudioContent(media_type=None, duration_seconds=Some(1.1))"
    assert [AudioContent(source=source, duration_seconds=v).duration_seconds for v in (3, True, 1e40, -2.0)] == [
        3.0, 1.0, float("inf"), -2.0]
    with pytest.raises(TypeError):
        AudioContent(source=source, duration_seconds="3")

    from_b64 = AudioContent.from_base64("AAAA", "audio/wav")
    assert (from_b64.source.kind, from_b64.media_type, from_b64.duration_seconds) == ("base64", "audio/wav", None)
    with pytest.raises(TypeError):
        AudioContent.from_base64("AAAA", None)
    video = VideoContent.from_url("v")
    assert (video.source.kind, video.media_type) == ("url", None)

    document = FileContent(source=source, media_type="application/pdf")
    assert repr(document) == 'FileContent(media_type="application/pdf", filename=None)'
    for bad in ({}, {"media_type": None}):
        with pytest.raises(TypeError):
            FileContent(source=source, **bad)
    with pytest.raises(AttributeError):
        document.media_type = "x"
    with pytest.raises(AttributeError):
        document.other = 1


# ---- MessageContent ----


def test_message_content_views():
    text = MessageContent.text("")
    assert (text.kind, text.text_value, text.text_content(), text.parts_value) == ("text", "", "", [])
    assert [repr(p) for p in text.as_parts()] == ["ContentPart.text(text='')"]
    assert not any((text.has_images(), text.has_audio(), text.has_video(), text.has_files()))

    empty = MessageContent.parts([])
    assert (empty.kind, empty.parts_value, empty.as_parts(), empty.text_content()) == ("parts", [], [], None)
    assert repr(empty) == 'MessageContent(kind="parts")'

    mixed = MessageContent.parts((ContentPart.text(text="a"), ContentPart.image_url(url="i"), ContentPart.text(text="b")))
    assert mixed.text_content() == "a\nb"
    assert (mixed.has_images(), mixed.has_audio(), mixed.has_video(), mixed.has_files()) == (True, False, False, False)
    assert MessageContent.parts([ContentPart.image_url(url="i")]).text_content() is None

    image = MessageContent.image(ImageContent(source=ImageSource.url("u"), media_type="image/png"))
    assert (image.kind, image.has_images(), image.has_files(), image.text_content(), image.parts_value) == (
        "image", True, False, None, [])
    assert image.image_value.media_type == "image/png" and image.image_value is not image.image_value
    assert [repr(p) for p in image.as_parts()] == ["ContentPart(image)"]
    with pytest.raises(TypeError):
        MessageContent.parts("ab")


# ---- ModelRequest ----


def test_model_request():
    empty = ModelRequest(messages=[])
    assert (empty.messages, empty.tools, empty.temperature, empty.max_tokens, empty.top_p, empty.model,
            empty.modalities, empty.response_format) == ([], [], None, None, None, None, None, None)
    assert repr(empty) == "ModelRequest(messages=0, tools=0, temperature=None, max_tokens=None)"

    message = ChatMessage.user("hi")
    tool = ToolDefinition(name="t", description="d", parameters={})
    request = ModelRequest(messages=(message,), tools=[tool], temperature=0.0, max_tokens=100, modalities=[],
                           response_format={"type": "json_object"})
    assert repr(request) == "ModelRequest(messages=1, tools=1, temperature=Some(0.0), max_tokens=Some(100))"
    assert request.modalities == [] and request.response_format == {"type": "json_object"}
    assert request.response_format is not request.response_format
    listed = request.messages
    listed.append(message)
    assert len(request.messages) == 1
    assert ModelRequest(messages=[], temperature=0.1).temperature == 0.10000000149011612
    assert repr(ModelRequest(messages=[], temperature=0.1)) == "ModelRequest(messages=0, tools=0, temperature=Some(0.1), max_tokens=None)"
    assert ModelRequest(messages=[], temperature=1).temperature == 1.0
    assert ModelRequest(messages=[], max_tokens=True).max_tokens == 1
    assert ModelRequest(messages=[], max_tokens=4294967295).max_tokens == 4294967295


@pytest.mark.parametrize("kwargs, error", [
    ({"messages": "hi"}, TypeError), ({"messages": None}, TypeError), ({"messages": {}}, TypeError),
    ({"messages": [{"role": "user", "content": "x"}]}, TypeError), ({"messages": [], "temperature": "hot"}, TypeError),
    ({"messages": [], "max_tokens": 4294967296}, OverflowError), ({"messages": [], "max_tokens": -1}, OverflowError),
    ({"messages": [], "max_tokens": 1.5}, TypeError), ({"messages": [], "modalities": "text"}, TypeError),
    ({"messages": [], "tools": [1]}, TypeError),
])
def test_model_request_argument_errors(kwargs, error):
    with pytest.raises(error):
        ModelRequest(**kwargs)
    with pytest.raises(TypeError):
        ModelRequest([])


def test_tool_result_through_message_views():
    payload = LlmPayload.text("seven")
    # A tool message built by the engine carries its result; Python sees it through both views.
    from ploven import _testing
    message = _testing.read_record("ChatMessage", {"role": "tool", "content": "", "tool_result": {
        "data": {"n": 7}, "llm_override": {"kind": "text", "text": "seven"}}}, "py")
    assert message == {"role": "tool", "content": "", "tool_result": {"data": {"n": 7},
                                                                      "llm_override": {"kind": "text", "text": "seven"}}}
    assert payload.text_value == "seven"
