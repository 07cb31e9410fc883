/*
 * Checks the translation between the library's own requests and replies and Gemini's JSON, in both
 * directions. On the way out, requests are read from JSON or filled in by hand, go through
 * build_gemini_body and are compared with the expected text to the byte. On the way back, reply
 * text is read into records, which gemini_model_response turns into a response; streamed events
 * pass through a decoder that keeps state between them. Content that cannot be sent is reported
 * through a shared trace capture, so tests that count its lines clear it first.
 */
#include "llm/providers/gemini/gemini_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "llm/tests/support/reply_errors.h"
#include "llm/tests/support/round_trip.h"
#include "llm/tests/support/stream_items.h"
#include "llm/tests/support/trace_capture.h"
#include "llm/types/request_codec.h"
#include "platform/error/error.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using testing::describe_items;
using testing::expect_invalid_response;
using testing::expect_status_errors;
using testing::StatusCase;
using testing::expect_round_trips;
using testing::round_trip;
using testing::RoundTripCase;

// Goes through the request codec, so short forms work here too, such as a content that is a single
// part object instead of an array.
ModelRequest request_from(std::string_view json) { return codec::read_json_text<ModelRequest>(json); }

// Covers the whole outgoing path, from request JSON to body text. Object members are written in
// alphabetical order, so expected bodies must list them that way.
std::string body_text(std::string_view request_json) {
  return codec::to_json_string(build_gemini_body(request_from(request_json)));
}

// One conversation holds the cases that affect each other. System messages are taken out of the
// sequence wherever they stand, and the other turns keep their order under the roles "user" and
// "model". Tool results travel as "user" turns.
TEST(GeminiRequest, WritesAConversationToTheByte) {
  const std::string request = R"({
    "messages": [
      {"role": "user", "content": "Hi"},
      {"role": "system", "content": [{"type": "text", "text": "x"}, {"type": "image", "source": {"type": "url", "url": "u"}},
                                     {"type": "text", "text": "y"}]},
      {"role": "user", "content": [{"type": "text", "text": "look"},
                                   {"type": "image", "source": {"type": "base64", "data": "AAAA"}},
                                   {"type": "audio", "source": {"type": "url", "url": "https://a"}},
                                   {"type": "video", "source": {"type": "url", "url": "https://v"}, "media_type": "video/webm"},
                                   {"type": "file", "source": {"type": "provider_file", "provider": "gemini", "id": "files/abc"},
                                    "media_type": "application/pdf"}]},
      {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "calc", "arguments": {"z": 1, "a": 2}}]},
      {"role": "tool", "content": "42", "tool_call_id": "c1", "name": "calc"},
      {"role": "assistant", "content": "ok", "tool_calls": [{"id": "c2", "name": "f", "arguments": [1]}]},
      {"role": "tool", "content": "no name", "tool_call_id": "c2"},
      {"role": "tool", "content": "no id"},
      {"role": "assistant", "content": ""},
      {"role": "system", "content": "B"}
    ],
    "tools": [{"name": "calc", "description": "Adds.", "parameters": {"type": "object", "properties": {"b": {}, "a": {}}}}],
    "temperature": 0.7,
    "top_p": 0.5,
    "max_tokens": 100,
    "tool_choice": "required",
    "response_format": {"type": "json_schema", "json_schema": {"name": "n", "schema": {"type": "object"}}},
    "model": "ignored-here"
  })";
  // The system text "x\ny\n\nB" shows two separators: a newline between parts of one message and a
  // blank line between messages. An empty assistant text is left out beside a tool call but kept
  // as an empty part when it is alone, so that the turn still has a part. A tool result without a
  // name is sent as "unknown", and one without a call id becomes plain user text. The temperature
  // is stored as a float, so 0.7 is written as 0.699999988079071.
  EXPECT_EQ(
      body_text(request),
      R"({"contents":[{"parts":[{"text":"Hi"}],"role":"user"},)"
      R"({"parts":[{"text":"look"},{"inlineData":{"data":"AAAA","mimeType":"image/png"}},)"
      R"({"fileData":{"fileUri":"https://a","mimeType":"audio/mp3"}},{"fileData":{"fileUri":"https://v","mimeType":"video/webm"}},)"
      R"({"fileData":{"fileUri":"files/abc","mimeType":"application/pdf"}}],"role":"user"},)"
      R"({"parts":[{"functionCall":{"args":{"a":2,"z":1},"name":"calc"}}],"role":"model"},)"
      R"({"parts":[{"functionResponse":{"name":"calc","response":{"result":"42"}}}],"role":"user"},)"
      R"({"parts":[{"text":"ok"},{"functionCall":{"args":[1],"name":"f"}}],"role":"model"},)"
      R"({"parts":[{"functionResponse":{"name":"unknown","response":{"result":"no name"}}}],"role":"user"},)"
      R"({"parts":[{"text":"no id"}],"role":"user"},)"
      R"({"parts":[{"text":""}],"role":"model"}],)"
      R"("generationConfig":{"maxOutputTokens":100,"responseMimeType":"application/json","responseSchema":{"type":"object"},)"
      R"("temperature":0.699999988079071,"topP":0.5},)"
      R"("systemInstruction":{"parts":[{"text":"x\ny\n\nB"}]},)"
      R"("tool_config":{"function_calling_config":{"mode":"ANY"}},)"
      R"("tools":[{"functionDeclarations":[{"description":"Adds.","name":"calc","parameters":{"properties":{"a":{},"b":{}},"type":"object"}}]}]})");
  // The image inside the system message is left out of the instruction without a warning, so
  // nothing is captured here.
  EXPECT_TRUE(llm::testing::captured_lines().empty());
}

