#pragma once
// The event loop of one run: takes queued events one at a time, ends the run on a stop event, pauses
// for input requests, routes everything else to the accepting steps; beside the queue it serves the
// control channel, the step failures and the run's time limit.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "engine/run/channels.h"
#include "engine/state/context.h"
#include "engine/run/handler.h"
#include "engine/definition/workflow.h"
#include "platform/codec/uuid.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace ploven::engine {

/// Everything a run's loop owns for its whole life. Move-only.
struct EventLoopInputs {
  std::string workflow_name;
  std::optional<std::chrono::nanoseconds> timeout;  // measured from the loop's start
  EventQueueReceiver queue_receiver;
  EventQueueSender queue_sender;  // the loop's own: the queue cannot close while the loop runs
  std::shared_ptr<const RoutingTable> routing;
  Context context;
  ControlReceiver control;
  ResultSender result;
  codec::Uuid run_id;
  std::shared_ptr<const InputHandler> input_handler;
  bool auto_publish_events = true;
  std::shared_ptr<RunFailure> failure;  // where the run's failure is kept for its handler; may be null
};

/// Spawns a run's task (a started or resumed run's loop, a pipeline driver) on the runtime the caller is
/// running in; fatal "no runtime is running" outside one.
rt::JoinHandle<void> spawn_workflow_task(rt::Task<void> task);

/// The body of a run's task: runs the loop to the run's end (the outcome leaves through the result
/// sender), then publishes the "ploven::StreamEnd" marker on the run's stream.
rt::Task<void> run_event_loop(EventLoopInputs inputs);

}  // namespace ploven::engine
