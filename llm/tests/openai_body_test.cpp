// The OpenAI chat body and its Azure and OpenAI-compatible variants, compared byte for byte.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/content/warnings.h"
#include "llm/providers/openai/openai_format.h"
#include "llm/tests/support/trace_capture.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using codec::JsonObject;

std::string text_of(const Json& value) { return codec::to_json_string(value); }

ChatMessage user(MessageContent content) { return ChatMessage{Role::User, std::move(content), {}, {}, {}, {}}; }

ChatMessage tool_message(ToolOutput output, std::string call_id = "c1") {
  return ChatMessage{Role::Tool, {std::string()}, std::move(call_id), {}, {}, std::move(output)};
}

std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (const auto& e : testing::trace_capture().events()) {
    if (e.target == kOpenAiFormatTarget) out.push_back(e.message);
  }
  return out;
}

TEST(OpenAiChatBody, EmptyRequestCarriesModelMessagesAndStream) {
  EXPECT_EQ(text_of(openai_build_chat_body("gpt-4.1", ModelRequest{}, false)),
            R"({"messages":[],"model":"gpt-4.1","stream":false})");
  ModelRequest request;
  request.model = "o3";
  EXPECT_EQ(text_of(openai_build_chat_body("gpt-4.1", request, true)), R"({"messages":[],"model":"o3","stream":true})");
}

TEST(OpenAiChatBody, EveryMemberInKeyOrder) {
  ModelRequest request;
  request.messages.push_back(ChatMessage::text(Role::System, "be brief"));
  request.tools.push_back(ToolDefinition{"get", "fetch", JsonObject{{"type", "object"}}});
  request.temperature = 0.7f;
  request.max_tokens = 0;
  request.top_p = 1.0f;
  request.response_format = JsonObject{{"type", "json_object"}};
  request.modalities = std::vector<std::string>{"text", "image"};
  request.image_config = JsonObject{{"size", "1k"}};
  request.audio_config = Json();
  request.tool_choice = Json("any");
  EXPECT_EQ(text_of(openai_build_chat_body("m", request, false)),
            R"({"audio":null,"image_config":{"size":"1k"},"max_completion_tokens":0,)"
            R"("messages":[{"content":"be brief","role":"system"}],"modalities":["text","image"],"model":"m",)"
            R"("response_format":{"json_schema":{"name":"structured_output","schema":{"type":"json_object"},"strict":true},"type":"json_schema"},)"
            R"("stream":false,"temperature":0.699999988079071,"tool_choice":"required",)"
            R"("tools":[{"function":{"description":"fetch","name":"get","parameters":{"type":"object"}},"type":"function"}],"top_p":1.0})");

  // Azure: no model, no media options; compatible services: "max_tokens".
  EXPECT_EQ(text_of(azure_chat_body(request, true)),
            R"({"max_completion_tokens":0,"messages":[{"content":"be brief","role":"system"}],)"
            R"("response_format":{"json_schema":{"name":"structured_output","schema":{"type":"json_object"},"strict":true},"type":"json_schema"},)"
            R"("stream":true,"temperature":0.699999988079071,"tool_choice":"required",)"
            R"("tools":[{"function":{"description":"fetch","name":"get","parameters":{"type":"object"}},"type":"function"}],"top_p":1.0})");
  const std::string compat = text_of(openai_chat_request_body("m", request, false));
  EXPECT_NE(compat.find(R"("image_config":{"size":"1k"},"max_tokens":0,"messages")"), std::string::npos) << compat;
  EXPECT_EQ(compat.find("max_completion_tokens"), std::string::npos);
}

