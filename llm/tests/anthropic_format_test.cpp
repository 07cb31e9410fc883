/*
 * Pins down the conversion between the program's own chat types and the JSON of the Anthropic
 * messages API, in both directions. Request tests read a ModelRequest from JSON text, build the
 * body and compare the serialized text, so key order and number format count as well as content.
 * Reply tests read a whole response or an HTTP status, and stream tests feed event texts one by
 * one to an AnthropicStreamDecoder and compare the items it yields. The decoder remembers open
 * blocks and the stop reason between events, so each stream test or case creates its own. Log
 * lines go to a shared trace capture, which the tests that expect warnings clear before they act.
 */
#include "llm/providers/anthropic/anthropic_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "llm/tests/support/reply_errors.h"
#include "llm/tests/support/stream_items.h"
#include "llm/tests/support/trace_capture.h"
#include "llm/types/request_codec.h"
#include "platform/error/error.h"
#include "platform/codec/record.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using testing::describe_items;
using testing::expect_invalid_response;
using testing::expect_status_errors;
using testing::StatusCase;

// Goes through the same codec that reads a stored or received request, so a test's JSON also
// exercises the reading of defaults and of short forms such as plain-string content.
ModelRequest request_from(std::string_view json) { return codec::read_json_text<ModelRequest>(json); }

// The name claude-default is only the fallback: it shows up in the expected text when the request
// carries no model of its own, and a request's own model replaces it.
std::string body_text(std::string_view request_json, bool stream = false) {
  return codec::to_json_string(anthropic_request_body("claude-default", request_from(request_json), stream));
}

// Covers the main message shapes in one body. System messages leave the list and are joined with a
// blank line into the top-level system text, while tool messages become user messages. A tool
// message without a call id cannot form a tool_result block, so it is sent as plain user text.
TEST(AnthropicRequest, WritesAConversationToTheByte) {
  const std::string request = R"({
    "messages": [
      {"role": "system", "content": "Be brief."},
      {"role": "user", "content": [{"type": "text", "text": "What is in"},
                                   {"type": "image", "source": {"type": "url", "url": "https://x/cat.png"}},
                                   {"type": "image", "source": {"type": "base64", "data": "AAAA"}},
                                   {"type": "file", "source": {"type": "provider_file", "provider": "anthropic", "id": "file_1"},
                                    "media_type": "application/pdf"}]},
      {"role": "system", "content": [{"type": "text", "text": "Use tools."},
                                     {"type": "image", "source": {"type": "url", "url": "u"}}]},
      {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "calc", "arguments": {"z": 1, "a": [2]}}]},
      {"role": "tool", "content": "", "tool_call_id": "c1", "tool_result": {"data": 42}},
      {"role": "tool", "content": "fine", "tool_call_id": "c2"},
      {"role": "tool", "content": "no id"},
      {"role": "assistant", "content": "Let me check.", "tool_calls": [{"id": "c3", "name": "look", "arguments": null}]},
      {"role": "user", "content": "thanks", "name": "ignored"}
    ],
    "tools": [{"name": "calc", "description": "Adds.", "parameters": {"type": "object", "properties": {}}}],
    "temperature": 0.7,
    "top_p": 0.5,
    "max_tokens": 0,
    "model": "claude-request",
    "tool_choice": "required",
    "modalities": ["text"]
  })";
  // Object keys come out sorted, so arguments given as z, a are expected as a, z. The explicit
  // max_tokens of 0 is kept and not replaced by the default. The temperature is held as a float,
  // so 0.7 is written as the nearest float widened to double, 0.699999988079071. The base64 image
  // has no media type and gets image/png. The assistant message with empty content yields just its
  // tool_use block, with no empty text block in front.
  EXPECT_EQ(
      body_text(request, true),
      R"({"max_tokens":0,"messages":[)"
      R"({"content":[{"text":"What is in","type":"text"},{"source":{"type":"url","url":"https://x/cat.png"},"type":"image"},)"
      R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"},)"
      R"({"source":{"file_id":"file_1","type":"file"},"type":"document"}],"role":"user"},)"
      R"({"content":[{"id":"c1","input":{"a":[2],"z":1},"name":"calc","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":[{"text":"42","type":"text"}],"tool_use_id":"c1","type":"tool_result"}],"role":"user"},)"
      R"({"content":[{"content":"fine","tool_use_id":"c2","type":"tool_result"}],"role":"user"},)"
      R"({"content":"no id","role":"user"},)"
      R"({"content":[{"text":"Let me check.","type":"text"},{"id":"c3","input":null,"name":"look","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":"thanks","role":"user"}],)"
      R"("model":"claude-request","stream":true,"system":"Be brief.\n\nUse tools.","temperature":0.699999988079071,)"
      R"("tool_choice":{"type":"any"},"tools":[{"description":"Adds.","input_schema":{"properties":{},"type":"object"},"name":"calc"}],)"
      R"("top_p":0.5})");
  // The second system message holds an image that never reaches the body. This checks that it is
  // left out silently, unlike images dropped from other messages, which log a warning.
  EXPECT_TRUE(llm::testing::captured_lines().empty());
}

