// The handler: progress and totals, steering a run that has ended (its result stays readable), input
// responses reaching a parked stage workflow, the persistence callbacks, and a run whose handler was
// dropped.

#include <gtest/gtest.h>

#include <mutex>

#include "engine/events/events.h"
#include "engine/events/lifecycle_event.h"
#include "pipeline/pipeline.h"
#include "pipeline/run.h"
#include "pipeline/snapshot_json.h"
#include "platform/runtime/time.h"
#include "support/pipeline_test_support.h"

namespace ploven::pipeline {
namespace {

using namespace testing;

/// Reads `stream` to its end; the number of events read. (The loop has a body: coroutine rules, DEVELOPERS.md.)
rt::Task<std::size_t> read_to_end(PipelineEventStream& stream) {
  std::size_t read = 0;
  while (co_await stream.next()) ++read;
  co_return read;
}

TEST(Handler, ProgressFollowsTheStages) {
  // With no stages the result is 0 instead of a division by zero. 9 of 4 would be 225 percent,
  // hence the cap.
  EXPECT_EQ(progress_percent(0, 0), 0.0f);
  EXPECT_EQ(progress_percent(1, 4), 25.0f);
  EXPECT_EQ(progress_percent(9, 4), 100.0f) << "capped";

  // The gate is the second of four stages and holds the run there, which gives the test a stable
  // point to read progress in the middle of a run.
  Gate gate;
  const auto pipeline = Pipeline::create("p", {Stage{"a", echo()}, gate.stage(), Stage{"c", echo()}, Stage{"d", echo()}});
  run([&]() -> rt::Task<void> {
    PipelineHandler handler = pipeline->start(Json());
    EXPECT_EQ(handler.stage_count(), 4u);
    EXPECT_EQ(handler.usage_total(), engine::TokenUsage{});
    EXPECT_EQ(handler.cost_total_usd(), 0.0);
    // The index already counts the stage being run: waiting inside the second stage reads 2, and 2
    // of 4 is 50 percent. The run advances on its own, so the value is awaited instead of read
    // once.
    EXPECT_TRUE(eventually([&] { return handler.progress().current_stage_index == 2; }));
    EXPECT_EQ(handler.progress().percent, 50.0f);
    PipelineEventStream stream = handler.stream_events();  // subscribed while the run still waits at the gate
    gate.open();
    // Reaching the end of the stream means the run is over, so the final progress can be read
    // right after it without polling.
    EXPECT_GT(co_await read_to_end(stream), 0u);
    EXPECT_EQ(handler.progress().current_stage_index, 4u);
    EXPECT_EQ(handler.progress().percent, 100.0f);
  }());
}

TEST(Handler, TheFirstStreamHoldsEveryEventOfTheRun) {
  const auto pipeline = Pipeline::create("p", {Stage{"a", echo()}, Stage{"b", echo()}});
  run([&]() -> rt::Task<void> {
    PipelineHandler handler = pipeline->start(Json());
    co_await rt::sleep(20ms);  // whatever the run has published by now is still there
    // The stream is taken only after the pause, yet its first event must be the progress event of
    // stage "a". An ordinary subscription made this late could have missed it.
    PipelineEventStream first = handler.take_first_stream();
    std::optional<PipelineEventPtr> event = co_await first.next();
    // The `event &&` guard turns an early end of the stream into a failed check instead of a
    // dereference of an empty optional.
    EXPECT_TRUE(event && (*event)->stage_name == "a");
    EXPECT_TRUE(event && (*event)->event->event_type() == "ploven::ProgressEvent");
    co_await std::move(handler).result();
  }());
}

TEST(Handler, TotalsOfAResumedRunStartFromItsRestoredStages) {
  const auto pipeline = Pipeline::create("p", {Stage{"a", echo()}, Stage{"b", echo()}});
  PipelineSnapshot snapshot;
  snapshot.pipeline_name = "p";
  // Index 2 of two stages: both are restored as completed, so no stage is left to add usage of its
  // own.
  snapshot.current_stage_index = 2;
  // The prompt counters add up to 4294967000 + 1000 = 4294968000, which is above the 32-bit
  // maximum of 4294967295. The total must stay at that maximum; wrapping round would give 704. The
  // second result has no cost, so the cost total stays 0.5.
  snapshot.completed_stages = {StageResult{"a", Json(1), false, 0, engine::TokenUsage{.prompt_tokens = 4294967000u}, 0.5},
                               StageResult{"b", Json(2), false, 0, engine::TokenUsage{.prompt_tokens = 1000}}};
  run([&]() -> rt::Task<void> {
    PipelineHandler handler = pipeline->resume(snapshot);
    // The totals are read straight after `resume`, without awaiting the run, so they have to come
    // from the snapshot.
    EXPECT_EQ(handler.usage_total().prompt_tokens, 4294967295u);
    EXPECT_EQ(handler.cost_total_usd(), 0.5);
    EXPECT_EQ(handler.progress().current_stage_index, 2u);
    co_return;
  }());
}

TEST(Handler, SteeringAFinishedRunKeepsItsResultReadable) {
  const auto pipeline = Pipeline::create("p", {Stage{"a", constant("a", Json("done"))}});
  const PipelineResult result = run([&]() -> rt::Task<PipelineResult> {
    PipelineHandler handler = pipeline->start(Json());
    PipelineEventStream stream = handler.stream_events();
    co_await read_to_end(stream);  // the stream ends with the run
    EXPECT_EQ(handler.progress().current_stage_index, 1u);
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // three lambdas would have three different types and the braced list could not be deduced for
    // the loop.
    for (auto steer : {+[](const PipelineHandler& h) { h.abort(); }, +[](const PipelineHandler& h) { h.resume_in_place(); },
                       +[](const PipelineHandler& h) { h.respond_to_input("r", Json(1)); }}) {
      try {
        steer(handler);
        // `ADD_FAILURE` and the `EXPECT` macros are used inside coroutines because `FAIL` and
        // `ASSERT` expand to a plain `return`, which a coroutine body may not contain.
        ADD_FAILURE() << "a finished run took a control request";
      } catch (const PipelineError& error) {
        EXPECT_STREQ(error.what(), "channel closed");
      }
    }
    // Asked twice, so that the first refusal is shown to leave the handler in a state where the
    // second request is refused in the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        co_await handler.snapshot();
        ADD_FAILURE() << "snapshot of a finished run";
      } catch (const PipelineError& error) {
        EXPECT_STREQ(error.what(), "channel closed");
      }
      try {
        co_await handler.pause();
        ADD_FAILURE() << "pause of a finished run";
      } catch (const PipelineError& error) {
        EXPECT_STREQ(error.what(), "channel closed");
      }
    }
    // `result()` is called on an rvalue and gives the handler up, so it has to come after all the
    // other requests. The refused ones above must not have cost the run its result.
    co_return co_await std::move(handler).result();
  }());
  EXPECT_EQ(result.final_output, Json("done"));
}