TEST(GeminiRequest, LeavesOutWhatIsUnset) {
  // "contents" is written even when there are no messages, while the optional sections are left
  // out completely.
  EXPECT_EQ(body_text(R"({"messages":[]})"), R"({"contents":[]})");
  // An empty system text still produces an instruction; what counts is that a text exists, not
  // that it has characters.
  EXPECT_EQ(body_text(R"({"messages":[{"role":"system","content":""}]})"),
            R"({"contents":[],"systemInstruction":{"parts":[{"text":""}]}})");
  // A system message without a text part produces no instruction at all.
  EXPECT_EQ(body_text(R"({"messages":[{"role":"system","content":{"source":{"type":"url","url":"u"}}}]})"),
            R"({"contents":[]})");
  // Filled in by hand because JSON text cannot express the NaN set below.
  ModelRequest request;
  request.temperature = 0.5f;
  // NaN is a set value, so "topP" stays in the body and is written as null.
  request.top_p = std::numeric_limits<float>::quiet_NaN();
  // A bare schema, without the "json_schema" wrapper used in the long test, is sent whole as the
  // response schema.
  request.response_format = codec::parse_json(R"({"type":"object","properties":{"a":{"type":"string"}}})");
  EXPECT_EQ(codec::to_json_string(build_gemini_body(request)),
            R"({"contents":[],"generationConfig":{"responseMimeType":"application/json",)"
            R"("responseSchema":{"properties":{"a":{"type":"string"}},"type":"object"},"temperature":0.5,"topP":null}})");
  request = {};
  // A format that is set to null differs from one that is not set: it still asks for JSON output
  // and sends a null schema.
  request.response_format = Json();
  EXPECT_EQ(codec::to_json_string(build_gemini_body(request)),
            R"({"contents":[],"generationConfig":{"responseMimeType":"application/json","responseSchema":null}})");
}

// The words are matched with their case, so "Auto" selects nothing. An object with a text "name"
// limits the model to that function and forces a call with "ANY", and an object that already holds
// "function_calling_config" is passed through with its extra members. Other values leave the
// section out, which is not the same as sending "AUTO".
TEST(GeminiRequest, MapsToolChoicesToModes) {
  const struct {
    const char* choice;
    const char* sent;  // "" for no "tool_config"
  } cases[] = {
      {R"("auto")", R"({"function_calling_config":{"mode":"AUTO"}})"},
      {R"("none")", R"({"function_calling_config":{"mode":"NONE"}})"},
      {R"("any")", R"({"function_calling_config":{"mode":"ANY"}})"},
      {R"("required")", R"({"function_calling_config":{"mode":"ANY"}})"},
      {R"("Auto")", ""},
      {R"({"name":"calc"})", R"({"function_calling_config":{"allowed_function_names":["calc"],"mode":"ANY"}})"},
      {R"({"function_calling_config":{"mode":"NONE"},"x":1})", R"({"function_calling_config":{"mode":"NONE"},"x":1})"},
      {R"({"type":"function"})", ""},
      {R"({"name":1})", ""},
      {"null", ""},
      {"7", ""},
  };
  for (const auto& c : cases) {
    ModelRequest request;
    request.tool_choice = codec::parse_json(c.choice);
    const Json body = build_gemini_body(request);
    // find() gives a null pointer for an absent member, and the line below turns that into the
    // empty text used in the table. Real JSON text is never empty, so the two cannot be confused.
    const Json* config = body.as_object().find("tool_config");
    EXPECT_EQ(config != nullptr ? codec::to_json_string(*config) : "", c.sent) << c.choice;
  }
}