// Just max_tokens, messages, model and stream are written for an empty request. Every other key
// must be absent, not null, when its field is unset.
TEST(AnthropicRequest, FillsDefaultsAndLeavesOutWhatIsUnset) {
  EXPECT_EQ(body_text(R"({"messages":[]})"), R"({"max_tokens":4096,"messages":[],"model":"claude-default","stream":false})");
  // A model that is present but empty is still the request's own choice, so the fallback name does
  // not step in. Only a missing model does that.
  EXPECT_EQ(body_text(R"({"messages":[],"model":""})"), R"({"max_tokens":4096,"messages":[],"model":"","stream":false})");
  // An empty system text counts; a system message holding only an image adds nothing.
  EXPECT_EQ(body_text(R"({"messages":[{"role":"system","content":""}]})"),
            R"({"max_tokens":4096,"messages":[],"model":"claude-default","stream":false,"system":""})");
  // The content here is a single part object instead of an array, and it has no type key. It still
  // reads as an image, which leaves no system text and therefore no system key.
  EXPECT_EQ(body_text(R"({"messages":[{"role":"system","content":{"source":{"type":"url","url":"u"}}}]})"),
            R"({"max_tokens":4096,"messages":[],"model":"claude-default","stream":false})");
  // Neighbouring messages of one role are never merged.
  EXPECT_EQ(body_text(R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"b"}]})"),
            R"({"max_tokens":4096,"messages":[{"content":"a","role":"user"},{"content":"b","role":"user"}],)"
            R"("model":"claude-default","stream":false})");

  // JSON has no spelling for infinity or NaN, so these values are set on the struct directly
  // instead of being read from text.
  ModelRequest request;
  request.temperature = std::numeric_limits<float>::infinity();
  request.top_p = std::numeric_limits<float>::quiet_NaN();
  request.tool_choice = Json("auto");
  // Non-finite numbers are written as null under their keys. The key stays because the field is
  // set, which differs from an unset field, whose key is left out.
  EXPECT_EQ(codec::to_json_string(anthropic_request_body("m", request, false)),
            R"({"max_tokens":4096,"messages":[],"model":"m","stream":false,"temperature":null,"tool_choice":{"type":"auto"},"top_p":null})");
}

