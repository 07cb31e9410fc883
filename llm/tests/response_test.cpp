/*
 * Pins the JSON forms of model responses, their usage, timing, citation and media records, and the
 * mapping of provider finish strings. Documents are read as objects or positional arrays and
 * written back through the codec, and the expected text fixes which fields may be absent, which
 * are required and which are left out when empty. Tables of refused inputs compare the exact error
 * message, so a change in wording or in the order of checks fails here. The tests share no state
 * and can run in any order.
 */
#include "llm/types/response.h"

#include <gtest/gtest.h>

#include <limits>

#include "llm/tests/support/round_trip.h"
#include "llm/types/response_codec.h"

namespace ploven::llm {
namespace {

using codec::Json;
using testing::round_trip;

TEST(ModelResponse, ReadsFromJson) {
  const ModelResponse minimal = codec::read_json_text<ModelResponse>(R"({"model":"m"})");
  EXPECT_EQ(minimal.model, "m");
  EXPECT_FALSE(minimal.content || minimal.usage || minimal.reasoning || minimal.cost || minimal.timing);
  EXPECT_TRUE(minimal.tool_calls.empty() && minimal.citations.empty() && minimal.images.empty());
  EXPECT_TRUE(minimal.metadata.is_null());

  // Fields are taken by position. The array may end after the seventh element, the model, because
  // the later ones have defaults.
  const ModelResponse positional = codec::read_json_text<ModelResponse>(R"(["hi",[],null,[],[],null,"m"])");
  EXPECT_EQ(positional.content, "hi");
  EXPECT_EQ(positional.model, "m");

  const ModelResponse full = codec::read_json_text<ModelResponse>(
      R"({"model":"m","cost":2,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},)"
      R"("timing":{"total_ms":12},"reasoning":{"text":"t","redacted":false},"finish_reason":"stop",)"
      R"("citations":[{"url":"u"}],"artifacts":[{"kind":"markdown","content":"# x"}],)"
      R"("images":[{"media":{"media_type":{"type":"png"},"metadata":null},"width":2}],"metadata":{"b":1,"a":2}})");
  EXPECT_EQ(full.cost, 2.0);
  // The last four counters were not in the document and default to zero.
  EXPECT_EQ(full.usage, (TokenUsage{1, 2, 3, 0, 0, 0, 0}));
  EXPECT_EQ(full.timing, (RequestTiming{std::nullopt, std::nullopt, 12}));
  ASSERT_EQ(full.images.size(), 1u);
  EXPECT_EQ(full.images[0].width, 2u);
  // Keys of a free-form JSON value come out sorted, not in the order they were read.
  EXPECT_EQ(codec::to_json_string(full.metadata), R"({"a":2,"b":1})");

  // Field names are case-sensitive, so `Model` counts as missing. A bad value is reported before a
  // missing field: the negative token count wins although that document has no model either.
  // Integers are not coerced, so 3.0 is refused, and 4294967296 is one more than a u32 can hold.
  const struct {
    const char* in;
    const char* error;
  } refusals[] = {
      {R"({})", "missing field `model`"},
      {R"({"content":"hi"})", "missing field `model`"},
      {R"({"Model":"m"})", "missing field `model`"},
      {R"({"model":null})", "invalid type: unit value, expected a string"},
      {R"({"usage":{"prompt_tokens":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"model":"m","tool_calls":null})", "invalid type: unit value, expected a sequence"},
      {R"({"model":"m","usage":{"prompt_tokens":1,"completion_tokens":2}})", "missing field `total_tokens`"},
      {R"({"model":"m","usage":{"total_tokens":3}})", "missing field `prompt_tokens`"},
      {R"({"model":"m","usage":{"prompt_tokens":4294967296,"completion_tokens":0,"total_tokens":0}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"model":"m","usage":{"prompt_tokens":3.0,"completion_tokens":0,"total_tokens":0}})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"model":"m","timing":{"queue_ms":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"model":"m","reasoning":{"text":"t"}})", "missing field `redacted`"},
      {R"({"model":"m","reasoning":{"text":"t","redacted":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"model":"m","citations":[{"title":"x"}]})", "missing field `url`"},
      {R"(["hi",[],null,[],[],null])", "invalid length 6, expected struct ModelResponse with 14 elements"},
  };
  for (const auto& r : refusals) {
    try {
      codec::read_json_value<ModelResponse>(codec::parse_json(r.in));
      // Reached only when the read succeeds, which is itself the failure here.
      ADD_FAILURE() << "read " << r.in;
    } catch (const codec::JsonError& e) {
      EXPECT_EQ(e.message(), r.error) << r.in;
    }
  }
}

TEST(ResponseRecords, WrittenForms) {
  // Absent optional fields are left out when writing, but `metadata` is always written, as null
  // when it was not given.
  EXPECT_EQ(round_trip<Citation>(R"({"url":"u"})"), R"({"url":"u","metadata":null})");
  EXPECT_EQ(round_trip<Citation>(R"({"url":"u","end":9,"title":"t","metadata":{"k":1}})"),
            R"({"url":"u","title":"t","end":9,"metadata":{"k":1}})");
  EXPECT_EQ(round_trip<Citation>(R"(["u",null,null,null,null,null])"), R"({"url":"u","metadata":null})");
  EXPECT_EQ(round_trip<ReasoningTrace>(R"({"text":"t","redacted":true,"effort":"high"})"),
            R"({"text":"t","redacted":true,"effort":"high"})");
  // The first three counters are required and the rest default to zero, so an array of three is
  // enough while the array of two below is refused.
  EXPECT_EQ(round_trip<TokenUsage>(R"([10,5,15])"),
            R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"reasoning_tokens":0,)"
            R"("cached_input_tokens":0,"audio_input_tokens":0,"audio_output_tokens":0})");
  EXPECT_EQ(round_trip<TokenUsage>(R"([10,5])"), "invalid length 2, expected struct TokenUsage with 7 elements");
  EXPECT_EQ(round_trip<TokenUsage>(R"({})"), "missing field `prompt_tokens`");
  // The array form needs all three elements, although the object form accepts `total_ms` alone.
  EXPECT_EQ(round_trip<RequestTiming>(R"([1,2])"), "invalid length 2, expected struct RequestTiming with 3 elements");

