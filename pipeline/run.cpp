#include "pipeline/run.h"

#include <chrono>
#include <limits>
#include <utility>

#include "engine/run/event_loop.h"
#include "pipeline/driver.h"
#include "pipeline/snapshot_json.h"
#include "pipeline/trace.h"
#include "platform/runtime/time.h"
#include "platform/tracing/instrument.h"

namespace ploven::pipeline {

using codec::Json;
using Clock = std::chrono::steady_clock;

namespace {

/// What the run task owns besides the driver's resources. Move-only.
struct RunTask {
  RunResources resources;
  engine::OneshotSender<PipelineOutcome> result;
  engine::OneshotSender<PipelineSnapshot> pause_snapshot;
  std::shared_ptr<PipelineEventSource> event_source;
};

/// Whole milliseconds of `duration`, saturating.
std::uint64_t whole_ms(std::chrono::nanoseconds duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

/// `limit` from now; a deadline too far to represent becomes about thirty years from now.
Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  const Clock::time_point now = Clock::now();
  if (limit > Clock::time_point::max() - now) return now + std::chrono::seconds(946'080'000);
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

/// The working state a run starts with: the restored stages' outputs (skipped ones add none, as in a run
/// that goes on) and usage, so a resumed run ends exactly as an uninterrupted one would.
std::shared_ptr<PipelineState> initial_state(const RunStart& start) {
  Json::Object shared;
  for (const auto& [key, value] : start.shared_state) shared.insert_or_assign(key, value);
  auto state = std::make_shared<PipelineState>(start.input, Json(std::move(shared)));
  for (const StageResult& completed : start.completed) {
    if (!completed.skipped) state->set_stage_output(completed.name, completed.output);
    state->add_usage(completed.usage.value_or(TokenUsage{}), completed.cost_usd.value_or(0.0));
  }
  return state;
}

/// The restored stages' usage and cost.
std::shared_ptr<engine::UsageTotals> initial_totals(const std::vector<StageResult>& completed) {
  auto totals = std::make_shared<engine::UsageTotals>();
  for (const StageResult& result : completed) {
    totals->add(engine::UsageEvent(result.usage.value_or(TokenUsage{}), result.cost_usd));
  }
  return totals;
}

rt::Task<SequenceOutcome> run_sequence(RunResources& resources) {
  rt::Task<SequenceOutcome> driver = run_stages(resources);
  const std::optional<std::chrono::nanoseconds> limit = resources.pipeline->options().total_timeout;
  if (!limit) co_return co_await std::move(driver);
  auto bounded = rt::timeout_at(deadline_after(*limit), std::move(driver));
  std::optional<SequenceOutcome> finished = co_await std::move(bounded);
  if (finished) co_return std::move(*finished);
  co_return PipelineError::timeout(whole_ms(*limit));  // the stage sequence was dropped where it stood
}

void deliver(RunTask& run, SequenceOutcome outcome) {
  struct Visitor {
    RunTask& run;
    void operator()(SequenceCompleted& completed) const {
      const RunResources& r = run.resources;
      PipelineResult result{r.pipeline->name(),         r.run_id,          std::move(completed.final_output),
                            r.results,                  shared_state_map(r.state->shared_store()),
                            r.state->usage(),           r.state->cost_usd(), r.session_refs};
      run.result.send(std::move(result));
    }
    void operator()(SequencePaused& paused) const {
      run.pause_snapshot.send(std::move(paused.snapshot));  // nobody waiting: dropped
      run.result.send(PipelineError::paused());
    }
    void operator()(SequenceAborted) const { run.result.send(PipelineError::aborted()); }
    void operator()(PipelineError& error) const { run.result.send(std::move(error)); }
  };
  std::visit(Visitor{run}, outcome);
}

rt::Task<void> run_body(RunTask run) {
  const Pipeline& pipeline = *run.resources.pipeline;
  if (const engine::RetryConfigRef& retry = pipeline.options().retry_config) {
    PLOVEN_PIPELINE_EVENT(trace::Level::Trace, "pipeline-level retry_config stored; per-step propagation pending wave 2A.B",
                          {"pipeline", pipeline.name()}, {"max_retries", retry->max_retries},
                          {"initial_delay_ms", retry->initial_delay_ms}, {"max_delay_ms", retry->max_delay_ms});
  }
  SequenceOutcome outcome = co_await run_sequence(run.resources);
  // Control requests are refused from here on, before anyone can see the run end.
  run.resources.control = PipelineControlReceiver();
  run.resources.active->close();  // whatever a dropped stage started is abandoned with it
  deliver(run, std::move(outcome));
  run.event_source->close();  // the stream ends once the readers have read what is buffered
}

rt::Task<void> run_pipeline(RunTask run) {
  const Pipeline& pipeline = *run.resources.pipeline;
  tracing::Span span = PLOVEN_PIPELINE_SPAN(trace::Level::Info, "pipeline.run", {"pipeline_name", pipeline.name()},
                                            {"stage_count", pipeline.stages().size()});
  rt::Task<void> body = tracing::instrument(span, run_body(std::move(run)));
  co_await std::move(body);
}

/// The sending end of a new event stream; events sent before anyone subscribes are lost.
PipelineEventSender new_event_stream() {
  auto channel = rt::broadcast::channel<PipelineEventPtr>(PIPELINE_EVENT_CAPACITY);
  return std::move(std::get<0>(channel));
}

}  // namespace

PipelineHandler start_pipeline_run(std::shared_ptr<const Pipeline> pipeline, RunStart start) {
  if (pipeline->stages().size() > std::numeric_limits<std::uint32_t>::max()) fatal("pipeline stage count fits in u32");
  const auto stage_count = static_cast<std::uint32_t>(pipeline->stages().size());
  auto [result_sender, result_receiver] = rt::oneshot::channel<PipelineOutcome>();
  auto [pause_sender, pause_receiver] = rt::oneshot::channel<PipelineSnapshot>();
  auto [control_sender, control_receiver] = rt::mpsc::unbounded<PipelineControl>();
  PipelineEventSender events = new_event_stream();
  auto event_source = std::make_shared<PipelineEventSource>(events);
  // Subscribed before the run can publish anything, so its first reader misses no event.
  PipelineEventReceiver first_events = event_source->subscribe();
  auto progress = std::make_shared<std::atomic<std::uint64_t>>(start.first_stage_index);
  std::shared_ptr<engine::UsageTotals> totals = initial_totals(start.completed);
  std::shared_ptr<engine::SessionRefRegistry> session_refs =
      start.session_refs ? std::move(start.session_refs) : std::make_shared<engine::SessionRefRegistry>();

  RunResources resources{pipeline,       start.run_id, start.first_stage_index, {},
                         initial_state(start), std::move(control_receiver), std::move(events), progress,
                         totals,         session_refs, std::make_shared<ActiveWorkflows>()};
  resources.results = std::move(start.completed);
  RunTask run{std::move(resources), std::move(result_sender), std::move(pause_sender), event_source};
  engine::spawn_workflow_task(run_pipeline(std::move(run))).detach();  // awaited through the result only

  return PipelineHandler(PipelineHandler::Parts{std::move(result_receiver), std::move(pause_receiver),
                                                std::move(event_source), std::move(first_events),
                                                std::move(control_sender),
                                                std::move(session_refs), std::move(progress), std::move(totals),
                                                stage_count});
}

}  // namespace ploven::pipeline
