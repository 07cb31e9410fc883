// Parallel stages: WaitAll and FirstCompletes joins, abandoned branches, per-branch time limits,
// skipped branches, failing branches and the branch tags on events.

#include <gtest/gtest.h>

#include "engine/events/progress_event.h"
#include "engine/events/usage.h"
#include "pipeline/pipeline.h"
#include "platform/runtime/time.h"
#include "support/pipeline_test_support.h"

namespace ploven::pipeline {
namespace {

using namespace testing;

// The parallel stage is the only stage, so the run's final output is the join's output, and
// failures name a branch as 'fan::' plus its name.
std::shared_ptr<const Pipeline> fan(std::vector<Stage> branches, JoinStrategy join, PipelineOptions options = {}) {
  return Pipeline::create("fan", {ParallelStage{"fan", std::move(branches), join}}, std::move(options));
}

Stage skipped_branch(std::string name) {
  Stage stage{name, echo()};
  stage.condition = when(false);
  return stage;
}

TEST(ParallelStage, WaitAllCollectsEveryBranchByName) {
  auto probe = std::make_shared<RunProbe>();
  const PipelineResult result = run_to_end(
      fan({Stage{"b", slow("b", 30ms, Json(2), probe)},
           Stage{"a", spends("a", engine::TokenUsage{.prompt_tokens = 3}, 0.5, Json(1))},
           Stage{"c", spends("c", engine::TokenUsage{.prompt_tokens = 4}, std::nullopt, Json(3))}},
          JoinStrategy::WaitAll));
  // The branches are listed as b, a, c and "b" is delayed by 30ms, but the text comes out as a, b,
  // c: neither listing nor finishing order shows in the output. Comparing the text makes the key
  // order part of the check.
  EXPECT_EQ(to_json_string(result.final_output), R"({"a":1,"b":2,"c":3})");
  ASSERT_TRUE(result.stage_results[0].usage.has_value());
  // Usage is summed over the branches, 3 + 4 = 7. Branches without a cost add nothing, so 0.5
  // comes from "a" alone.
  EXPECT_EQ(result.stage_results[0].usage->prompt_tokens, 7u);
  EXPECT_EQ(result.stage_results[0].cost_usd, 0.5);
}

TEST(ParallelStage, WaitAllKeepsTheLastFinishedOfOneName) {
  auto probe = std::make_shared<RunProbe>();
  // Branches may share a name. The late one is listed first, so keeping the last listed value
  // would give "early"; only finishing order gives "late".
  const PipelineResult result =
      run_to_end(fan({Stage{"x", slow("late", 50ms, Json("late"), probe)}, Stage{"x", constant("early", Json("early"))}},
                     JoinStrategy::WaitAll));
  EXPECT_EQ(result.final_output, Json(Json::Object{{"x", Json("late")}}));
}

TEST(ParallelStage, FirstCompletesTakesTheFastestAndAbortsTheRest) {
  auto probe = std::make_shared<RunProbe>();
  // The quick branch waits on the probe until the slow one has started, so there is a running
  // loser to abort. Its ten minutes ensure that it cannot finish by itself within the test.
  const PipelineResult result = run_to_end(
      fan({Stage{"slow", slow("slow", 10min, Json("slow"), probe)}, Stage{"quick", once_started("quick", probe, Json("quick"))}},
          JoinStrategy::FirstCompletes));
  EXPECT_EQ(result.final_output, Json(Json::Object{{"quick", Json("quick")}}));
  // Dropping the loser may take a moment after the result is out, so the count is polled.
  EXPECT_TRUE(eventually([&] { return probe->dropped.load() == 1; })) << "the losing branch was left running";
}

// The first branch to finish decides the stage even when it fails; the join does not go on to wait
// for a branch that might succeed.
TEST(ParallelStage, FirstCompletesFailsWhenTheFirstToFinishFails) {
  auto probe = std::make_shared<RunProbe>();
  const PipelineError error = failure_of(
      fan({Stage{"good", slow("good", 10min, Json(1), probe)}, Stage{"bad", once_started("bad", probe, Json(), "boom")}},
          JoinStrategy::FirstCompletes));
  EXPECT_STREQ(error.what(), "stage 'fan::bad' failed: step 'step' failed: boom");
  EXPECT_EQ(probe->started.load(), 1);
  EXPECT_TRUE(eventually([&] { return probe->dropped.load() == 1; }));
}

// One failure already settles a WaitAll join, so the error is returned at once and the branch
// still running is dropped instead of being awaited for ten minutes.
TEST(ParallelStage, WaitAllFailureAbandonsTheOtherBranches) {
  auto probe = std::make_shared<RunProbe>();
  const PipelineError error = failure_of(
      fan({Stage{"long", slow("long", 10min, Json(1), probe)}, Stage{"bad", once_started("bad", probe, Json(), "boom")}},
          JoinStrategy::WaitAll));
  EXPECT_STREQ(error.what(), "stage 'fan::bad' failed: step 'step' failed: boom");
  EXPECT_EQ(probe->started.load(), 1);
  EXPECT_TRUE(eventually([&] { return probe->dropped.load() == 1; }));
}

TEST(ParallelStage, EachBranchHasItsOwnTimeLimit) {
  auto probe = std::make_shared<RunProbe>();
  PipelineOptions options;
  options.timeout_per_stage = 500ms;
  const PipelineError error = failure_of(
      fan({Stage{"a", constant("a", Json(1))}, Stage{"b", slow("b", 10min, Json(2), probe)}}, JoinStrategy::WaitAll, options));
  // Branch "a" finishes within the limit, and the error names "b" alone: the limit is charged to
  // the branch that overran, not to the whole parallel stage.
  EXPECT_STREQ(error.what(), "stage 'fan::b' failed: workflow timed out after 500ms");
  EXPECT_EQ(probe->started.load(), 1);
  EXPECT_TRUE(eventually([&] { return probe->dropped.load() == 1; }));
}

TEST(ParallelStage, SkippedBranches) {
  // The count is taken first and compared with itself later, because other tests may have logged
  // the same message.
  const std::size_t skips_before = count_events("stage skipped (condition false)");
  // With no branch left to run, WaitAll gives an empty object, while FirstCompletes has no winner
  // and gives null, also for an empty branch list.
  EXPECT_EQ(run_to_end(fan({skipped_branch("a"), skipped_branch("b")}, JoinStrategy::WaitAll)).final_output,
            Json(Json::Object{}));
  EXPECT_TRUE(run_to_end(fan({skipped_branch("a")}, JoinStrategy::FirstCompletes)).final_output.is_null());
  EXPECT_TRUE(run_to_end(fan({}, JoinStrategy::FirstCompletes)).final_output.is_null());
  EXPECT_EQ(count_events("stage skipped (condition false)"), skips_before) << "skipped branches are silent";

  // A branch that is left out does not stop the others.
  EXPECT_EQ(run_to_end(fan({skipped_branch("a"), Stage{"b", echo()}}, JoinStrategy::WaitAll), Json(4)).final_output,
            Json(Json::Object{{"b", Json(4)}}));
}

TEST(ParallelStage, BranchCallbackFailureNamesTheBranch) {
  Stage broken{"b", echo()};
  auto probe = std::make_shared<RunProbe>();
  // The mapper throws only after "a" has started, so the failure comes while a sibling is running,
  // and that sibling must be dropped.
  broken.input_mapper = [probe](const PipelineState&) -> rt::Task<Json> {
    co_await wait_started(probe);
    throw Error("no input");
  };
  const PipelineError error =
      failure_of(fan({Stage{"a", slow("a", 10min, Json(1), probe)}, broken}, JoinStrategy::WaitAll));
  EXPECT_STREQ(error.what(), "stage 'fan::b' failed: no input");
  EXPECT_TRUE(eventually([&] { return probe->dropped.load() == 1; })) << "the branch already started was left running";
}

TEST(ParallelStage, BranchEventsCarryTheBranchName) {
  Gate gate;
  // The queue is a second destination for the run's events, compared below with what the stream
  // delivered.
  auto [queue_sender, queue_receiver] = rt::mpsc::unbounded<engine::EventEnvelope>();
  PipelineOptions options;
  options.event_queue = queue_sender;
  const Observed observed = observe(
      Pipeline::create("p", {gate.stage(), ParallelStage{"fan", {Stage{"left", echo()}, Stage{"right", echo()}}}}, options),
      gate);
  ASSERT_TRUE(observed.result.has_value());
  std::map<std::string, int> per_branch;
  int stage_level = 0;
  for (const PipelineEventPtr& event : observed.events) {
    // Events of the gate stage are left out, so all counts below concern "fan" alone.
    if (event->stage_name != "fan") continue;
    if (event->branch_name) {
      ++per_branch[*event->branch_name];
      continue;
    }
    // Only the pipeline's own progress event of the stage has no branch.
    const auto* progress = engine::event_cast<engine::ProgressEvent>(*event->event);
    ASSERT_NE(progress, nullptr) << event->event->debug_string();
    EXPECT_EQ(progress->kind, engine::ProgressKind::Pipeline);
    ++stage_level;
  }
  EXPECT_EQ(stage_level, 1);
  EXPECT_GT(per_branch["left"], 0);
  // Both branches run the same kind of workflow, so they must publish equally many events.
  EXPECT_EQ(per_branch["left"], per_branch["right"]);
  std::size_t fan_envelopes = 0;
  while (auto envelope = queue_receiver.try_recv()) fan_envelopes += envelope->source_step == "fan" ? 1 : 0;
  // The extra 1 is the stage's own progress event, so the queue holds as many "fan" events as the
  // stream.
  EXPECT_EQ(fan_envelopes, static_cast<std::size_t>(per_branch["left"] + per_branch["right"] + 1))
      << "queued copies carry the stage name, not the branch name";
}

}  // namespace
}  // namespace ploven::pipeline
