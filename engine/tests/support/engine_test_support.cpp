/*
 * Gives the engine tests a shared trace capture, small step builders and helpers that drive a run
 * and read its event stream. The capture is installed before any test runs; a test notes its event
 * count and passes that index on to see only later records. Of the stream helpers,
 * wait_for_lifecycle borrows the receiver and leaves later events in it, while read_stream takes
 * it over and reads to the end.
 */
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/events/event_registry.h"
#include "platform/tracing/testing_gtest.h"

namespace ploven::engine::testing {

using codec::Json;

// The local static is set up on the first call, so the initializer below and the tests share one
// capture whatever the order of static initialization.
tracing::Capture& trace_capture() {
  static const std::shared_ptr<tracing::Capture> capture =
      tracing::install_capture_per_test("ploven_core::event_loop=debug");
  return *capture;
}

// Installed before any test runs, so every run of the binary traces through the enabled paths.
[[maybe_unused]] static const bool capture_installed = (trace_capture(), true);

namespace {

std::atomic<std::size_t> native_serializer_runs{0};

// The payload must be a non-null shared int, because static_pointer_cast does not check the type.
std::optional<Json> int_payload_as_json(const NativePayload& native) {
  ++native_serializer_runs;
  return Json(*std::static_pointer_cast<int>(native));
}

}  // namespace

void install_int_native_serializer() { register_native_serializer(&int_payload_as_json); }

std::size_t int_native_serializer_runs() { return native_serializer_runs.load(); }

std::vector<tracing::Capture::Event> records_since(std::size_t from, std::string_view message) {
  std::vector<tracing::Capture::Event> found;
  const auto records = trace_capture().events();
  for (std::size_t i = from; i < records.size(); ++i) {
    if (records[i].message == message) found.push_back(records[i]);
  }
  return found;
}

// Returns the first match, or null if there is none. The pointer leads into `fields` and is valid
// only while that vector lives unchanged.
const tracing::FieldValue* field(const std::vector<tracing::Field>& fields, std::string_view name) {
  for (const tracing::Field& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

EventPtr dynamic(std::string_view type, Json data) { return std::make_unique<DynamicEvent>(type, std::move(data)); }

StepKind forward(std::string name, std::string_view accepts, std::string_view emits) {
  // The lambda keeps this view after forward has returned, so it must be the interned one; the
  // text behind `emits` may belong to the caller.
  const std::string_view out = intern_event_type(emits);
  return plain(std::move(name), {accepts}, [out](EventPtr event, Context) -> rt::Task<StepOutput> {
    Json data;
    if (const auto* start = event_cast<StartEvent>(*event)) {
      data = start->data;
    } else if (const auto* dyn = event_cast<DynamicEvent>(*event)) {
      data = dyn->data();
    }
    // The stop type needs a real StopEvent, since stop_result casts the final event to that class.
    if (out == event_names::stop()) co_return StepOutput::single(std::make_unique<StopEvent>(std::move(data)));
    co_return StepOutput::single(std::make_unique<DynamicEvent>(out, std::move(data)));
  });
}

std::vector<Json> StreamLog::lifecycle(std::string_view kind) const {
  std::vector<Json> records;
  for (const SharedEvent& event : events) {
    if (event->event_type() != event_names::lifecycle()) continue;
    Json record = event->to_json();
    const Json* k = record.as_object().find("kind");
    if (k != nullptr && k->as_string() == kind) records.push_back(std::move(record));
  }
  return records;
}

std::size_t StreamLog::count_type(std::string_view type) const {
  std::size_t count = 0;
  for (const SharedEvent& event : events) count += event->event_type() == type ? 1 : 0;
  return count;
}

rt::Task<StreamLog> read_stream(EventStreamReceiver receiver) {
  StreamLog log;
  for (;;) {
    auto received = co_await receiver.recv();
    // A stream that closes without its end marker leaves saw_end false, which is how a test tells
    // the two endings apart.
    if (received.closed()) co_return log;
    if (received.lagged()) {
      log.lagged += received.lagged();
      continue;
    }
    log.events.push_back(received.value());
    if (received.value()->event_type() == event_names::stream_end()) {
      log.saw_end = true;
      co_return log;
    }
  }
}

rt::Task<bool> wait_for_lifecycle(EventStreamReceiver& receiver, std::string kind, std::string key, std::string value) {
  for (;;) {
    auto received = co_await receiver.recv();
    if (received.closed()) co_return false;
    // If the awaited event was among the missed ones, the wait goes on to the end of the stream
    // and gives false.
    if (received.lagged()) continue;
    const SharedEvent& event = received.value();
    if (event->event_type() == event_names::stream_end()) co_return false;
    if (event->event_type() != event_names::lifecycle()) continue;
    const Json record = event->to_json();
    const Json* k = record.as_object().find("kind");
    const Json* v = record.as_object().find(key);
    if (k != nullptr && k->as_string() == kind && v != nullptr && v->is_string() && v->as_string() == value) {
      co_return true;
    }
  }
}

rt::Task<void> pause_while_the_gate_runs(WorkflowHandler& handler, EventStreamReceiver& stream,
                                         std::atomic<bool>& release) {
  EXPECT_TRUE(co_await wait_for_lifecycle(stream, "step_started", "step_name", "gate"));
  handler.pause();
  // The result is dropped. Awaiting it puts a round trip to the run between the pause and the
  // release, so the gate's events meet a run that is already paused.
  co_await handler.snapshot();
  release = true;
  EXPECT_TRUE(co_await wait_for_lifecycle(stream, "step_completed", "step_name", "gate"));
}

WorkflowResult run_to_end(const Workflow& workflow, Json input) {
  return run([](Workflow wf, Json in) -> rt::Task<WorkflowResult> {
    WorkflowHandler handler = co_await wf.start(std::move(in));
    co_return co_await std::move(handler).result();
  }(workflow, std::move(input)));
}

WorkflowError error_of(const Workflow& workflow, Json input) {
  try {
    run_to_end(workflow, std::move(input));
  } catch (const WorkflowError& error) {
    return error;
  }
  ADD_FAILURE() << "the run succeeded";
  return WorkflowError::channel_closed();
}

// The run must have ended with a StopEvent. The reference points into the event held by `result`,
// so it must not outlive that object.
const Json& stop_result(const WorkflowResult& result) { return event_cast<StopEvent>(*result.event)->result; }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition comes before the deadline check, so one that already holds succeeds even with a
  // limit of zero. The calling thread is blocked between tries.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ploven::engine::testing
