"""Model-layer records read from every entry (JSON text, Python dicts, other Mappings, dataclasses) by one
reader per record, and written back by one writer: the same record and the same refusal texts each way."""

import collections.abc
import dataclasses
import json

import pytest

from ploven import _testing


class FrozenMapping(collections.abc.Mapping):
    """A Mapping that is not a dict."""

    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


def read(kind, value, form="json"):
    try:
        return _testing.read_record(kind, value, form)
    except ValueError as error:
        return f"error: {error}"


def as_dataclass(fields):
    cls = dataclasses.make_dataclass("Given", list(fields))
    return cls(**fields)


# (record kind, JSON text of an object form, its compact written form or the refusal)
CASES = [
    ("ChatMessage", '{"role":"user","content":"hi"}', '{"role":"user","content":"hi"}'),
    ("ChatMessage", '{"content":[],"role":"assistant","name":""}', '{"role":"assistant","content":[],"name":""}'),
    ("ChatMessage", '{"role":"user","content":{"source":{"type":"url","url":"u"},"media_type":"image/png"}}',
     '{"role":"user","content":{"source":{"type":"url","url":"u"},"media_type":"image/png"}}'),
    ("ChatMessage", '{"role":"tool","content":"x","tool_call_id":"c","tool_calls":[],"tool_result":{"data":[1],'
                    '"llm_override":{"kind":"json","value":{"b":1,"a":2}}}}',
     '{"role":"tool","content":"x","tool_call_id":"c","tool_result":{"data":[1],'
     '"llm_override":{"kind":"json","value":{"a":2,"b":1}}}}'),
    ("ChatMessage", '{"role":"user"}', "error: missing field `role`" and "error: missing field `content`"),
    ("ChatMessage", '{"content":"x"}', "error: missing field `role`"),
    ("ChatMessage", '{"role":"User","content":"x"}',
     "error: unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`"),
    ("ChatMessage", '{"role":"user","content":null}', "error: data did not match any variant of untagged enum MessageContent"),
    ("ChatMessage", '{"role":"user","content":"x","name":5}', "error: invalid type: integer `5`, expected a string"),
    ("ToolCall", '{"name":"f","id":"c1","arguments":"x=1","type":"function"}', '{"id":"c1","name":"f","arguments":"x=1"}'),
    ("ToolCall", '{"id":"c1","name":"f"}', "error: missing field `arguments`"),
    ("ToolOutput", '{"data":1,"llm_override":null}', '{"data":1}'),
    ("ToolOutput", '{"llm_override":{"kind":"text","text":"done"}}', "error: missing field `data`"),
    ("LlmPayload", '{"kind":"Text","text":"a"}',
     "error: unknown variant `Text`, expected one of `text`, `json`, `parts`, `provider_raw`"),
    ("LlmPayload", '{"kind":"provider_raw","value":1,"provider":"bedrock"}',
     "error: unknown variant `bedrock`, expected one of `openai`, `openai_compat`, `azure`, `anthropic`, `gemini`, "
     "`responses`, `fal`"),
    ("ImageSource", '{"type":"handle","handle":{"id":"h","kind":"image"}}', '{"type":"handle","handle":{"id":"h","kind":"image"}}'),
    ("ImageSource", '{"url":"u"}', "error: missing field `type`"),
    ("ImageSource", '{"type":"url"}', "error: missing field `url`"),
    ("ImageSource", '{"type":"handle","handle":{"id":"h","kind":"image","byte_size":-1}}',
     "error: invalid value: integer `-1`, expected u64"),
    ("TokenUsage", '{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cost":1}',
     '{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"reasoning_tokens":0,"cached_input_tokens":0,'
     '"audio_input_tokens":0,"audio_output_tokens":0}'),
    ("TokenUsage", '{"prompt_tokens":1,"completion_tokens":2}', "error: missing field `total_tokens`"),
    ("Citation", '{"url":"u"}', '{"url":"u","metadata":null}'),
    ("Citation", '{"title":"x"}', "error: missing field `url`"),
    ("ReasoningTrace", '{"text":"t"}', "error: missing field `redacted`"),
    ("RequestTiming", '{"total_ms":12}', '{"total_ms":12}'),
    ("RequestTiming", '{"queue_ms":null}', "{}"),
    ("EmbeddingResponse", '{"embeddings":[[0.5]],"model":"e"}', "error: missing field `metadata`"),
    ("EmbeddingResponse", '{"embeddings":[[0.5]],"model":"e","metadata":null}',
     '{"embeddings":[[0.5]],"model":"e","metadata":null}'),
    ("Artifact", '{"content":"# x","kind":"markdown","extra":1}', '{"kind":"markdown","content":"# x"}'),
    ("Artifact", '{"kind":"custom","content":"c"}', "error: missing field `name`"),
    ("MediaType", '{"mime":"application/zip","type":"other"}', '{"type":"other","mime":"application/zip"}'),
    ("MediaType", '{"type":"webp"}', None),
    ("GeneratedImage", '{"media":{"media_type":{"type":"png"},"metadata":null},"width":null}',
     '{"media":{"media_type":{"type":"png"},"metadata":null}}'),
    ("GeneratedImage", '{"media":{"media_type":{"type":"png"}}}', "error: missing field `metadata`"),
    ("GeneratedImage", '{"media":{"media_type":"image/png","metadata":null}}',
     'error: invalid type: string "image/png", expected internally tagged enum MediaType'),
    ("ModelResponse", '{"usage":{"prompt_tokens":-1}}', None),
]