/// A workflow that asks for input and ends with the answer.
engine::Workflow asks(std::string request_id) {
  std::vector<engine::StepKind> steps;
  // The first step emits a request that no step of this workflow accepts, so the workflow can go
  // on only when an `InputResponseEvent` comes in from outside and starts the "answer" step.
  steps.emplace_back(engine::StepRegistration::make(
      "ask", {"ploven::StartEvent"}, {},
      engine::make_step_handler([request_id](engine::EventPtr, engine::Context) -> rt::Task<engine::StepOutput> {
        co_return engine::StepOutput::single(std::make_unique<engine::InputRequestEvent>(request_id, "name?"));
      })));
  steps.emplace_back(engine::StepRegistration::make(
      "answer", {"ploven::InputResponseEvent"}, {},
      engine::make_step_handler([](engine::EventPtr event, engine::Context) -> rt::Task<engine::StepOutput> {
        // The step is registered for `ploven::InputResponseEvent` alone, which is why the cast
        // result is used without a null check.
        const auto* response = engine::event_cast<engine::InputResponseEvent>(*event);
        co_return engine::StepOutput::single(std::make_unique<engine::StopEvent>(response->response));
      })));
  return engine::Workflow::create("asks", std::move(steps));
}

/// Reads `stream` until a stage workflow has routed its input request.
rt::Task<bool> wait_for_input_request(PipelineEventStream& stream) {
  while (auto event = co_await stream.next()) {
    const engine::EngineEvent& inner = *(*event)->event;
    // The request is recognised by its lifecycle event: the outer type is the lifecycle name, and
    // the "event_type" field of its JSON form says which event was routed. Other events are read
    // and discarded, so a second call on the same stream finds the next request, not the same one
    // again.
    if (inner.event_type() != engine::event_names::lifecycle()) continue;
    const codec::Json form = inner.to_json();
    const codec::Json* type = form.as_object().find("event_type");
    if (type != nullptr && type->as_string() == engine::event_names::input_request()) co_return true;
  }
  // The stream ended first; false lets the caller's check fail instead of waiting forever.
  co_return false;
}

