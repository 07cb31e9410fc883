#pragma once
// PipelineHandler: the caller's end of a running pipeline. Through it the caller awaits the outcome,
// streams the stage-tagged events, reads progress and the usage and cost totals, and steers the run:
// pause (to a snapshot), snapshot, resume the parked stage workflows in place, answer an input request,
// abort.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "engine/run/channels.h"
#include "engine/state/session_ref.h"
#include "engine/events/usage.h"
#include "pipeline/error.h"
#include "pipeline/records.h"
#include "pipeline/stage_run.h"
#include "platform/runtime/task.h"

namespace ploven::pipeline {

/// A steering request from the handler to its run. Move-only.
struct PipelineControl {
  struct Pause {};
  struct ResumeInPlace {};
  struct Abort {};
  struct Snapshot {
    engine::OneshotSender<PipelineSnapshot> reply;  // always answered with a snapshot
  };
  struct RespondToInput {
    std::string request_id;
    codec::Json response;
  };
  std::variant<Pause, ResumeInPlace, Abort, Snapshot, RespondToInput> message;
};

using PipelineControlSender = engine::MpscSender<PipelineControl>;
using PipelineControlReceiver = engine::MpscReceiver<PipelineControl>;
/// The run's final outcome.
using PipelineOutcome = std::variant<PipelineResult, PipelineError>;

/// Where new subscriptions to a run's event stream come from. The run empties it when it ends, so the
/// stream of a finished run ends for every reader once the buffered events are read. Thread-safe.
class PipelineEventSource {
 public:
  explicit PipelineEventSource(PipelineEventSender sender) : sender_(std::move(sender)) {}
  /// A receiver of the events published from now on; an ended stream once the run has finished.
  PipelineEventReceiver subscribe() const;
  /// Drops the source's sender (the run's end).
  void close();

 private:
  mutable std::mutex mutex_;
  std::optional<PipelineEventSender> sender_;
};

/// A stream of a run's events. Readers that fall more than 256 events behind skip the ones they missed
/// without notice. Move-only; read by one task at a time.
class PipelineEventStream {
 public:
  explicit PipelineEventStream(PipelineEventReceiver receiver) : receiver_(std::move(receiver)) {}
  /// The next event; nullopt once the run has ended and every buffered event was read (and after that).
  rt::Task<std::optional<PipelineEventPtr>> next();

 private:
  PipelineEventReceiver receiver_;
};

/// A progress reading: the 1-based position of the stage running or just finished (0 before the first),
/// the stage count and the percentage (0.0 for a pipeline without stages, at most 100.0).
struct PipelineProgress {
  std::uint32_t current_stage_index = 0;
  std::uint32_t total_stages = 0;
  float percent = 0.0f;
};

/// The percentage of `current` out of `total`, computed in double precision, capped at 100.0.
float progress_percent(std::uint64_t current, std::uint32_t total) noexcept;

/// Reads a run's progress without a lock and without waiting, from any thread; copies share the run's
/// counter. A reading may be one stage behind the run.
class ProgressReader {
 public:
  ProgressReader(std::shared_ptr<const std::atomic<std::uint64_t>> counter, std::uint32_t stage_count)
      : counter_(std::move(counter)), stage_count_(stage_count) {}
  PipelineProgress read() const;

 private:
  std::shared_ptr<const std::atomic<std::uint64_t>> counter_;
  std::uint32_t stage_count_;
};

/// The handle of one pipeline run. Move-only. Its const operations may be called from any thread
/// concurrently; `pause` and `result` need exclusive access. Dropping it does not stop the run.
class PipelineHandler {
 public:
  /// What the run start hands over.
  struct Parts {
    engine::OneshotReceiver<PipelineOutcome> result;
    engine::OneshotReceiver<PipelineSnapshot> pause_snapshot;
    std::shared_ptr<PipelineEventSource> events;
    std::optional<PipelineEventReceiver> first_events;  // subscribed before the run started
    PipelineControlSender control;
    std::shared_ptr<engine::SessionRefRegistry> session_refs;
    std::shared_ptr<std::atomic<std::uint64_t>> progress;
    std::shared_ptr<engine::UsageTotals> totals;
    std::uint32_t stage_count = 0;
  };

  explicit PipelineHandler(Parts parts);
  PipelineHandler(PipelineHandler&&) noexcept = default;
  PipelineHandler& operator=(PipelineHandler&&) noexcept = default;
  ~PipelineHandler() = default;

  /// Waits for the outcome: the PipelineResult, or throws the run's PipelineError (ChannelClosed when
  /// the run went away without one). Consumes the handler.
  rt::Task<PipelineResult> result() &&;
  /// `result` for a caller that owns the run: should the returned task be dropped before the outcome
  /// arrived (its awaiter was cancelled), the run is aborted rather than left running unobserved.
  rt::Task<PipelineResult> result_or_abort() &&;

  /// Stops the run and yields its snapshot, from which the run can be resumed. The request is sent at
  /// once; the returned task throws PipelineError (ChannelClosed) when the run has ended, or ends without
  /// pausing. The handler stays usable: after a failed pause `result` still yields the run's outcome
  /// (after a successful one it yields "pipeline was paused").
  rt::Task<PipelineSnapshot> pause();
  /// A snapshot of the running pipeline, which goes on. Throws PipelineError (ChannelClosed) once the run
  /// has ended.
  rt::Task<PipelineSnapshot> snapshot() const;

  /// Steering requests; each returns at once. Throw PipelineError (ChannelClosed) once the run has ended.
  void abort() const;
  /// Lets the workflows of the running stage that are parked (paused, or waiting for input) go on.
  void resume_in_place() const;
  /// Delivers an input response to the workflows of the running stage.
  void respond_to_input(std::string request_id, codec::Json response) const;

  /// A new stream of the events published from now on.
  PipelineEventStream stream_events() const;
  /// The stream subscribed when the run was created, which misses none of its events; the first call
  /// takes it, later calls get `stream_events()`. A handler whose first stream is never taken keeps up
  /// to 256 of the run's events buffered: callers that want no events call `drop_first_stream`.
  PipelineEventStream take_first_stream();
  void drop_first_stream() noexcept { first_events_.reset(); }

  /// The totals of the stages finished so far (a resumed run starts with its restored stages' totals).
  TokenUsage usage_total() const;
  double cost_total_usd() const;
  /// Read without a lock; may be one stage behind the run.
  PipelineProgress progress() const { return progress_reader().read(); }
  /// A reader of the same progress that outlives the handler.
  ProgressReader progress_reader() const { return ProgressReader(progress_, stage_count_); }
  std::uint32_t stage_count() const noexcept { return stage_count_; }
  const std::shared_ptr<engine::SessionRefRegistry>& session_refs() const noexcept { return session_refs_; }

 private:
  friend class Pipeline;
  static rt::Task<PipelineResult> finish(PipelineHandler handler, bool abort_if_dropped);
  void send_control(PipelineControl message) const;

  std::optional<engine::OneshotReceiver<PipelineOutcome>> result_;
  std::optional<engine::OneshotReceiver<PipelineSnapshot>> pause_snapshot_;
  std::shared_ptr<PipelineEventSource> events_;
  std::optional<PipelineEventReceiver> first_events_;
  PipelineControlSender control_;  // sending is thread-safe
  std::shared_ptr<engine::SessionRefRegistry> session_refs_;
  std::shared_ptr<std::atomic<std::uint64_t>> progress_;
  std::shared_ptr<engine::UsageTotals> totals_;
  std::uint32_t stage_count_ = 0;
};

}  // namespace ploven::pipeline