@pytest.mark.parametrize("kind, text, expected", CASES)
def test_every_entry_reads_alike(kind, text, expected):
    from_text = read(kind, text, "text")
    if expected is not None:
        assert from_text == expected
    value = json.loads(text)
    assert read(kind, value) == read(kind, FrozenMapping(value)) == read(kind, as_dataclass(value)), text
    if "out of range" not in read(kind, value):
        assert read(kind, value) == from_text


def test_python_conversions_differ_only_where_python_rules_say():
    # Booleans by truth value, counters by the index protocol, floats by float().
    assert json.loads(read("ReasoningTrace", {"text": "t", "redacted": 1}))["redacted"] is True
    assert json.loads(read("ReasoningTrace", {"text": "t", "redacted": []}))["redacted"] is False
    assert read("ReasoningTrace", '{"text":"t","redacted":1}', "text") == "error: invalid type: integer `1`, expected a boolean"
    assert read("TokenUsage", {"prompt_tokens": -1}) == "error: out of range integral type conversion attempted"
    assert read("TokenUsage", {"prompt_tokens": 4294967296, "completion_tokens": 0, "total_tokens": 0}) == (
        "error: out of range integral type conversion attempted")
    assert json.loads(read("TokenUsage", {"prompt_tokens": 4294967295, "completion_tokens": True,
                                          "total_tokens": 3}))["completion_tokens"] == 1
    assert read("RequestTiming", {"queue_ms": 1.5}) == "error: invalid type: floating point `1.5`, expected u64"
    assert read("GeneratedAudio", {"media": {"media_type": {"type": "wav"}, "metadata": None}, "channels": 300}) == (
        "error: out of range integral type conversion attempted")
    # A value under an unknown key is never converted; keys match exactly.
    assert json.loads(read("ModelResponse", {"model": "m", "extra": object()}))["model"] == "m"
    assert read("ModelResponse", {"Model": "m"}) == "error: missing field `model`"
    assert read("ModelResponse", {"usage": {"prompt_tokens": -1}}) == "error: out of range integral type conversion attempted"
    assert read("ModelResponse", {"model": "m", "tool_calls": None}) == "error: invalid type: unit value, expected a sequence"
    assert json.loads(read("ModelResponse", {"model": "m", "tool_calls": ()}))["tool_calls"] == []
    assert json.loads(read("ModelResponse", {"model": "m", "cost": 2}))["cost"] == 2.0
    assert read("ModelResponse", {1: "m"}) == "error: dict keys must have type str"
    assert read("ModelResponse", None) == "error: 'NoneType' object cannot be converted to 'Mapping'"
    assert read("ModelResponse", [["m"]]) == "error: 'list' object cannot be converted to 'Mapping'"
    images = [{"media": {"media_type": ["png"], "metadata": None}}]
    assert json.loads(read("ModelResponse", {"model": "m", "images": tuple(images)}))["images"][0]["media"][
        "media_type"] == {"type": "png"}
    assert read("ModelResponse", {"model": "m", "images": images[0]}).startswith("error: ")


def test_dataclass_reads_its_declared_fields():
    @dataclasses.dataclass
    class Partial:
        model: str
        content: str = "hello"

    given = Partial("m")
    assert json.loads(read("ModelResponse", given))["content"] == "hello"
    del given.__dict__["content"]
    assert read("ModelResponse", given).startswith("error: dataclass field")


def test_mapping_with_a_repeated_key():
    class Repeating(collections.abc.Mapping):
        def __getitem__(self, key):
            return "m"

        def __iter__(self):
            return iter(["model", "model"])

        def __len__(self):
            return 2

        def items(self):
            return [("model", "m"), ("model", "m")]

    assert read("ModelResponse", Repeating()) == "error: duplicate field `model`"


def test_content_parts_python_form_keeps_declared_order():
    parts = read("ContentParts", [
        {"type": "file", "source": {"type": "base64", "data": "QQ=="}, "media_type": "application/pdf", "filename": "a"},
        {"type": "audio", "source": {"type": "url", "url": "a"}, "duration_seconds": 0.1}], "py")
    assert [list(part) for part in parts] == [["type", "source", "media_type", "filename"],
                                              ["type", "source", "duration_seconds"]]
    assert parts[1]["duration_seconds"] == 0.10000000149011612


def test_canonical_text_of_a_conversation_with_tool_calls_and_an_inline_image():
    request = {
        "messages": [
            {"role": "user", "content": [{"type": "text", "text": 'what is "this"?\n'},
                                         {"type": "image", "source": {"type": "base64", "data": "iVBORw0KGgo="},
                                          "media_type": "image/png"}]},
            {"role": "assistant", "content": "", "tool_calls": [{"id": "call_1", "name": "look",
                                                                 "arguments": {"z": 1, "a": "\u00e9"}}]},
            {"role": "tool", "content": "", "tool_call_id": "call_1", "tool_result": {"data": 2.5}},
        ],
    }
    text = read("ModelRequest", request)
    assert text.encode() == (
        b'{"messages":[{"role":"user","content":[{"type":"text","text":"what is \\"this\\"?\\n"},'
        b'{"type":"image","source":{"type":"base64","data":"iVBORw0KGgo="},"media_type":"image/png"}]},'
        b'{"role":"assistant","content":"","tool_calls":[{"id":"call_1","name":"look","arguments":{"a":"\xc3\xa9","z":1}}]},'
        b'{"role":"tool","content":"","tool_call_id":"call_1","tool_result":{"data":2.5}}],"tools":[]}')
    assert read("ModelRequest", json.dumps(request), "text") == text
