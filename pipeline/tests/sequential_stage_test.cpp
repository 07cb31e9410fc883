// Sequential stages: inputs and outputs, conditions and input mappers (asynchronous, and failing),
// the per-stage time limit, usage and cost, and the events a stage forwards.

#include <gtest/gtest.h>

#include "engine/events/lifecycle_event.h"
#include "engine/events/progress_event.h"
#include "engine/events/usage.h"
#include "pipeline/pipeline.h"
#include "platform/runtime/time.h"
#include "support/pipeline_test_support.h"

namespace ploven::pipeline {
namespace {

using namespace testing;

std::shared_ptr<const Pipeline> chain(std::vector<StageKind> stages, PipelineOptions options = {}) {
  return Pipeline::create("chain", std::move(stages), std::move(options));
}

// The input 5 becomes 6 in "a", and "b" adds 10 to that, not to the pipeline's input, to reach 16.
TEST(SequentialStage, EachStageGetsThePreviousOutput) {
  const PipelineResult result = run_to_end(chain({Stage{"a", add("a", 1)}, Stage{"b", add("b", 10)}}), Json(5));
  EXPECT_EQ(result.pipeline_name, "chain");
  EXPECT_EQ(result.final_output, Json(16));
  ASSERT_EQ(result.stage_results.size(), 2u);
  EXPECT_EQ(result.stage_results[0].name, "a");
  EXPECT_EQ(result.stage_results[0].output, Json(6));
  EXPECT_FALSE(result.stage_results[0].skipped);
  // Without usage events the optional stays empty, which keeps "nothing reported" apart from a
  // reported count of zero.
  EXPECT_FALSE(result.stage_results[0].usage.has_value());
  EXPECT_FALSE(result.stage_results[0].cost_usd.has_value());
  EXPECT_EQ(result.stage_results[1].output, Json(16));
}

TEST(SequentialStage, ConditionAndInputMapperReadTheState) {
  auto probe = std::make_shared<RunProbe>();
  // The workflow would finish at once if it ran, so a wrongly started stage shows up in the probe
  // and not as a hang.
  Stage skipped{"never", slow("never", 0ms, Json("x"), probe)};
  skipped.condition = when(false);
  Stage mapped{"mapped", echo()};
  // Asynchronous callbacks are awaited.
  mapped.input_mapper = [](const PipelineState& state) -> rt::Task<Json> {
    co_await rt::sleep(5ms);
    // `stage_result` gives a pointer, so dereferencing it relies on "a" standing earlier in the
    // chain. The array becomes [2, 1, 2]: the output of "a", the pipeline's input, and the last
    // result, which is still that of "a".
    co_return Json(Json::Array{*state.stage_result("a"), state.input(), state.last_result()});
  };
  mapped.condition = [](const PipelineState& state) -> rt::Task<bool> {
    co_await rt::sleep(5ms);
    co_return state.stage_result("a") != nullptr;
  };
  // Counted before the run and compared as a difference, so matching log entries from earlier runs
  // do not matter.
  const std::size_t skips_before = count_events("stage skipped (condition false)", "stage", "never");
  const PipelineResult result = run_to_end(chain({Stage{"a", add("a", 1)}, skipped, mapped}), Json(1));

  EXPECT_EQ(probe->started.load(), 0) << "a skipped stage starts no workflow";
  // The duration cannot be predicted, so it is copied from the result under test. All the other
  // fields are compared with fixed values: a null output, the skipped mark, and no usage or cost.
  EXPECT_EQ(result.stage_results[1], (StageResult{"never", Json(), true, result.stage_results[1].duration_ms}));
  // The skipped stage left the last result alone.
  EXPECT_EQ(result.final_output, Json(Json::Array{Json(2), Json(1), Json(2)}));
  EXPECT_EQ(count_events("stage skipped (condition false)", "stage", "never"), skips_before + 1);
}

TEST(SequentialStage, FailuresFailTheStageWithTheirText) {
  // This one throws after a suspension, so the error travels through the awaited task.
  auto throws = [](const PipelineState&) -> rt::Task<Json> {
    co_await rt::sleep(1ms);
    throw Error("mapper broke");
  };
  // The body has no `co_` keyword, so this is a plain function and not a coroutine. It throws from
  // the call itself, before a task exists, and the stage must report that in the same way.
  auto refuses = [](const PipelineState&) -> rt::Task<bool> { throw Error("condition broke"); };
  Stage mapper_fails{"s", echo()};
  mapper_fails.input_mapper = throws;
  Stage condition_fails{"s", echo()};
  condition_fails.condition = refuses;
  Stage output_fails{"s", echo()};
  // Unlike the condition and the mapper, the output callback returns no task, so its exception is
  // thrown straight into the stage.
  output_fails.on_output = [](const PipelineState&, const Json&) { throw Error("output refused"); };
  const struct {
    Stage stage;
    std::string text;
  } cases[] = {
      {mapper_fails, "stage 's' failed: mapper broke"},
      {condition_fails, "stage 's' failed: condition broke"},
      {output_fails, "stage 's' failed: output refused"},
      {Stage{"s", failing("f", "boom")}, "stage 's' failed: step 'step' failed: boom"},
  };
  for (const auto& c : cases) {
    // A stage that succeeds runs first, so the error has to name the stage that failed and not
    // just the start of the chain.
    const PipelineError error = failure_of(chain({Stage{"first", echo()}, c.stage}));
    EXPECT_EQ(error.what(), c.text);
    EXPECT_EQ(error.kind(), PipelineErrorKind::StageFailed);
  }
}

TEST(SequentialStage, TimeLimitAbortsTheWorkflow) {
  auto probe = std::make_shared<RunProbe>();
  PipelineOptions options;
  options.timeout_per_stage = 500ms;
  const PipelineError error = failure_of(chain({Stage{"s", slow("slow", 10min, Json(), probe)}}, options));
  EXPECT_STREQ(error.what(), "stage 's' failed: workflow timed out after 500ms");
  // Exactly one start means that the timed-out workflow was not tried again.
  EXPECT_EQ(probe->started.load(), 1);
  // Stops the test before the next line would dereference an empty optional.
  ASSERT_TRUE(error.workflow_error().has_value());
  EXPECT_EQ(error.workflow_error()->kind(), engine::WorkflowErrorKind::Timeout);
  EXPECT_TRUE(eventually([&] { return probe->dropped.load() == 1; })) << "the abandoned workflow was not stopped";
}

// The prompt tokens add up to 4294967000 + 1000 = 4294968000, past the 32-bit maximum of
// 4294967295. The sum has to stop at that maximum; wrapping around would give 704.
TEST(SequentialStage, UsageAndCostAddUpSaturating) {
  engine::TokenUsage big{.prompt_tokens = 4294967000u, .total_tokens = 5};
  engine::TokenUsage small{.prompt_tokens = 1000, .completion_tokens = 2};
  auto two_calls = workflow("two", [big, small](Json, engine::Context context) -> rt::Task<Json> {
    context.write_event_to_stream(std::make_shared<const engine::UsageEvent>(big, std::nullopt));
    context.write_event_to_stream(std::make_shared<const engine::UsageEvent>(small, std::nullopt));
    co_return Json("done");
  });
  const PipelineResult result = run_to_end(
      chain({Stage{"a", two_calls}, Stage{"b", spends("b", engine::TokenUsage{.prompt_tokens = 3}, 0.25, Json(1))}}));
  const StageResult& a = result.stage_results[0];
  ASSERT_TRUE(a.usage.has_value());
  EXPECT_EQ(a.usage->prompt_tokens, 4294967295u);
  EXPECT_EQ(a.usage->completion_tokens, 2u);
  EXPECT_FALSE(a.cost_usd.has_value()) << "usage events without a cost leave the cost out";
  EXPECT_EQ(result.stage_results[1].cost_usd, 0.25);
  // The total saturates once more: the first stage is already at the maximum, and the 3 tokens of
  // the second must not wrap it.
  EXPECT_EQ(result.usage_total.prompt_tokens, 4294967295u);
  // The total is the sum of the reported `total_tokens`, 5 + 0 + 0. It is not worked out again
  // from prompt and completion tokens.
  EXPECT_EQ(result.usage_total.total_tokens, 5u);
  // A stage without a cost adds nothing to the sum and does not make the total unknown.
  EXPECT_EQ(result.cost_total_usd, 0.25);
}

TEST(SequentialStage, EventsAreForwardedFromTheFirstOneOn) {
  // The queue is read after the run has ended. Being unbounded, it can hold all the events until
  // then without a reader.
  auto [queue_sender, queue_receiver] = rt::mpsc::unbounded<engine::EventEnvelope>();
  PipelineOptions options;
  options.event_queue = queue_sender;
  auto chatty = workflow("chatty", [](Json, engine::Context context) -> rt::Task<Json> {
    context.write_event_to_stream(std::make_shared<const engine::DynamicEvent>("Note", Json("hi")));
    co_return Json(1);
  });

  Gate gate;
  const Observed observed = observe(chain({gate.stage(), Stage{"first", chatty}, Stage{"second", echo()}}, options), gate, Json(1));
  ASSERT_TRUE(observed.result.has_value());
  EXPECT_EQ(observed.result->final_output, Json(1));
  std::vector<PipelineEventPtr> seen;
  for (const PipelineEventPtr& event : observed.events) {
    // The gate's own events are dropped here, and from the queue further down, so that the two
    // lists can be compared one to one.
    if (event->stage_name != "gate") seen.push_back(event);
  }

  std::vector<std::string> order;
  for (const PipelineEventPtr& event : seen) {
    EXPECT_FALSE(event->branch_name.has_value());
    // Forwarded events carry the default UUID here, not an id of the stage's workflow run.
    EXPECT_EQ(event->workflow_run_id, codec::Uuid());
    EXPECT_NE(event->event->event_type(), engine::event_names::stream_end());
    order.push_back(event->stage_name + "/" + std::string(event->event->event_type()));
  }
  // A lower bound, because the number of lifecycle events is not fixed here. It also makes the two
  // index accesses below valid.
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0], "first/ploven::ProgressEvent");
  EXPECT_EQ(order[1], "first/ploven::lifecycle") << "the stage workflow's first event was lost";
  // Searched for by name, since lifecycle events may stand before and between these entries. Both
  // iterators point into `order`, so comparing them compares positions.
  const auto note = std::find(order.begin(), order.end(), "first/Note");
  const auto second = std::find(order.begin(), order.end(), "second/ploven::ProgressEvent");
  ASSERT_NE(note, order.end());
  ASSERT_NE(second, order.end());
  EXPECT_LT(note, second) << "a stage's events come before the next stage starts";
  const auto* progress = engine::event_cast<engine::ProgressEvent>(*seen[0]->event);
  ASSERT_NE(progress, nullptr);
  // The gate counts as a stage, which makes "first" number 2 of 3, and 2 / 3 gives 66.67 percent.
  EXPECT_EQ(progress->current, 2u);
  EXPECT_EQ(progress->total, 3u);
  EXPECT_FLOAT_EQ(*progress->percent, 66.666667f);
  EXPECT_EQ(progress->label, "first");
  EXPECT_EQ(progress->kind, engine::ProgressKind::Pipeline);

  // The queue got the same events, each tagged with its stage as source step.
  std::vector<engine::EventEnvelope> queued;
  // `try_recv` does not wait, so the loop ends once the queue is empty, even though `queue_sender`
  // still keeps the channel open.
  while (auto envelope = queue_receiver.try_recv()) {
    if (envelope->source_step != "gate") queued.push_back(std::move(*envelope));
  }
  ASSERT_EQ(queued.size(), seen.size());
  // Comparing by index checks the order as well as the contents: queue and stream have to agree
  // event by event.
  for (std::size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(queued[i].source_step, seen[i]->stage_name);
    EXPECT_EQ(queued[i].event->event_type(), seen[i]->event->event_type());
  }
}

}  // namespace
}  // namespace ploven::pipeline
