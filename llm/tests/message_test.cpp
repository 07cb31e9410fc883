/*
 * Pins down the JSON form of chat messages, content parts, tool records and model requests, along
 * with the views taken of them in C++. The tables feed JSON text in and compare the rewritten text
 * or the refusal. Other tests start from C++ values and compare the written text byte for byte, or
 * read it back and expect an equal value. The rest check derived results: joined text, the outcome
 * of a tool message, independent copies, the request for a final answer and schemas that refer to
 * content.
 */
#include "llm/types/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/tests/support/round_trip.h"
#include "llm/types/request.h"
#include "llm/types/request_codec.h"

namespace ploven::llm {
namespace {

using codec::Json;
using testing::expect_round_trips;
using testing::round_trip;
using testing::RoundTripCase;

// Reading accepts more than writing produces. A role may also come as {"user":null}, keys may be
// in any order and unknown ones are skipped. On output an empty `tool_calls` and unset optionals
// disappear, while an empty `name` stays because it is set. `tool_calls` may be absent but not
// null, unlike `name` and `tool_result`, where null means unset.
TEST(ChatMessage, ReadsAndWritesItsJsonForm) {
  // `content` is a text, a single image object or a list of parts. The array [{url
  // source},"image/png"] is no list of parts, so it is read as one image given by position:
  // source, then media type. The same array with only the source fits none of the shapes. A
  // mismatch is reported for `content` as a whole, without saying which shape came closest.
  const RoundTripCase cases[] = {
      {R"({"role":"user","content":"hi"})", R"({"role":"user","content":"hi"})"},
      {R"({"content":"hi","role":{"user":null},"extra":[1]})", R"({"role":"user","content":"hi"})"},
      {R"(["assistant","ok"])", R"({"role":"assistant","content":"ok"})"},
      {R"({"role":"tool","content":"","name":"","tool_call_id":"c1","tool_calls":[]})",
       R"({"role":"tool","content":"","tool_call_id":"c1","name":""})"},
      {R"({"role":"user","content":"x","name":null,"tool_result":null})", R"({"role":"user","content":"x"})"},
      {R"({"role":"user","content":[]})", R"({"role":"user","content":[]})"},
      {R"({"role":"user","content":{"source":{"type":"url","url":"u"}}})",
       R"({"role":"user","content":{"source":{"type":"url","url":"u"}}})"},
      {R"({"role":"user","content":[{"type":"url","url":"u"},"image/png"]})",
       R"({"role":"user","content":{"source":{"type":"url","url":"u"},"media_type":"image/png"}})"},
      {R"({"role":"assistant","content":"","tool_calls":[{"name":"f","id":"c1","arguments":{"z":1,"a":{"y":2,"b":3}}}]})",
       R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"f","arguments":{"a":{"b":3,"y":2},"z":1}}]})"},
      {R"({"role":"tool","content":"","tool_result":{"data":1,"llm_override":null}})",
       R"({"role":"tool","content":"","tool_result":{"data":1}})"},
      {R"({"role":"tool","content":"","tool_result":[null,{"text":"t","kind":"text"}]})",
       R"({"role":"tool","content":"","tool_result":{"data":null,"llm_override":{"kind":"text","text":"t"}}})"},
      // Refusals.
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"content":"x"})", "missing field `role`"},
      {R"({"role":"User","content":"x"})", "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`"},
      {R"({"role":"user","role":"user","content":"x"})", "duplicate field `role`"},
      {R"({"role":"user","content":null})", "data did not match any variant of untagged enum MessageContent"},
      {R"({"role":"user","content":{"type":"text","text":"a"}})", "data did not match any variant of untagged enum MessageContent"},
      {R"({"role":"user","content":[{"type":"url","url":"u"}]})", "data did not match any variant of untagged enum MessageContent"},
      {R"({"role":"user","content":"x","tool_calls":null})", "invalid type: unit value, expected a sequence"},
      {R"({"role":"user","content":"x","tool_calls":{}})", "invalid type: map, expected a sequence"},
      {R"({"role":"user","content":"x","name":1})", "invalid type: integer `1`, expected a string"},
      {R"({"role":"user","content":"x","tool_calls":[5]})", "invalid type: integer `5`, expected struct ToolCall"},
      {R"(["user"])", "invalid length 1, expected struct ChatMessage with 6 elements"},
      {R"({"role":"tool","content":"","tool_result":{"llm_override":{"kind":"text","text":"done"}}})", "missing field `data`"},
      {R"({"role":"tool","content":"","tool_result":{"data":1,"data":2}})", "duplicate field `data`"},
      {R"({"role":"tool","content":"","tool_result":[]})", "invalid length 0, expected struct ToolOutput with 2 elements"},
      {R"({"role":"tool","content":"","tool_result":5})", "invalid type: integer `5`, expected struct ToolOutput"},
  };
  expect_round_trips<ChatMessage>(cases);
}

