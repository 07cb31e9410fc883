#pragma once
// What run start and resume share: opening a run's channels and context, and spawning its loop with the
// handler that follows it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "engine/run/channels.h"
#include "engine/state/context.h"
#include "engine/run/handler.h"
#include "engine/events/usage.h"
#include "engine/definition/workflow.h"
#include "platform/codec/uuid.h"

namespace ploven::engine {

/// The channels of a run being opened: the event queue, the event stream (with the handler's reader
/// subscribed before anything can be published), the result and the control channel. Move-only.
struct RunChannels {
  EventQueueSender queue_sender;
  EventQueueReceiver queue_receiver;
  EventStreamSender stream_sender;
  EventStreamReceiver reader_stream;
  ResultSender result_sender;
  ResultReceiver result_receiver;
  ControlSender control_sender;
  ControlReceiver control_receiver;
  std::shared_ptr<UsageTotals> usage_totals;
  std::shared_ptr<StepGate> step_gate;
  std::shared_ptr<RunFailure> failure;

  static RunChannels open();
  /// The run's context over these channels: sharing `registry` when given, else with a new one it owns.
  Context new_context(std::shared_ptr<SessionRefRegistry> registry = nullptr) const;
};

/// What the loop of an opened run is told besides its channels and context. A plain value.
struct RunSettings {
  std::string workflow_name;
  std::optional<std::chrono::nanoseconds> timeout;
  std::shared_ptr<const RoutingTable> routing;
  codec::Uuid run_id;
  std::shared_ptr<const InputHandler> input_handler;
  bool auto_publish_events = true;
};

/// Spawns the run's loop over `channels` and `context` and returns the run's handler.
WorkflowHandler launch_run(RunChannels channels, Context context, RunSettings settings);

}  // namespace ploven::engine