// The format has no field of its own in the body. It becomes an instruction in the system text,
// and that instruction has to come ahead of whatever the conversation's system messages say.
TEST(AnthropicRequest, PutsTheSchemaInstructionBeforeTheSystemTexts) {
  // The schema is pretty-printed with two spaces and sorted keys, so properties precedes type and
  // a precedes b although the input lists them the other way round. An empty array stays on one
  // line as [].
  const std::string instruction_for_s =
      "You must respond with a JSON object that matches this exact JSON Schema:\n\n"
      "{\n  \"properties\": {\n    \"a\": {\n      \"type\": \"string\"\n    },\n    \"b\": []\n  },\n  \"type\": \"object\"\n}"
      "\n\nRespond with ONLY the JSON object — no other text, no markdown, no code fences.";
  // With the type json_schema, the schema is the inner json_schema.schema value. The wrapper and
  // its name x must not appear in the instruction.
  const Json format = codec::parse_json(
      R"({"type":"json_schema","json_schema":{"name":"x","schema":{"type":"object","properties":{"b":[],"a":{"type":"string"}}}}})");
  EXPECT_EQ(anthropic_schema_instruction(format), instruction_for_s);

  // A user message sits between the two system messages to show that system texts are collected
  // from the whole conversation, in order, and not just from its start.
  ModelRequest request = request_from(R"({"messages":[{"role":"system","content":"A"},{"role":"user","content":"q"},
                                                       {"role":"system","content":"B"}]})");
  request.response_format = format;
  const Json body = anthropic_request_body("m", request, false);
  // The parts are joined by one blank line each: instruction, then A, then B.
  EXPECT_EQ(body.as_object().find("system")->as_string(), instruction_for_s + "\n\nA\n\nB");

  // Any other format is the schema itself; without system texts the instruction stands alone.
  EXPECT_EQ(anthropic_schema_instruction(codec::parse_json(R"({"type":"json_object"})")),
            "You must respond with a JSON object that matches this exact JSON Schema:\n\n{\n  \"type\": \"json_object\"\n}"
            "\n\nRespond with ONLY the JSON object — no other text, no markdown, no code fences.");
  // These values miss some part of the wrapper: no schema inside, a json_schema that is not an
  // object, no type, or no object at all. Unwrapping must not fail on them; the whole value is
  // printed as the schema instead.
  for (const char* other : {R"({"type":"json_schema","json_schema":{}})", R"({"type":"json_schema","json_schema":[1]})",
                            R"({"json_schema":{"schema":{}}})", "null", "[]"}) {
    const Json value = codec::parse_json(other);
    // Looks for the pretty-printed value inside the instruction, not for the full wording, which
    // the exact comparisons before this loop already fix.
    EXPECT_NE(anthropic_schema_instruction(value).find(codec::to_json_pretty(value)), std::string::npos) << other;
  }
  // A response format that is set to JSON null is not the same as one left unset. It still
  // produces an instruction, with null as the schema, while an unset format adds no system text.
  ModelRequest bare;
  bare.response_format = Json();
  EXPECT_EQ(anthropic_request_body("m", bare, false).as_object().find("system")->as_string(),
            "You must respond with a JSON object that matches this exact JSON Schema:\n\nnull"
            "\n\nRespond with ONLY the JSON object — no other text, no markdown, no code fences.");
}

// Strings are matched exactly, so Auto with a capital is not a choice. An object with a string
// name becomes a choice of that tool, and an object with a type key passes through as it is, even
// when the type is null. Whatever fits neither form sends no key at all.
TEST(AnthropicRequest, MapsToolChoices) {
  const struct {
    const char* choice;
    const char* sent;  // "" for no "tool_choice" key
  } cases[] = {
      {R"("auto")", R"({"type":"auto"})"},
      // The caller forbade tools: the API's own "none", never an invitation to call one.
      {R"("none")", R"({"type":"none"})"},
      {R"("required")", R"({"type":"any"})"},
      {R"("any")", R"({"type":"any"})"},
      {R"("Auto")", ""},
      {R"({"name":"calc"})", R"({"name":"calc","type":"tool"})"},
      {R"({"type":"function","function":{"name":"f"}})", R"({"function":{"name":"f"},"type":"function"})"},
      {R"({"type":null})", R"({"type":null})"},
      {R"({"name":3})", ""},
      {"null", ""},
      {"true", ""},
      {"[]", ""},
  };
  // Every case runs through the converter alone, so a failure points at the mapping and not at the
  // rest of the body. The choice text is printed to tell the cases apart.
  for (const auto& c : cases) {
    const std::optional<Json> sent = anthropic_tool_choice(codec::parse_json(c.choice));
    // An empty optional is turned into the empty string, which no serialized JSON value can equal,
    // so a missing key cannot be confused with a value such as null.
    EXPECT_EQ(sent ? codec::to_json_string(*sent) : "", c.sent) << c.choice;
  }
  // Sent also without tools.
  EXPECT_EQ(body_text(R"({"messages":[],"tool_choice":"none"})"),
            R"({"max_tokens":4096,"messages":[],"model":"claude-default","stream":false,"tool_choice":{"type":"none"}})");
}

