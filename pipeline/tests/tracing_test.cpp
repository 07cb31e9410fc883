// What a pipeline run traces: its spans with their fields, and the stage event inside the stage span.

#include <gtest/gtest.h>

#include "pipeline/pipeline.h"
#include "support/pipeline_test_support.h"

namespace ploven::pipeline {
namespace {

using namespace testing;

// Returns the first match, or null when there is none. The pointer refers into `fields` and is
// valid only while that vector lives.
const tracing::Field* field_of(const std::vector<tracing::Field>& fields, std::string_view name) {
  for (const tracing::Field& field : fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

/// The closed spans named `name` whose field `key` is the string `value`.
std::vector<tracing::Capture::SpanEvent> closed(std::string_view name, std::string_view key, std::string_view value) {
  // Holds copies, so a result does not change as further spans close.
  std::vector<tracing::Capture::SpanEvent> found;
  for (const auto& span : trace_capture().closed()) {
    const tracing::Field* field = field_of(span.fields, key);
    if (span.name == name && field != nullptr && *field == tracing::Field(key, value)) found.push_back(span);
  }
  return found;
}

TEST(PipelineTracing, SpansAndTheirFields) {
  // The random part ties each lookup below to this run, apart from anything else in the capture.
  const std::string name = "traced-" + codec::Uuid::new_v4().to_string();
  Stage skipped{"skip-" + name, echo()};
  skipped.condition = when(false);
  // Four top-level stages; "x", "y" and "inner" are nested and do not count towards the expected
  // 4.
  run_to_end(Pipeline::create(
      name, {Stage{"seq-" + name, echo()}, skipped,
             ParallelStage{"par-" + name, {Stage{"x", echo()}, Stage{"y", echo()}}},
             LoopStage{"loop-" + name, std::make_shared<const StageKind>(Stage{"inner", echo()}), {}, {}, 2}}));

  // Polls because the run span may close after the result is delivered. ASSERT stops the test
  // here, as the next check indexes element 0.
  ASSERT_TRUE(eventually([&] { return closed("pipeline.run", "pipeline_name", name).size() == 1; }));
  // The temporary vector lives until the comparison is done; a pointer saved from it would dangle.
  EXPECT_EQ(*field_of(closed("pipeline.run", "pipeline_name", name)[0].fields, "stage_count"),
            tracing::Field("stage_count", std::uint64_t{4}));

  // Not polled: this relies on the stage spans having closed by the time the run span has.
  const auto first = closed("pipeline.stage", "stage_name", "seq-" + name);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(*field_of(first[0].fields, "stage_index"), tracing::Field("stage_index", std::uint64_t{0}));
  EXPECT_EQ(*field_of(first[0].fields, "skipped"), tracing::Field("skipped", false));
  // Only its presence is checked, as the time differs from run to run.
  EXPECT_NE(field_of(first[0].fields, "duration_ms"), nullptr);
  const auto second = closed("pipeline.stage", "stage_name", "skip-" + name);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(*field_of(second[0].fields, "skipped"), tracing::Field("skipped", true));

  EXPECT_EQ(closed("pipeline.stage.sequential", "stage_name", "seq-" + name).size(), 1u);
  EXPECT_EQ(closed("pipeline.stage.loop", "stage_name", "loop-" + name).size(), 1u);
  // The skipped stage is included in the four. This count also proves that the loop below has
  // events to check.
  EXPECT_EQ(count_events("executing pipeline stage", "pipeline", name), 4u);
  for (const auto& event : trace_capture().events()) {
    const tracing::Field* pipeline = field_of(event.fields, "pipeline");
    if (event.message == "executing pipeline stage" && pipeline != nullptr && *pipeline == tracing::Field("pipeline", name)) {
      EXPECT_EQ(event.span, "pipeline.stage");
      EXPECT_EQ(event.target, "ploven_pipeline::pipeline");
      EXPECT_EQ(event.level, tracing::Level::Info);
    }
  }
}

}  // namespace
}  // namespace ploven::pipeline