// A tool message yields the function response first and, if media remain, a second user entry that
// carries them. The value comes from the override if there is one, then from the result's data,
// then from the message content, which is why "x" never shows up. Values that are not objects are
// wrapped: [1,2] becomes {"result":[1,2]}, while {"k":1} goes as it is. A raw override is sent
// unwrapped when it is meant for Gemini; one for another provider is ignored and the data 5 is
// used.
TEST(GeminiRequest, AnswersToolCallsWithFunctionResponses) {
  const struct {
    const char* message;
    const char* entries;
  } cases[] = {
      {R"({"role":"tool","content":{"source":{"type":"url","url":"u"}},"tool_call_id":"c","name":"f"})",
       R"([{"parts":[{"functionResponse":{"name":"f","response":{}}}],"role":"user"},)"
       R"({"parts":[{"fileData":{"fileUri":"u","mimeType":"image/png"}}],"role":"user"}])"},
      {R"({"role":"tool","content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"u"}},)"
       R"({"type":"text","text":"b"}],"tool_call_id":"c","name":"f"})",
       R"([{"parts":[{"functionResponse":{"name":"f","response":{"result":"a\nb"}}}],"role":"user"},)"
       R"({"parts":[{"fileData":{"fileUri":"u","mimeType":"image/png"}}],"role":"user"}])"},
      // A local-file image leaves only its warning: no second entry.
      {R"({"role":"tool","content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"file","path":"/p"}}],)"
       R"("tool_call_id":"c","name":"f"})",
       R"([{"parts":[{"functionResponse":{"name":"f","response":{"result":"a"}}}],"role":"user"}])"},
      {R"({"role":"tool","content":[],"tool_call_id":"c","name":"f"})",
       R"([{"parts":[{"functionResponse":{"name":"f","response":{}}}],"role":"user"}])"},
      {R"({"role":"tool","content":"x","tool_call_id":"c","name":"f","tool_result":{"data":{"k":1}}})",
       R"([{"parts":[{"functionResponse":{"name":"f","response":{"k":1}}}],"role":"user"}])"},
      {R"({"role":"tool","content":"x","tool_call_id":"c","name":"f","tool_result":{"data":[1,2]}})",
       R"([{"parts":[{"functionResponse":{"name":"f","response":{"result":[1,2]}}}],"role":"user"}])"},
      {R"({"role":"tool","content":"x","tool_call_id":"c","name":"f","tool_result":{"data":1,"llm_override":{"kind":"text","text":"t"}}})",
       R"([{"parts":[{"functionResponse":{"name":"f","response":{"result":"t"}}}],"role":"user"}])"},
      {R"({"role":"tool","content":"x","tool_call_id":"c","name":"f","tool_result":{"data":1,"llm_override":{"kind":"json","value":[true]}}})",
       R"([{"parts":[{"functionResponse":{"name":"f","response":{"result":[true]}}}],"role":"user"}])"},
      {R"({"role":"tool","content":"x","tool_call_id":"c","name":"f","tool_result":{"data":1,"llm_override":{"kind":"json","value":{"o":1}}}})",
       R"([{"parts":[{"functionResponse":{"name":"f","response":{"o":1}}}],"role":"user"}])"},
      {R"({"role":"tool","content":"x","tool_call_id":"c","name":"f","tool_result":{"data":1,"llm_override":{"kind":"parts",)"
       R"("parts":[{"type":"audio","source":{"type":"base64","data":"AA"}}]}}})",
       R"([{"parts":[{"functionResponse":{"name":"f","response":{}}}],"role":"user"},)"
       R"({"parts":[{"inlineData":{"data":"AA","mimeType":"audio/mp3"}}],"role":"user"}])"},
      {R"({"role":"tool","content":"x","tool_call_id":"c","name":"f","tool_result":{"data":1,"llm_override":{"kind":"provider_raw","provider":"gemini","value":"raw"}}})",
       R"([{"parts":[{"functionResponse":{"name":"f","response":"raw"}}],"role":"user"}])"},
      {R"({"role":"tool","content":"x","tool_call_id":"c","name":"f","tool_result":{"data":5,"llm_override":{"kind":"provider_raw","provider":"anthropic","value":"raw"}}})",
       R"([{"parts":[{"functionResponse":{"name":"f","response":{"result":5}}}],"role":"user"}])"},
  };
  for (const auto& c : cases) {
    ModelRequest request;
    // The message is read on its own, with no assistant call before it, so the function name must
    // come from the message itself.
    request.messages.push_back(codec::read_json_text<ChatMessage>(c.message));
    // The dereference relies on "contents" being written for every body, as the test for unset
    // members shows with an empty request.
    EXPECT_EQ(codec::to_json_string(*build_gemini_body(request).as_object().find("contents")), c.entries) << c.message;
  }
}