// A part that cannot be sent is removed and logged, and the other parts keep their order: text,
// audio, image becomes text, image. When nothing is left the result is an empty array, not an
// error.
TEST(AnthropicRequest, DropsContentTheApiCannotTakeWithAWarning) {
  const struct {
    const char* content;
    const char* sent;
    // The full expected log line, target included. An empty string means that the case must log
    // nothing.
    const char* warning;
  } cases[] = {
      {R"({"source":{"type":"file","path":"/tmp/a.png"}})", "[]",
       "ploven_llm::providers::anthropic: anthropic: local file source is not supported — use a URL or base64 source "
       "instead; image content dropped."},
      {R"([{"type":"text","text":"t"},{"type":"audio","source":{"type":"url","url":"u"}},{"type":"image","source":{"type":"url","url":"u"}}])",
       R"([{"text":"t","type":"text"},{"source":{"type":"url","url":"u"},"type":"image"}])",
       "ploven_llm::providers::anthropic: anthropic: audio chat input is not supported; audio content dropped."},
      {R"([{"type":"video","source":{"type":"base64","data":"AA"}}])", "[]",
       "ploven_llm::providers::anthropic: anthropic: video chat input is not supported; video content dropped."},
      {R"([{"type":"file","source":{"type":"file","path":"/tmp/a.pdf"},"media_type":"application/pdf"}])", "[]",
       "ploven_llm::providers::anthropic: anthropic: local file source is not supported — use a URL or base64 source "
       "instead; file content dropped."},
      {R"([{"type":"file","source":{"type":"base64","data":"JVBE"},"media_type":"application/pdf"}])",
       R"([{"source":{"data":"JVBE","media_type":"application/pdf","type":"base64"},"type":"document"}])", ""},
      {R"([{"type":"file","source":{"type":"url","url":"https://d"},"media_type":"application/pdf"}])",
       R"([{"source":{"type":"url","url":"https://d"},"type":"document"}])", ""},
      {R"([{"type":"image","source":{"type":"base64","data":"AA"},"media_type":"image/jpeg"}])",
       R"([{"source":{"data":"AA","media_type":"image/jpeg","type":"base64"},"type":"image"}])", ""},
      {R"([{"type":"image","source":{"type":"provider_file","provider":"openai","id":"f-1"}}])", "[]",
       "ploven::content: ProviderFile from a different provider requires a wired ContentStore to rehost; image content "
       "dropped."},
      {R"([{"type":"file","source":{"type":"handle","handle":{"id":"h","kind":"document"}},"media_type":"application/pdf"}])",
       "[]", "ploven::content: ContentHandle requires a wired ContentStore to resolve; document content dropped."},
  };
  for (const auto& c : cases) {
    // The capture is shared, so without this the warning of one case would still be there when the
    // next one compares its lines.
    llm::testing::trace_capture().clear();
    // The message is built directly around the decoded content; the remaining members are left
    // empty because this conversion is tested for the content alone.
    ChatMessage message{Role::User, codec::read_json_text<MessageContent>(c.content), {}, {}, {}, {}};
    EXPECT_EQ(codec::to_json_string(anthropic_message_content(message)), c.sent) << c.content;
    // Tests the first character of the warning: an empty one gives an empty list. The comparison
    // below then demands exactly one line or none, so an additional warning fails too.
    const std::vector<std::string> expected = *c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{};
    EXPECT_EQ(llm::testing::captured_lines(), expected) << c.content;
  }
}

// An override for the model takes precedence over the data. Without one, string data is sent as a
// bare string and other data as its compact JSON inside one text block, so 1.5 becomes the text
// 1.5. Without a tool result, the message's own text parts are joined by line breaks. A raw
// override meant for another provider is ignored, which is why the last case falls back to the
// data, 7.
TEST(AnthropicRequest, RendersToolResults) {
  const struct {
    const char* message;
    // The expected inner content of the tool_result block, which may be a string, an array of
    // blocks or, for a raw value, whatever JSON was given.
    const char* content;
  } cases[] = {
      {R"({"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":1.5}})", R"([{"text":"1.5","type":"text"}])"},
      {R"({"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":"plain"}})", R"("plain")"},
      {R"({"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":{"b":1,"a":null}}})",
       R"([{"text":"{\"a\":null,\"b\":1}","type":"text"}])"},
      {R"({"role":"tool","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}],"tool_call_id":"c"})", R"("x\ny")"},
      {R"({"role":"tool","content":{"source":{"type":"url","url":"u"}},"tool_call_id":"c"})", R"("")"},
      {R"({"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":1,"llm_override":{"kind":"text","text":"shown"}}})",
       R"("shown")"},
      {R"({"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":1,"llm_override":{"kind":"json","value":"s"}}})",
       R"("s")"},
      {R"({"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":1,"llm_override":{"kind":"json","value":[true]}}})",
       R"([{"text":"[true]","type":"text"}])"},
      {R"({"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":1,"llm_override":{"kind":"parts","parts":[{"type":"text","text":"p"},{"type":"image","source":{"type":"url","url":"u"}}]}}})",
       R"([{"text":"p","type":"text"},{"source":{"type":"url","url":"u"},"type":"image"}])"},
      {R"({"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":1,"llm_override":{"kind":"provider_raw","provider":"anthropic","value":{"raw":1}}}})",
       R"({"raw":1})"},
      {R"({"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":7,"llm_override":{"kind":"provider_raw","provider":"gemini","value":{"raw":1}}}})",
       R"([{"text":"7","type":"text"}])"},
  };
  for (const auto& c : cases) {
    ModelRequest request;
    request.messages.push_back(codec::read_json_text<ChatMessage>(c.message));
    // The body needs a name because the block below is a reference into it and would dangle if the
    // body were a temporary.
    const Json body = anthropic_request_body("m", request, false);
    // Each request has one message, which turns into one user message with one tool_result block,
    // hence the two zero indexes.
    const Json& block = body.as_object().find("messages")->as_array()[0].as_object().find("content")->as_array()[0];
    EXPECT_EQ(codec::to_json_string(*block.as_object().find("content")), c.content) << c.message;
  }

  // Parts that cannot be written (a path that is not UTF-8) give the empty string.
  ChatMessage tool = ChatMessage::text(Role::Tool, "");
  tool.tool_call_id = "c";
  // The single byte 0xFF can never occur in UTF-8, so a path made of it cannot be written as JSON
  // text. The data is 1, yet the expected content is empty, which shows that a failed override
  // does not fall back to the data.
  tool.tool_result = ToolOutput{Json(1), LlmPayload{payload::Parts{{ContentPart{ImageContent{ImageSource::file("\xff"), {}}}}}}};
  ModelRequest request;
  request.messages.push_back(tool);
  EXPECT_EQ(codec::to_json_string(anthropic_request_body("m", request, false).as_object().find("messages")->as_array()[0]),
            R"({"content":[{"content":"","tool_use_id":"c","type":"tool_result"}],"role":"user"})");
}

