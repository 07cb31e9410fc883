// Loop stages: the round cap, the predicate's verdicts and arguments, the round hook, usage over
// rounds, parallel inner stages and the refusal of nested loops.

#include <gtest/gtest.h>

#include <mutex>

#include "pipeline/pipeline.h"
#include "support/pipeline_test_support.h"

namespace ploven::pipeline {
namespace {

using namespace testing;

// A loop holds its inner stage as a shared `StageKind`, so the tests can wrap a plain stage, a
// parallel stage or even another loop; the last is refused at validation.
std::shared_ptr<const StageKind> inner(StageKind stage) { return std::make_shared<const StageKind>(std::move(stage)); }

// The decision is captured by value because the predicate outlives this call.
LoopPredicate always(LoopDecision decision) {
  return [decision](const PipelineState&, std::uint32_t) -> rt::Task<LoopDecision> { co_return decision; };
}

std::shared_ptr<const Pipeline> looping(LoopStage loop) { return Pipeline::create("p", {std::move(loop)}); }

// With a cap of zero the inner stage never starts. The loop still leaves one result under its own
// name, but its output is null, not the input 5, and it carries no usage.
TEST(LoopStage, NoRoundWithACapOfZero) {
  auto probe = std::make_shared<RunProbe>();
  const PipelineResult result = run_to_end(
      looping(LoopStage{"loop", inner(Stage{"step", slow("s", 0ms, Json(1), probe)}), always(LoopDecision::cont()), {}, 0}),
      Json(5));
  EXPECT_EQ(probe->started.load(), 0);
  EXPECT_TRUE(result.final_output.is_null());
  ASSERT_EQ(result.stage_results.size(), 1u);
  EXPECT_EQ(result.stage_results[0].name, "loop");
  EXPECT_FALSE(result.stage_results[0].usage.has_value());
}

TEST(LoopStage, ContinueRunsToTheCapAndFeedsEachRoundTheLast) {
  std::mutex mutex;
  // Captured by reference below: `run_to_end` returns only with the finished result, so these
  // locals outlive the callbacks' use of them.
  std::vector<std::uint32_t> predicate_rounds, hook_rounds;
  LoopStage loop{"loop", inner(Stage{"step", add("add", 1)}), {}, {}, 3};
  // The predicate runs after a round and gets the number of rounds finished. The state already
  // holds that round's output under the inner stage's name, so after round 2 both are 2.
  loop.until = [&](const PipelineState& state, std::uint32_t rounds) -> rt::Task<LoopDecision> {
    std::lock_guard lock(mutex);
    predicate_rounds.push_back(rounds);
    EXPECT_EQ(*state.stage_result("step"), Json(rounds));
    co_return LoopDecision::cont();
  };
  // The hook runs before a round and gets the number of rounds already done, hence 0, 1, 2 where
  // the predicate sees 1, 2, 3.
  loop.round_hook = [&](std::uint32_t rounds_before, const PipelineState&) -> rt::Task<void> {
    std::lock_guard lock(mutex);
    hook_rounds.push_back(rounds_before);
    co_return;
  };
  const PipelineResult result = run_to_end(looping(loop), Json(0));
  // Each round takes the previous output as its input: 0 becomes 1, then 2, then 3, where the cap
  // ends the loop without an error.
  EXPECT_EQ(result.final_output, Json(3));
  EXPECT_EQ(predicate_rounds, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(hook_rounds, (std::vector<std::uint32_t>{0, 1, 2}));
  ASSERT_EQ(result.stage_results.size(), 1u) << "one result for the whole loop";
  EXPECT_EQ(result.stage_results[0].output, Json(3));
}

TEST(LoopStage, DoneStopsAndAbortFails) {
  LoopStage until_two{"loop", inner(Stage{"step", add("add", 1)}), {}, {}, 10};
  // Starting at 0, round 1 gives 1 and continues; round 2 gives 2 and stops, far below the cap of
  // 10.
  until_two.until = [](const PipelineState& state, std::uint32_t) -> rt::Task<LoopDecision> {
    co_return *state.stage_result("step") == Json(2) ? LoopDecision::done() : LoopDecision::cont();
  };
  EXPECT_EQ(run_to_end(looping(until_two), Json(0)).final_output, Json(2));

  const PipelineError aborted =
      failure_of(looping(LoopStage{"loop", inner(Stage{"step", echo()}), always(LoopDecision::abort("too hot")), {}, 5}));
  // An abort is reported as a workflow error with just the given reason; unlike a predicate that
  // throws, it does not name the loop stage.
  EXPECT_STREQ(aborted.what(), "workflow error: too hot");
  EXPECT_EQ(aborted.kind(), PipelineErrorKind::Workflow);
}

TEST(LoopStage, RefusalsAndFailures) {
  LoopStage nested{"outer", inner(LoopStage{"inner", inner(Stage{"s", echo()}), always(LoopDecision::done()), {}, 1}),
                   always(LoopDecision::done()), {}, 1};
  LoopStage broken_until{"loop", inner(Stage{"step", echo()}), {}, {}, 2};
  broken_until.until = [](const PipelineState&, std::uint32_t) -> rt::Task<LoopDecision> { throw Error("predicate broke"); };
  LoopStage broken_hook{"loop", inner(Stage{"step", echo()}), always(LoopDecision::cont()), {}, 2};
  broken_hook.round_hook = [](std::uint32_t, const PipelineState&) -> rt::Task<void> { throw Error("hook broke"); };
  // The rows fix which stage gets the blame: a throwing predicate or hook is charged to the loop,
  // a failing round to the inner stage "step", and nesting to the outer loop, before any round.
  const struct {
    LoopStage loop;
    std::string text;
  } cases[] = {
      {nested, "pipeline validation failed: nested loop not supported (loop stage 'outer')"},
      {broken_until, "stage 'loop' failed: predicate broke"},
      {broken_hook, "stage 'loop' failed: hook broke"},
      {LoopStage{"loop", inner(Stage{"step", failing("f", "round broke")}), always(LoopDecision::cont()), {}, 2},
       "stage 'step' failed: step 'step' failed: round broke"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(looping(c.loop)).what(), c.text);
}

TEST(LoopStage, UsageOfAllRoundsCountsOnceForTheLoop) {
  const PipelineResult result = run_to_end(looping(LoopStage{
      "loop", inner(Stage{"step", spends("s", engine::TokenUsage{.prompt_tokens = 2}, 0.5, Json("x"))}),
      always(LoopDecision::cont()), {}, 3}));
  ASSERT_TRUE(result.stage_results[0].usage.has_value());
  // Three rounds of 2 tokens and 0.5 give 6 and 1.5. The run's totals are the same figures, so the
  // rounds are not added a second time next to the loop's result.
  EXPECT_EQ(result.stage_results[0].usage->prompt_tokens, 6u);
  EXPECT_EQ(result.stage_results[0].cost_usd, 1.5);
  EXPECT_EQ(result.usage_total.prompt_tokens, 6u);
  EXPECT_EQ(result.cost_total_usd, 1.5);
}

TEST(LoopStage, ParallelInnerStage) {
  const PipelineResult result = run_to_end(looping(LoopStage{
      "loop", inner(ParallelStage{"fan", {Stage{"a", constant("a", Json(1))}, Stage{"b", constant("b", Json(2))}}}),
      always(LoopDecision::cont()), {}, 2}));
  // The loop passes on the joined object of its last round, keyed by branch name just as a
  // parallel stage outside a loop gives it.
  EXPECT_EQ(result.final_output, Json(Json::Object{{"a", Json(1)}, {"b", Json(2)}}));
}

}  // namespace
}  // namespace ploven::pipeline
