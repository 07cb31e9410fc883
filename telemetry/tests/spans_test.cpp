/*
 * Traces model calls into a capture shared by the whole test program and checks which fields the
 * closed spans hold. Each test creates its spans in an inner block, because a span reaches the
 * closed list only when its object is destroyed. The assertions after the block then look at the
 * fields by name or count the closed spans.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/tracing/testing_gtest.h"
#include "telemetry/spans.h"

namespace ploven::telemetry {
namespace {

using tracing::FieldValue;

// Installed before the tests run; each test sees only what it traced.
const std::shared_ptr<tracing::Capture> kCapture = tracing::install_capture_per_test("ploven_telemetry::spans=info");

std::shared_ptr<tracing::Capture> capture() { return kCapture; }

// The fields of the last closed span of `name`.
std::map<std::string, FieldValue> closed(std::string_view name) {
  std::map<std::string, FieldValue> fields;
  for (const auto& span : capture()->closed()) {
    if (span.name != name) continue;
    // Starts afresh at each match, so the last span wins and no field of an earlier one shows
    // through. When no span has the name, the map stays empty.
    fields.clear();
    for (const auto& field : span.fields) fields[field.name] = field.value;
  }
  return fields;
}

// Mirrors the fields the span constructor sets. Both their number and their names are checked, so
// a field added there must be added here.
const std::vector<std::string> kCreationFields = {"provider", "model", "openinference.span.kind", "gen_ai.system",
                                                  "gen_ai.request.model", "llm.model_name"};

TEST(ModelCallSpan, ACompletionRecordsUsageAndReasonUnderAllThreeConventions) {
  capture();
  {
    const auto span = ModelCallSpan::complete("openai", "gpt-4o", true, std::string(R"([{"role":"user"}])"));
    span.record_duration(std::chrono::milliseconds(42));
    // The three recorded counters differ, so a swap would show. The 9 reasoning tokens must appear
    // nowhere in the expected fields.
    span.record_completion({engine::TokenUsage{.prompt_tokens = 3, .completion_tokens = 4, .total_tokens = 7, .reasoning_tokens = 9},
                            std::string("stop"), std::string("h\"i\n")});
  }
  const auto fields = closed("llm.complete");
  const std::map<std::string, FieldValue> expected = {
      {"provider", "openai"},
      {"model", "gpt-4o"},
      {"openinference.span.kind", "LLM"},
      {"gen_ai.system", "openai"},
      {"gen_ai.request.model", "gpt-4o"},
      {"llm.model_name", "gpt-4o"},
      {"llm.input_messages", R"([{"role":"user"}])"},
      {"duration_ms", std::uint64_t{42}},
      {"prompt_tokens", std::uint64_t{3}},
      {"completion_tokens", std::uint64_t{4}},
      {"total_tokens", std::uint64_t{7}},
      {"gen_ai.usage.input_tokens", std::uint64_t{3}},
      {"gen_ai.usage.output_tokens", std::uint64_t{4}},
      {"llm.token_count.prompt", std::uint64_t{3}},
      {"llm.token_count.completion", std::uint64_t{4}},
      {"finish_reason", "stop"},
      {"gen_ai.response.finish_reasons", "stop"},
      {"llm.output_messages", R"("h\"i\n")"},
  };
  // Comparing whole maps catches an extra field as well as a missing one.
  EXPECT_EQ(fields, expected);
}

TEST(ModelCallSpan, WithoutCaptureOrResultsOnlyTheCreationFieldsAndDurationRemain) {
  capture();
  {
    // Messages and content are both supplied while capture is off, so neither may appear.
    const auto span = ModelCallSpan::complete("p", "m", false, std::string("[]"));
    span.record_duration(std::chrono::milliseconds(-5));
    span.record_completion({std::nullopt, std::nullopt, std::string("text")});
  }
  auto fields = closed("llm.complete");
  EXPECT_EQ(fields.at("duration_ms"), FieldValue(std::uint64_t{0}));
  fields.erase("duration_ms");
  EXPECT_EQ(fields.size(), kCreationFields.size());
  for (const auto& name : kCreationFields) EXPECT_TRUE(fields.count(name)) << name;
  {
    const auto failed = ModelCallSpan::complete("p", "m", true, std::nullopt);  // messages could not be written
    failed.record_duration(std::chrono::seconds(1));
  }
  // Looks at the second span, the last one closed: capture was on, but there were no messages to
  // record.
  EXPECT_FALSE(closed("llm.complete").count("llm.input_messages"));
}

TEST(ModelCallSpan, AStreamCarriesItsEightFieldsAtMost) {
  capture();
  {
    const auto span = ModelCallSpan::stream("p", "m", true, std::string("[1]"));
    span.record_duration(std::chrono::milliseconds(2));
  }
  const auto fields = closed("llm.stream");
  // Six creation fields, the input messages and the duration make eight.
  EXPECT_EQ(fields.size(), 8u);
  EXPECT_EQ(fields.at("llm.input_messages"), FieldValue(std::string("[1]")));
}

TEST(ModelCallSpan, IsDisabledWhenTheFilterLeavesItsTargetOut) {
  capture();
  const auto before = capture()->closed().size();
  {
    // Has the same span name as a model call but another target, so it is the target that decides.
    tracing::Span other = PLOVEN_SPAN(tracing::Level::Info, "elsewhere", "llm.complete");
    EXPECT_TRUE(other.is_disabled());
    const auto span = ModelCallSpan::complete("p", "m", false, std::nullopt);
    EXPECT_FALSE(span.span().is_disabled());
  }
  // Both spans end in the block, but only the enabled one is counted.
  EXPECT_EQ(capture()->closed().size(), before + 1);
}

}  // namespace
}  // namespace ploven::telemetry
