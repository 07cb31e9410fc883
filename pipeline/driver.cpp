/*
 * Walks a pipeline's stages in order from the first stage index and ends the sequence at the first
 * pause, abort or error. Each stage is announced, waits for queued control requests to be served,
 * runs while control is still being watched, and is then recorded and handed to the persistence
 * callbacks. An empty EarlyEnd means go on, while a filled one travels up to run and becomes its
 * outcome. A loop stage takes the same path, with each round a controlled run of its inner stage
 * and one combined result recorded at the end. Results, state and the registry of active workflows
 * live in RunResources and are changed in place.
 */
#include "pipeline/driver.h"

#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "engine/run/dispatch.h"
#include "engine/events/progress_event.h"
#include "pipeline/snapshot_json.h"
#include "pipeline/trace.h"
#include "platform/runtime/select.h"
#include "platform/tracing/instrument.h"

namespace ploven::pipeline {

using codec::Json;
using Clock = std::chrono::steady_clock;

PipelineSnapshot capture_snapshot(const RunResources& resources, std::uint64_t index, std::uint32_t iteration) {
  PipelineSnapshot snapshot;
  snapshot.pipeline_name = resources.pipeline->name();
  snapshot.run_id = resources.run_id;
  snapshot.timestamp = codec::UtcTime::now();
  snapshot.current_stage_index = index;
  // Copies the vector, so results appended later do not show up in a snapshot already taken.
  snapshot.completed_stages = resources.results;
  snapshot.shared_state = shared_state_map(resources.state->shared_store());
  snapshot.input = resources.state->input();
  snapshot.current_iteration = iteration;
  return snapshot;
}

namespace {

/// An end of the sequence before its last stage, or nothing (go on).
using EarlyEnd = std::optional<SequenceOutcome>;
/// A stage run watched together with the control channel: the stage's outcome, or the run's end.
using Controlled = std::variant<StageOutcome, SequenceOutcome>;

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a bare cast would give 0.
std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Drives one run. It holds references only, and its coroutines use `this`, so both the resources
// and the driver must outlive every task started here.
class StageDriver {
 public:
  explicit StageDriver(RunResources& run) : run_(run), pipeline_(*run.pipeline) {}

  rt::Task<SequenceOutcome> run();

 private:
  rt::Task<EarlyEnd> run_stage(std::size_t index);
  rt::Task<EarlyEnd> stage_body(std::size_t index, tracing::Span span);
  rt::Task<Controlled> run_loop(const LoopStage& loop, std::size_t index);
  rt::Task<Controlled> loop_rounds(const LoopStage& loop, std::size_t index);
  /// Runs `stage` as its own task while serving control requests (those first when both are ready).
  rt::Task<Controlled> run_controlled(rt::Task<StageOutcome> stage, const std::string& name, std::size_t index,
                                      std::uint32_t iteration);
  /// A sequential or parallel stage's run, in its kind's span when `with_span`.
  rt::Task<StageOutcome> stage_task(const StageKind& stage, bool with_span) const;
  StageEnv stage_env() const;

  void publish_progress(std::size_t index, const std::string& name) const;
  /// Serves the control requests already queued.
  EarlyEnd drain_control(std::size_t index, std::uint32_t iteration);
  EarlyEnd on_control(PipelineControl message, std::size_t index, std::uint32_t iteration);
  /// Records a finished stage: its result, usage, cost and output.
  EarlyEnd record(const StageKind& stage, StageOutcome outcome, Clock::time_point started, const tracing::Span& span);
  /// Hands the snapshot after a finished stage to the persistence callbacks. A failure is logged and
  /// fails that stage: a run must not go on as if its progress had been stored.
  rt::Task<EarlyEnd> persist(std::size_t index) const;

