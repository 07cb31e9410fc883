#pragma once
// `PipelineHandler`: the Python handle of one pipeline run — its result, running totals, progress,
// input responses, and the steering methods pause, snapshot, resume_in_place and abort — and the
// shared state behind it. The engine handle sits in an asynchronous slot until `result` or a
// successful `pause` takes it for good ("Handler already consumed" afterwards). Releasing the handler
// does not stop the run.

#include <atomic>
#include <memory>
#include <optional>

#include "pipeline/handler.h"
#include "platform/runtime/sync.h"
#include "python/bind/class.h"
#include "python/handler_slot.h"

namespace ploven::py {

/// The event stream every `_PipelineEventStream` of one handler draws from: subscribed when the run
/// started, behind an asynchronous lock, so each event goes to exactly one reader. Thread-safe.
struct PipelineEventCell {
  PipelineEventCell(pipeline::PipelineEventStream stream, std::shared_ptr<engine::SessionRefRegistry> registry)
      : stream(std::move(stream)), registry(std::move(registry)) {}

  rt::Mutex<pipeline::PipelineEventStream> stream;
  std::shared_ptr<engine::SessionRefRegistry> registry;  // the run's; event data resolves against it
  /// An event drawn for a reader that had gone: the next reader's. Under the stream's lock.
  pipeline::PipelineEventPtr held;
};

/// What a `PipelineHandler` shares with its awaitables and streams. Made without the interpreter lock;
/// thread-safe.
struct PipelineHandlerState {
  explicit PipelineHandlerState(pipeline::PipelineHandler handler);

  std::shared_ptr<PipelineEventCell> events;
  pipeline::ProgressReader progress;  // read without the slot, so `progress()` never waits
  std::atomic<bool> consumed{false};  // set once `result` or `pause` took the handle
  HandleSlot<pipeline::PipelineHandler> slot;  // empty once consumed
};

/// The state of a started run: its event stream subscribed now, then the handle moved into the slot.
std::shared_ptr<PipelineHandlerState> make_pipeline_handler_state(pipeline::PipelineHandler handler);

/// A new `PipelineHandler` around `state`. Interpreter lock held.
Ref new_pipeline_handler(std::shared_ptr<PipelineHandlerState> state);

/// A new `_PipelineEventStream` over `events`. Interpreter lock held.
Ref new_pipeline_event_stream(std::shared_ptr<PipelineEventCell> events);

extern TypeSlot pipeline_handler_type;
extern TypeSlot pipeline_event_type;
extern TypeSlot pipeline_event_stream_type;

/// Adds `PipelineHandler`, `_PipelineEventStream` and `PipelineEvent`, in that order.
void add_pipeline_handler_classes(PyObject* module);

}  // namespace ploven::py