// ---- reply ----

TEST(AnthropicReply, ConvertsBlocksUsageAndStopReason) {
  // Blocks of different kinds are interleaved on purpose. Each kind is gathered separately in
  // reply order, so the texts A and B join to AB with no separator although a tool call and a
  // thinking block lie between them.
  const ModelResponse response = anthropic_model_response(read_anthropic_response(R"({
    "id": "msg_1", "type": "message", "role": "assistant", "model": "claude-x",
    "content": [
      {"type": "thinking", "thinking": "Hmm. ", "signature": "sig-1"},
      {"type": "text", "text": "A"},
      {"type": "tool_use", "id": "tu_1", "name": "calc", "input": {"b": 2, "a": 1}},
      {"type": "thinking", "thinking": "Then."},
      {"type": "text", "text": "B", "citations": null}
    ],
    "stop_reason": "tool_use",
    "usage": {"input_tokens": 1000000, "output_tokens": 100000, "cache_read_input_tokens": 3}
  })"));
  EXPECT_EQ(response.content, "AB");
  ASSERT_EQ(response.tool_calls.size(), 1u);
  // The arguments arrive as b, a and are compared with a, b; they must be equal as JSON values,
  // whatever the order of keys.
  EXPECT_EQ(response.tool_calls[0], (ToolCall{"tu_1", "calc", codec::parse_json(R"({"a":1,"b":2})")}));
  // The two thinking texts are joined directly. The second block has no signature, and that must
  // not erase sig-1 from the first.
  EXPECT_EQ(response.reasoning, (ReasoningTrace{"Hmm. Then.", "sig-1", false, std::nullopt}));
  ASSERT_TRUE(response.usage);
  EXPECT_EQ(response.usage->prompt_tokens, 1000000u);
  EXPECT_EQ(response.usage->completion_tokens, 100000u);
  // The total is not in the reply but is the sum of input and output, 1000000 + 100000. The 3
  // cached tokens are not added.
  EXPECT_EQ(response.usage->total_tokens, 1100000u);
  EXPECT_EQ(response.model, "claude-x");
  EXPECT_EQ(response.finish_reason, "tool_use");
  // No cost is worked out at this level, even though the usage is known.
  EXPECT_FALSE(response.cost);
  EXPECT_TRUE(response.metadata.is_null());

  // No text block gives no content, while an empty text block gives an empty string. A thinking
  // block with a signature but no text leaves no reasoning, a redacted block alone is enough for
  // one, and the later of two signatures, s2, wins.
  const struct {
    const char* content;
    std::optional<std::string> text;
    std::optional<ReasoningTrace> reasoning;
  } cases[] = {
      {"[]", std::nullopt, std::nullopt},
      {R"([{"type":"text","text":""}])", "", std::nullopt},
      {R"([{"type":"redacted_thinking","data":"xx"}])", std::nullopt, ReasoningTrace{"", std::nullopt, true, std::nullopt}},
      {R"([{"type":"thinking","thinking":"","signature":"s"}])", std::nullopt, std::nullopt},
      {R"([{"type":"thinking","thinking":"a","signature":"s1"},{"type":"thinking","thinking":"b","signature":"s2"},)"
       R"({"type":"redacted_thinking","data":""}])",
       std::nullopt, ReasoningTrace{"ab", "s2", true, std::nullopt}},
  };
  for (const auto& c : cases) {
    // The case's content is wrapped in the smallest reply that reads: a null stop reason and no
    // usage, which is why the last two checks hold in every case.
    const ModelResponse r = anthropic_model_response(
        read_anthropic_response(std::string(R"({"model":"m","stop_reason":null,"content":)") + c.content + "}"));
    EXPECT_EQ(r.content, c.text) << c.content;
    EXPECT_EQ(r.reasoning, c.reasoning) << c.content;
    EXPECT_FALSE(r.usage);
    EXPECT_FALSE(r.finish_reason);
  }
}

