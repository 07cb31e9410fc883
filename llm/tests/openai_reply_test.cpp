// OpenAI-format chat replies and embedding replies, read from byte fixtures.

#include <gtest/gtest.h>

#include "llm/pricing/pricing.h"
#include "llm/providers/openai/openai_format.h"
#include "llm/tests/support/trace_capture.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using codec::JsonObject;
using Clock = std::chrono::steady_clock;

// Reads a reply with a start time of now and a default span, for tests that look at the result and
// not at what is traced.
ModelResponse convert(std::string_view body, ReplyForm form = ReplyForm::Plain) {
  return read_chat_reply(body, form, Clock::now(), tracing::Span());
}

// The display text of the error a reply gives, or "ok".
std::string failure(std::string_view body, ReplyForm form = ReplyForm::Plain) {
  // Other exception types are not caught, so a reply that fails with anything but a ServiceError
  // fails the test instead of passing as a text.
  try {
    convert(body, form);
    return "ok";
  } catch (const ServiceError& e) {
    return e.what();
  }
}

TEST(OpenAiReply, PlainReplyWithToolCallsUsageAndCost) {
  const auto r = convert(R"({"id":"x","model":"gpt-4o-2024-08-06","choices":[
      {"index":0,"message":{"role":"assistant","content":"hi","tool_calls":[
          {"id":"c1","type":"function","function":{"name":"get","arguments":"{\"q\":1}"}},
          {"id":"c2","function":{"name":"bad","arguments":"{\"q\":"}},
          {"id":"c3","function":{"name":"empty","arguments":""}},
          {"id":"c4","function":{"name":"two","arguments":"1 2"}}],
        "reasoning_content":"thought","citations":["https://a"]},"finish_reason":"tool_calls"},
      {"message":{"content":"second"},"finish_reason":"stop"}],
    "usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500,"completion_tokens_details":{"reasoning_tokens":12}}})");
  // The reply holds two choices and the first one is used; "second" appears nowhere in the result.
  EXPECT_EQ(r.content, "hi");
  ASSERT_EQ(r.tool_calls.size(), 4u);
  EXPECT_EQ(r.tool_calls[0], (ToolCall{"c1", "get", JsonObject{{"q", 1}}}));
  // Arguments that are cut off, empty or followed by a second value ("1 2") become null. The call
  // keeps its place in the list and the rest of the reply is still read.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(r.tool_calls[i].arguments.is_null()) << i;
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.model, "gpt-4o-2024-08-06");
  ASSERT_TRUE(r.usage);
  EXPECT_EQ(r.usage->prompt_tokens, 1000u);
  EXPECT_EQ(r.usage->total_tokens, 1500u);
  EXPECT_EQ(r.usage->reasoning_tokens, 0u);  // the plain form ignores the details
  // The body does hold reasoning and citations, but the plain form leaves both out.
  EXPECT_FALSE(r.reasoning);
  EXPECT_TRUE(r.citations.empty());
  ASSERT_TRUE(r.cost);
  // Prices are per million tokens: 1000 prompt tokens at 2.5 give 0.0025 and 500 completion tokens
  // at 10 give 0.005, together 0.0075. The dated model name still finds its price.
  EXPECT_DOUBLE_EQ(*r.cost, 1000 * 2.5 / 1000000 + 500 * 10.0 / 1000000);
  EXPECT_FALSE(r.timing);
  EXPECT_TRUE(r.metadata.is_null());
}

