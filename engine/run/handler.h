#pragma once
// WorkflowHandler: the live handle of one run. Through it a caller awaits the outcome, reads the event
// stream, pauses, resumes, aborts, snapshots the run, answers input requests, and reads the running
// totals of token usage and cost of the usage events the run published.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "engine/run/channels.h"
#include "engine/core/error.h"
#include "engine/events/events.h"
#include "engine/state/session_ref.h"
#include "engine/snapshot/snapshot.h"
#include "engine/run/step_gate.h"
#include "engine/events/usage.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace ploven::engine {

/// A snapshot, or the error the run reported instead.
using SnapshotReply = std::variant<WorkflowSnapshot, WorkflowError>;

/// A request from the handler to the run's event loop. Move-only.
struct ControlMessage {
  struct Pause {};
  struct ResumeInPlace {};
  struct Snapshot {
    OneshotSender<SnapshotReply> reply;
  };
  struct Abort {};
  struct RespondToInput {
    InputResponseEvent response;
  };
  std::variant<Pause, ResumeInPlace, Snapshot, Abort, RespondToInput> message;
};

using ControlSender = MpscSender<ControlMessage>;
using ControlReceiver = MpscReceiver<ControlMessage>;
using ResultSender = OneshotSender<RunOutcome>;
using ResultReceiver = OneshotReceiver<RunOutcome>;

/// The failure a run ended with, for the handler's requests that come after the end: a snapshot or a
/// control request of a failed run reports what failed, not only that the loop is gone. The loop sets it
/// once, before its channels close. Thread-safe.
class RunFailure {
 public:
  void set(const WorkflowError& error);
  /// The failure, or nullopt when the run has not failed (it succeeded, or has not ended).
  std::optional<WorkflowError> get() const;
  /// The failure, or ChannelClosed when the run has not failed (it succeeded, or has not ended).
  WorkflowError or_channel_closed() const;

 private:
  mutable std::mutex lock_;
  std::optional<WorkflowError> error_;
};

/// Gives up a run: closes its step gate at once (no further step starts, see StepGate), then asks its
/// loop to abort. Copyable; thread-safe; stopping a run that has ended does nothing.
class RunStopper {
 public:
  RunStopper(ControlSender control, std::shared_ptr<StepGate> gate) : control_(std::move(control)), gate_(std::move(gate)) {}
  /// Returns whether the loop was still there to hear it.
  bool stop() const;

 private:
  mutable ControlSender control_;  // sending is thread-safe
  std::shared_ptr<StepGate> gate_;
};

/// The outcome of a successful run. Move-only.
struct WorkflowResult {
  EventPtr event;  // the terminal event, normally a StopEvent
  std::shared_ptr<SessionRefRegistry> session_refs;
  TokenUsage usage_total;
  double cost_total_usd = 0.0;
};

/// The handle of one run. Move-only; its const operations may be called from any thread concurrently
/// (wrap it in a mutex to share it with `result`, which consumes it). Dropping it does not stop the run:
/// its tasks run to their own end (a run paused with nobody left to resume it ends, see the event loop).
class WorkflowHandler {
 public:
  /// What run start (or resume) hands over.
  struct Parts {
    ResultReceiver result;
    EventStreamSender stream;
    EventStreamReceiver reader_stream;  // subscribed before anything was published
    ControlSender control;
    std::shared_ptr<SessionRefRegistry> session_refs;
    std::shared_ptr<UsageTotals> usage_totals;  // the run's context counts into them
    rt::JoinHandle<void> event_loop;
    std::shared_ptr<StepGate> step_gate{};  // the run context's; a new one when absent
    std::shared_ptr<RunFailure> failure{};   // the run loop's; a new one when absent
  };

  explicit WorkflowHandler(Parts parts);
  WorkflowHandler(WorkflowHandler&&) noexcept = default;
  WorkflowHandler& operator=(WorkflowHandler&&) noexcept = default;
  ~WorkflowHandler() = default;

  /// Waits for the outcome: the WorkflowResult, or throws the run's WorkflowError (ChannelClosed when the
  /// loop went away without one). Consumes the handler.
  rt::Task<WorkflowResult> result() &&;

  /// Control requests; each returns at once. Once the loop has ended they throw the run's failure, or
  /// ChannelClosed when it did not fail.
  void pause() const;
  void resume_in_place() const;
  /// Gives the run up: no further step starts (RunStopper), and the loop ends it as paused.
  void abort() const;
  void respond_to_input(InputResponseEvent response) const;
  /// Asks the loop for a snapshot (answered even while paused). Throws the loop's error; once the loop
  /// has ended, the run's failure, or ChannelClosed when it did not fail.
  rt::Task<WorkflowSnapshot> snapshot() const;

  /// The totals so far (all of them once `result` has returned).
  TokenUsage usage_total() const;
  double cost_total_usd() const;

  /// Stops the run's task at once when aborted: its running steps are aborted with it, no outcome is
  /// sent (a waiting `result` reports ChannelClosed) and no end marker is published. For an owner that
  /// gives up on a run it started, such as a parent step whose child run must not outlive it.
  rt::AbortHandle run_task_abort_handle() const noexcept {
    return event_loop_ ? event_loop_->abort_handle() : rt::AbortHandle();
  }

  /// The stream receiver subscribed at start (so the first events are never missed); nullopt once taken.
  std::optional<EventStreamReceiver> take_stream();
  /// The outcome's receiver, for a caller that awaits the outcome itself while it keeps the handler for
  /// control requests and totals (a pipeline stage does); nullopt once taken. `result` may not follow.
  std::optional<ResultReceiver> take_result_receiver() { return std::exchange(result_, std::nullopt); }
  /// A new receiver that sees the events published from now on.
  EventStreamReceiver subscribe() const;
  const std::shared_ptr<SessionRefRegistry>& session_refs() const noexcept { return session_refs_; }
  /// A stopper of the run, valid after `result` has consumed the handler: for a guard that must be able
  /// to end the run when the last interest in it goes.
  RunStopper stopper() const { return RunStopper(control_, step_gate_); }
  /// Where the run's failure is kept once it has failed: for an owner that reports it after `result`.
  const std::shared_ptr<RunFailure>& failure() const noexcept { return failure_; }

 private:
  static rt::Task<WorkflowResult> finish(WorkflowHandler handler);
  void send_control(ControlMessage message) const;

  std::optional<ResultReceiver> result_;
  EventStreamSender stream_;
  mutable ControlSender control_;  // sending is thread-safe
  std::shared_ptr<SessionRefRegistry> session_refs_;
  std::shared_ptr<UsageTotals> totals_;
  std::optional<rt::JoinHandle<void>> event_loop_;
  std::optional<EventStreamReceiver> reader_stream_;
  std::shared_ptr<StepGate> step_gate_;
  std::shared_ptr<RunFailure> failure_;
};

}  // namespace ploven::engine