// Messages and positions are compared exactly. A missing field is reported at the closing brace of
// its object, so column 13 is the end of the first body. An unknown block type is reported at the
// end of the block, column 39, not at the type itself. A repeated key is reported where the second
// one ends.
TEST(AnthropicReply, RefusesRepliesThatDoNotRead) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"model":"m"})", "missing field `content` at line 1 column 13"},
      {R"({"content":[]})", "missing field `model` at line 1 column 14"},
      {R"({"content":[{"type":"image","text":"x"}],"model":"m"})",
       "unknown variant `image`, expected one of `text`, `tool_use`, `thinking`, `redacted_thinking` at line 1 column 39"},
      {R"({"content":[{"type":"tool_use","id":"t","name":"n"}],"model":"m"})", "missing field `input` at line 1 column 51"},
      {R"({"content":[],"model":"m","usage":{"input_tokens":1}})", "missing field `output_tokens` at line 1 column 52"},
      {R"({"content":[],"model":"m","model":"n"})", "duplicate field `model` at line 1 column 33"},
      {R"({"content":[],"model":"m"} x)", "trailing characters at line 1 column 28"},
      {R"({"content":[],"model":"m","usage":{"input_tokens":-1,"output_tokens":1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 52"},
  };
  for (const auto& c : cases) {
    // The raw body is handed over along with the expected message, so the check covers which reply
    // failed as well as why.
    expect_invalid_response([&] { read_anthropic_response(c.body); }, c.body,
                            std::string("serialization error: ") + c.error);
  }
}

// ---- statuses ----

TEST(AnthropicStatus, MapsReplyStatusesToErrors) {
  // Shared by all statuses. Retry-After is given in seconds and reported in milliseconds, so 2
  // becomes 2000; the request id appears in the text of the 500 error.
  const std::vector<HeaderPair> headers = {{"Retry-After", "2"}, {"request-id", "req_1"}};
  const std::string endpoint = "http://127.0.0.1:1/v1/messages";
  const std::string body = R"({"type":"error","error":{"type":"x","message":"bad thing"}})";
  // Each row holds the status, the text expected for a complete reply and the text expected for a
  // stream. They differ where the reply body is used: 404 quotes the whole body, 500 takes just
  // its error message, and 401 and 429 use neither.
  const StatusCase cases[] = {
      {200, "ok", "ok"},
      {204, "ok", "ok"},
      {401, "authentication failed: authentication failed", "authentication failed: authentication failed"},
      {404, "completion error: model not found: {\"type\":\"error\",\"error\":{\"type\":\"x\",\"message\":\"bad thing\"}}",
       "completion error: model not found: streaming error"},
      {429, "rate limited: retry after 2000ms", "rate limited: retry after 2000ms"},
      {500, "anthropic HTTP 500 at http://127.0.0.1:1/v1/messages: bad thing (request-id=req_1)",
       "anthropic HTTP 500 at http://127.0.0.1:1/v1/messages:  (request-id=req_1)"},
  };
  // The stream variant takes no body argument, so its 500 text has nothing between the colon and
  // the request id.
  expect_status_errors(
      cases, [&](std::uint16_t status) { return anthropic_status_error(endpoint, status, headers, body); },
      [&](std::uint16_t status) { return anthropic_stream_status_error(endpoint, status, headers); });
  const std::optional<ServiceError> streamed = anthropic_stream_status_error(endpoint, 503, headers);
  // Stops the test here if there is no error or it is of another kind, because the lines below
  // dereference both.
  ASSERT_TRUE(streamed && streamed->provider_http_error());
  EXPECT_EQ(streamed->provider_http_error()->raw_body, "");
  // The retry delay is kept on a plain HTTP error as well, not just on the rate-limit error of
  // status 429.
  EXPECT_EQ(streamed->retry_after_ms(), 2000u);
  // A body that is not valid UTF-8 still yields a usable message: the bad byte is replaced by
  // U+FFFD.
  EXPECT_EQ(anthropic_status_error(endpoint, 404, {}, "\xff")->get_if<service_error::Completion>()->kind.message, "\uFFFD");
}

