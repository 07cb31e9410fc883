/*
 * Turns a caller's requests into messages on the run's control channel, and the run's single
 * outcome into a return value or an exception. When a control send fails, the loop is gone, and
 * the failure record supplies the error to throw, with ChannelClosed as the fallback. Totals, step
 * gate and failure record sit behind shared pointers, so the handler can read what the run writes.
 */
#include "engine/run/handler.h"

namespace ploven::engine {

// The fallback objects keep these three pointers non-null after construction, so the other methods
// use them unchecked.
WorkflowHandler::WorkflowHandler(Parts parts)
    : result_(std::move(parts.result)),
      stream_(std::move(parts.stream)),
      control_(std::move(parts.control)),
      session_refs_(std::move(parts.session_refs)),
      totals_(parts.usage_totals ? std::move(parts.usage_totals) : std::make_shared<UsageTotals>()),
      event_loop_(std::move(parts.event_loop)),
      reader_stream_(std::move(parts.reader_stream)),
      step_gate_(parts.step_gate ? std::move(parts.step_gate) : std::make_shared<StepGate>()),
      failure_(parts.failure ? std::move(parts.failure) : std::make_shared<RunFailure>()) {}

void RunFailure::set(const WorkflowError& error) {
  std::lock_guard held(lock_);
  // The first failure stays: a later call changes nothing, so readers keep getting the same error.
  if (!error_) error_ = error;
}

std::optional<WorkflowError> RunFailure::get() const {
  std::lock_guard held(lock_);
  return error_;
}

WorkflowError RunFailure::or_channel_closed() const {
  std::lock_guard held(lock_);
  return error_ ? *error_ : WorkflowError::channel_closed();
}

bool RunStopper::stop() const {
  // The gate closes before the message is sent, so no further step starts while the abort waits in
  // the queue.
  gate_->close();
  return control_.send(ControlMessage{ControlMessage::Abort{}});
}

// Moving the handler into a by-value parameter lets the coroutine own it, so the task does not
// depend on the caller's object.
rt::Task<WorkflowResult> WorkflowHandler::result() && { return finish(std::move(*this)); }

rt::Task<WorkflowResult> WorkflowHandler::finish(WorkflowHandler handler) {
  // The receiver is also gone once take_result_receiver has handed it out.
  if (!handler.result_) fatal("result() called after result was already consumed");
  ResultReceiver receiver = std::move(*handler.result_);
  handler.result_.reset();
  std::optional<RunOutcome> outcome = co_await receiver.recv();
  if (!outcome) throw handler.failure_->or_channel_closed();
  if (auto* error = std::get_if<WorkflowError>(&*outcome)) throw std::move(*error);

  // The outcome is sent before the task publishes its end marker, so a successful result waits for
  // the task too; a failed run has already thrown above.
  if (handler.event_loop_) {
    try {
      co_await *handler.event_loop_;
    } catch (...) {
      // The loop's own end (even a cancellation) does not change the outcome.
    }
  }
  // Without the handler's sender the stream closes once the run's last context copy is gone.
  handler.stream_ = std::get<0>(rt::broadcast::channel<SharedEvent>(1));
  WorkflowResult result;
  result.event = std::move(std::get<EventPtr>(*outcome));
  result.session_refs = handler.session_refs_;
  result.usage_total = handler.totals_->usage();
  result.cost_total_usd = handler.totals_->cost_usd();
  co_return result;
}

void WorkflowHandler::send_control(ControlMessage message) const {
  if (!control_.send(std::move(message))) throw failure_->or_channel_closed();
}

void WorkflowHandler::pause() const { send_control(ControlMessage{ControlMessage::Pause{}}); }
void WorkflowHandler::resume_in_place() const { send_control(ControlMessage{ControlMessage::ResumeInPlace{}}); }
void WorkflowHandler::abort() const {
  if (!stopper().stop()) throw failure_->or_channel_closed();
}
void WorkflowHandler::respond_to_input(InputResponseEvent response) const {
  send_control(ControlMessage{ControlMessage::RespondToInput{std::move(response)}});
}

namespace {

// The failure record comes in by value, so the task can still read it after the handler is gone.
rt::Task<WorkflowSnapshot> await_snapshot(OneshotReceiver<SnapshotReply> reply, std::shared_ptr<RunFailure> failure) {
  std::optional<SnapshotReply> answer = co_await reply.recv();
  if (!answer) throw failure->or_channel_closed();
  if (auto* error = std::get_if<WorkflowError>(&*answer)) throw std::move(*error);
  co_return std::move(std::get<WorkflowSnapshot>(*answer));
}

}  // namespace

rt::Task<WorkflowSnapshot> WorkflowHandler::snapshot() const {
  auto [reply_sender, reply_receiver] = rt::oneshot::channel<SnapshotReply>();
  // Sent now, so the request stands even if the caller awaits later; a closed channel fails the await.
  const bool sent = control_.send(ControlMessage{ControlMessage::Snapshot{std::move(reply_sender)}});
  if (!sent) {
    // This pair's sender is dropped unanswered on return, so the wait ends empty and throws from
    // the task, not from this call.
    auto [unused, closed] = rt::oneshot::channel<SnapshotReply>();
    return await_snapshot(std::move(closed), failure_);
  }
  return await_snapshot(std::move(reply_receiver), failure_);
}

TokenUsage WorkflowHandler::usage_total() const { return totals_->usage(); }

double WorkflowHandler::cost_total_usd() const { return totals_->cost_usd(); }

// The exchange leaves the member empty; a plain move would leave it engaged, and a second call
// would return a moved-from receiver.
std::optional<EventStreamReceiver> WorkflowHandler::take_stream() { return std::exchange(reader_stream_, std::nullopt); }

EventStreamReceiver WorkflowHandler::subscribe() const { return stream_.subscribe(); }

}  // namespace ploven::engine