// The log target tells the two causes apart. A local file is refused by this provider's own code,
// while a foreign provider file or a handle is reported by the shared content code, because
// resolving those takes a content store.
TEST(GeminiRequest, DropsContentTheApiCannotTakeWithAWarning) {
  const struct {
    const char* part;
    const char* warning;
  } cases[] = {
      {R"({"type":"image","source":{"type":"file","path":"/p"}})",
       "ploven_llm::providers::gemini: gemini: local file source is not supported — use a URL or base64 source instead; "
       "image content dropped."},
      {R"({"type":"video","source":{"type":"file","path":"/p"}})",
       "ploven_llm::providers::gemini: gemini: local file source is not supported — use a URL or base64 source instead; "
       "video content dropped."},
      {R"({"type":"audio","source":{"type":"file","path":"/p"}})",
       "ploven_llm::providers::gemini: gemini: local file source is not supported — use a URL or base64 source instead; "
       "audio content dropped."},
      {R"({"type":"file","source":{"type":"file","path":"/p"},"media_type":"application/pdf"})",
       "ploven_llm::providers::gemini: gemini: local file source is not supported — use a URL or base64 source instead; "
       "file content dropped."},
      {R"({"type":"image","source":{"type":"provider_file","provider":"openai","id":"f"}})",
       "ploven::content: ProviderFile from a different provider requires a wired ContentStore to rehost; image content "
       "dropped."},
      {R"({"type":"audio","source":{"type":"handle","handle":{"id":"h","kind":"audio"}}})",
       "ploven::content: ContentHandle requires a wired ContentStore to resolve; audio content dropped."},
  };
  for (const auto& c : cases) {
    // Cleared for each case, since the comparison below is with the complete list of captured
    // lines and an earlier warning would make it fail.
    llm::testing::trace_capture().clear();
    const ContentPart part = codec::read_json_text<ContentPart>(c.part);
    EXPECT_FALSE(gemini_part(part)) << c.part;
    // Exactly one line per dropped part, made of the target and the message.
    EXPECT_EQ(llm::testing::captured_lines(), std::vector<std::string>{c.warning}) << c.part;
  }
  // The message keeps its entry, with the parts that remain.
  llm::testing::trace_capture().clear();
  // The second message loses its only part and is still sent, with an empty "parts" list, so the
  // number of turns does not change.
  EXPECT_EQ(body_text(R"({"messages":[{"role":"user","content":[{"type":"text","text":"t"},)"
                      R"({"type":"video","source":{"type":"file","path":"/v"}}]},)"
                      R"({"role":"user","content":{"source":{"type":"file","path":"/i"}}}]})"),
            R"({"contents":[{"parts":[{"text":"t"}],"role":"user"},{"parts":[],"role":"user"}]})");
  // One warning for the video and one for the image.
  EXPECT_EQ(llm::testing::captured_lines().size(), 2u);
}

// ---- reply records ----