// ---- stream ----

std::vector<std::string> decode(AnthropicStreamDecoder& decoder, const std::vector<std::string>& events) {
  // The event name is passed as empty, so the decoder has to tell events apart by the type inside
  // the data. The decoder is taken by reference because its state must carry over from one event
  // to the next.
  return describe_items(events, [&](std::string_view data) { return decoder.on_event("", data); });
}

// Text and thinking deltas come out at once, even an empty text delta, while the text in a block's
// start event, signatures and pings yield nothing. Tool arguments are held back until the block
// stops: the pieces are joined and parsed as one value, giving a and b in sorted order. A tool
// block that got no fragments yields null arguments.
TEST(AnthropicStream, TurnsATranscriptIntoChunks) {
  AnthropicStreamDecoder decoder;
  const std::vector<std::string> items = decode(
      decoder,
      {
          R"({"type":"message_start","message":{"id":"m","model":"claude-x","usage":{"input_tokens":5,"output_tokens":1}}})",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me"}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})",
          R"({"type":"content_block_stop","index":0})",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"ignored"}})",
          R"({"type":"ping"})",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Héllo"}})",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":""}})",
          R"({"type":"content_block_stop","index":1})",
          R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu_1","name":"calc","input":{}}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"b\": 2, "}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"a\": [1]}"}})",
          R"({"type":"content_block_stop","index":2})",
          R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"tu_2","name":"none","input":{}}})",
          R"({"type":"content_block_stop","index":3})",
          R"({"type":"content_block_start","index":4,"content_block":{"type":"redacted_thinking","data":"xx"}})",
          R"({"type":"content_block_stop","index":4})",
          R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":9}})",
          R"({"type":"message_stop"})",
      });
  EXPECT_EQ(items, (std::vector<std::string>{
                       "reasoning \"Let me\"",
                       "delta \"Héllo\"",
                       "delta \"\"",
                       R"(tool tu_1 calc {"a":[1],"b":2})",
                       "tool tu_2 none null",
                       "reasoning \"[redacted]\"",
                       // message_stop keeps the message's own stop reason the last one given.
                       "finish \"tool_use\"",
                   }));
  // Both tool blocks were stopped, so none may remain open; a leftover would receive the fragments
  // of later blocks.
  EXPECT_TRUE(decoder.open_tool_uses().empty());
}

// A stop reason in message_delta is reported as it stands, even an unknown one such as weird, and
// needs no message_stop. The message_stop event adds end_turn only when the message gave no
// reason, so the first case has one finish item, not two.
TEST(AnthropicStream, FinishReasons) {
  const struct {
    std::vector<std::string> events;
    std::vector<std::string> items;
  } cases[] = {
      {{R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})", R"({"type":"message_stop"})"},
       {"finish \"max_tokens\""}},
      {{R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", R"({"type":"message_stop"})"},
       {"finish \"end_turn\""}},
      {{R"({"type":"message_delta","delta":{"stop_reason":null}})", R"({"type":"message_stop"})"}, {"finish \"end_turn\""}},
      {{R"({"type":"message_stop"})"}, {"finish \"end_turn\""}},
      {{R"({"type":"message_delta","delta":{"stop_reason":"weird"}})"}, {"finish \"weird\""}},
      // A second message in the stream starts afresh.
      {{R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})", R"({"type":"message_stop"})",
        R"({"type":"message_start","message":{}})", R"({"type":"message_stop"})"},
       {"finish \"tool_use\"", "finish \"end_turn\""}},
  };
  for (const auto& c : cases) {
    // A decoder per case is required because the stop reason is remembered; one left from the
    // previous case would suppress the end_turn expected in the next.
    AnthropicStreamDecoder decoder;
    EXPECT_EQ(decode(decoder, c.events), c.items) << c.events[0];
  }
}

