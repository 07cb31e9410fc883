#include "engine/run/event_loop.h"

#include <chrono>
#include <deque>
#include <utility>

#include "engine/run/dispatch.h"
#include "engine/snapshot/snapshot_builder.h"
#include "engine/core/trace.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace ploven::engine {

using codec::Json;
using Clock = std::chrono::steady_clock;

namespace {

/// The JSON form of an event that ends the run, as a StopEvent.
EventPtr terminal_event(EventPtr event) {
  if (event_cast<StopEvent>(*event) != nullptr) return event;
  Json form = event->to_json();
  if (event_cast<DynamicEvent>(*event) != nullptr) {
    if (auto stop = StopEvent::from_json(form)) return std::make_unique<StopEvent>(std::move(*stop));
    return std::make_unique<StopEvent>(std::move(form));
  }
  if (form.is_object()) {
    if (Json* result = form.as_object().find("result")) return std::make_unique<StopEvent>(std::move(*result));
  }
  return std::make_unique<StopEvent>(std::move(form));
}

/// The request an event of type "ploven::InputRequestEvent" carries; throws WorkflowError (Context).
InputRequestEvent input_request_of(const EngineEvent& event) {
  if (const auto* request = event_cast<InputRequestEvent>(event)) return *request;
  if (event_cast<DynamicEvent>(event) != nullptr) {
    if (auto request = InputRequestEvent::from_json(event.to_json())) return std::move(*request);
    throw WorkflowError::context("failed to deserialize InputRequestEvent from DynamicEvent");
  }
  throw WorkflowError::context("InputRequestEvent type mismatch");
}

/// One run's loop and the state it creates when it starts.
class EventLoop {
 public:
  EventLoop(EventLoopInputs& inputs, tracing::Span run_span)
      : in_(inputs), start_(Clock::now()), completion_(rt::mpsc::unbounded<RunOutcome>()) {
    run_ = std::make_shared<RunShared>(in_.context, in_.queue_sender, std::get<0>(completion_), in_.routing, in_.run_id,
                                       in_.auto_publish_events, std::move(run_span));
  }

  /// Runs until the run ends and returns its outcome.
  rt::Task<RunOutcome> run();

 private:
  /// Outcome of handling one thing: nothing (go on) or the run's outcome.
  using Step = std::optional<RunOutcome>;

  rt::Task<Step> process(EventEnvelope envelope);
  rt::Task<Step> on_control(ControlMessage message);
  rt::Task<Step> on_input_request(const EngineEvent& event);
  bool nobody_can_resume() const;
  void reap_finished_steps();
  std::optional<EventEnvelope> next_queued();
  std::optional<ControlMessage> pending_control();
  std::vector<SerializedEvent> queued_events();

  RunOutcome timed_out() const { return WorkflowError::timeout(Clock::now() - start_); }