TEST(GeminiReplyRecords, ReadByTheirRules) {
  // Each case is a reply text followed by what is written back or by the reason for refusing it.
  // Null optional members become absent, and unknown names are skipped, "FinishReason" among them
  // because of its case. Records refuse a repeated member, but inside the free-form "args" the
  // last one wins, so "z" ends as 3. "thought" is written even when it was absent, as false, and
  // it refuses null. Token counts must fit 32 bits: 4294967295 reads and 4294967296 does not.
  const RoundTripCase cases[] = {
      {"{}", "{}"},
      {R"({"candidates":null,"usageMetadata":null,"modelVersion":null})", "{}"},
      {R"({"candidates":[]})", R"({"candidates":[]})"},
      {R"({"candidates":[{}]})", R"({"candidates":[{}]})"},
      {R"({"candidates":[{"content":{}}]})", R"({"candidates":[{"content":{}}]})"},
      {R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a","thought":true,"thoughtSignature":"s"},)"
       R"({"text":"b","functionCall":{"name":"f","args":{"z":1,"a":2,"z":3}}}]},"finishReason":"STOP","FinishReason":"x",)"
       R"("safetyRatings":[{"deep":[[[{}]]]}]}],"modelVersion":"gemini-2.5-flash","responseId":"r"})",
       R"({"candidates":[{"content":{"parts":[{"text":"a","thought":true,"thoughtSignature":"s"},)"
       R"({"text":"b","functionCall":{"name":"f","args":{"a":2,"z":3}},"thought":false}],"role":"model"},)"
       R"("finishReason":"STOP"}],"modelVersion":"gemini-2.5-flash"})"},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}},{"functionCall":{"name":"f","args":null}},)"
       R"({"functionCall":{"name":"f","args":[]}},{"functionCall":{"name":"f","args":"x"}}]}}]})",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"},"thought":false},)"
       R"({"functionCall":{"name":"f"},"thought":false},{"functionCall":{"name":"f","args":[]},"thought":false},)"
       R"({"functionCall":{"name":"f","args":"x"},"thought":false}]}}]})"},
      {R"({"usageMetadata":{"promptTokenCount":4294967295,"candidatesTokenCount":null}})",
       R"({"usageMetadata":{"promptTokenCount":4294967295}})"},
      {R"({"usageMetadata":{}})", R"({"usageMetadata":{}})"},
      {R"({"candidates":[{"groundingMetadata":{}}]})",
       R"({"candidates":[{"groundingMetadata":{"webSearchQueries":[],"groundingChunks":[]}}]})"},
      {R"({"candidates":[{"groundingMetadata":{"webSearchQueries":["q"],"groundingChunks":[{},{"web":null},{"web":{"uri":"u"}},)"
       R"({"web":{"uri":"v","title":"T"}}]}}]})",
       R"({"candidates":[{"groundingMetadata":{"webSearchQueries":["q"],"groundingChunks":[{},{},{"web":{"uri":"u"}},)"
       R"({"web":{"uri":"v","title":"T"}}]}}]})"},
      // Positional forms.
      {R"({"candidates":[{"content":{"parts":[["Hi",null]]}}]})",
       R"({"candidates":[{"content":{"parts":[{"text":"Hi","thought":false}]}}]})"},
      {R"({"candidates":[[null,null]]})", R"({"candidates":[{}]})"},
      {R"({"candidates":[{"groundingMetadata":[[],[[],[["u"]]]]}]})",
       R"({"candidates":[{"groundingMetadata":{"webSearchQueries":[],"groundingChunks":[{},{"web":{"uri":"u"}}]}}]})"},
      {"[null,null,null]", "{}"},
      // Refusals.
      {"null", "invalid type: unit value, expected struct GeminiResponse"},
      {R"({"candidates":[null]})", "invalid type: unit value, expected struct GeminiCandidate"},
      {R"({"candidates":[{"content":{"parts":[{"thought":null}]}}]})", "invalid type: unit value, expected a boolean"},
      {R"({"candidates":[{"content":{"parts":[{"thought":"true"}]}}]})", "invalid type: string \"true\", expected a boolean"},
      {R"({"candidates":[{"content":{"parts":[{"thought":1}]}}]})", "invalid type: integer `1`, expected a boolean"},
      {R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})", "invalid type: integer `5`, expected a string"},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{}}}]}}]})", "missing field `name`"},
      {R"({"candidates":[{"content":{"parts":[{"text":"a","text":"b"}]}}]})", "duplicate field `text`"},
      {R"({"candidates":[{"content":null,"content":{}}]})", "duplicate field `content`"},
      {R"({"usageMetadata":{"promptTokenCount":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"usageMetadata":{"promptTokenCount":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"usageMetadata":{"promptTokenCount":12.0}})", "invalid type: floating point `12.0`, expected u32"},
      {R"({"usageMetadata":{"promptTokenCount":"12"}})", "invalid type: string \"12\", expected u32"},
      {R"({"candidates":[{"groundingMetadata":{"webSearchQueries":null}}]})", "invalid type: unit value, expected a sequence"},
      {R"({"candidates":[{"groundingMetadata":{"groundingChunks":null}}]})", "invalid type: unit value, expected a sequence"},
      {R"({"candidates":[{"groundingMetadata":{"webSearchQueries":[null]}}]})", "invalid type: unit value, expected a string"},
      {R"({"candidates":[{"groundingMetadata":{"groundingChunks":[{"web":{"title":"t"}}]}}]})", "missing field `uri`"},
      {R"({"candidates":[{"content":{"parts":[["Hi"]]}}]})", "invalid length 1, expected struct GeminiPart with 4 elements"},
      {R"({"candidates":[[null]]})", "invalid length 1, expected struct GeminiCandidate with 3 elements"},
      {R"({"candidates":[{"content":[null]}]})", "invalid length 1, expected struct GeminiContent with 2 elements"},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":[]}]}}]})",
       "invalid length 0, expected struct GeminiFunctionCall with 2 elements"},
      {R"({"usageMetadata":[1,2]})", "invalid length 2, expected struct GeminiUsageMetadata with 3 elements"},
      {R"({"candidates":[{"groundingMetadata":{"groundingChunks":[{"web":[]}]}}]})",
       "invalid length 0, expected struct GroundingWeb with 2 elements"},
      {"[]", "invalid length 0, expected struct GeminiResponse with 3 elements"},
      {R"({"candidates":{}})", "invalid type: map, expected a sequence"},
  };
  // An array may stand for a record, its elements taken in field order. ["Hi",null] reads as a
  // part with the text "Hi" because the fields after those two have defaults; ["Hi"] ends too
  // early and is refused with the length it had. The two grounding lists default to empty when
  // absent but refuse null, unlike "candidates", where null counts as absent.
  expect_round_trips<GeminiResponse>(cases);
}