TEST(OpenAiChatBody, NumbersAndOptions) {
  ModelRequest request;
  request.temperature = std::numeric_limits<float>::quiet_NaN();
  request.top_p = 1.0f;
  request.tool_choice = Json("auto");
  EXPECT_EQ(text_of(openai_build_chat_body("m", request, false)),
            R"({"messages":[],"model":"m","stream":false,"temperature":null,"tool_choice":"auto","top_p":1.0})");
  request.response_format = Json();
  request.modalities = std::vector<std::string>{};
  request.temperature = 1.0f;
  EXPECT_EQ(text_of(openai_build_chat_body("m", request, false)),
            R"({"messages":[],"modalities":[],"model":"m",)"
            R"("response_format":{"json_schema":{"name":"structured_output","schema":null,"strict":true},"type":"json_schema"},)"
            R"("stream":false,"temperature":1.0,"tool_choice":"auto","top_p":1.0})");
  const Json schema = JsonObject{{"json_schema", JsonObject{{"name", "x"}}}, {"type", "json_schema"}};
  EXPECT_EQ(openai_response_format(schema), schema);
}

TEST(OpenAiChatBody, ToolChoiceTable) {
  const struct {
    Json input;
    std::optional<std::string> output;
  } cases[] = {
      {Json("auto"), R"("auto")"},
      {Json("none"), R"("none")"},
      {Json("required"), R"("required")"},
      {Json("any"), R"("required")"},
      {Json("Auto"), std::nullopt},
      {Json(JsonObject{{"type", "function"}, {"x", 1}}), R"({"type":"function","x":1})"},
      {Json(JsonObject{{"name", "f"}}), R"({"function":{"name":"f"},"type":"function"})"},
      {Json(JsonObject{{"name", 3}}), std::nullopt},
      {Json(JsonObject{}), std::nullopt},
      {Json(), std::nullopt},
      {Json(true), std::nullopt},
      {Json(4), std::nullopt},
      {Json(Json::Array{Json("auto")}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = openai_tool_choice(c.input);
    EXPECT_EQ(got ? std::optional<std::string>(text_of(*got)) : std::nullopt, c.output) << text_of(c.input);
  }
}

TEST(OpenAiChatBody, AssistantToolCallsAndToolMessages) {
  ModelRequest request;
  ChatMessage empty_call = ChatMessage::text(Role::Assistant, "");
  empty_call.tool_calls.push_back(ToolCall{"c1", "get", JsonObject{{"q", "a b"}}});
  ChatMessage text_call = ChatMessage::text(Role::Assistant, "let me see");
  text_call.tool_calls.push_back(ToolCall{"c2", "echo", Json("plain")});
  request.messages = {empty_call, text_call};
  EXPECT_EQ(text_of(openai_build_chat_body("m", request, false)),
            R"({"messages":[)"
            R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":\"a b\"}","name":"get"},"id":"c1","type":"function"}]},)"
            R"({"content":"let me see","role":"assistant","tool_calls":[{"function":{"arguments":"\"plain\"","name":"echo"},"id":"c2","type":"function"}]}],)"
            R"("model":"m","stream":false})");
}