// An image may lack its `media_type`, but a file may not. Array forms count the elements after the
// tag and want a null for an unset optional, so ["image",source,null] passes while
// ["image",source] is refused as 1 of 2. Durations are 32-bit floats written with a decimal point:
// 3 becomes 3.0, and 0.1 stays 0.1 instead of showing the digits of the widened double,
// 0.10000000149011612.
TEST(ContentPart, ReadsAndWritesItsJsonForm) {
  const RoundTripCase cases[] = {
      {R"({"text":"","type":"text"})", R"({"type":"text","text":""})"},
      {R"({"type":"image","source":{"type":"url","url":"u"}})", R"({"type":"image","source":{"type":"url","url":"u"}})"},
      {R"(["image",{"type":"url","url":"u"},null])", R"({"type":"image","source":{"type":"url","url":"u"}})"},
      {R"({"type":"file","source":{"type":"base64","data":"QQ=="},"media_type":"application/pdf"})",
       R"({"type":"file","source":{"type":"base64","data":"QQ=="},"media_type":"application/pdf"})"},
      {R"({"type":"audio","source":{"type":"url","url":"a"},"duration_seconds":3})",
       R"({"type":"audio","source":{"type":"url","url":"a"},"duration_seconds":3.0})"},
      {R"({"type":"video","source":{"type":"url","url":"v"},"media_type":null,"duration_seconds":0.1})",
       R"({"type":"video","source":{"type":"url","url":"v"},"duration_seconds":0.1})"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"image"})", "missing field `source`"},
      {R"({"type":"file","source":{"type":"base64","data":"QQ=="}})", "missing field `media_type`"},
      {R"({"type":"image","source":{"type":"url","url":"u"},"source":{"type":"url","url":"u"}})", "duplicate field `source`"},
      {R"({"type":"Text","text":"a"})", "unknown variant `Text`, expected one of `text`, `image`, `file`, `audio`, `video`"},
      {R"({"type":"document"})", "unknown variant `document`, expected one of `text`, `image`, `file`, `audio`, `video`"},
      {R"({"type":"audio","source":{"type":"url","url":"a"},"duration_seconds":"3"})",
       "invalid type: string \"3\", expected f32"},
      {R"(["text"])", "invalid length 0, expected struct variant ContentPart::Text with 1 element"},
      {R"(["image",{"type":"url","url":"u"}])", "invalid length 1, expected struct ImageContent with 2 elements"},
      {R"(["file",{"type":"url","url":"u"},"m"])", "invalid length 2, expected struct FileContent with 3 elements"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum ContentPart"},
  };
  expect_round_trips<ContentPart>(cases);
}