// The nesting limit applies to values that are kept, because reading them recurses; the cases sit
// on both sides of the exact boundary.
TEST(GeminiReplyRecords, BoundNestingAndCheckTheDocument) {
  // Puts a chosen number of nested arrays into "args", the place where a reply may hold JSON of
  // any shape. The closing text must match the seven levels opened before it.
  const auto args_nested = [](int depth) {
    return std::string(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":)") +
           std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') + "}}]}}]}";
  };
  // The reply's own records count: seven levels of arrays and objects lead to "args".
  EXPECT_NO_THROW(read_gemini_response(args_nested(100)));
  // 7 + 120 makes 127 levels, the deepest reply that is read; the 128th level, at a depth of 121,
  // is refused.
  EXPECT_NO_THROW(read_gemini_response(args_nested(120)));
  // Turns the outcome into one text: "read" on success, otherwise the bare message without its
  // line and column.
  const auto refusal = [](const std::string& text) {
    try {
      read_gemini_response(text);
      return std::string("read");
    } catch (const codec::JsonError& e) {
      return e.message();
    }
  };
  EXPECT_EQ(refusal(args_nested(121)), "recursion limit exceeded");
  EXPECT_EQ(refusal(args_nested(200)), "recursion limit exceeded");
  // A skipped value may nest to any depth.
  EXPECT_EQ(refusal(R"({"extra":)" + std::string(500, '[') + std::string(500, ']') + "}"), "read");
  // A second document after the first is refused, even though the first one was complete.
  EXPECT_EQ(refusal("{} {}"), "trailing characters");
  // A part has four fields, so the fifth element is left over and is reported like any other
  // trailing text.
  EXPECT_EQ(refusal(R"({"candidates":[{"content":{"parts":[[null,null,false,null,1]]}}]})"), "trailing characters");
  EXPECT_EQ(refusal(" \t\r\n{}\n "), "read");
  // The byte 0xFF cannot occur in UTF-8. It is refused in a value that is kept and, on the next
  // line, in the name of a member that would be skipped.
  EXPECT_EQ(refusal("{\"modelVersion\":\"\xff\"}"), "invalid unicode code point");
  EXPECT_EQ(refusal("{\"\xff\":1}"), "invalid unicode code point");
}

