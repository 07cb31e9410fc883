/*
 * Connects a caller to a running pipeline through channels and shared counters. Steering requests
 * go out as messages on one control channel, while the outcome and the pause snapshot each come
 * back on a one-shot receiver that the handler holds from the start. Events are broadcast: a
 * subscription taken after close gets a stream that has already ended. A channel that closes
 * without an answer reaches the caller as a ChannelClosed error, and progress and totals are read
 * from shared objects without messaging the run.
 */
#include "pipeline/handler.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace ploven::pipeline {

PipelineEventReceiver PipelineEventSource::subscribe() const {
  std::lock_guard lock(mutex_);
  if (sender_) return sender_->subscribe();
  // The run has ended: a receiver of a channel without senders sees the end at once.
  auto [ended_sender, receiver] = rt::broadcast::channel<PipelineEventPtr>(1);
  return std::move(receiver);
}

void PipelineEventSource::close() {
  // Declared before the lock so that it is destroyed after it: the sender's destructor, which may
  // end the stream for its readers, runs with the mutex already released. A second close finds
  // nothing to release.
  std::optional<PipelineEventSender> released;
  std::lock_guard lock(mutex_);
  released = std::exchange(sender_, std::nullopt);
}

rt::Task<std::optional<PipelineEventPtr>> PipelineEventStream::next() {
  for (;;) {
    auto received = co_await receiver_.recv();
    if (received.closed()) co_return std::nullopt;
    if (received.has_value()) co_return std::move(received).value();
    // Lagged: the missed events are gone; go on with the oldest one still held.
  }
}

float progress_percent(std::uint64_t current, std::uint32_t total) noexcept {
  if (total == 0) return 0.0f;
  // Double holds every 32-bit total exactly, which float does not. For example, 1 of 3 gives about
  // 33.33, and 5 of 4 gives 125, which the cap below turns into 100.
  const auto percent = static_cast<float>(static_cast<double>(current) / static_cast<double>(total) * 100.0);
  return std::min(percent, 100.0f);
}

PipelineHandler::PipelineHandler(Parts parts)
    : result_(std::move(parts.result)),
      pause_snapshot_(std::move(parts.pause_snapshot)),
      events_(std::move(parts.events)),
      control_(std::move(parts.control)),
      session_refs_(std::move(parts.session_refs)),
      progress_(std::move(parts.progress)),
      totals_(std::move(parts.totals)),
      stage_count_(parts.stage_count) {}

// Moves the handler into the task and leaves the abort guard unarmed, so dropping this task does
// not send Abort.
rt::Task<PipelineResult> PipelineHandler::result() && { return finish(std::move(*this), false); }

namespace {

/// Sends Abort to a run whose outcome its only collector stopped waiting for.
class AbortUnlessCollected {
 public:
  AbortUnlessCollected(const PipelineControlSender& control, bool armed) : control_(control), armed_(armed) {}
  AbortUnlessCollected(const AbortUnlessCollected&) = delete;
  AbortUnlessCollected& operator=(const AbortUnlessCollected&) = delete;
  ~AbortUnlessCollected() {
    // The send result is ignored because a run that no longer receives has nothing left to abort.
    if (armed_) control_.send(PipelineControl{PipelineControl::Abort{}});
  }
  void disarm() noexcept { armed_ = false; }

 private:
  const PipelineControlSender& control_;
  bool armed_;
};

// Both failures, a request that could not be sent (no receiver) and a reply channel closed without
// a value, are thrown from the task, so the caller meets them when awaiting, not when calling.
rt::Task<PipelineSnapshot> await_snapshot(std::optional<engine::OneshotReceiver<PipelineSnapshot>> reply) {
  if (!reply) throw PipelineError::channel_closed();
  std::optional<PipelineSnapshot> snapshot = co_await reply->recv();
  if (!snapshot) throw PipelineError::channel_closed();
  co_return std::move(*snapshot);
}

}  // namespace

// Takes the handler by value so that the coroutine frame owns it. The guard refers to the
// handler's control sender and, as a local, is destroyed before the parameter.
rt::Task<PipelineResult> PipelineHandler::finish(PipelineHandler handler, bool abort_if_dropped) {
  if (!handler.result_) fatal("result() called after result was already consumed");
  AbortUnlessCollected abort_guard(handler.control_, abort_if_dropped);
  std::optional<PipelineOutcome> outcome = co_await handler.result_->recv();
  // Reached once the wait is over, with or without an outcome. Throwing the run's own error below
  // must not send an Abort as well.
  abort_guard.disarm();
  if (!outcome) throw PipelineError::channel_closed();
  if (auto* error = std::get_if<PipelineError>(&*outcome)) throw std::move(*error);
  co_return std::move(std::get<PipelineResult>(*outcome));
}

rt::Task<PipelineSnapshot> PipelineHandler::pause() {
  // Sent now, so the request stands even if the caller awaits later.
  if (!control_.send(PipelineControl{PipelineControl::Pause{}})) return await_snapshot(std::nullopt);
  // The receiver is handed out once. A later pause still sends its request, but its task throws
  // ChannelClosed.
  return await_snapshot(std::exchange(pause_snapshot_, std::nullopt));
}

rt::Task<PipelineSnapshot> PipelineHandler::snapshot() const {
  // A fresh reply channel for each call keeps concurrent snapshots apart and leaves the handler
  // unchanged, unlike pause.
  auto [reply_sender, reply_receiver] = rt::oneshot::channel<PipelineSnapshot>();
  if (!control_.send(PipelineControl{PipelineControl::Snapshot{std::move(reply_sender)}})) {
    return await_snapshot(std::nullopt);
  }
  return await_snapshot(std::move(reply_receiver));
}

// Not a coroutine: a closed channel throws straight from abort, resume_in_place and
// respond_to_input.
void PipelineHandler::send_control(PipelineControl message) const {
  if (!control_.send(std::move(message))) throw PipelineError::channel_closed();
}

void PipelineHandler::abort() const { send_control(PipelineControl{PipelineControl::Abort{}}); }

void PipelineHandler::resume_in_place() const { send_control(PipelineControl{PipelineControl::ResumeInPlace{}}); }

void PipelineHandler::respond_to_input(std::string request_id, codec::Json response) const {
  send_control(PipelineControl{PipelineControl::RespondToInput{std::move(request_id), std::move(response)}});
}

PipelineEventStream PipelineHandler::stream_events() const { return PipelineEventStream(events_->subscribe()); }

TokenUsage PipelineHandler::usage_total() const { return totals_->usage(); }

double PipelineHandler::cost_total_usd() const { return totals_->cost_usd(); }

PipelineProgress PipelineHandler::progress() const {
  const std::uint64_t index = progress_->load(std::memory_order_relaxed);
  PipelineProgress reading;
  // Clamps before narrowing, so a counter of 4294967296 reads as 4294967295 instead of wrapping to
  // 0.
  reading.current_stage_index =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(index, std::numeric_limits<std::uint32_t>::max()));
  reading.total_stages = stage_count_;
  reading.percent = progress_percent(reading.current_stage_index, stage_count_);
  return reading;
}

}  // namespace ploven::pipeline