TEST(OpenAiReply, ExtendedFormTakesReasoningCitationsAndReasoningTokens) {
  const auto r = convert(R"({"model":"sonar-pro","choices":[{"message":{"content":null,
      "reasoning_content":"","reasoning":"other",
      "citations":["https://a",{"url":"https://b","title":"B","snippet":3},7,{}]}}],
    "usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"completion_tokens_details":{"reasoning_tokens":12}}})",
                         ReplyForm::Extended);
  EXPECT_FALSE(r.content);
  EXPECT_FALSE(r.finish_reason);
  ASSERT_TRUE(r.reasoning);
  // An empty reasoning_content counts as present, so it wins over "reasoning" and gives a trace
  // with an empty text instead of "other".
  EXPECT_EQ(*r.reasoning, (ReasoningTrace{"", {}, false, {}}));
  EXPECT_EQ(r.usage->reasoning_tokens, 12u);
  ASSERT_EQ(r.citations.size(), 4u);
  // A citation may be any JSON value. A string is taken as the URL, an object gives its members,
  // the number 7 becomes the text "7", and an object without a url gets an empty one.
  EXPECT_EQ(r.citations[0].url, "https://a");
  EXPECT_EQ(r.citations[1].url, "https://b");
  EXPECT_EQ(r.citations[1].title, "B");
  // The snippet was the number 3. A member of the wrong type is left out and the citation is kept.
  EXPECT_FALSE(r.citations[1].snippet);
  EXPECT_EQ(r.citations[2].url, "7");
  EXPECT_EQ(r.citations[3].url, "");
  EXPECT_EQ(r.citations[2].metadata, Json(7));
  EXPECT_EQ(r.citations[3].metadata, Json(JsonObject{}));
  // Just the second citation has a title.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(i != 1 && r.citations[i].title) << i;

  // "reasoning" is used when reasoning_content is missing altogether. Without usage there is
  // nothing to price, so the cost is empty too.
  const auto fallback = convert(R"({"model":"m","choices":[{"message":{"reasoning":"why"}}]})", ReplyForm::Extended);
  EXPECT_EQ(fallback.reasoning->text, "why");
  EXPECT_FALSE(fallback.usage);
  EXPECT_FALSE(fallback.cost);
}

TEST(OpenAiReply, RefusalsAndTheirTexts) {
  const std::string prefix = "completion error: invalid response: serialization error: ";
  // The texts are compared whole, columns included. A missing member is reported at the brace that
  // closes its object: {"choices":[{"message":{}}]} has 28 characters, hence column 28. Reading
  // comes before the check for empty choices, so an empty array with a bad usage gives the usage
  // error. Later choices are checked too, though their content is not used, and so are citations
  // in the plain form.
  const struct {
    const char* body;
    std::string error;
  } cases[] = {
      {R"({"model":"m","choices":[]})", "completion error: invalid response: empty choices array"},
      {R"({"choices":[{"message":{}}]})", prefix + "missing field `model` at line 1 column 28"},
      {R"({"choices":[{"message":{}}],"model":null})", prefix + "invalid type: unit value, expected a string at line 1 column 40"},
      {R"({"error":{"message":"bad"}})", prefix + "missing field `choices` at line 1 column 27"},
      {R"({"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
       prefix + "missing field `total_tokens` at line 1 column 75"},
      {R"({"model":"m","choices":[{"message":{"tool_calls":null}}]})",
       prefix + "invalid type: unit value, expected a sequence at line 1 column 53"},
      {R"({"model":"m","choices":[{"message":{"citations":null}}]})",
       prefix + "invalid type: unit value, expected a sequence at line 1 column 52"},
      {R"({"model":"m","choices":[{"message":{"content":[]}}]})",
       prefix + "invalid type: sequence, expected a string at line 1 column 46"},
      {R"({"model":"m","choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f"}}]}}]})",
       prefix + "missing field `arguments` at line 1 column 83"},
      {R"({"model":"m","choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":{}}}]}}]})",
       prefix + "invalid type: map, expected a string at line 1 column 95"},
      {R"({"model":"m","model":"n","choices":[]})", prefix + "duplicate field `model` at line 1 column 20"},
      {R"({"model":"m","choices":[{"message":{}},{"bad":1}]})", prefix + "missing field `message` at line 1 column 48"},
      {R"({"model":"m","choices":[]} {})", prefix + "trailing characters at line 1 column 28"},
      {"", prefix + "EOF while parsing a value at line 1 column 0"},
      {R"({"model":"m","choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":2,"total_tokens":3}})",
       prefix + "invalid value: integer `-1`, expected u32 at line 1 column 53"},
      {R"({"model":"m","choices":[[]]})", prefix + "invalid length 0, expected struct OaiChoice with 2 elements at line 1 column 26"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.body), c.error) << c.body;
  // 130 nested arrays go past the parser's depth limit, and the answer must be an error and not an
  // exhausted stack. The check leaves the column open.
  const std::string deep = R"({"model":"m","choices":[{"message":{"citations":[)" + std::string(130, '[') +
                           std::string(130, ']') + "]}}]}";
  EXPECT_NE(failure(deep).find("serialization error: recursion limit exceeded at line 1 column"), std::string::npos);
}