// The size is a string in this resource, so the number 1024 is refused where "1024" reads. All
// five fields have defaults, so a positional array may stop anywhere: "[]" reads as an empty
// resource and ["n",null,"m"] sets the name and, in third place, the media type. A repeated member
// is refused even if the first one was null.
TEST(GeminiFileResource, ReadsFiveOptionalTexts) {
  const RoundTripCase cases[] = {
      {R"({"name":"files/a","uri":"https://g/files/a","mimeType":"image/png","sizeBytes":"1024","displayName":"cat",)"
       R"("createTime":"2025-01-01T00:00:00Z","state":"ACTIVE","sha256Hash":"x","videoMetadata":{"d":[1]}})",
       R"({"name":"files/a","uri":"https://g/files/a","mimeType":"image/png","sizeBytes":"1024","displayName":"cat"})"},
      {"{}", "{}"},
      {"[]", "{}"},
      {R"(["n",null,"m"])", R"({"name":"n","mimeType":"m"})"},
      {R"({"name":null})", "{}"},
      {R"({"sizeBytes":1024})", "invalid type: integer `1024`, expected a string"},
      {R"({"name":null,"name":"x"})", "duplicate field `name`"},
      {"5", "invalid type: integer `5`, expected struct GeminiFile"},
  };
  expect_round_trips<GeminiFile>(cases);
  try {
    // Five nulls would fill the five fields; the sixth element is one too many.
    codec::read_json_text<GeminiFile>("[null,null,null,null,null,null]");
    // Reached only if the read did not throw, so a reader that accepts the extra element fails the
    // test here.
    ADD_FAILURE() << "a sixth element read";
  } catch (const codec::JsonError& e) {
    EXPECT_EQ(e.message(), "trailing characters");
  }

  // Read where the upload reply holds it.
  codec::JsonReader in(R"({"file":{"name":"files/b","sizeBytes":"7"}})");
  // The reader has to stand on the resource's value: entering the object and consuming the key
  // "file" brings it there. gemini_file_resource() then reads that value in place.
  in.begin_object();
  std::string key;
  // Without a key there would be no value to read, so the test stops here on failure.
  ASSERT_TRUE(in.next_key(key));
  const GeminiFile file = gemini_file_resource(in);
  EXPECT_EQ(file.name, "files/b");
  EXPECT_EQ(file.size_bytes, "7");
  // Members that the upload reply leaves out stay unset; they do not become empty texts.
  EXPECT_FALSE(file.uri);
}

// ---- reply conversion ----

TEST(GeminiReply, ConvertsTheFirstCandidate) {
  // The first candidate mixes thought, answer and call parts so that each has to be sorted out by
  // its marks; the second candidate must leave no trace in the result.
  const ModelResponse response = gemini_model_response(read_gemini_reply_body(R"({
    "candidates": [
      {"content": {"role": "model", "parts": [
         {"text": "Thinking A", "thought": true, "thoughtSignature": "sig-a"},
         {"thought": true, "thoughtSignature": "sig-b"},
         {"text": "Thinking B", "thought": true},
         {"text": "Answer ", "thoughtSignature": "ignored"},
         {"functionCall": {"name": "calc", "args": {"x": 1}}},
         {"text": "done"},
         {"functionCall": {"name": "noargs"}}]},
       "finishReason": "STOP",
       "groundingMetadata": {"webSearchQueries": ["q1", "q2"],
                             "groundingChunks": [{"web": {"uri": "https://a", "title": "A"}}, {}, {"web": {"uri": "https://b"}}]}},
      {"content": {"parts": [{"text": "second candidate"}]}}
    ],
    "usageMetadata": {"promptTokenCount": 10, "totalTokenCount": 25},
    "modelVersion": "gemini-2.5-pro"
  })"));
  // Answer texts are joined with nothing between them, although a function call stood between the
  // two. Spaces must come from the model, as in "Answer ".
  EXPECT_EQ(response.content, "Answer done");
  // Thought texts are joined with a newline, and the last signature on a thought part wins, even
  // from a part without text. The signature on the answer part is not used.
  EXPECT_EQ(response.reasoning, (ReasoningTrace{"Thinking A\nThinking B", "sig-b", false, std::nullopt}));
  // The number in a call id is the position of the part in the list, not a count of calls: "calc"
  // is part 4 and "noargs" is part 6. Absent arguments become null.
  EXPECT_EQ(response.tool_calls, (std::vector<ToolCall>{{"gemini_call_4", "calc", codec::parse_json(R"({"x":1})")},
                                                        {"gemini_call_6", "noargs", Json()}}));
  // Asserted first because the three checks below dereference the usage.
  ASSERT_TRUE(response.usage);
  EXPECT_EQ(response.usage->prompt_tokens, 10u);
  // The absent count becomes 0, and the total stays at the 25 that the reply states; it is not
  // recomputed as 10 + 0.
  EXPECT_EQ(response.usage->completion_tokens, 0u);
  EXPECT_EQ(response.usage->total_tokens, 25u);
  EXPECT_EQ(response.model, "gemini-2.5-pro");
  EXPECT_EQ(response.finish_reason, "STOP");
  // The queries belong to the whole answer, so the same object is attached to each citation. The
  // chunk without "web" gives no citation, which leaves two.
  const Json queries = codec::parse_json(R"({"web_search_queries":["q1","q2"]})");
  EXPECT_EQ(response.citations,
            (std::vector<Citation>{{"https://a", "A", {}, {}, {}, {}, queries}, {"https://b", {}, {}, {}, {}, {}, queries}}));

  // A signature without any thought text makes no reasoning trace. An empty text part still sets
  // the content, to "", whereas the candidate without content at the end of the test leaves it
  // unset.
  const ModelResponse bare = gemini_model_response(read_gemini_reply_body(
      R"({"candidates":[{"content":{"parts":[{"thought":true,"thoughtSignature":"s"},{"text":""}]}}]})"));
  EXPECT_EQ(bare.content, "");
  EXPECT_FALSE(bare.reasoning);
  EXPECT_FALSE(bare.usage);
  EXPECT_FALSE(bare.finish_reason);
  // The fallback when the reply does not name a model version.
  EXPECT_EQ(bare.model, "gemini");
  EXPECT_TRUE(bare.citations.empty());
  EXPECT_FALSE(gemini_model_response(read_gemini_reply_body(R"({"candidates":[{}]})")).content);
}

// An absent or null list and an empty list are told apart in the message. Text that does not parse
// keeps its position: column 16 is the "5" in the candidate list, and column 19 is the bracket
// that starts the second document.
TEST(GeminiReply, RefusesRepliesWithoutCandidatesOrThatDoNotRead) {
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {"{}", "no candidates in response"},
      {R"({"candidates":null})", "no candidates in response"},
      {R"({"candidates":[]})", "empty candidates array"},
      {R"({"candidates":[5]})", "serialization error: invalid type: integer `5`, expected struct GeminiCandidate at line 1 column 16"},
      {R"({"candidates":[]} [])", "serialization error: trailing characters at line 1 column 19"},
  };
  for (const auto& c : cases) {
    expect_invalid_response([&] { (void)gemini_model_response(read_gemini_reply_body(c.body)); }, c.body, c.message);
  }
}