  RunResources& run_;
  const Pipeline& pipeline_;
  // Goes false when the control channel is found closed and is not set back. From then on
  // drain_control returns at once and run_controlled passes false as the guard of its receive
  // branch.
  bool control_open_ = true;
};

rt::Task<SequenceOutcome> StageDriver::run() {
  // A first index equal to the stage count skips the loop and completes with the state's last
  // result. That is the index persist stores after the last stage: 3 for a pipeline of three
  // stages.
  for (std::size_t index = run_.first_stage_index; index < pipeline_.stages().size(); ++index) {
    if (EarlyEnd end = co_await run_stage(index)) co_return std::move(*end);
  }
  co_return SequenceCompleted{run_.state->last_result()};
}

rt::Task<EarlyEnd> StageDriver::run_stage(std::size_t index) {
  const std::string& name = stage_name(pipeline_.stages()[index]);
  publish_progress(index, name);
  // Requests queued before the stage starts are served first, so a pause here yields a snapshot
  // naming this stage as the next to run, with no rounds done. Progress has already been published
  // by then.
  if (EarlyEnd end = drain_control(index, 0)) co_return end;
  tracing::Span span =
      PLOVEN_PIPELINE_SPAN(trace::Level::Info, "pipeline.stage", {"stage_name", name}, {"stage_index", index});
  // The body gets the span as a value too, because record writes the duration and the skipped flag
  // into it once the stage has ended.
  rt::Task<EarlyEnd> body = tracing::instrument(span, stage_body(index, span));
  co_return co_await std::move(body);
}

rt::Task<EarlyEnd> StageDriver::stage_body(std::size_t index, tracing::Span span) {
  const StageKind& stage = pipeline_.stages()[index];
  const std::string& name = stage_name(stage);
  PLOVEN_PIPELINE_EVENT(trace::Level::Info, "executing pipeline stage", {"pipeline", pipeline_.name()},
                        {"stage", name}, {"index", index});
  // The measured time covers all rounds of a loop stage and the control requests served meanwhile,
  // but not the persistence callbacks, since record reads the clock before they run.
  const Clock::time_point started = Clock::now();
  Controlled ran;
  if (const auto* loop = std::get_if<LoopStage>(&stage)) {
    ran = co_await run_loop(*loop, index);
  } else {
    rt::Task<Controlled> controlled = run_controlled(stage_task(stage, true), name, index, 0);
    ran = co_await std::move(controlled);
  }
  if (auto* end = std::get_if<SequenceOutcome>(&ran)) co_return std::move(*end);
  // Recording comes before persisting, so that the stored snapshot already holds this stage's
  // result. A stage that failed returns here and is not persisted.
  if (EarlyEnd end = record(stage, std::move(std::get<StageOutcome>(ran)), started, span)) co_return end;
  co_return co_await persist(index);
}

StageEnv StageDriver::stage_env() const {
  // Filled by position, so the order must match the fields of StageEnv.
  return StageEnv{run_.pipeline,    run_.state,  run_.events, pipeline_.options().event_queue, run_.session_refs,
                  run_.active, pipeline_.options().timeout_per_stage};
}

// Not a coroutine itself: it builds the task and returns it for the caller to run. Loop stages
// must not get here, as the std::get below would throw; stage_body sends them to run_loop and
// loop_rounds refuses nested ones. Loop rounds pass with_span as false and so run directly under
// the loop's span.
rt::Task<StageOutcome> StageDriver::stage_task(const StageKind& stage, bool with_span) const {
  if (const auto* sequential = std::get_if<Stage>(&stage)) {
    rt::Task<StageOutcome> task = run_stage_workflow(*sequential, stage_env());
    if (!with_span) return task;
    return tracing::instrument(
        PLOVEN_PIPELINE_SPAN(trace::Level::Info, "pipeline.stage.sequential", {"stage_name", sequential->name}),
        std::move(task));
  }
  const auto& parallel = std::get<ParallelStage>(stage);
  rt::Task<StageOutcome> task = run_parallel_stage(parallel, stage_env());
  if (!with_span) return task;
  return tracing::instrument(
      PLOVEN_PIPELINE_SPAN(trace::Level::Info, "pipeline.stage.parallel", {"branch_count", parallel.branches.size()}),
      std::move(task));
}

rt::Task<Controlled> StageDriver::run_controlled(rt::Task<StageOutcome> stage, const std::string& name,
                                                 std::size_t index, std::uint32_t iteration) {
  // The stage runs as a task of its own, so control requests that let it go on (snapshot, resume,
  // input responses) are served without disturbing it.
  OwnedTask<StageOutcome> running(rt::spawn_inheriting(std::move(stage)));
  for (;;) {
    std::optional<StageOutcome> finished;
    std::optional<PipelineControl> message;
    // Only the waiting is inside the try, so whatever it throws counts as the stage's failure. The
    // request itself is handled after the block, where an exception from on_control is not
    // mistaken for one.
    try {
      auto control = rt::when(control_open_, run_.control.recv());
      auto ready = co_await rt::select(std::move(control), running.handle());
      // Index 1 is the stage and index 0 the control channel, in the order given to select. An
      // empty value from the channel means it was closed.
      if (ready.index() == 1) {
        finished.emplace(std::move(ready).template get<1>());
      } else if (auto received = std::move(ready).template get<0>()) {
        message.emplace(std::move(*received));
      } else {
        control_open_ = false;  // the handler is gone; the stage runs to its end
      }
    } catch (...) {
      // Wraps every exception, even a PipelineError, unlike current_exception_as_stage_failure,
      // which passes that type through.
      finished.emplace(PipelineError::stage_failed(name, std::current_exception()));
    }
    if (finished) {
      // This is clear and not close, because the next stage or round must still be able to
      // register its workflows.
      run_.active->clear();  // nothing of a finished stage runs on
      co_return Controlled(std::move(*finished));
    }
    if (message) {
      // A request that does not end the run leads back to the top, where the same running stage is
      // awaited again.
      if (EarlyEnd end = on_control(std::move(*message), index, iteration)) co_return Controlled(std::move(*end));
    }
  }
}

rt::Task<Controlled> StageDriver::run_loop(const LoopStage& loop, std::size_t index) {
  tracing::Span span = PLOVEN_PIPELINE_SPAN(trace::Level::Info, "pipeline.stage.loop", {"stage_name", loop.name},
                                            {"max_iterations", loop.max_iterations});
  rt::Task<Controlled> rounds = tracing::instrument(span, loop_rounds(loop, index));
  co_return co_await std::move(rounds);
}

// Runs the inner stage until the predicate says done or the cap is reached; reaching the cap is a
// normal completion. Usage and cost add up over the rounds, while the output is that of the last
// completed round: two rounds costing 0.5 and 0.25 give 0.75 and the second round's output. With a
// cap of 0, or when every round is skipped, the loop still completes, with an empty Json as
// output.
rt::Task<Controlled> StageDriver::loop_rounds(const LoopStage& loop, std::size_t index) {
  if (!loop.inner) {
    co_return StageOutcome(PipelineError::validation_failed("loop stage '" + loop.name + "' has no inner stage"));
  }
  if (std::holds_alternative<LoopStage>(*loop.inner)) {
    co_return StageOutcome(PipelineError::validation_failed("nested loop not supported (loop stage '" + loop.name + "')"));
  }
  const std::string& inner_name = stage_name(*loop.inner);
  std::uint32_t rounds = 0;
  std::optional<Json> latest;
  StageCompleted totals;
  while (rounds < loop.max_iterations) {
    // rounds counts finished rounds, so a pause served here after two of them puts 2 into the
    // snapshot.
    if (EarlyEnd end = drain_control(index, rounds)) co_return Controlled(std::move(*end));
    rt::Task<Controlled> controlled = run_controlled(stage_task(*loop.inner, false), inner_name, index, rounds);
    Controlled ran = co_await std::move(controlled);
    if (auto* end = std::get_if<SequenceOutcome>(&ran)) co_return Controlled(std::move(*end));
    StageOutcome& outcome = std::get<StageOutcome>(ran);
    if (auto* error = std::get_if<PipelineError>(&outcome)) co_return StageOutcome(std::move(*error));
    if (auto* completed = std::get_if<StageCompleted>(&outcome)) {
      totals.usage += completed->usage;
      totals.cost_usd += completed->cost_usd;
      // Stored before the hook and the predicate run, so both can read this round's output from
      // the state under the inner stage's name. It is copied here because the next line moves it
      // away.
      run_.state->set_stage_output(inner_name, completed->output);
      latest = std::move(completed->output);
    }
    std::optional<LoopDecision> decision;
    try {
      // The hook gets the zero-based round number, the predicate the number of rounds finished:
      // after the first round they see 0 and 1.
      if (loop.round_hook) co_await loop.round_hook(rounds, *run_.state);
      ++rounds;
      if (loop.until) {
        decision = co_await loop.until(*run_.state, rounds);
      } else {
        decision = LoopDecision::cont();  // no predicate: the cap alone ends the loop
      }
    } catch (...) {
      co_return StageOutcome(current_exception_as_stage_failure(loop.name));
    }
    if (decision->kind() == LoopDecision::Kind::Done) break;
    // An abort decided by the predicate is reported as a workflow error carrying its reason, not
    // as SequenceAborted, which stands for an abort request from the control channel.
    if (decision->kind() == LoopDecision::Kind::Abort) {
      auto reason = std::make_exception_ptr(Error(decision->reason()));
      co_return StageOutcome(PipelineError::workflow(engine::WorkflowError::other(reason)));
    }
  }
  totals.output = latest ? std::move(*latest) : Json();
  co_return StageOutcome(std::move(totals));
}

void StageDriver::publish_progress(std::size_t index, const std::string& name) const {
  // The counter is one-based: the second stage, index 1, stores 2. Relaxed order is enough for a
  // lone number that does not announce other data.
  run_.progress->store(index + 1, std::memory_order_relaxed);
  const std::uint32_t current = saturate_u32(index + 1);
  const auto total = static_cast<std::uint32_t>(pipeline_.stages().size());
  auto progress = std::make_shared<const engine::ProgressEvent>(engine::ProgressKind::Pipeline, current, total,
                                                                progress_percent(current, total), name, run_.run_id);
  // The queue is optional and gets its own clone, while the run's event stream below shares the
  // original through a const pointer.
  if (const auto& queue = pipeline_.options().event_queue) {
    queue->send(engine::EventEnvelope::wrap(progress->clone_boxed(), name));  // a closed queue drops it
  }
  run_.events.send(std::make_shared<const PipelineEvent>(PipelineEvent{name, std::nullopt, codec::Uuid(), progress}));
}

EarlyEnd StageDriver::drain_control(std::size_t index, std::uint32_t iteration) {
  // Serves requests in arrival order without waiting, and stops at the first one that ends the
  // run, leaving any behind it unread.
  while (control_open_) {
    std::optional<PipelineControl> message = run_.control.try_recv();
    if (!message) {
      // No message means either an empty queue or a closed channel; noting the second case spares
      // later calls the check.
      if (run_.control.is_closed()) control_open_ = false;
      return std::nullopt;
    }
    if (EarlyEnd end = on_control(std::move(*message), index, iteration)) return end;
  }
  return std::nullopt;
}

// Pause and abort return an end; the other requests act and return nothing, so the stage goes on.
// The message is taken by value so that the visitor can use the reply channel inside it through a
// non-const reference.
EarlyEnd StageDriver::on_control(PipelineControl message, std::size_t index, std::uint32_t iteration) {
  struct Visitor {
    StageDriver& driver;
    std::size_t index;
    std::uint32_t iteration;
    EarlyEnd operator()(PipelineControl::Pause) const {
      // Closing, unlike clearing, also catches a workflow that the dropped stage registers after
      // this point: add aborts it at once.
      driver.run_.active->close();  // the running stage is dropped; it runs again after a resume
      return SequencePaused{capture_snapshot(driver.run_, index, iteration)};
    }
    EarlyEnd operator()(PipelineControl::Abort) const {
      driver.run_.active->close();
      return SequenceAborted{};
    }
    EarlyEnd operator()(PipelineControl::Snapshot& request) const {
      // A snapshot taken during a stage lists only the results recorded so far; the running stage
      // shows up just as the index.
      request.reply.send(capture_snapshot(driver.run_, index, iteration));  // a requester that left is ignored
      return std::nullopt;
    }
    EarlyEnd operator()(PipelineControl::ResumeInPlace) const {
      driver.run_.active->resume_all();  // nothing is registered between stages
      return std::nullopt;
    }
    EarlyEnd operator()(PipelineControl::RespondToInput& respond) const {
      driver.run_.active->respond_all(respond.request_id, respond.response);
      return std::nullopt;
    }
  };
  return std::visit(Visitor{*this, index, iteration}, message.message);
}

EarlyEnd StageDriver::record(const StageKind& stage, StageOutcome outcome, Clock::time_point started,
                             const tracing::Span& span) {
  const std::uint64_t duration_ms = engine::elapsed_ms(started);
  span.record("duration_ms", duration_ms);
  const std::string& name = stage_name(stage);
  // A failed stage leaves its duration in the span but no entry in the results.
  if (auto* error = std::get_if<PipelineError>(&outcome)) return SequenceOutcome(std::move(*error));
  if (std::holds_alternative<StageSkipped>(outcome)) {
    span.record("skipped", true);
    // A skipped stage still gets an entry, with an empty output, but touches neither the usage
    // totals nor the stage outputs in the state.
    run_.results.push_back(StageResult{name, Json(), true, duration_ms, std::nullopt, std::nullopt});
    return std::nullopt;
  }
  auto& completed = std::get<StageCompleted>(outcome);
  span.record("skipped", false);
  run_.state->add_usage(completed.usage, completed.cost_usd);
  run_.totals->add(engine::UsageEvent(completed.usage, completed.cost_usd));
  // The output is in the state before on_output runs, so the callback can read it there. If the
  // callback throws, usage and output stay recorded but no StageResult is added.
  run_.state->set_stage_output(name, completed.output);
  if (const auto* sequential = std::get_if<Stage>(&stage); sequential != nullptr && sequential->on_output) {
    try {
      sequential->on_output(*run_.state, completed.output);
    } catch (...) {
      return SequenceOutcome(current_exception_as_stage_failure(name));
    }
  }
  StageResult result{name, std::move(completed.output), false, duration_ms, std::nullopt, std::nullopt};
  // Zero usage and zero cost stay unset in the result, so their absence means that nothing was
  // counted.
  if (completed.usage != TokenUsage{}) result.usage = completed.usage;
  if (completed.cost_usd != 0.0) result.cost_usd = completed.cost_usd;
  run_.results.push_back(std::move(result));
  return std::nullopt;
}

rt::Task<EarlyEnd> StageDriver::persist(std::size_t index) const {
  const PipelineOptions& options = pipeline_.options();
  if (!options.on_persist && !options.on_persist_json) co_return std::nullopt;
  // The index is that of the next stage: after stage 0 the snapshot says 1, so a run started from
  // it does not repeat the finished stage.
  const PipelineSnapshot snapshot = capture_snapshot(run_, index + 1, 0);
  std::optional<PipelineError> failure;
  try {
    // The callbacks run one after the other on the same snapshot; if the first fails, the JSON one
    // is not called.
    if (options.on_persist) {
      rt::Task<void> call = options.on_persist(snapshot);
      co_await std::move(call);
    }
    if (options.on_persist_json) {
      std::string text;
      text.reserve(128);
      write_snapshot_json(snapshot, text);
      rt::Task<void> call = options.on_persist_json(std::move(text));
      co_await std::move(call);
    }
  } catch (const PipelineError& error) {
    // A PipelineError from a callback keeps its kind; anything else becomes PersistFailed. Either
    // way it ends up below as the source of a StageFailed naming this stage, whose result is
    // already in the list.
    failure = error;
  } catch (...) {
    failure = PipelineError::persist_failed(engine::exception_text(std::current_exception()));
  }
  if (!failure) co_return std::nullopt;
  PLOVEN_PIPELINE_EVENT(trace::Level::Warn, "persist callback failed", {"pipeline", pipeline_.name()},
                        {"error", std::string(failure->what())});
  const std::string& name = stage_name(pipeline_.stages()[index]);
  co_return SequenceOutcome(PipelineError::stage_failed(name, std::make_exception_ptr(std::move(*failure))));
}

}  // namespace

rt::Task<SequenceOutcome> run_stages(RunResources& resources) {
  // The driver lives in this coroutine's frame, which keeps it alive while the tasks that point to
  // it are awaited.
  StageDriver driver(resources);
  co_return co_await driver.run();
}

}  // namespace ploven::pipeline