  const EmbeddingResponse embeddings =
      codec::read_json_text<EmbeddingResponse>(R"({"embeddings":[[0.1,2]],"model":"e","metadata":null})");
  EXPECT_EQ(embeddings.embeddings, (std::vector<std::vector<float>>{{0.1f, 2.0f}}));
  // Here `metadata` has to be present, even if null, whereas a model response may omit it.
  EXPECT_THROW(codec::read_json_text<EmbeddingResponse>(R"({"embeddings":[],"model":"e"})"), codec::JsonError);

  TokenUsage big{4294967295u, 1, 2, 0, 0, 0, 0};
  // Addition saturates per counter: 4294967295 + 1 stays at 4294967295 instead of wrapping to 0,
  // while the other counters add normally, 1 + 2 = 3.
  const TokenUsage sum = big + TokenUsage{1, 2, 3, 0, 0, 0, 0};
  EXPECT_EQ(sum.prompt_tokens, 4294967295u);
  EXPECT_EQ(sum.completion_tokens, 3u);
}

TEST(GeneratedMedia, JsonForms) {
  EXPECT_EQ(round_trip<GeneratedImage>(R"({"media":{"media_type":{"type":"png"},"metadata":null},"width":null})"),
            R"({"media":{"media_type":{"type":"png"},"metadata":null}})");
  // In a JSON value a 32-bit float is the double equal to it.
  const GeneratedVideo video = codec::read_json_text<GeneratedVideo>(
      R"({"media":{"media_type":{"type":"mp4"},"metadata":{}},"fps":29.97,"duration_seconds":3})");
  // Going through a JSON value sorts the keys, and 29.97 shows the digits of the nearest 32-bit
  // float once widened to a double.
  EXPECT_EQ(codec::to_json_string(codec::to_json_value(video)),
            R"({"duration_seconds":3.0,"fps":29.969999313354492,"media":{"media_type":{"type":"mp4"},"metadata":{}}})");
  // JSON has no infinity, so the duration is written as null with its key kept, and reading it
  // back gives an absent value. The round trip loses the number without raising an error.
  GeneratedAudio infinite{MediaOutput{}, std::numeric_limits<float>::infinity(), std::nullopt, std::nullopt};
  infinite.media.media_type = MediaType::from_mime("audio/wav");
  const Json written = codec::to_json_value(infinite);
  EXPECT_TRUE(written.as_object().find("duration_seconds")->is_null());
  EXPECT_EQ(codec::read_json_value<GeneratedAudio>(written).duration_seconds, std::nullopt);

  const struct {
    const char* in;
    const char* error;
  } refusals[] = {
      {R"({"media":{"media_type":{"type":"png"}}})", "missing field `metadata`"},
      {R"({"media":{}})", "missing field `media_type`"},
      {R"({"media":{"media_type":"image/png","metadata":null}})",
       "invalid type: string \"image/png\", expected internally tagged enum MediaType"},
      {R"({"media":{"media_type":{"type":"png"},"metadata":null},"width":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"media":{"media_type":{"type":"png"},"metadata":null},"width":512.0})",
       "invalid type: floating point `512.0`, expected u32"},
      {R"({"media":[null,null,null,{"type":"png"},null]})", "invalid length 5, expected struct MediaOutput with 6 elements"},
  };
  // `round_trip` returns the error message when the read fails, so refusals and written forms are
  // compared the same way.
  for (const auto& r : refusals) EXPECT_EQ(round_trip<GeneratedImage>(r.in), r.error) << r.in;
  // Both flags are required booleans: a missing one is not taken as false, and 1 is not accepted
  // as true.
  EXPECT_EQ(round_trip<Generated3DModel>(R"({"media":{"media_type":{"type":"glb"},"metadata":null},"has_animations":false})"),
            "missing field `has_textures`");
  EXPECT_EQ(round_trip<Generated3DModel>(
                R"({"media":{"media_type":{"type":"glb"},"metadata":null},"has_textures":1,"has_animations":false})"),
            "invalid type: integer `1`, expected a boolean");
}

// Matching ignores case and folds aliases, so `Tool_Use` and `function_call` both become
// `tool_calls`. Unknown strings keep their lowered text under `Other`. Spaces are not trimmed,
// which makes " stop" an unknown reason rather than a stop.
TEST(FinishReason, Normalises) {
  const struct {
    const char* text;
    FinishReason::Kind kind;
    const char* value;
  } cases[] = {
      {"STOP", FinishReason::Kind::Stop, "stop"},
      {"MAX_TOKENS", FinishReason::Kind::MaxTokens, "max_tokens"},
      {"Tool_Use", FinishReason::Kind::ToolCalls, "tool_calls"},
      {"function_call", FinishReason::Kind::ToolCalls, "tool_calls"},
      {"RECITATION", FinishReason::Kind::Safety, "safety"},
      {"end_turn", FinishReason::Kind::EndTurn, "end_turn"},
      {" stop", FinishReason::Kind::Other, " stop"},
      {"Overloaded", FinishReason::Kind::Other, "overloaded"},
      {"", FinishReason::Kind::Other, ""},
  };
  for (const auto& c : cases) {
    const FinishReason reason = FinishReason::from_provider_string(c.text);
    EXPECT_EQ(reason.kind, c.kind) << c.text;
    EXPECT_EQ(reason.value(), c.value) << c.text;
  }
  // The kind name is the fixed word "other", while `value()` would give the provider's own text in
  // lower case.
  EXPECT_EQ(FinishReason::from_provider_string("Weird").kind_name(), "other");
}

}  // namespace
}  // namespace ploven::llm