TEST(GeminiStatus, MapsReplyStatusesToErrors) {
  // The header holds half a second, so a fraction has to survive the conversion to 500 ms.
  const std::vector<HeaderPair> headers = {{"retry-after", "0.5"}};
  const std::string endpoint = "http://127.0.0.1:1/v1beta/models/m:generateContent";
  // The body says 400 in every case, so a changing result can come only from the HTTP status.
  const std::string body = R"({"error":{"code":400,"message":"API key not valid","status":"INVALID_ARGUMENT"}})";
  // Each row holds the status, then the error made with the body, then the one made without it;
  // "ok" stands for no error, as for 299. The 404 row quotes the body in the first and falls back
  // to a fixed text in the second. The 400 row takes the message out of the error object, and
  // without a body nothing follows the colon.
  const StatusCase cases[] = {
      {299, "ok", "ok"},
      {401, "authentication failed: authentication failed", "authentication failed: authentication failed"},
      {403, "authentication failed: authentication failed", "authentication failed: authentication failed"},
      {404, "completion error: model not found: {\"error\":{\"code\":400,\"message\":\"API key not valid\",\"status\":\"INVALID_ARGUMENT\"}}",
       "completion error: model not found: model not found"},
      {429, "rate limited: retry after 500ms", "rate limited: retry after 500ms"},
      {400, "gemini HTTP 400 at http://127.0.0.1:1/v1beta/models/m:generateContent: API key not valid",
       "gemini HTTP 400 at http://127.0.0.1:1/v1beta/models/m:generateContent: "},
  };
  // Both functions get the same endpoint and headers, but the streaming one has no body to quote,
  // which accounts for the differences between the two columns.
  expect_status_errors(
      cases, [&](std::uint16_t status) { return gemini_status_error(endpoint, status, headers, body); },
      [&](std::uint16_t status) { return gemini_stream_status_error(endpoint, status, headers); });
}

// ---- stream ----

TEST(GeminiStream, TurnsEventsIntoChunks) {
  // One decoder serves the whole list because it numbers the tool calls across events. A new
  // decoder for each event would start again at gemini_call_0.
  GeminiStreamDecoder decoder;
  // The event count at the end is exact, so anything captured earlier has to go before decoding
  // starts.
  llm::testing::trace_capture().clear();
  const std::vector<std::string> items = describe_items(
      {
          R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Let me think","thought":true}]}}]})",
          // Every text of one event, in order; thought text apart from answer text.
          R"({"candidates":[{"content":{"parts":[{"text":"Hel"},{"text":"a","thought":true},{"text":"lo"}]}}]})",
          R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"a":1}}}]}}]})",
          R"({"candidates":[{"content":{"parts":[{"text":"x"},{"functionCall":{"name":"g"}}]},"finishReason":"STOP",)"
          R"("groundingMetadata":{"groundingChunks":[{"web":{"uri":"u"}}]}}],"usageMetadata":{"totalTokenCount":3}})",
          R"({"usageMetadata":{"promptTokenCount":1}})",
          R"({"candidates":[]})",
          R"({"candidates":[{}]})",
          "[DONE]",
          "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"caf\xc3\xa9\"}]}}]}",
          R"({"candidates":[{"content":{"parts":[{"text":1}]}}]})",
          "data: {}",
          "",
          R"({"candidates":[{"content":{"parts":[{"text":"after"}]}}]})",
      },
      [&](std::string_view data) { return decoder.on_event("", data); });
  // Answer and thought texts of one event are collected separately, giving "Hello" and "a" from
  // three interleaved parts. Calls are numbered in order of arrival, unlike in a whole reply,
  // where the part's position counts. The three events between the "STOP" chunk and "[DONE]" leave
  // one "empty" item, and "[DONE]" itself gives the lower-case "stop". An empty event text adds
  // nothing. A bad event becomes an error item and decoding goes on, so "after" still arrives.
  EXPECT_EQ(items, (std::vector<std::string>{
                       "reasoning \"Let me think\"",
                       "delta \"Hello\"; reasoning \"a\"",
                       R"(tool gemini_call_0 f {"a":1})",
                       "delta \"x\"; tool gemini_call_1 g null; finish \"STOP\"",
                       "empty",
                       "finish \"stop\"",
                       "delta \"café\"",
                       "error stream: failed to parse Gemini SSE chunk: invalid type: integer `1`, expected a string at "
                       "line 1 column 45",
                       "error stream: failed to parse Gemini SSE chunk: expected value at line 1 column 1",
                       "delta \"after\"",
                   }));
  const auto events = llm::testing::trace_capture().events();
  // One event for each of the two texts that failed to parse; "[DONE]" and the empty text log
  // nothing. Asserted because the lines below use index 1.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].target, "ploven_llm::providers::gemini");
  EXPECT_EQ(events[1].message, "failed to parse Gemini SSE chunk");
  // The log keeps the parser's message and the raw event text. Here the data still has its "data:
  // " prefix, which the decoder does not strip, so parsing fails at column 1.
  EXPECT_EQ(events[1].fields,
            (std::vector<tracing::Field>{{"error", "expected value at line 1 column 1"}, {"data", "data: {}"}}));
}

}  // namespace
}  // namespace ploven::llm::providers
