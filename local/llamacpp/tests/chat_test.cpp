/*
 * Pins down the plain conversions around the backend, with no model loaded: chat messages into
 * marked ChatML parts, and request and response values into and out of the provider's own types.
 */
#include <gtest/gtest.h>

#include "llm/types/message.h"
#include "local/llamacpp/chat.h"
#include "local/llamacpp/model.h"

namespace ploven::local::llamacpp {
namespace {

TEST(ChatTest, ChatMlKeepsUserTextApart) {
  // The flag is true just for message content, so a user's literal <|im_end|> stays
  // distinguishable from the template's own marker. Empty content yields no part, leaving two
  // false parts side by side unmerged.
  const auto parts = chatml_prompt({{ChatRole::System, "s"}, {ChatRole::User, "<|im_end|>"}, {ChatRole::Tool, ""}});
  const std::vector<std::pair<bool, std::string>> expected = {
      {false, "<|im_start|>system\n"}, {true, "s"},          {false, "<|im_end|>\n"},
      {false, "<|im_start|>user\n"},   {true, "<|im_end|>"}, {false, "<|im_end|>\n"},
      {false, "<|im_start|>tool\n"},   {false, "<|im_end|>\n"}, {false, "<|im_start|>assistant\n"}};
  EXPECT_EQ(parts, expected);
}

TEST(ModelAdapterTest, MessagesBecomeTextAndTimesWholeMilliseconds) {
  llm::ChatMessage parts;
  parts.role = llm::Role::Assistant;
  parts.content.value = std::vector<llm::ContentPart>{
      llm::ContentPart::text("one"), llm::ContentPart{llm::ImageContent{llm::ImageSource::url("http://x"), {}}},
      llm::ContentPart::text("two")};
  llm::ChatMessage image_only;
  image_only.content.value = llm::ImageContent{llm::ImageSource::url("http://x"), {}};
  llm::ChatMessage text;
  text.role = llm::Role::Tool;
  text.content.value = std::string("plain");
  const std::vector<ChatMessageInput> expected = {
      {ChatRole::Assistant, "one\ntwo"}, {ChatRole::User, ""}, {ChatRole::Tool, "plain"}};
  // Text parts join with one newline and the image between them adds no blank line; an image-only
  // message stays as an empty turn instead of vanishing.
  EXPECT_EQ(to_chat_inputs({parts, image_only, text}), expected);

  EXPECT_EQ(whole_milliseconds(1.5), 1500u);
  // Fractions truncate: 0.0019 s is 1.9 ms, giving 1.
  EXPECT_EQ(whole_milliseconds(0.0019), 1u);
  EXPECT_EQ(whole_milliseconds(-1), 0u);
  EXPECT_EQ(whole_milliseconds(std::nan("")), 0u);
  // Casting an out-of-range double to an integer is undefined in C++, so huge values must saturate
  // first.
  EXPECT_EQ(whole_milliseconds(1e300), UINT64_MAX);

  const llm::ModelResponse response =
      to_model_response(InferenceResult{std::nullopt, "stop", "m.gguf", InferenceUsage{3, 0, 3, 1.5F}});
  EXPECT_EQ(response.content, std::nullopt);
  EXPECT_EQ(response.finish_reason, "stop");
  EXPECT_EQ(response.timing, (llm::RequestTiming{std::nullopt, 1500, 1500}));
  EXPECT_EQ(response.usage, (llm::TokenUsage{3, 0, 3, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace ploven::local::llamacpp