// `arguments` and `parameters` hold free JSON, so null is a value there and is written back,
// whereas a missing key is refused. `description` has to be a string and refuses the same null.
// When several fields are missing the first in field order is named: {} reports `id`.
TEST(ToolRecords, ReadAndWriteTheirJsonForms) {
  EXPECT_EQ(round_trip<ToolCall>(R"({"name":"f","id":"c1","arguments":"x=1","type":"function"})"),
            R"({"id":"c1","name":"f","arguments":"x=1"})");
  EXPECT_EQ(round_trip<ToolCall>(R"({"id":"c1","name":"f","arguments":null})"), R"({"id":"c1","name":"f","arguments":null})");
  EXPECT_EQ(round_trip<ToolCall>(R"(["c","n",{}])"), R"({"id":"c","name":"n","arguments":{}})");
  EXPECT_EQ(round_trip<ToolCall>(R"({"id":"c1","name":"f"})"), "missing field `arguments`");
  EXPECT_EQ(round_trip<ToolCall>(R"({})"), "missing field `id`");
  EXPECT_EQ(round_trip<ToolCall>(R"({"id":"a","name":"f","name":"g","arguments":1})"), "duplicate field `name`");
  EXPECT_EQ(round_trip<ToolCall>(R"(["c","n"])"), "invalid length 2, expected struct ToolCall with 3 elements");

  EXPECT_EQ(round_trip<ToolDefinition>(R"({"name":"t","description":"d","parameters":null,"strict":true})"),
            R"({"name":"t","description":"d","parameters":null})");
  EXPECT_EQ(round_trip<ToolDefinition>(R"({"name":"t","description":"d"})"), "missing field `parameters`");
  EXPECT_EQ(round_trip<ToolDefinition>(R"({"parameters":{}})"), "missing field `name`");
  EXPECT_EQ(round_trip<ToolDefinition>(R"({"name":"t","description":null,"parameters":{}})"),
            "invalid type: unit value, expected a string");
  EXPECT_EQ(round_trip<ToolDefinition>(R"(true)"), "invalid type: boolean `true`, expected struct ToolDefinition");

  // Payloads are tagged by `kind` instead of `type`. A key that belongs to another variant is
  // dropped, such as `value` on a text. The record's own fields keep a fixed order, `provider`
  // before `value`, while objects inside `value` come out sorted by key.
  const RoundTripCase payloads[] = {
      {R"({"text":"hi","kind":"text"})", R"({"kind":"text","text":"hi"})"},
      {R"({"kind":"text","text":"a","value":1})", R"({"kind":"text","text":"a"})"},
      {R"({"kind":"json","value":{"b":1,"a":2}})", R"({"kind":"json","value":{"a":2,"b":1}})"},
      {R"({"kind":"parts","parts":[{"type":"text","text":"p"}]})", R"({"kind":"parts","parts":[{"type":"text","text":"p"}]})"},
      {R"({"kind":"provider_raw","value":[1],"provider":"anthropic"})", R"({"kind":"provider_raw","provider":"anthropic","value":[1]})"},
      {R"(["json",null])", R"({"kind":"json","value":null})"},
      {R"({"kind":"json"})", "missing field `value`"},
      {R"({"kind":"provider_raw"})", "missing field `provider`"},
      {R"({"kind":"Text","text":"a"})", "unknown variant `Text`, expected one of `text`, `json`, `parts`, `provider_raw`"},
      {R"({"kind":"provider_raw","provider":"bedrock","value":1})",
       "unknown variant `bedrock`, expected one of `openai`, `openai_compat`, `azure`, `anthropic`, `gemini`, `responses`, `fal`"},
      {R"(null)", "invalid type: unit value, expected internally tagged enum LlmPayload"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"text":"a"})", "missing field `kind`"},
  };
  expect_round_trips<LlmPayload>(payloads);
}