// The fragments of block a are split around a block that cannot be read, and the second one
// carries index 1 although a was opened at index 0. They still join to a complete object with x
// equal to 1. For block b the joined text has a stray brace after a valid object, which makes the
// arguments null and does not produce an error item.
TEST(AnthropicStream, FragmentsGoToTheLastOpenToolUse) {
  AnthropicStreamDecoder decoder;
  EXPECT_EQ(
      decode(decoder,
             {
                 // No open block: the fragment is discarded.
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"lost\":1}"}})",
                 R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"outer"}})",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"x\":"}})",
                 // A block of an unknown type opens nothing: its fragments go to the open tool_use block.
                 R"({"type":"content_block_start","index":1,"content_block":{"type":"server_tool_use","id":"s"}})",
                 R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})",
                 R"({"type":"content_block_stop","index":1})",
                 R"({"type":"content_block_stop","index":0})",
                 R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"b","name":"bad"}})",
                 R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"x\":1} {"}})",
                 R"({"type":"content_block_stop","index":2})",
             }),
      (std::vector<std::string>{
          "error stream: failed to parse SSE event: unknown variant `server_tool_use`, expected one of `text`, "
          "`tool_use`, `thinking`, `redacted_thinking` at line 1 column 92",
          R"(tool a outer {"x":1})",
          "tool b bad null",
      }));
}

// A bad event becomes an error item and decoding goes on, as the last delta shows. Data made only
// of white space yields no item, and blanks around a valid event do no harm.
TEST(AnthropicStream, ReportsBadEventsAndServiceErrorsAndGoesOn) {
  AnthropicStreamDecoder decoder;
  // Earlier tests may have logged to the same capture, and the count below must cover this stream
  // alone.
  llm::testing::trace_capture().clear();
  EXPECT_EQ(decode(decoder,
                   {
                       "[DONE]",
                       R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}})",
                       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
                       R"({"type":"message_start"})",
                       R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})",
                       R"({"type":"ping","type":"ping"})",
                       R"({"type":"wat"})",
                       R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":null}})",
                       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
                       "  \r\n",
                       R"( {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"still here"}} )",
                   }),
            (std::vector<std::string>{
                "error stream: failed to parse SSE event: expected value at line 1 column 2",
                "error stream: failed to parse SSE event: invalid value: integer `-1`, expected u32 at line 1 column 82",
                "error stream: failed to parse SSE event: missing field `text` at line 1 column 70",
                "error stream: failed to parse SSE event: missing field `message` at line 1 column 24",
                "error stream: failed to parse SSE event: missing field `output_tokens` at line 1 column 63",
                "error stream: failed to parse SSE event: duplicate field `type` at line 1 column 29",
                "error stream: failed to parse SSE event: unknown variant `wat`, expected one of `message_start`, "
                "`content_block_start`, `content_block_delta`, `content_block_stop`, `message_delta`, `message_stop`, "
                "`ping`, `error` at line 1 column 14",
                "error stream: failed to parse SSE event: invalid type: unit value, expected a string at line 1 column 92",
                "error stream: Overloaded",
                "delta \"still here\"",
            }));
  const auto events = llm::testing::trace_capture().events();
  // Eight events fail to parse, and each logs once. The service's own error event also gives an
  // error item but is well formed, so it is not logged. Asserting the count first also protects
  // the access to the first element.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0].target, "ploven_llm::providers::anthropic");
  EXPECT_EQ(events[0].message, "failed to parse Anthropic SSE event");
  // The log keeps the bare parser message, without the prefix used in the stream item, and the raw
  // event data beside it. The column is 2 because the bracket opens a valid array and the letter
  // after it is the first thing that cannot be a value.
  EXPECT_EQ(events[0].fields, (std::vector<tracing::Field>{{"error", "expected value at line 1 column 2"}, {"data", "[DONE]"}}));
}

}  // namespace
}  // namespace ploven::llm::providers