  EventLoopInputs& in_;
  const Clock::time_point start_;
  std::pair<CompletionSender, CompletionReceiver> completion_;
  std::shared_ptr<RunShared> run_;
  rt::TaskSet<void> step_tasks_;
  // Events taken off the queue for a snapshot: still queued for the run, ahead of the queue itself.
  std::deque<EventEnvelope> held_;
  bool paused_ = false;
  bool control_open_ = true;
  std::uint64_t fast_path_events_ = 0;
};

/// A paused run whose handler is gone and which has no time limit can be moved on only by its running
/// steps (a failure ends it); once none runs, nothing could ever wake it again.
bool EventLoop::nobody_can_resume() const {
  return paused_ && !control_open_ && !in_.timeout;
}

/// Releases the finished step tasks the set still holds, without waiting, so a long run does not
/// accumulate them.
void EventLoop::reap_finished_steps() {
  for (;;) {
    auto next = step_tasks_.join_next();
    if (!next.await_ready() || !next.await_resume()) return;
  }
}

/// The next queued event without waiting: a held one first, in order, then the queue's.
std::optional<EventEnvelope> EventLoop::next_queued() {
  if (held_.empty()) return in_.queue_receiver.try_recv();
  std::optional<EventEnvelope> envelope(std::move(held_.front()));
  held_.pop_front();
  return envelope;
}

/// The next control message without waiting, while the handler can still send one.
std::optional<ControlMessage> EventLoop::pending_control() {
  if (!control_open_) return std::nullopt;
  return in_.control.try_recv();
}

/// The events still queued for the run, in queue order, as a snapshot carries them. They stay queued:
/// the loop holds them ahead of whatever is queued after.
std::vector<SerializedEvent> EventLoop::queued_events() {
  while (auto envelope = in_.queue_receiver.try_recv()) held_.push_back(std::move(*envelope));
  std::vector<SerializedEvent> events;
  events.reserve(held_.size());
  for (const EventEnvelope& envelope : held_) {
    events.push_back(SerializedEvent{std::string(envelope.event->event_type()), envelope.event->to_json(),
                                     envelope.source_step});
  }
  return events;
}

rt::Task<RunOutcome> EventLoop::run() {
  CompletionReceiver& completion = std::get<1>(completion_);
  for (;;) {
    Clock::duration remaining{};
    if (in_.timeout) {
      const auto elapsed = Clock::now() - start_;
      if (elapsed >= *in_.timeout) co_return timed_out();
      remaining = *in_.timeout - elapsed;
    }
    const bool wait_for_idle = nobody_can_resume();
    if (wait_for_idle && run_->in_flight.load(std::memory_order_acquire) == 0) {
      co_return WorkflowError::channel_closed();
    }
    // Fast path: a ready step failure, then a control message already sent, then a ready queued event.
    // (A timer that has run out was handled above.) The control message comes before the event: a pause
    // sent before a step returned holds the event that step returns, whichever the loop sees first.
    if (auto outcome = completion.try_recv()) co_return std::move(*outcome);
    if (!paused_) {
      if (std::optional<ControlMessage> message = pending_control()) {
        if (Step end = co_await on_control(std::move(*message))) co_return std::move(*end);
        continue;
      }
      if (auto envelope = next_queued()) {
        if (Step end = co_await process(std::move(*envelope))) co_return std::move(*end);
        // A long burst of ready events never suspends; yield now and then, so the worker serves its other
        // tasks and builds whose resumptions are not tail calls (sanitizers, -O0) keep a flat stack.
        if (++fast_path_events_ % 64 == 0) co_await rt::yield_now();
        continue;
      }
    }
    auto ready = co_await rt::select(completion.recv(), rt::when(!paused_, in_.queue_receiver.recv()),
                                     rt::when(in_.timeout.has_value(), rt::sleep(remaining)),
                                     rt::when(control_open_, in_.control.recv()),
                                     rt::when(wait_for_idle, run_->steps_idle.notified()));
    switch (ready.index()) {
      case 0:
        if (auto outcome = std::move(ready.template get<0>())) co_return std::move(*outcome);
        break;
      case 1:
        if (auto envelope = std::move(ready.template get<1>())) {
          // The select prefers the queue; a control message that is ready as well goes first, and the
          // event goes back ahead of the queue (a pause holds it there).
          if (std::optional<ControlMessage> message = pending_control()) {
            held_.push_front(std::move(*envelope));
            if (Step end = co_await on_control(std::move(*message))) co_return std::move(*end);
            break;
          }
          if (Step end = co_await process(std::move(*envelope))) co_return std::move(*end);
        }
        break;
      case 2:
        co_return timed_out();
      case 3:
        if (auto message = std::move(ready.template get<3>())) {
          if (Step end = co_await on_control(std::move(*message))) co_return std::move(*end);
        } else {
          control_open_ = false;  // the handler is gone; the run goes on without it
        }
        break;
      case 4:
        break;  // a step finished: look again whether anything can still move the run
    }
  }
}

rt::Task<EventLoop::Step> EventLoop::on_control(ControlMessage message) {
  struct Visitor {
    EventLoop& loop;
    rt::Task<Step> operator()(ControlMessage::Pause) {
      loop.paused_ = true;
      co_return std::nullopt;
    }
    rt::Task<Step> operator()(ControlMessage::ResumeInPlace) {
      loop.paused_ = false;
      co_return std::nullopt;
    }
    rt::Task<Step> operator()(ControlMessage::Snapshot snapshot) {
      SnapshotReply reply = WorkflowError::channel_closed();
      try {
        std::vector<SerializedEvent> pending = loop.queued_events();
        reply = co_await snapshot_with_session_policy(loop.in_.context, loop.in_.workflow_name, loop.in_.run_id,
                                                      std::move(pending));
      } catch (...) {
        reply = current_exception_as_workflow_error();
      }
      snapshot.reply.send(std::move(reply));  // a requester that has gone is ignored
      co_return std::nullopt;
    }
    rt::Task<Step> operator()(ControlMessage::Abort) { co_return RunOutcome(WorkflowError::paused()); }
    rt::Task<Step> operator()(ControlMessage::RespondToInput respond) {
      loop.paused_ = false;
      loop.in_.queue_sender.send(
          EventEnvelope::wrap(std::make_unique<InputResponseEvent>(std::move(respond.response)), "__human_input"));
      co_return std::nullopt;
    }
  };
  co_return co_await std::visit(Visitor{*this}, std::move(message.message));
}

rt::Task<EventLoop::Step> EventLoop::on_input_request(const EngineEvent& event) {
  std::optional<InputRequestEvent> request;
  try {
    request = input_request_of(event);
  } catch (const WorkflowError& error) {
    co_return RunOutcome(error);
  }
  if (in_.input_handler) {
    std::optional<WorkflowError> failure;
    try {
      InputResponseEvent response = co_await in_.input_handler->handle_input(std::move(*request));
      in_.queue_sender.send(EventEnvelope::wrap(std::make_unique<InputResponseEvent>(std::move(response)),
                                                "__input_handler"));
    } catch (...) {
      failure = current_exception_as_workflow_error();
    }
    if (failure) co_return RunOutcome(std::move(*failure));
    co_return std::nullopt;
  }
  Json::Object record;
  record.insert_or_assign("request_id", std::move(request->request_id));
  record.insert_or_assign("prompt", std::move(request->prompt));
  record.insert_or_assign("metadata", std::move(request->metadata));
  co_await in_.context.set_metadata("__input_request", Json(std::move(record)));
  paused_ = true;
  co_return std::nullopt;
}

rt::Task<EventLoop::Step> EventLoop::process(EventEnvelope envelope) {
  const std::string_view event_type = envelope.event->event_type();
  if (in_.auto_publish_events) {
    publish_lifecycle(in_.context, "event_routed", std::nullopt, event_type, std::nullopt, std::nullopt);
  }
  if (trace::enabled(trace::Level::Debug)) {
    const std::string source = envelope.source_step.value_or("");
    auto entered_run = run_->run_span.enter();
    tracing::Span event_span = PLOVEN_ENGINE_SPAN(trace::Level::Debug, "workflow.event", {"event_type", event_type},
                                                  {"source_step", source});
    PLOVEN_ENGINE_EVENT_IN(event_span, trace::Level::Debug, "event loop received event", {"event_type", event_type},
                           {"source_step", source});
  }

  ensure_stop_event_deserializer();
  if (event_type == event_names::stop()) {
    PLOVEN_ENGINE_EVENT_IN(run_->run_span, trace::Level::Info, "workflow completed via StopEvent");
    co_return RunOutcome(terminal_event(std::move(envelope.event)));
  }
  ensure_input_request_deserializer();
  if (event_type == event_names::input_request()) co_return co_await on_input_request(*envelope.event);

  const std::vector<const StepKind*>* steps = in_.routing->find(event_type);
  if (steps == nullptr) {
    PLOVEN_ENGINE_EVENT_IN(run_->run_span, trace::Level::Warn, "no handler registered for event type",
                           {"event_type", event_type});
    co_return RunOutcome(WorkflowError::no_handler(std::string(event_type)));
  }
  co_await in_.context.collect_event(envelope.event->clone_boxed());
  dispatch_step(*steps, std::move(envelope.event), run_, step_tasks_);
  reap_finished_steps();
  co_return std::nullopt;
}

}  // namespace

rt::JoinHandle<void> spawn_workflow_task(rt::Task<void> task) { return rt::spawn(std::move(task)); }

rt::Task<void> run_event_loop(EventLoopInputs inputs) {
  tracing::Span run_span = PLOVEN_ENGINE_SPAN(trace::Level::Info, "workflow.run", {"workflow_name", inputs.workflow_name},
                                              {"run_id", inputs.run_id.to_string()});
  const Context context = inputs.context;
  {
    EventLoop loop(inputs, run_span);
    RunOutcome outcome = co_await loop.run();
    // Kept before the channels close, so that a request the closed loop cannot answer reports it. A run
    // given up (aborted: Paused) did not fail.
    if (const auto* error = std::get_if<WorkflowError>(&outcome);
        error != nullptr && error->kind() != WorkflowErrorKind::Paused && inputs.failure) {
      inputs.failure->set(*error);
    }
    inputs.result.send(std::move(outcome));  // a handler that has gone is ignored
  }  // dropping the loop aborts the step tasks still running
  context.signal_stream_end();
}

}  // namespace ploven::engine
