/*
 * Builds workflows and starts their runs. Creation turns the step list into a shared routing table
 * from event type to steps. Starting a run creates its channels and context, queues the start
 * event and spawns the event loop; the loop gets one end of the channels and the returned handler
 * the other. Building from step ids looks up each registration and then goes through the same
 * creation path.
 */
#include "engine/workflow.h"

#include "engine/error.h"
#include "engine/event_loop.h"
#include "engine/handler.h"
#include "engine/step_registry.h"

namespace ploven::engine {

using codec::Json;

RoutingTable::RoutingTable(std::vector<StepKind> steps) {
  for (StepKind& step : steps) {
    // A step is copied into the list of each type it accepts, in the order given: "both" accepting
    // X and Y lands in two lists, and a step accepting nothing in none. Keys are the interned
    // names, which find falls back on.
    for (std::string_view accepted : step_accepts(step)) routes_[intern_event_type(accepted)].push_back(step);
  }
}

const std::vector<StepKind>* RoutingTable::find(std::string_view event_type) const {
  auto it = routes_.find(event_type);
  if (it == routes_.end()) {
    // Names from outside the interning table (a foreign event's literal) are matched by their text.
    const std::string_view interned = intern_event_type(event_type);
    // The same address means the lookup above already used the interned name, so a second one
    // would miss too.
    if (interned.data() == event_type.data()) return nullptr;
    it = routes_.find(interned);
    if (it == routes_.end()) return nullptr;
  }
  return &it->second;
}

Workflow Workflow::create(std::string name, std::vector<StepKind> steps, std::optional<std::chrono::nanoseconds> timeout,
                          WorkflowOptions options) {
  if (steps.empty()) throw WorkflowError::validation_failed("workflow must have at least one step");
  // The table is shared and const, so copying a Workflow into a run does not copy its steps.
  return Workflow(std::move(name), timeout, std::make_shared<const RoutingTable>(std::move(steps)), std::move(options));
}

rt::Task<WorkflowHandler> Workflow::start(Json input, std::shared_ptr<SessionRefRegistry> session_refs) const {
  // Passes a copy of the workflow: start_run is a coroutine and may still be running when this
  // object is gone.
  return start_run(*this, std::move(input), std::move(session_refs));
}

rt::Task<WorkflowHandler> Workflow::start_run(Workflow workflow, Json input,
                                              std::shared_ptr<SessionRefRegistry> session_refs) {
  // Refers to the coroutine's own parameter, so it stays valid across the awaits below.
  const WorkflowOptions& options = workflow.options_;
  auto [queue_sender, queue_receiver] = rt::mpsc::unbounded<EventEnvelope>();
  // The handler's subscription exists before anything can be published.
  auto [stream_sender, unused_receiver] = rt::broadcast::channel<SharedEvent>(EVENT_STREAM_CAPACITY);
  EventStreamReceiver reader_stream = stream_sender.subscribe();
  auto [result_sender, result_receiver] = rt::oneshot::channel<RunOutcome>();
  auto [control_sender, control_receiver] = rt::mpsc::unbounded<ControlMessage>();

  auto usage_totals = std::make_shared<UsageTotals>();
  Context context = session_refs
                        ? Context::with_registry(queue_sender, stream_sender, std::move(session_refs), usage_totals)
                        : Context(queue_sender, stream_sender, usage_totals);
  context.retry_stack().workflow = options.retry_config;
  // Read back from the context, since session_refs may have been null or moved from. It must
  // happen before the context moves into the loop's inputs.
  std::shared_ptr<SessionRefRegistry> registry = context.session_refs();

  // The context is new and nobody else sees it yet, so its lock is free and these complete at once.
  co_await context.set_session_pause_policy(options.session_pause_policy);
  const codec::Uuid run_id = codec::Uuid::new_v4();
  co_await context.set_metadata("run_id", Json(run_id.to_string()));
  co_await context.set_metadata("workflow_name", Json(workflow.name_));

  // Queued before the loop is spawned, so the loop finds the start event waiting.
  if (!queue_sender.send(EventEnvelope::wrap(std::make_unique<StartEvent>(std::move(input))))) {
    throw WorkflowError::channel_closed();
  }

  // The loop receives events and control messages and sends the outcome; the handler below holds
  // the opposite ends.
  EventLoopInputs inputs{workflow.name_,
                         workflow.timeout_,
                         std::move(queue_receiver),
                         queue_sender,
                         workflow.routing_,
                         std::move(context),
                         std::move(control_receiver),
                         std::move(result_sender),
                         run_id,
                         options.input_handler,
                         options.auto_publish_events};
  rt::JoinHandle<void> loop = spawn_workflow_task(run_event_loop(std::move(inputs)));
  co_return WorkflowHandler(WorkflowHandler::Parts{std::move(result_receiver), std::move(stream_sender),
                                                   std::move(reader_stream), std::move(control_sender),
                                                   std::move(registry), std::move(usage_totals), std::move(loop)});
}

Workflow build_workflow_from_step_ids(std::string workflow_name, const std::vector<std::string>& step_ids) {
  std::vector<StepKind> steps;
  steps.reserve(step_ids.size());
  for (const std::string& id : step_ids) {
    std::optional<StepRegistration> registration = lookup_step_builder(id);
    // The first unknown id ends the build. An empty id list gets past this loop and is refused by
    // Workflow::create.
    if (!registration) throw WorkflowError::unknown_step(id);
    steps.emplace_back(std::move(*registration));
  }
  // The nullopt is passed on purpose: omitting it would apply the default limit.
  return Workflow::create(std::move(workflow_name), std::move(steps), std::nullopt, WorkflowOptions{});
}

}  // namespace ploven::engine
