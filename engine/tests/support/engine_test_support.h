#pragma once
// Helpers for the engine's tests: running a task to completion, C++ step handlers, reading a run's
// event stream, and the tracing records the engine emits (captured anew for each test).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/events/events.h"
#include "engine/run/handler.h"
#include "engine/definition/step.h"
#include "engine/definition/workflow.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/testing.h"

namespace ploven::engine::testing {

/// Runs `task` to completion on the shared runtime.
template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(std::move(task));
}

/// A context on channels of its own; the test keeps the receiving ends.
struct ContextFixture {
  std::pair<EventQueueSender, EventQueueReceiver> queue = rt::mpsc::unbounded<EventEnvelope>();
  std::pair<EventStreamSender, EventStreamReceiver> stream = rt::broadcast::channel<SharedEvent>(EVENT_STREAM_CAPACITY);
  Context context{std::get<0>(queue), std::get<0>(stream)};
};

/// The records the engine traced since the running test started (target "ploven_core::event_loop",
/// debug and above).
tracing::Capture& trace_capture();

/// The tracing records with `message` written since record number `from` of the capture.
std::vector<tracing::Capture::Event> records_since(std::size_t from, std::string_view message);
/// The value of the field `name`, or nullptr.
const tracing::FieldValue* field(const std::vector<tracing::Field>& fields, std::string_view name);

/// Installs the engine tests' native-serializer hook (an `int` payload shows as that number) unless
/// a hook is installed already (the first one wins for the process).
void install_int_native_serializer();
/// How many times that hook has run so far.
std::size_t int_native_serializer_runs();

/// A DynamicEvent of type `type` with `data`.
EventPtr dynamic(std::string_view type, codec::Json data = {});

/// A plain step from a coroutine body `f(EventPtr, Context) -> rt::Task<StepOutput>`.
template <class F>
StepKind plain(std::string name, std::vector<std::string_view> accepts, F f, std::size_t max_concurrency = 0,
               std::optional<std::chrono::nanoseconds> timeout = std::nullopt, RetryConfigRef retry = nullptr) {
  return StepRegistration::make(std::move(name), accepts, {}, make_step_handler(std::move(f)), max_concurrency,
                                timeout, std::move(retry));
}

/// A plain step that answers every event with one DynamicEvent of type `emits` carrying the input's data
/// (or, for "ploven::StopEvent", a StopEvent with it).
StepKind forward(std::string name, std::string_view accepts, std::string_view emits);

/// Everything a stream receiver delivers until the "ploven::StreamEnd" marker (included) or closing.
struct StreamLog {
  std::vector<SharedEvent> events;
  std::uint64_t lagged = 0;
  bool saw_end = false;

  /// The lifecycle records (their JSON) of kind `kind`, in order.
  std::vector<codec::Json> lifecycle(std::string_view kind) const;
  std::size_t count_type(std::string_view type) const;
};
rt::Task<StreamLog> read_stream(EventStreamReceiver receiver);

/// Reads `receiver` until a lifecycle record of `kind` whose member `key` is the string `value` comes
/// (true), or the stream ends (false).
rt::Task<bool> wait_for_lifecycle(EventStreamReceiver& receiver, std::string kind, std::string key, std::string value);

/// For a run whose step "gate" waits for `release` before it sends its events: once the gate has started,
/// pauses the run (a snapshot request confirms the pause: the loop now takes no queued event), releases
/// the gate and waits until it has completed, so that what it sent waits in the queue.
rt::Task<void> pause_while_the_gate_runs(WorkflowHandler& handler, EventStreamReceiver& stream,
                                         std::atomic<bool>& release);

/// Starts `workflow` with `input` and waits for its result; rethrows its WorkflowError.
WorkflowResult run_to_end(const Workflow& workflow, codec::Json input = {});

/// Runs `workflow` with `input` and returns the error it ended with (a test failure if it succeeded).
WorkflowError error_of(const Workflow& workflow, codec::Json input = {});

/// The result of a run's terminal StopEvent.
const codec::Json& stop_result(const WorkflowResult& result);

/// Polls `condition` every millisecond until it holds or `limit` passes; true when it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace ploven::engine::testing
