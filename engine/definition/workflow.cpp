/*
 * Turns a list of steps into an immutable definition and starts runs from it. A start opens new
 * channels, builds a context on their sending ends, records the run's policy and metadata there,
 * queues the StartEvent and only then spawns the event loop. The loop takes the receiving ends of
 * the event queue and the control channel and the sending end of the result; the handler takes the
 * opposite ends of the last two, plus the stream. Context and handler share the usage totals and
 * the step gate, loop and handler the failure record.
 */
#include "engine/definition/workflow.h"

#include "engine/core/error.h"
#include "engine/run/event_loop.h"
#include "engine/run/handler.h"
#include "engine/run/run_start.h"
#include "engine/definition/step_registry.h"

namespace ploven::engine {

using codec::Json;

// The routes hold addresses of elements of `steps_`, so that vector must not grow or be reassigned
// after this loop. A step that accepts two types is filed twice, under each name, with the same
// pointer.
RoutingTable::RoutingTable(std::vector<StepKind> steps) : steps_(std::move(steps)) {
  for (const StepKind& step : steps_) {
    for (std::string_view accepted : step_accepts(step)) routes_[intern_event_type(accepted)].push_back(&step);
  }
}

// The first probe hashes the address of the text, not its characters, so it hits only when the
// caller passes the interned view itself.
const std::vector<const StepKind*>* RoutingTable::find(std::string_view event_type) const {
  auto it = routes_.find(event_type);
  if (it == routes_.end()) {
    // Names from outside the interning table (a foreign event's literal) are matched by their text.
    const std::string_view interned = intern_event_type(event_type);
    // An unchanged address means the name was the interned one already, so the first probe was
    // conclusive. Otherwise the text came from elsewhere: "Done" held in a foreign literal misses
    // above, is swapped for the table's own "Done", and the second probe finds its steps.
    if (interned.data() == event_type.data()) return nullptr;
    it = routes_.find(interned);
    if (it == routes_.end()) return nullptr;
  }
  return &it->second;
}

Workflow Workflow::create(std::string name, std::vector<StepKind> steps, std::optional<std::chrono::nanoseconds> timeout,
                          WorkflowOptions options) {
  if (steps.empty()) throw WorkflowError::validation_failed("workflow must have at least one step");
  return Workflow(std::move(name), timeout, std::make_shared<const RoutingTable>(std::move(steps)), std::move(options));
}

// Passes a copy of the definition to a static coroutine. A member coroutine would keep only
// `this`, which could dangle before the Task is awaited.
rt::Task<WorkflowHandler> Workflow::start(Json input, std::shared_ptr<SessionRefRegistry> session_refs) const {
  return start_run(*this, std::move(input), std::move(session_refs));
}

RunChannels RunChannels::open() {
  auto [queue_sender, queue_receiver] = rt::mpsc::unbounded<EventEnvelope>();
  // The handler's subscription exists before anything can be published.
  auto [stream_sender, unused_receiver] = rt::broadcast::channel<SharedEvent>(EVENT_STREAM_CAPACITY);
  // This is the receiver the handler reads from; `unused_receiver` is dropped on return.
  EventStreamReceiver reader_stream = stream_sender.subscribe();
  auto [result_sender, result_receiver] = rt::oneshot::channel<RunOutcome>();
  auto [control_sender, control_receiver] = rt::mpsc::unbounded<ControlMessage>();
  return RunChannels{std::move(queue_sender),    std::move(queue_receiver),   std::move(stream_sender),
                     std::move(reader_stream),   std::move(result_sender),    std::move(result_receiver),
                     std::move(control_sender),  std::move(control_receiver), std::make_shared<UsageTotals>(),
                     std::make_shared<StepGate>(),   std::make_shared<RunFailure>()};
}

// Senders are copied, not moved, because launch_run still needs the ones in the channels. A null
// registry selects the constructor that takes none.
Context RunChannels::new_context(std::shared_ptr<SessionRefRegistry> registry) const {
  if (registry) return Context::with_registry(queue_sender, stream_sender, std::move(registry), usage_totals, step_gate);
  return Context(queue_sender, stream_sender, usage_totals, step_gate);
}

WorkflowHandler launch_run(RunChannels channels, Context context, RunSettings settings) {
  // Read before `context` is moved into the loop's inputs; the handler needs the same registry.
  std::shared_ptr<SessionRefRegistry> registry = context.session_refs();
  // The queue sender and the failure record are copied here while the receivers are moved. The
  // failure record is moved only into the handler below, so both sides end up holding the same
  // object.
  EventLoopInputs inputs{std::move(settings.workflow_name),
                         settings.timeout,
                         std::move(channels.queue_receiver),
                         channels.queue_sender,
                         std::move(settings.routing),
                         std::move(context),
                         std::move(channels.control_receiver),
                         std::move(channels.result_sender),
                         settings.run_id,
                         std::move(settings.input_handler),
                         settings.auto_publish_events,
                         channels.failure};
  // Whatever the loop should find at its start must be in the context or the queue by now, since
  // it may run on another thread from here on.
  rt::JoinHandle<void> loop = spawn_workflow_task(run_event_loop(std::move(inputs)));
  return WorkflowHandler(WorkflowHandler::Parts{std::move(channels.result_receiver), std::move(channels.stream_sender),
                                                std::move(channels.reader_stream), std::move(channels.control_sender),
                                                std::move(registry), std::move(channels.usage_totals),
                                                std::move(loop), std::move(channels.step_gate),
                                                std::move(channels.failure)});
}

// Parameters are taken by value so that they live in the coroutine frame; `options` refers into
// that copy across the awaits.
rt::Task<WorkflowHandler> Workflow::start_run(Workflow workflow, Json input,
                                              std::shared_ptr<SessionRefRegistry> session_refs) {
  const WorkflowOptions& options = workflow.options_;
  RunChannels channels = RunChannels::open();
  Context context = channels.new_context(std::move(session_refs));
  // Set before the context is handed on, so the copies made for individual steps carry the
  // workflow's retry scope along.
  context.retry_stack().workflow = options.retry_config;

  // The context is new and nobody else sees it yet, so its lock is free and these complete at once.
  co_await context.set_session_pause_policy(options.session_pause_policy);
  const codec::Uuid run_id = codec::Uuid::new_v4();
  co_await context.set_metadata("run_id", Json(run_id.to_string()));
  co_await context.set_metadata("workflow_name", Json(workflow.name_));

  // Sent while the loop does not exist yet, which makes the StartEvent the first event of the run.
  if (!channels.queue_sender.send(EventEnvelope::wrap(std::make_unique<StartEvent>(std::move(input))))) {
    throw WorkflowError::channel_closed();
  }
  RunSettings settings{workflow.name_, workflow.timeout_, workflow.routing_, run_id, options.input_handler,
                       options.auto_publish_events};
  co_return launch_run(std::move(channels), std::move(context), std::move(settings));
}

// Each id calls its builder anew, so a repeated id adds a second step that receives the same
// events. An unknown id throws before any workflow is built, and an empty list is refused by
// create().
Workflow build_workflow_from_step_ids(std::string workflow_name, const std::vector<std::string>& step_ids) {
  std::vector<StepKind> steps;
  steps.reserve(step_ids.size());
  for (const std::string& id : step_ids) {
    std::optional<StepRegistration> registration = lookup_step_builder(id);
    if (!registration) throw WorkflowError::unknown_step(id);
    steps.emplace_back(std::move(*registration));
  }
  // The explicit nullopt keeps the 300-second default limit from applying.
  return Workflow::create(std::move(workflow_name), std::move(steps), std::nullopt, WorkflowOptions{});
}

}  // namespace ploven::engine