TEST(OpenAiReply, NullsPositionalRecordsAndMissingMembers) {
  // A null usage, content or finish reason is absent; positional records may leave defaulted members off.
  const auto r = convert(R"({"model":"m","usage":null,"choices":[[{"content":null},null],[["x"],"stop"]]})");
  EXPECT_FALSE(r.usage);
  EXPECT_FALSE(r.content);
  EXPECT_FALSE(r.finish_reason);
  // Every record is an array here. The outer one holds choices, model and usage; the message holds
  // "hi" and its tool calls; a call holds its id and then the name with the arguments text. In
  // [1,2,3] the last number is the total, and the token details are left off.
  const auto positional = convert(R"([[[["hi",[["c",["f","{}"]]]],"stop"]],"m",[1,2,3]])");
  EXPECT_EQ(positional.content, "hi");
  EXPECT_EQ(positional.tool_calls[0].arguments, Json(JsonObject{}));
  EXPECT_EQ(positional.usage->total_tokens, 3u);
  // An empty content stays an empty text.
  EXPECT_EQ(convert(R"({"model":"m","choices":[{"message":{"content":""}}]})").content, "");
}

TEST(OpenAiReply, SpanFieldsAndCostWithoutPrice) {
  const auto span = PLOVEN_SPAN(tracing::Level::Info, "ploven_llm::providers::openai", "llm.complete");
  {
    const auto r = read_chat_reply(
        R"({"model":"unknown-model","choices":[{"message":{"content":"x"},"finish_reason":"length"}],
            "usage":{"prompt_tokens":7,"completion_tokens":8,"total_tokens":15}})",
        ReplyForm::Plain, Clock::now(), span);
    // Usage is present, but a model without a known price gives an empty cost and not zero.
    EXPECT_FALSE(r.cost);
  }
  ASSERT_NE(span.record(), nullptr);
  const auto fields = span.record()->fields();
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name);
  // The fields are compared in the order they were recorded. The value of duration_ms changes from
  // run to run, so only its name is checked.
  EXPECT_EQ(names, (std::vector<std::string>{"duration_ms", "prompt_tokens", "completion_tokens", "total_tokens", "finish_reason"}));
  EXPECT_EQ(fields[1], (tracing::Field{"prompt_tokens", std::uint64_t{7}}));
  EXPECT_EQ(fields[4], (tracing::Field{"finish_reason", "length"}));
}

TEST(OpenAiEmbeddings, BodyAndReply) {
  // An empty input list is still sent as an empty array.
  EXPECT_EQ(codec::to_json_string(openai_embedding_body("text-embedding-3-small", {})),
            R"({"input":[],"model":"text-embedding-3-small"})");
  EXPECT_EQ(codec::to_json_string(openai_embedding_body("m", {"a", "b"})), R"({"input":["a","b"],"model":"m"})");

  const auto r = read_embedding_reply(R"({"object":"list","model":"e","data":[
      {"embedding":[3],"index":2},{"embedding":[1,2.5],"index":0},{"embedding":[2],"index":1},{"embedding":[4],"index":1}],
      "usage":{"prompt_tokens":8,"total_tokens":8}})");
  // The vectors are sorted by index, 2, 0, 1, 1 becoming 0, 1, 1, 2. The two with index 1 keep
  // their order of arrival, so {2} stays before {4}.
  EXPECT_EQ(r.embeddings, (std::vector<std::vector<float>>{{1.0f, 2.5f}, {2.0f}, {4.0f}, {3.0f}}));
  EXPECT_EQ(r.model, "e");
  ASSERT_TRUE(r.usage);
  EXPECT_EQ(r.usage->prompt_tokens, 8u);
  // Embedding usage has no completion count, so it reads as 0.
  EXPECT_EQ(r.usage->completion_tokens, 0u);
  EXPECT_FALSE(read_embedding_reply(R"({"model":"e","data":[]})").usage);
  // The positional form is data, model, usage; a null usage counts as absent, like a missing one.
  EXPECT_FALSE(read_embedding_reply(R"([[],"e",null])").usage);

  try {
    read_embedding_reply(R"({"data":[]})");
    // Reached when the reply is wrongly accepted; without it the test would pass with no error
    // thrown.
    FAIL();
  } catch (const ServiceError& e) {
    EXPECT_EQ(std::string(e.what()),
              "completion error: invalid response: serialization error: missing field `model` at line 1 column 11");
  }
}

}  // namespace
}  // namespace ploven::llm::providers
