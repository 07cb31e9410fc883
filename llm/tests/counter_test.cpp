/*
 * Checks token counts in two forms, exact counts from a model's tokenizer and estimates from text
 * length, and then the chat window that evicts messages by the estimate. Both forms start from 3
 * tokens for an empty chat and add an overhead and the text per message. The window tests build on
 * those sums, so a change to the estimate shifts the points at which messages are evicted.
 */
#include <gtest/gtest.h>

#include "llm/chat_window.h"
#include "llm/tokens/counter.h"
#include "platform/error/error.h"

namespace ploven::llm {
namespace {

using tokens::TiktokenCounter;

// Starts from an empty text message and swaps in the image, so the message has no text to count.
ChatMessage image_only(Role role) {
  ChatMessage message = ChatMessage::text(role, "");
  message.content.value = ImageContent{ImageSource::url("https://example.com/a.png"), std::nullopt};
  return message;
}

ChatMessage parts(Role role, std::vector<ContentPart> list) {
  ChatMessage message = ChatMessage::text(role, "");
  message.content.value = std::move(list);
  return message;
}

TEST(TiktokenCounter, MessageCountsPerModelFamily) {
  const std::vector<ChatMessage> chat = {ChatMessage::text(Role::System, "You are helpful."),
                                         ChatMessage::text(Role::User, "Hello!")};
  // Token counts of the reference counter: system 1, user 1, "You are helpful." 4, "Hello!" 2.
  EXPECT_EQ(TiktokenCounter("gpt-4o").count_message_tokens(chat), 3u + (3 + 1 + 4) + (3 + 1 + 2));
  EXPECT_EQ(TiktokenCounter("gpt-3.5-turbo").count_message_tokens(chat), 3u + (4 + 1 + 4) + (4 + 1 + 2));
  // A fine-tuned name takes its base model's encoding, but the overhead looks at the whole name.
  EXPECT_EQ(TiktokenCounter("ft:gpt-3.5-turbo:org::id").count_message_tokens(chat), 17u);
  EXPECT_EQ(TiktokenCounter("ft:gpt-3.5-turbo:org::id").encoding_name(), "cl100k_base");
  for (const char* model : {"gpt-4o", "gpt-4", "o3-mini"}) {
    const TiktokenCounter counter(model);
    // An empty chat still costs the 3 priming tokens, which is why remaining_tokens is the context
    // size less 3.
    EXPECT_EQ(counter.count_message_tokens({}), 3u);
    EXPECT_EQ(counter.remaining_tokens({}), counter.context_size() - 3);
  }
}

TEST(TiktokenCounter, ToolTrafficCountsButNamesDoNot) {
  const TiktokenCounter counter("gpt-4o");
  ChatMessage call = ChatMessage::text(Role::Assistant, "");
  codec::JsonObject arguments;
  arguments["city"] = codec::Json(std::string("Paris"));
  // The id "call_1" has no share in the sum below; the function name and the arguments as JSON
  // text do.
  call.tool_calls.push_back(ToolCall{"call_1", "get_weather", codec::Json(std::move(arguments))});
  // overhead 3, "assistant" 1, "" 0, "get_weather" 2, {"city":"Paris"} 5, priming 3
  EXPECT_EQ(counter.count_message_tokens({&call, 1}), 14u);
  ChatMessage answer = ChatMessage::text(Role::Tool, "ab\ncd");
  answer.tool_call_id = "call_1";
  // The sum is 3 overhead, 1 for the role, 3 for the text, 3 for tool_call_id and 3 priming.
  // Setting a name afterwards leaves it at 13.
  EXPECT_EQ(counter.count_message_tokens({&answer, 1}), 3u + 1 + 3 + 3 + 3);
  answer.name = "a rather long name that would cost several tokens";
  EXPECT_EQ(counter.count_message_tokens({&answer, 1}), 13u);
  const ChatMessage image = image_only(Role::User);
  EXPECT_EQ(counter.count_message_tokens({&image, 1}), 3u + 1 + 3);
}

TEST(TiktokenCounter, SpecialTokensAndContextSizes) {
  // The text of a special token counts as that single token and is not split like ordinary text.
  EXPECT_EQ(TiktokenCounter("gpt-4").count_tokens("<|endoftext|>"), 1u);
  // This name also begins with "gpt-4", so the more specific entry has to win over the plain gpt-4
  // size.
  EXPECT_EQ(TiktokenCounter("gpt-4.1-mini").context_size(), 1048576u);
  EXPECT_EQ(TiktokenCounter("gpt-4o-mini").context_size(), 128000u);
  EXPECT_EQ(TiktokenCounter("gpt-4").context_size(), 128000u);
  EXPECT_EQ(TiktokenCounter("o3-mini").context_size(), 200000u);
}

TEST(TiktokenCounter, UnknownModelsAreUnsupported) {
  try {
    // The constructor has to throw; if it returns, FAIL ends the test.
    TiktokenCounter counter("no-such-model");
    FAIL() << "built a counter for an unknown model";
  } catch (const ServiceError& error) {
    EXPECT_EQ(std::string(error.what()),
              "unsupported: Unknown model for token counting: no-such-model: No tokenizer found for model no-such-model");
  }
}

TEST(EstimateMessageTokens, ThreePlusFourAndTheTextPerMessage) {
  const std::vector<ChatMessage> chat = {ChatMessage::text(Role::System, "You are helpful."),
                                         ChatMessage::text(Role::User, "Hello!")};
  // Text length is divided by 3.5 and rounded up: 16 / 3.5 gives 5 and 6 / 3.5 gives 2, so 3 + (4
  // + 5) + (4 + 2) = 18.
  EXPECT_EQ(tokens::estimate_message_tokens(chat, 3.5), 18u);
  EXPECT_EQ(tokens::estimate_message_tokens({}, 3.5), 3u);
  const ChatMessage image = image_only(Role::User);
  EXPECT_EQ(tokens::estimate_message_tokens({&image, 1}, 3.5), 7u);
  // Dividing by zero gives infinity, and the total has to stay at the maximum and not wrap when
  // the fixed parts are added.
  EXPECT_EQ(tokens::estimate_message_tokens(chat, 0.0), std::numeric_limits<std::uint64_t>::max());
}

TEST(ChatWindow, EstimatesAndEvictsOldestNonSystemMessages) {
  ChatWindow window(4096);
  EXPECT_EQ(window.token_count(), 3u);
  EXPECT_EQ(window.remaining_tokens(), 4093u);
  window.fit(ChatMessage::text(Role::System, "You are helpful."));
  window.fit(ChatMessage::text(Role::User, "Hello!"));
  EXPECT_EQ(window.token_count(), 18u);
  EXPECT_EQ(window.remaining_tokens(), 4078u);

  ChatWindow small(10);
  small.fit(ChatMessage::text(Role::User, "hello"));
  EXPECT_EQ(small.token_count(), 9u);
  // "hello" costs 4 + 2 and "hi" 4 + 1, so both would need 3 + 6 + 5 = 14 of 10. The older one
  // goes and 8 remain.
  small.fit(ChatMessage::text(Role::User, "hi"));
  ASSERT_EQ(small.messages().size(), 1u);
  EXPECT_EQ(small.messages()[0].text(), "hi");
  EXPECT_EQ(small.token_count(), 8u);

  ChatWindow tiny(5);
  // Even alone the message needs 3 + 4 + 1 = 8 of 5, so fit evicts the message it has just added.
  tiny.fit(ChatMessage::text(Role::User, "hi"));
  EXPECT_TRUE(tiny.messages().empty());
  tiny.fit(ChatMessage::text(Role::System, std::string(100, 's')));
  tiny.fit(ChatMessage::text(Role::User, "x"));
  ASSERT_EQ(tiny.messages().size(), 1u);  // over budget with only the system message, which stays
  EXPECT_EQ(tiny.messages()[0].role, Role::System);
  // The system message alone puts the count at 3 + 4 + 29 = 36, above the limit of 5. The result
  // is held at 0, since an unsigned difference would wrap.
  EXPECT_EQ(tiny.remaining_tokens(), 0u);
  // clear drops system messages too, which eviction does not.
  tiny.clear();
  EXPECT_EQ(tiny.token_count(), 3u);
  EXPECT_EQ(ChatWindow(2).remaining_tokens(), 0u);
}

TEST(ChatWindow, EvictionKeepsSystemMessagesInPlace) {
  // One less than the four messages need: 3 + 10 + 6 + 8 + 13 = 40. Evicting the first brings the
  // count to 30, so the loss stops there.
  ChatWindow window(39);
  window.fit(ChatMessage::text(Role::User, "first user message"));  // 4 + 6
  window.fit(ChatMessage::text(Role::System, "rules"));              // 4 + 2
  window.fit(ChatMessage::text(Role::Assistant, "an answer here"));  // 4 + 4
  window.fit(ChatMessage::text(Role::User, "and a long follow-up question"));  // 4 + 9: evicts the first
  ASSERT_EQ(window.messages().size(), 3u);
  EXPECT_EQ(window.messages()[0].role, Role::System);
  EXPECT_EQ(window.messages()[1].text(), "an answer here");
  EXPECT_EQ(window.token_count(), 3u + 6 + 8 + 13);
  // Too large for the window by itself, so the other user and assistant messages go first, then
  // this one, and the system message is left.
  window.fit(ChatMessage::text(Role::User, std::string(100000, 'x')));
  ASSERT_EQ(window.messages().size(), 1u);
  EXPECT_EQ(window.messages()[0].role, Role::System);
}

TEST(ChatWindow, TextOfPartsIsJoinedAndMultiByteTextCountsBytes) {
  ChatWindow window(1000);
  // The text parts are joined with a line break and the image adds nothing: 5 / 3.5 rounds up to
  // 2.
  window.fit(parts(Role::User, {ContentPart::text("ab"), ContentPart::text("cd"),
                                ContentPart{ImageContent{ImageSource::url("u"), std::nullopt}}}));
  EXPECT_EQ(window.token_count(), 3u + 4 + 2);  // "ab\ncd": 5 bytes
  window.clear();
  // Seven characters of two bytes each: 14 / 3.5 is exactly 4, where counting characters would
  // give 2.
  window.fit(ChatMessage::text(Role::User, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"));  // 14 bytes
  EXPECT_EQ(window.token_count(), 3u + 4 + 4);
  window.clear();
  window.fit(image_only(Role::User));
  EXPECT_EQ(window.token_count(), 7u);
}

}  // namespace
}  // namespace ploven::llm