TEST(Handler, InputResponsesReachTheStageWorkflows) {
  // The gate comes before the asking stage, so the stream is subscribed before a request can be
  // published.
  Gate gate;
  const auto sequential = Pipeline::create("p", {gate.stage(), Stage{"ask", asks("r1")}});
  // Both branches ask under the same id "r1", so the single response sent below has to answer
  // both: the expected output holds "Ada" under "x" and under "y".
  const auto parallel = Pipeline::create(
      "p", {gate.stage(), ParallelStage{"both", {Stage{"x", asks("r1")}, Stage{"y", asks("r1")}}, JoinStrategy::WaitAll}});
  const struct {
    std::shared_ptr<const Pipeline> pipeline;
    int requests;
    Json expected;
  } cases[] = {{sequential, 1, Json("Ada")},
               {parallel, 2, Json(Json::Object{{"x", Json("Ada")}, {"y", Json("Ada")}})}};
  for (const auto& c : cases) {
    const PipelineResult result = run([&]() -> rt::Task<PipelineResult> {
      PipelineHandler handler = c.pipeline->start(Json());
      PipelineEventStream stream = handler.stream_events();
      gate.open();
      // One request is awaited for the sequential pipeline and two for the parallel one, so the
      // response goes out only when each asking workflow has made its request.
      for (int i = 0; i < c.requests; ++i) EXPECT_TRUE(co_await wait_for_input_request(stream));
      handler.resume_in_place();  // nothing to resume: harmless
      handler.respond_to_input("r1", Json("Ada"));
      co_return co_await std::move(handler).result();
    }());
    EXPECT_EQ(result.final_output, c.expected);
  }
}

TEST(Handler, PersistenceGetsTheSnapshotAfterEachStage) {
  // Shared by both callbacks and the test through a `shared_ptr`, with a mutex because the
  // callbacks may run on another thread than the test body.
  struct Seen {
    std::mutex mutex;
    std::vector<PipelineSnapshot> typed;
    std::vector<std::string> texts;
  };
  auto seen = std::make_shared<Seen>();
  PipelineOptions options;
  options.on_persist = [seen](PipelineSnapshot snapshot) -> rt::Task<void> {
    co_await rt::sleep(1ms);  // awaited before the next stage starts
    std::lock_guard lock(seen->mutex);
    seen->typed.push_back(std::move(snapshot));
  };
  options.on_persist_json = [seen](std::string text) -> rt::Task<void> {
    std::lock_guard lock(seen->mutex);
    seen->texts.push_back(std::move(text));
    co_return;
  };
  Stage skipped{"skip", echo()};
  skipped.condition = when(false);
  const auto pipeline =
      Pipeline::create("p", {Stage{"a", add("a", 1)}, skipped, Stage{"c", add("c", 1)}}, options);
  const PipelineResult result = run_to_end(pipeline, Json(0));
  // Three snapshots for three stages: the skipped one is persisted as well.
  ASSERT_EQ(seen->typed.size(), 3u);
  ASSERT_EQ(seen->texts.size(), 3u);
  // Snapshot `i` is taken after stage `i` has ended, so for `i` = 1 the index is 2 and two stages
  // are listed. No stage is in flight at that moment, hence no active snapshots.
  for (std::size_t i = 0; i < 3; ++i) {
    const PipelineSnapshot& typed = seen->typed[i];
    EXPECT_EQ(typed.current_stage_index, i + 1);
    EXPECT_EQ(typed.completed_stages.size(), i + 1);
    EXPECT_TRUE(typed.active_snapshots.empty());
    EXPECT_EQ(typed.run_id, result.run_id);
    EXPECT_EQ(typed.input, Json(0));
    // Restoring the text and serializing it again must give the same text, so nothing is lost or
    // reordered on the way through JSON.
    EXPECT_EQ(seen->texts[i], pipeline_snapshot_serialize(pipeline_snapshot_restore(seen->texts[i])));
    EXPECT_EQ(pipeline_snapshot_restore(seen->texts[i]).completed_stages, typed.completed_stages);
  }
  EXPECT_TRUE(seen->typed[1].completed_stages[1].skipped);
  // The input 0 becomes 1 in "a", passes the skipped stage and becomes 2 in "c".
  EXPECT_EQ(seen->typed[2].completed_stages[2].output, Json(2));
}