TEST(OpenAiChatBody, ToolResultOverrides) {
  const auto body_of = [](ChatMessage message, auto writer) {
    ModelRequest request;
    request.messages.push_back(std::move(message));
    return text_of(writer(request));
  };
  const auto openai = [](const ModelRequest& r) { return openai_build_chat_body("m", r, false); };
  const auto compat = [](const ModelRequest& r) { return openai_chat_request_body("m", r, false); };
  const auto azure = [](const ModelRequest& r) { return azure_chat_body(r, false); };

  // Parts: texts joined by a newline, the image in a user message after the tool message.
  ToolOutput parts{JsonObject{{"ok", true}},
                   LlmPayload{payload::Parts{{ContentPart::text("A"), ContentPart{ImageContent{ImageSource::url("https://x/i.png"), {}}},
                                              ContentPart::text("B")}}}};
  EXPECT_EQ(body_of(tool_message(parts), openai),
            R"({"messages":[{"content":"A\nB","role":"tool","tool_call_id":"c1"},)"
            R"({"content":[{"image_url":{"url":"https://x/i.png"},"type":"image_url"}],"role":"user"}],"model":"m","stream":false})");

  // provider_raw: raw only for the writer's own provider, else the data's text.
  const auto raw_for = [](ProviderId id) {
    return ToolOutput{JsonObject{{"d", 1}}, LlmPayload{payload::ProviderRaw{id, Json("raw text")}}};
  };
  const std::string data_text = R"({"content":"{\"d\":1}","role":"tool","tool_call_id":"c1"})";
  const std::string raw_text = R"({"content":"raw text","role":"tool","tool_call_id":"c1"})";
  EXPECT_NE(body_of(tool_message(raw_for(ProviderId::Anthropic)), openai).find(data_text), std::string::npos);
  EXPECT_NE(body_of(tool_message(raw_for(ProviderId::OpenAi)), openai).find(raw_text), std::string::npos);
  EXPECT_NE(body_of(tool_message(raw_for(ProviderId::OpenAi)), compat).find(data_text), std::string::npos);
  EXPECT_NE(body_of(tool_message(raw_for(ProviderId::OpenAiCompat)), compat).find(raw_text), std::string::npos);
  EXPECT_NE(body_of(tool_message(raw_for(ProviderId::Azure)), azure).find(raw_text), std::string::npos);

  // Other overrides and results without one.
  const struct {
    ToolOutput output;
    std::string content;
  } cases[] = {
      {ToolOutput{Json(1), LlmPayload{payload::Text{"seen"}}}, "seen"},
      {ToolOutput{Json(1), LlmPayload{payload::Json{Json("s")}}}, "s"},
      {ToolOutput{Json(1), LlmPayload{payload::Json{JsonObject{{"k", Json::Array{1, 2}}}}}}, R"({"k":[1,2]})"},
      {ToolOutput{Json("just text"), {}}, "just text"},
      {ToolOutput{Json(), {}}, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openai_tool_result_content(tool_message(c.output), ProviderId::OpenAi).text, c.content);
  }

  // No tool result: the message's own content; a single image goes to a user message.
  ChatMessage image_only{Role::Tool, {ImageContent{ImageSource::base64("QUJD"), std::string("image/jpeg")}}, "c9", {}, {}, {}};
  EXPECT_EQ(body_of(image_only, openai),
            R"({"messages":[{"content":"","role":"tool","tool_call_id":"c9"},)"
            R"({"content":[{"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"}],"role":"user"}],"model":"m","stream":false})");
  // Extra parts that all drop give no user message.
  ChatMessage video_only{Role::Tool, {std::vector<ContentPart>{ContentPart{VideoContent{ImageSource::url("u"), {}, {}}}}}, "c3", {}, {}, {}};
  EXPECT_EQ(body_of(video_only, openai),
            R"({"messages":[{"content":"","role":"tool","tool_call_id":"c3"}],"model":"m","stream":false})");
  // A message that is not a tool message has no tool-result text.
  EXPECT_EQ(openai_tool_result_content(ChatMessage::text(Role::User, "hi"), ProviderId::OpenAi).text, "");
}

