// Steering a run: pause to a snapshot and resume to the same end as an uninterrupted run, live
// snapshots, abort, the total time limit, and resume's checks of a snapshot against the pipeline.

#include <gtest/gtest.h>

#include "engine/events/usage.h"
#include "pipeline/pipeline.h"
#include "pipeline/snapshot_json.h"
#include "platform/runtime/time.h"
#include "support/pipeline_test_support.h"

namespace ploven::pipeline {
namespace {

using namespace testing;

/// While `hold` is set, a run of this workflow waits (for a pause to interrupt it); otherwise it spends
/// `usage` and answers its input plus `n`.
engine::Workflow holdable(std::string name, std::shared_ptr<std::atomic<bool>> hold, std::shared_ptr<RunProbe> probe,
                          std::int64_t n, engine::TokenUsage usage) {
  // The shared pointers are captured by copy, so a test can switch the flag between runs of one
  // pipeline and still read the probe after a run has ended.
  return workflow(std::move(name), [hold, probe, n, usage](Json input, engine::Context context) -> rt::Task<Json> {
    // The flag is read once, when the run begins. Clearing it later does not wake a run that is
    // already asleep.
    if (hold->load()) {
      // The guard is what touches the probe here, and a run that is not held never creates it. The
      // probe's counts therefore cover held runs alone.
      RunGuard guard(probe);
      co_await rt::sleep(10min);
    }
    // The event is written after the wait, so a run interrupted while held reports no tokens and
    // no cost. Its rerun on resume can then report them without counting them twice.
    context.write_event_to_stream(std::make_shared<const engine::UsageEvent>(usage, 0.25));
    co_return Json(as_int(input) + n);
  });
}

/// Three stages; the middle one waits while `hold` is set.
std::shared_ptr<const Pipeline> three_stages(std::shared_ptr<std::atomic<bool>> hold, std::shared_ptr<RunProbe> probe) {
  // With `hold` clear, "a" answers 1 whatever its input, "b" gives 1 + 10 = 11 and "c" gives 11 +
  // 100 = 111. Usage comes from the first two stages: 10 + 5 prompt tokens and 0.5 + 0.25 in cost.
  return Pipeline::create("three", {Stage{"a", spends("a", engine::TokenUsage{.prompt_tokens = 10}, 0.5, Json(1))},
                                    Stage{"b", holdable("b", hold, probe, 10, engine::TokenUsage{.prompt_tokens = 5})},
                                    Stage{"c", add("c", 100)}});
}

// Waiting for the probe first makes the pause land inside the blocking workflow; without it the
// pause could arrive while an earlier stage runs, and the expected index would vary. The handler
// is taken by reference because the caller may still ask it for the result.
rt::Task<PipelineSnapshot> pause_once_started(PipelineHandler& handler, std::shared_ptr<RunProbe> probe) {
  co_await wait_started(probe);
  co_return co_await handler.pause();
}

TEST(RunControl, PauseSnapshotTextAndResumeEndAsAnUninterruptedRun) {
  auto hold = std::make_shared<std::atomic<bool>>(false);
  auto probe = std::make_shared<RunProbe>();
  const std::shared_ptr<const Pipeline> pipeline = three_stages(hold, probe);
  // The reference run has to happen while `hold` is still false, or stage "b" would sleep for ten
  // minutes.
  const PipelineResult uninterrupted = run_to_end(pipeline, Json(0));
  EXPECT_EQ(uninterrupted.final_output, Json(111));

  hold->store(true);
  // The closure is a temporary that lives until the end of this full expression. That covers the
  // whole of `run`, so the reference captures stay valid while the task is driven.
  auto [snapshot, paused_outcome] = run([&]() -> rt::Task<std::pair<PipelineSnapshot, std::string>> {
    PipelineHandler handler = pipeline->start(Json(0));
    PipelineSnapshot taken = co_await pause_once_started(handler, probe);
    std::string outcome;
    try {
      // `result()` is called on an rvalue and gives up the handler, so it comes after the pause.
      // If it returned normally, `outcome` would stay empty and the text check below would fail.
      co_await std::move(handler).result();
    } catch (const PipelineError& error) {
      outcome = error.what();
    }
    co_return std::make_pair(std::move(taken), std::move(outcome));
  }());
  EXPECT_EQ(paused_outcome, "pipeline was paused");
  // The index is the stage to run next: "a" at 0 is done and "b" at 1 was cut short, so it is 1.
  EXPECT_EQ(snapshot.current_stage_index, 1u) << "the interrupted stage runs again";
  ASSERT_EQ(snapshot.completed_stages.size(), 1u);
  EXPECT_EQ(snapshot.completed_stages[0].name, "a");
  // The interrupted workflow leaves no state of its own in the snapshot. Stage "b" starts over
  // from the recorded output of "a", which is 1.
  EXPECT_TRUE(snapshot.active_snapshots.empty());
  EXPECT_EQ(snapshot.current_iteration, 0u);
  // The workflow may be torn down a little after `pause()` returns, so the count is polled, not
  // read once.
  EXPECT_TRUE(eventually([&] { return probe->dropped.load() == 1; })) << "the paused stage's workflow runs on";

  // Has to be cleared before the resume, because the rerun of "b" reads the flag again.
  hold->store(false);
  // Going through the text proves that the JSON carries all that the resume needs, and that
  // nothing depends on the in-memory snapshot.
  const PipelineSnapshot stored = pipeline_snapshot_restore(pipeline_snapshot_serialize(snapshot));
  const PipelineResult resumed = run([&]() -> rt::Task<PipelineResult> {
    PipelineHandler handler = pipeline->resume(stored);
    co_return co_await std::move(handler).result();
  }());
  EXPECT_EQ(resumed.run_id, snapshot.run_id);
  EXPECT_EQ(resumed.final_output, uninterrupted.final_output);
  // The 10 tokens of "a" come out of the snapshot and the 5 of "b" from its rerun, giving 15 as in
  // the reference run. The cost is 0.5 + 0.25 = 0.75, exact in binary, so plain equality works on
  // the doubles.
  EXPECT_EQ(resumed.usage_total, uninterrupted.usage_total);
  EXPECT_EQ(resumed.cost_total_usd, uninterrupted.cost_total_usd);
  ASSERT_EQ(resumed.stage_results.size(), uninterrupted.stage_results.size());
  // Durations are left out of the comparison since they differ from run to run. The size assertion
  // above keeps the indexing within both vectors.
  for (std::size_t i = 0; i < resumed.stage_results.size(); ++i) {
    EXPECT_EQ(resumed.stage_results[i].name, uninterrupted.stage_results[i].name);
    EXPECT_EQ(resumed.stage_results[i].output, uninterrupted.stage_results[i].output);
    EXPECT_EQ(resumed.stage_results[i].usage, uninterrupted.stage_results[i].usage);
  }
}

// Stage "a" turns 1 into 2 and the last stage is skipped. A resume from the end has no stage left
// to run, so it must find the final output among the recorded results and pass over the skipped
// one.
TEST(RunControl, ResumeAfterASkippedLastStageKeepsTheOutputBeforeIt) {
  Stage skipped{"maybe", echo()};
  skipped.condition = when(false);
  auto persisted = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  PipelineOptions options;
  options.on_persist_json = [persisted, mutex](std::string text) -> rt::Task<void> {
    // The callback shares the vector with the test through shared pointers, and the mutex orders
    // its writes. Nothing is awaited while the lock is held.
    std::lock_guard lock(*mutex);
    persisted->push_back(std::move(text));
    co_return;
  };
  const auto pipeline = Pipeline::create("p", {Stage{"a", add("a", 1)}, skipped}, options);
  const PipelineResult uninterrupted = run_to_end(pipeline, Json(1));
  // One text is persisted per stage, the skipped one included. The assertion also guards the
  // `back()` call below against an empty vector.
  ASSERT_EQ(persisted->size(), 2u);
  const PipelineSnapshot after_last = pipeline_snapshot_restore(persisted->back());
  // An index equal to the stage count means that no stage is left.
  EXPECT_EQ(after_last.current_stage_index, 2u);
  const PipelineResult resumed = run([&]() -> rt::Task<PipelineResult> {
    PipelineHandler handler = pipeline->resume(after_last);
    co_return co_await std::move(handler).result();
  }());
  EXPECT_EQ(uninterrupted.final_output, Json(2));
  EXPECT_EQ(resumed.final_output, uninterrupted.final_output);
  EXPECT_EQ(resumed.stage_results.size(), 2u);
}

TEST(RunControl, PauseInsideALoopRecordsTheFinishedRounds) {
  auto rounds = std::make_shared<std::atomic<int>>(0);
  auto probe = std::make_shared<RunProbe>();
  auto third_blocks = workflow("w", [rounds, probe](Json, engine::Context) -> rt::Task<Json> {
    // Rounds one and two return at once; the third marks itself as started and then blocks.
    // `started` is raised by hand here, so the pause cannot land in an earlier round.
    if (++*rounds == 3) {
      ++probe->started;
      co_await rt::sleep(10min);
    }
    co_return Json(rounds->load());
  });
  const auto pipeline = Pipeline::create(
      "p", {Stage{"first", echo()},
            LoopStage{"loop", std::make_shared<const StageKind>(Stage{"step", third_blocks}),
                      [](const PipelineState&, std::uint32_t) -> rt::Task<LoopDecision> { co_return LoopDecision::cont(); },
                      {}, 5}});
  const PipelineSnapshot snapshot = run([&]() -> rt::Task<PipelineSnapshot> {
    PipelineHandler handler = pipeline->start(Json());
    co_return co_await pause_once_started(handler, probe);
  }());
  EXPECT_EQ(snapshot.current_stage_index, 1u);
  // Two rounds had finished when the third was interrupted, so the count is 2, which is also the
  // zero-based index of the round to repeat.
  EXPECT_EQ(snapshot.current_iteration, 2u);
  // The single entry is "first". Finished rounds of an unfinished loop show up in the iteration
  // count, not as completed stages.
  EXPECT_EQ(snapshot.completed_stages.size(), 1u);
}

TEST(RunControl, LiveSnapshotsLeaveTheRunGoing) {
  auto gate_probe = std::make_shared<RunProbe>();
  // The probe works as a gate in both directions: the workflow raises `started` to say it is
  // running, and the test raises `finished` to let it go.
  auto waiting = workflow("w", [gate_probe](Json input, engine::Context) -> rt::Task<Json> {
    ++gate_probe->started;
    while (gate_probe->finished.load() == 0) co_await rt::sleep(1ms);
    co_return input;
  });
  const auto pipeline = Pipeline::create("p", {Stage{"a", constant("a", Json(7))}, Stage{"b", waiting}});
  const PipelineResult result = run([&]() -> rt::Task<PipelineResult> {
    PipelineHandler handler = pipeline->start(Json());
    co_await wait_started(gate_probe);
    // Two snapshots in a row show that the first one neither ended the run nor changed its
    // recorded results.
    PipelineSnapshot first = co_await handler.snapshot();
    PipelineSnapshot second = co_await handler.snapshot();
    EXPECT_EQ(first.current_stage_index, 1u);
    EXPECT_EQ(first.completed_stages.size(), 1u);
    EXPECT_EQ(first.pipeline_name, "p");
    EXPECT_EQ(second.completed_stages, first.completed_stages);
    // Must come before awaiting the result, since the workflow polls this counter and would
    // otherwise never return.
    ++gate_probe->finished;
    co_return co_await std::move(handler).result();
  }());
  EXPECT_EQ(result.final_output, Json(7));
}

TEST(RunControl, AbortStopsTheRunAndItsWorkflow) {
  auto probe = std::make_shared<RunProbe>();
  const auto pipeline = Pipeline::create("p", {Stage{"s", slow("s", 10min, Json(), probe)}, Stage{"t", echo()}});
  const std::string outcome = run([&]() -> rt::Task<std::string> {
    PipelineHandler handler = pipeline->start(Json());
    co_await wait_started(probe);
    handler.abort();
    try {
      co_await std::move(handler).result();
    } catch (const PipelineError& error) {
      co_return error.what();
    }
    // Returned if the abort had no effect on the result, so the comparison below fails with a
    // readable value.
    co_return "finished";
  }());
  EXPECT_EQ(outcome, "pipeline was aborted");
  EXPECT_TRUE(eventually([&] { return probe->dropped.load() == 1; }));
}

TEST(RunControl, TotalTimeLimit) {
  auto probe = std::make_shared<RunProbe>();
  PipelineOptions limited;
  limited.total_timeout = 300ms;
  const PipelineError error =
      failure_of(Pipeline::create("p", {Stage{"a", echo()}, Stage{"s", slow("s", 10min, Json(), probe)}}, limited));
  // Both sides are C strings, so `EXPECT_STREQ` is needed; `EXPECT_EQ` would compare the pointers.
  EXPECT_STREQ(error.what(), "pipeline timed out after 300ms");
  // The error carries the configured limit, not a measured time, which is why an exact comparison
  // holds.
  EXPECT_EQ(error.elapsed_ms(), 300u);
  // Compared with `started` and not with 1, so the check also holds if the limit expires before
  // the slow workflow begins, with both counts at 0.
  EXPECT_TRUE(eventually([&] { return probe->dropped.load() == probe->started.load(); }));

  // A limit that is not reached changes nothing; one too far to represent is no limit.
  for (auto total : {std::chrono::nanoseconds(std::chrono::hours(1)), std::chrono::nanoseconds::max()}) {
    PipelineOptions options;
    options.total_timeout = total;
    EXPECT_EQ(run_to_end(Pipeline::create("p", {Stage{"a", add("a", 1)}}, options), Json(1)).final_output, Json(2));
  }
}

TEST(RunControl, ResumeChecksTheSnapshot) {
  const auto pipeline = Pipeline::create("etl", {Stage{"ingest", echo()}, Stage{"enrich", echo()}});
  // Each completed stage gets the output 1; names, index and stage list are the parts that the
  // cases vary.
  auto snapshot_of = [](std::string name, std::uint64_t index, std::vector<std::string> completed) {
    PipelineSnapshot snapshot;
    snapshot.pipeline_name = std::move(name);
    snapshot.current_stage_index = index;
    for (std::string& stage : completed) snapshot.completed_stages.push_back(StageResult{std::move(stage), Json(1)});
    return snapshot;
  };
  // The first case has both a wrong name and an index of 3 against 2 stages, and expects the index
  // message, which fixes the order of the checks. Completed names are then compared position by
  // position: "ingest" matches at 0, "clean" fails at 1, and a third entry has no stage to match.
  const struct {
    PipelineSnapshot snapshot;
    std::string text;
  } cases[] = {
      {snapshot_of("other", 3, {}), "pipeline validation failed: snapshot stage index 3 exceeds pipeline stage count 2"},
      {snapshot_of("a", 0, {}), "pipeline validation failed: snapshot pipeline name 'a' does not match this pipeline 'etl'"},
      {snapshot_of("etl", 2, {"ingest", "clean"}),
       "pipeline validation failed: completed stage 1 name 'clean' does not match pipeline stage 'enrich'"},
      {snapshot_of("etl", 2, {"ingest", "enrich", "extra"}),
       "pipeline validation failed: completed stage 2 name 'extra' has no pipeline stage (the pipeline has 2 stages)"},
  };
  for (const auto& c : cases) {
    try {
      run([&]() -> rt::Task<void> {
        // No result is awaited, so the refusal has to come out of `resume` itself, before any
        // stage could run.
        pipeline->resume(c.snapshot);
        co_return;
      }());
      ADD_FAILURE() << "resumed: " << c.text;
    } catch (const PipelineError& error) {
      EXPECT_EQ(error.what(), c.text);
      EXPECT_EQ(error.kind(), PipelineErrorKind::ValidationFailed);
    }
  }

  // A snapshot taken after the last stage resumes to an immediate end.
  PipelineSnapshot finished = snapshot_of("etl", 2, {"ingest", "enrich"});
  // Both entries held 1 until now. A distinct value shows that the final output is taken from the
  // last completed stage.
  finished.completed_stages[1].output = Json("last");
  const PipelineResult result = run([&]() -> rt::Task<PipelineResult> {
    PipelineHandler handler = pipeline->resume(finished);
    co_return co_await std::move(handler).result();
  }());
  EXPECT_EQ(result.final_output, Json("last"));
}

}  // namespace
}  // namespace ploven::pipeline