TEST(Handler, APersistenceFailureIsLoggedAndFailsItsStage) {
  auto json_calls = std::make_shared<std::atomic<int>>(0);
  auto stages_run = std::make_shared<std::atomic<int>>(0);
  PipelineOptions options;
  options.on_persist = [](PipelineSnapshot) -> rt::Task<void> {
    co_await rt::sleep(1ms);
    throw Error("ValueError: disk full");  // raised after an await: still reported
  };
  options.on_persist_json = [json_calls](std::string) -> rt::Task<void> {
    ++*json_calls;
    co_return;
  };
  Stage second{"b", echo()};
  // The mapper serves as a probe: it prepares the input of "b", so a count of zero shows that "b"
  // was never begun.
  second.input_mapper = [stages_run](const PipelineState& state) -> rt::Task<Json> {
    ++*stages_run;
    co_return state.last_result();
  };
  // The log is searched by pipeline name, so the random suffix keeps entries of other tests and
  // repeated runs out of the count.
  const std::string name = "persists-" + codec::Uuid::new_v4().to_string();
  const auto pipeline = Pipeline::create(name, {Stage{"a", echo()}, second}, options);
  try {
    run_to_end(pipeline, Json(3));
    FAIL() << "the run should fail";
  } catch (const PipelineError& error) {
    EXPECT_EQ(error.kind(), PipelineErrorKind::StageFailed);
    // The persist error is wrapped as a failure of the stage whose snapshot was being saved, here
    // "a", although that stage's own work had succeeded.
    EXPECT_STREQ(error.what(), "stage 'a' failed: persist callback failed: ValueError: disk full");
  }
  EXPECT_EQ(count_events("persist callback failed", "pipeline", name), 1u);
  EXPECT_EQ(count_events("persist callback failed", "error", "persist callback failed: ValueError: disk full"),
            1u);
  EXPECT_EQ(json_calls->load(), 0) << "the JSON callback follows only a successful typed one";
  EXPECT_EQ(stages_run->load(), 0) << "no stage runs after a failed persist";
}

TEST(Handler, ARunWhoseHandlerWasDroppedRunsToItsEnd) {
  auto [done_sender, done_receiver] = rt::oneshot::channel<std::uint64_t>();
  // Every copy of the callback shares the one sender through this pointer.
  auto done = std::make_shared<engine::OneshotSender<std::uint64_t>>(std::move(done_sender));
  PipelineOptions options;
  options.on_persist = [done](PipelineSnapshot snapshot) -> rt::Task<void> {
    // Index 1, after the first stage, sends nothing. Only the snapshot after the last stage does,
    // so receiving 2 shows that the run went through both stages with no handler alive.
    if (snapshot.current_stage_index == 2) done->send(snapshot.current_stage_index);
    co_return;
  };
  const auto pipeline = Pipeline::create("p", {Stage{"a", echo()}, Stage{"b", echo()}}, options);
  const std::optional<std::uint64_t> reached = run([&]() -> rt::Task<std::optional<std::uint64_t>> {
    { PipelineHandler dropped = pipeline->start(Json()); }
    co_return co_await done_receiver.recv();
  }());
  EXPECT_EQ(reached, 2u);
}

TEST(Handler, RetryConfigIsOnlyTraced) {
  PipelineOptions options;
  // The run has to succeed with the config set, and the one effect checked is a single log entry
  // under this run's own name.
  options.retry_config = std::make_shared<const engine::RetryConfig>(engine::RetryConfig{.max_retries = 0});
  const std::string name = "retry-" + codec::Uuid::new_v4().to_string();
  run_to_end(Pipeline::create(name, {Stage{"a", echo()}}, options));
  EXPECT_EQ(count_events("pipeline-level retry_config stored; per-step propagation pending wave 2A.B", "pipeline", name), 1u);
}

}  // namespace
}  // namespace ploven::pipeline
