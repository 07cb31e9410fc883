// The pipeline definition: its debug form, its validation, and its use as a workflow step's child
// executable.

#include <gtest/gtest.h>

#include "engine/state/context.h"
#include "pipeline/pipeline.h"
#include "platform/runtime/select.h"
#include "support/pipeline_test_support.h"

namespace ploven::pipeline {
namespace {

using namespace testing;

// The receiving ends go away when this function returns. The tests that use the context look only
// at a child's result or its abort, not at events sent to the parent.
engine::Context parent_context() {
  auto [queue, unused_queue] = rt::mpsc::unbounded<engine::EventEnvelope>();
  auto [stream, unused_stream] = rt::broadcast::channel<engine::SharedEvent>(4);
  return engine::Context(queue, stream);
}

TEST(Pipeline, DebugDescription) {
  PipelineOptions options;
  options.total_timeout = std::chrono::seconds(30);
  options.retry_config = std::make_shared<const engine::RetryConfig>();
  EXPECT_EQ(Pipeline::create("etl", {Stage{"a", echo()}, Stage{"b", echo()}}, options)->debug_description(),
            "Pipeline { name: \"etl\", stage_count: 2, timeout_per_stage: None, total_timeout: Some(30s), "
            "retry_config: true, .. }");
  PipelineOptions per_stage;
  per_stage.timeout_per_stage = std::chrono::milliseconds(1500);
  // `create` accepts an empty stage list; the refusal comes from `validate`. The quote in the name
  // is escaped in the text, and 1500ms is shown as 1.5s.
  EXPECT_EQ(Pipeline::create("q\"", {}, per_stage)->debug_description(),
            "Pipeline { name: \"q\\\"\", stage_count: 0, timeout_per_stage: Some(1.5s), total_timeout: None, "
            "retry_config: false, .. }");
}

TEST(Pipeline, Validation) {
  auto loop_named = [](std::string name, std::string inner_name) {
    return LoopStage{std::move(name), std::make_shared<const StageKind>(Stage{std::move(inner_name), echo()}), {}, {}, 1};
  };
  // Names must be unique among the top-level stages, and a loop's own name counts there. Branch
  // names, even repeated ones, and the name of a loop's inner stage do not clash with them.
  const struct {
    std::vector<StageKind> stages;
    std::string error;  // empty: valid
  } cases[] = {
      {{}, "pipeline validation failed: pipeline must have at least one stage"},
      {{Stage{"enrich", echo()}, Stage{"enrich", echo()}}, "pipeline validation failed: duplicate stage name: 'enrich'"},
      {{Stage{"x", echo()}, loop_named("x", "y")}, "pipeline validation failed: duplicate stage name: 'x'"},
      {{Stage{"x", echo()}, ParallelStage{"p", {Stage{"x", echo()}, Stage{"x", echo()}}}}, ""},
      {{Stage{"step", echo()}, loop_named("loop", "step")}, ""},
  };
  for (const auto& c : cases) {
    const auto pipeline = Pipeline::create("p", c.stages);
    try {
      pipeline->validate();
      // Reached only when `validate` did not throw, so a row that expects an error fails here
      // instead of passing unnoticed.
      EXPECT_EQ(c.error, "");
    } catch (const PipelineError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

TEST(Pipeline, AsAChildExecutable) {
  // Held as the engine's interface, the way a workflow step would use it. The context is only
  // passed along; the input goes 5 + 1 = 6, then 6 + 10 = 16.
  const std::shared_ptr<const engine::SubExecutable> child =
      Pipeline::create("child", {Stage{"a", add("a", 1)}, Stage{"b", add("b", 10)}});
  EXPECT_EQ(run(child->execute(Json(5), parent_context())), Json(16));

  const std::shared_ptr<const engine::SubExecutable> broken = Pipeline::create("child", {Stage{"s", failing("f", "boom")}});
  try {
    run(broken->execute(Json(), parent_context()));
    ADD_FAILURE() << "the child succeeded";
  } catch (const engine::WorkflowError& error) {
    EXPECT_STREQ(error.what(), "stage 's' failed: step 'step' failed: boom");
    EXPECT_EQ(error.kind(), engine::WorkflowErrorKind::Other);
  }
}

TEST(Pipeline, ADroppedChildRunIsAborted) {
  auto probe = std::make_shared<RunProbe>();
  const auto child = Pipeline::create("child", {Stage{"s", slow("s", 10min, Json(), probe)}});
  run([&]() -> rt::Task<void> {
    rt::Task<Json> executing = child->execute(Json(), parent_context());
    rt::Task<void> started = wait_started(probe);
    // `select` takes over both tasks. The stage needs ten minutes, so the probe's task wins as
    // soon as the stage has started, and the unfinished `execute` task is destroyed.
    auto first = rt::select(std::move(executing), std::move(started));
    co_await std::move(first);  // the child is dropped once its stage runs
  }());
  // The probe counts the stage's work as dropped, which shows that destroying the `execute` task
  // also ends the run behind it.
  EXPECT_TRUE(eventually([&] { return probe->dropped.load() == 1; })) << "the child's run went on without a collector";
}

}  // namespace
}  // namespace ploven::pipeline
