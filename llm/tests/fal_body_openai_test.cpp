// The OpenAI-format bodies of fal's language-model endpoints: chat completions and Responses.
#include <gtest/gtest.h>

#include <limits>

#include "llm/providers/fal/fal_body.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using codec::parse_json;
using K = FalLlmEndpoint::Kind;

std::string text(const Json& value) { return codec::to_json_string(value); }

ChatMessage tool_message(std::optional<std::string> call_id, std::string result) {
  ChatMessage message = ChatMessage::text(Role::Tool, std::move(result));
  message.tool_call_id = std::move(call_id);
  return message;
}

ModelRequest conversation() {
  ModelRequest request;
  ChatMessage assistant = ChatMessage::text(Role::Assistant, "calling");
  assistant.tool_calls = {ToolCall{"c1", "lookup", parse_json(R"({"q": "x"})")}};
  request.messages = {ChatMessage::text(Role::System, "sys"), ChatMessage::text(Role::User, "hi"), assistant,
                      tool_message("c1", "found"), tool_message(std::nullopt, "orphan")};
  request.tools = {ToolDefinition{"lookup", "Looks up", parse_json(R"({"type": "object"})")}};
  return request;
}

TEST(FalOpenAiBodies, ChatBody) {
  FalLlmSettings settings{"provider/model", {K::OpenAiChat}, true};
  ModelRequest request = conversation();
  request.temperature = std::numeric_limits<float>::quiet_NaN();
  request.max_tokens = 9;
  request.top_p = 0.25F;
  request.tool_choice = Json("auto");
  request.response_format = parse_json(R"({"type": "json_object"})");
  EXPECT_EQ(text(build_llm_body(settings, request, {K::OpenAiChat})),
            R"({"max_tokens":9,"messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"},)"
            R"({"content":"calling","role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":\"x\"}","name":"lookup"},"id":"c1","type":"function"}]},)"
            R"({"content":"found","role":"tool","tool_call_id":"c1"},{"content":"orphan","role":"tool"}],)"
            R"("model":"provider/model","response_format":{"type":"json_object"},"temperature":null,"tool_choice":"auto",)"
            R"("tools":[{"function":{"description":"Looks up","name":"lookup","parameters":{"type":"object"}},"type":"function"}],"top_p":0.25})");
  ModelRequest plain;
  plain.messages = {ChatMessage::text(Role::User, "x")};
  plain.model = "req/model";
  EXPECT_EQ(text(fal_openai_chat_body(settings, plain)), R"({"messages":[{"content":"x","role":"user"}],"model":"req/model"})");
  EXPECT_EQ(text(build_llm_body(settings, plain, {K::OpenAiEmbeddings})), text(fal_openai_chat_body(settings, plain)));
}

TEST(FalOpenAiBodies, ResponsesBody) {
  FalLlmSettings settings{"m", {K::OpenAiResponses}, true};
  ModelRequest request = conversation();
  request.max_tokens = 5;
  request.top_p = 0.5F;
  request.temperature = 1.0F;
  request.tool_choice = Json("any");
  EXPECT_EQ(text(build_llm_body(settings, request, {K::OpenAiResponses})),
            R"({"input":[{"content":[{"text":"sys","type":"input_text"}],"role":"system"},)"
            R"({"content":[{"text":"hi","type":"input_text"}],"role":"user"},)"
            R"({"content":[{"text":"calling","type":"output_text"}],"role":"assistant"},)"
            R"({"arguments":"{\"q\":\"x\"}","call_id":"c1","name":"lookup","type":"function_call"},)"
            R"({"call_id":"c1","output":"found","type":"function_call_output"},)"
            R"({"call_id":"","output":"orphan","type":"function_call_output"}],)"
            R"("max_output_tokens":5,"model":"m","temperature":1.0,"tool_choice":"required",)"
            R"("tools":[{"description":"Looks up","name":"lookup","parameters":{"type":"object"},"type":"function"}]})");
  const struct {
    const char* choice;
    const char* written;  // nullptr: no "tool_choice"
  } choices[] = {
      {R"("none")", R"("none")"},
      {R"("required")", R"("required")"},
      {R"("other")", nullptr},
      {R"({"name": "f"})", R"({"name":"f","type":"function"})"},
      {R"({"type": "function", "name": "g"})", R"({"name":"g","type":"function"})"},
      {R"({"name": 3})", nullptr},
      {"7", nullptr},
  };
  for (const auto& c : choices) {
    ModelRequest one;
    one.tool_choice = parse_json(c.choice);
    const Json body = fal_responses_body(settings, one);
    const Json* written = body.as_object().find("tool_choice");
    if (c.written == nullptr) {
      EXPECT_EQ(written, nullptr) << c.choice;
    } else {
      ASSERT_NE(written, nullptr) << c.choice;
      EXPECT_EQ(text(*written), c.written);
    }
  }
  ModelRequest image;
  ChatMessage single;
  single.content.value = ImageContent{ImageSource::url("http://i"), std::nullopt};
  image.messages = {single};
  EXPECT_EQ(text(fal_responses_body(settings, image)),
            R"({"input":[{"content":[{"image_url":"http://i","type":"input_image"}],"role":"user"}],"model":"m"})");
}

}  // namespace
}  // namespace ploven::llm::providers