// Equal values must give the same bytes, so the expected strings fix field order, escapes and
// number text, and show which fields are left out.
TEST(CanonicalText, IsByteExact) {
  ChatMessage user = ChatMessage::text(Role::User, "");
  // ChatMessage::text creates string content. Assigning to `value` replaces it with a list of
  // parts, so the empty string above does not appear in the output.
  user.content.value = std::vector<ContentPart>{
      ContentPart::text("abc"), ContentPart{ImageContent{ImageSource::url("abc"), "image/png"}}};
  EXPECT_EQ(messages_to_json(std::vector{user}),
            R"([{"role":"user","content":[{"type":"text","text":"abc"},)"
            R"({"type":"image","source":{"type":"url","url":"abc"},"media_type":"image/png"}]}])");

  // The braces fill the handle by position: id, kind, mime_type, byte_size, display_name. Of the
  // three optionals only byte_size is set, so the other two are absent from the expected text.
  const ContentPart file{FileContent{ImageSource{source::Handle{ContentHandle{"abc", ContentKind::Document, {}, 3, {}}}},
                                     "application/pdf", "abc"}};
  EXPECT_EQ(codec::to_json_text(file),
            R"({"type":"file","source":{"type":"handle","handle":{"id":"abc","kind":"document","byte_size":3}},)"
            R"("media_type":"application/pdf","filename":"abc"})");

  // A conversation with an inline image, tool calls and a tool result with an override.
  ChatMessage asker = ChatMessage::text(Role::User, "");
  asker.content.value = std::vector<ContentPart>{
      ContentPart::text("what is \"this\"?\n"), ContentPart{ImageContent{ImageSource::base64("iVBORw0KGgo="), "image/png"}}};
  ChatMessage assistant = ChatMessage::text(Role::Assistant, "");
  assistant.tool_calls.push_back(ToolCall{"call_1", "look", Json(Json::Object{{"z", 1}, {"a", "é"}})});
  ChatMessage tool = ChatMessage::text(Role::Tool, "");
  tool.tool_call_id = "call_1";
  // The null inside the override is the payload's value, so it is still written as "value":null,
  // whereas an unset `llm_override` would leave its whole key out.
  tool.tool_result = ToolOutput{Json(2.5), LlmPayload{payload::ProviderRaw{ProviderId::Gemini, Json(nullptr)}}};
  EXPECT_EQ(messages_to_json(std::vector{asker, assistant, tool}),
            "[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"what is \\\"this\\\"?\\n\"},"
            "{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"data\":\"iVBORw0KGgo=\"},\"media_type\":\"image/png\"}]},"
            "{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":[{\"id\":\"call_1\",\"name\":\"look\","
            "\"arguments\":{\"a\":\"\xc3\xa9\",\"z\":1}}]},"
            "{\"role\":\"tool\",\"content\":\"\",\"tool_call_id\":\"call_1\",\"tool_result\":{\"data\":2.5,"
            "\"llm_override\":{\"kind\":\"provider_raw\",\"provider\":\"gemini\",\"value\":null}}}]");

  // Empty name and absent name differ; empty parts and empty text differ.
  ChatMessage named = ChatMessage::text(Role::User, "");
  // Sets the optional to an empty string, which is not the same as leaving it unset: the key
  // `name` is then written.
  named.name = "";
  EXPECT_NE(messages_to_json(std::vector{named}), messages_to_json(std::vector{ChatMessage::text(Role::User, "")}));
  ChatMessage no_parts = ChatMessage::text(Role::User, "");
  // An empty list stays a list. Writing it as "" would make it equal to the empty text message
  // above.
  no_parts.content.value = std::vector<ContentPart>{};
  EXPECT_EQ(messages_to_json(std::vector{no_parts}), R"([{"role":"user","content":[]}])");
  EXPECT_EQ(messages_to_json({}), "[]");

  // Durations: shortest 32-bit text, whole numbers with ".0", non-finite as null.
  const struct {
    float seconds;
    const char* text;
  } durations[] = {{2.5f, "2.5"}, {2.0f, "2.0"}, {0.1f, "0.1"}, {1e30f, "1e30"}, {1.5e-7f, "1.5e-7"},
                   {std::numeric_limits<float>::quiet_NaN(), "null"}};
  // JSON has no NaN, so the value turns into null but the key stays, unlike a duration that was
  // not set. 2.0f keeps its ".0" so that it still reads as a floating-point number.
  for (const auto& d : durations) {
    const ContentPart audio{AudioContent{ImageSource::url("a"), std::nullopt, d.seconds}};
    EXPECT_EQ(codec::to_json_text(audio),
              std::string(R"({"type":"audio","source":{"type":"url","url":"a"},"duration_seconds":)") + d.text + "}");
  }
}

// Compares values instead of text. The floats used, 1.25 and 0.5, are exact in binary; a NaN would
// be written as null and could not come back equal.
TEST(ChatMessage, ValuesWrittenToJsonReadBackEqual) {
  ChatMessage message = ChatMessage::text(Role::Tool, "");
  message.content.value = std::vector<ContentPart>{
      ContentPart{VideoContent{ImageSource{source::ProviderFile{ProviderId::Fal, "f"}}, "video/mp4", 1.25f}},
      ContentPart{FileContent{ImageSource::file("/tmp/x.pdf"), "application/pdf", std::nullopt}}};
  // Takes the parts from the content set just above, so that assignment has to come first. The
  // same parts then occur at two depths of one message, once as content and once inside the
  // override.
  message.tool_result = ToolOutput{Json(Json::Array{1, "two"}), LlmPayload{payload::Parts{message.content.into_parts()}}};
  message.name = "n";
  // The fields are given by position, so this list depends on the declaration order of
  // ModelRequest. Several entries are nullopt and would still compile in another optional's place
  // if fields were moved.
  const ModelRequest request{{message}, {ToolDefinition{"t", "d", Json(Json::Object{{"type", "object"}})}},
                             0.5f, 10, std::nullopt, Json("json"), "m", std::vector<std::string>{"text"},
                             std::nullopt, std::nullopt, Json("auto")};
  // Text and JSON value are separate ways out and back, so each gets its own trip.
  EXPECT_EQ(codec::read_json_text<ModelRequest>(codec::to_json_text(request)), request);
  EXPECT_EQ(codec::read_json_value<ModelRequest>(codec::to_json_value(request)), request);
}

TEST(MessageContent, Views) {
  const ContentPart image{ImageContent{ImageSource::url("i"), std::nullopt}};
  // The image sits between the two texts, so "a\nb" shows that text_content skips other parts and
  // joins the texts with a single newline, adding none for the image.
  const MessageContent parts{std::vector<ContentPart>{ContentPart::text("a"), image, ContentPart::text("b")}};
  EXPECT_EQ(parts.text_content(), "a\nb");
  EXPECT_EQ(parts.image_parts().size(), 1u);
  EXPECT_TRUE(parts.audio_parts().empty());
  EXPECT_EQ(parts.into_parts().size(), 3u);

  // Content with no text part gives nullopt, which callers can tell apart from text that is
  // present but empty.
  const MessageContent only_image{std::vector<ContentPart>{image}};
  EXPECT_EQ(only_image.text_content(), std::nullopt);

  const MessageContent empty_text{std::string()};
  EXPECT_EQ(empty_text.text_content(), "");
  // An empty string still becomes one part, an empty text, rather than an empty list. The ASSERT
  // stops the test before the index below if that changes.
  ASSERT_EQ(empty_text.into_parts().size(), 1u);
  EXPECT_EQ(empty_text.into_parts()[0], ContentPart::text(""));

  // A lone image, not wrapped in a list, is found by image_parts as well, and it has no text.
  const MessageContent single_image{ImageContent{ImageSource::url("i"), "image/png"}};
  EXPECT_EQ(single_image.image_parts().size(), 1u);
  EXPECT_TRUE(single_image.file_parts().empty());
  EXPECT_EQ(single_image.text_content(), std::nullopt);
}

// Only a tool message has a result value. Without a `tool_result` its text serves as the data, and
// the text "42" stays a string instead of being parsed into a number.
TEST(ChatMessage, ToolResultValue) {
  EXPECT_FALSE(ChatMessage::text(Role::User, "x").tool_result_value());

  const auto plain = ChatMessage::text(Role::Tool, "42").tool_result_value();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->data, Json("42"));
  EXPECT_EQ(plain->llm_override, nullptr);

  ChatMessage image_only = ChatMessage::text(Role::Tool, "");
  // Content without any text falls back to an empty string as data, so a tool message still yields
  // a result.
  image_only.content.value = ImageContent{ImageSource::url("u"), std::nullopt};
  EXPECT_EQ(image_only.tool_result_value()->data, Json(""));

  // Once `tool_result` is set it takes precedence and the message text is ignored. The override is
  // reached through a pointer, which is null when there is none; hence the ASSERT before it is
  // followed.
  ChatMessage with_result = ChatMessage::text(Role::Tool, "ignored");
  with_result.tool_result = ToolOutput{Json(7), LlmPayload{payload::Text{"seven"}}};
  const auto view = with_result.tool_result_value();
  EXPECT_EQ(view->data, Json(7));
  ASSERT_NE(view->llm_override, nullptr);
  EXPECT_EQ(view->llm_override->get_if<payload::Text>()->text, "seven");
}

// Changes made to the copy, both inside an existing message and to the tool list, must not show in
// the source.
TEST(ModelRequest, CopiesAreDeepAndKeepUnsetOptions) {
  ModelRequest request;
  request.messages.push_back(ChatMessage::text(Role::User, "hi"));
  // An empty model name is still a set one, and the copy has to keep it apart from unset options
  // such as the temperature.
  request.model = "";
  ModelRequest copy = request;
  copy.messages[0].content.value = std::string("changed");
  copy.tools.push_back(ToolDefinition{"t", "d", Json()});
  EXPECT_EQ(request.messages[0].text(), "hi");
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(copy.model, "");
  EXPECT_FALSE(copy.temperature);

  // The request for a final answer keeps the messages and takes a temperature and a token limit.
  // Tools and the tool choice are left out, so it offers no tools to call.
  const ModelRequest final_request = final_answer_request(request.messages, 0.2f, 64);
  EXPECT_EQ(final_request.messages, request.messages);
  EXPECT_TRUE(final_request.tools.empty());
  EXPECT_EQ(final_request.temperature, 0.2f);
  EXPECT_EQ(final_request.max_tokens, 64u);
  EXPECT_FALSE(final_request.model || final_request.top_p || final_request.tool_choice);
}

// The reference is an ordinary string property plus an extension key that names the kind, in its
// JSON spelling `three_d_model`.
TEST(ToolSchemas, ContentReferences) {
  EXPECT_EQ(codec::to_json_string(content_ref_property(ContentKind::ThreeDModel, "d")),
            R"({"description":"d","type":"string","x-ploven-content-ref":{"kind":"three_d_model"}})");
  // The extra properties already contain an "image" entry. The required reference must win over
  // it, or the schema would list "image" as required and describe it with the plain string
  // "replaced". The other entry, `caption`, is kept but not made required.
  const Json object = content_ref_required_object(
      "image", ContentKind::Image, "d", codec::JsonObject{{"caption", Json(codec::JsonObject{{"type", "string"}})},
                                                         {"image", Json("replaced")}});
  EXPECT_EQ(codec::to_json_string(object),
            R"({"properties":{"caption":{"type":"string"},"image":{"description":"d","type":"string",)"
            R"("x-ploven-content-ref":{"kind":"image"}}},"required":["image"],"type":"object"})");
}

}  // namespace
}  // namespace ploven::llm