TEST(OpenAiChatBody, ContentPartsAndDroppedContent) {
  const auto part_text = [](ContentPart part) {
    const auto value = openai_chat_content(part);
    return value ? text_of(*value) : std::string("dropped");
  };
  EXPECT_EQ(part_text(ContentPart::text("hi")), R"({"text":"hi","type":"text"})");
  EXPECT_EQ(part_text(ContentPart{ImageContent{ImageSource::base64("AAA"), {}}}),
            R"({"image_url":{"url":"data:image/png;base64,AAA"},"type":"image_url"})");
  EXPECT_EQ(part_text(ContentPart{FileContent{ImageSource::base64("JVBE"), "application/pdf", "a.pdf"}}),
            R"({"image_url":{"url":"data:application/pdf;base64,JVBE"},"type":"image_url"})");
  EXPECT_EQ(part_text(ContentPart{FileContent{ImageSource::url("https://x/a.pdf"), "application/pdf", {}}}),
            R"({"image_url":{"url":"https://x/a.pdf"},"type":"image_url"})");
  EXPECT_EQ(part_text(ContentPart{AudioContent{ImageSource::base64("UklG"), std::string("audio/wav"), {}}}),
            R"({"input_audio":{"data":"UklG","format":"wav"},"type":"input_audio"})");
  EXPECT_EQ(part_text(ContentPart{AudioContent{ImageSource::base64("UklG"), {}, {}}}),
            R"({"input_audio":{"data":"UklG","format":"mp3"},"type":"input_audio"})");
  EXPECT_EQ(part_text(ContentPart{AudioContent{ImageSource::base64("UklG"), std::string("audio/"), {}}}),
            R"({"input_audio":{"data":"UklG","format":""},"type":"input_audio"})");
  EXPECT_TRUE(warnings().empty());

  EXPECT_EQ(part_text(ContentPart{ImageContent{ImageSource::file("/tmp/a.png"), {}}}), "dropped");
  EXPECT_EQ(part_text(ContentPart{FileContent{ImageSource::file("/tmp/a.pdf"), "application/pdf", {}}}), "dropped");
  EXPECT_EQ(part_text(ContentPart{AudioContent{ImageSource::file("/tmp/a.mp3"), {}, {}}}), "dropped");
  EXPECT_EQ(part_text(ContentPart{AudioContent{ImageSource::url("https://x/a.mp3"), {}, {}}}), "dropped");
  EXPECT_EQ(part_text(ContentPart{VideoContent{ImageSource::base64("AAA"), {}, {}}}), "dropped");
  const std::string local = "openai-compat: local file source is not supported \xE2\x80\x94 use a URL or base64 source instead; ";
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            local + "image content dropped.", local + "file content dropped.",
                            local + "audio content dropped.",
                            "openai-compat: audio URL inputs are not supported; pass base64 data via "
                            "AudioContent::from_base64 instead. Audio content dropped.",
                            "openai-compat: video chat input is not supported by this provider; video content dropped."}));
  for (const auto& e : testing::trace_capture().events()) {
    if (e.target == kOpenAiFormatTarget) {
      EXPECT_TRUE(e.fields.empty());
    }
  }

  // Provider files (any provider's, OpenAI's included) and handles are reported by the content warnings.
  testing::trace_capture().clear();
  EXPECT_EQ(part_text(ContentPart{ImageContent{ImageSource{source::ProviderFile{ProviderId::OpenAi, "file-1"}}, {}}}), "dropped");
  EXPECT_EQ(part_text(ContentPart{AudioContent{ImageSource{source::Handle{ContentHandle{"h", ContentKind::Audio, {}, {}, {}}}}, {}, {}}}),
            "dropped");
  const auto events = testing::trace_capture().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, content::kWarningTarget);
  EXPECT_EQ(events[0].fields.back(), (tracing::Field{"kind", "image"}));
  EXPECT_EQ(events[1].fields.back(), (tracing::Field{"kind", "audio"}));
}

TEST(OpenAiChatBody, MessageContentForms) {
  ModelRequest request;
  request.messages.push_back(user({ImageContent{ImageSource::file("/a.png"), {}}}));
  request.messages.push_back(user({std::vector<ContentPart>{ContentPart::text("look"), ContentPart{VideoContent{ImageSource::url("v"), {}, {}}}}}));
  ChatMessage named = ChatMessage::text(Role::User, "hi");
  named.name = "bob";  // never sent
  request.messages.push_back(named);
  EXPECT_EQ(text_of(openai_build_chat_body("m", request, false)),
            R"({"messages":[{"content":[],"role":"user"},{"content":[{"text":"look","type":"text"}],"role":"user"},)"
            R"({"content":"hi","role":"user"}],"model":"m","stream":false})");
  EXPECT_EQ(warnings().size(), 2u);
}

TEST(OpenAiChatBody, SplitTextParts) {
  const auto split = split_text_parts({ContentPart::text("a"), ContentPart{ImageContent{ImageSource::url("u"), {}}},
                                       ContentPart::text(""), ContentPart::text("b")});
  EXPECT_EQ(split.text, "a\n\nb");
  ASSERT_EQ(split.extra_parts.size(), 1u);
  EXPECT_EQ(split.extra_parts[0].kind(), ContentPart::Kind::Image);
  EXPECT_EQ(payload_value_text(Json("x\"y")), "x\"y");
  EXPECT_EQ(payload_value_text(JsonObject{{"b", 1}, {"a", Json::Array{}}}), R"({"a":[],"b":1})");
}

}  // namespace
}  // namespace ploven::llm::providers
