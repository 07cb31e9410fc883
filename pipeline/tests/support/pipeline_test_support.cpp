/*
 * Builds the workflows, stages and run drivers that the pipeline tests share. The workflow
 * builders go through one function that wraps a coroutine body in a single step, so they differ
 * only in that body. The run drivers start a pipeline inside a coroutine and block until it ends,
 * handing back its outcome as a value or an exception. The trace helpers read one process-wide
 * capture that is installed during static initialisation.
 */
#include "pipeline_test_support.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/events/usage.h"
#include "platform/runtime/time.h"
#include "platform/tracing/testing_gtest.h"

namespace ploven::pipeline::testing {

// The function-local static is built on the first call, so the capture exists whether the
// initialiser below or a test asks for it first.
tracing::Capture& trace_capture() {
  static const std::shared_ptr<tracing::Capture> capture = tracing::install_capture_per_test("ploven_pipeline::pipeline=trace");
  return *capture;
}

// Installed before any test runs, so every run of the binary traces through the enabled paths.
[[maybe_unused]] static const bool capture_installed = (trace_capture(), true);

// An empty `field` counts by message alone and ignores `value`. Otherwise only fields holding a
// string can match: a number or boolean makes `get_if` return null and is passed over.
std::size_t count_events(std::string_view message, std::string_view field, std::string_view value) {
  std::size_t count = 0;
  for (const auto& event : trace_capture().events()) {
    if (event.message != message) continue;
    if (field.empty()) {
      ++count;
      continue;
    }
    for (const tracing::Field& f : event.fields) {
      const auto* text = std::get_if<std::string>(&f.value);
      if (f.name == field && text != nullptr && *text == value) ++count;
    }
  }
  return count;
}

std::int64_t as_int(const Json& value) {
  if (value.is_u64()) return static_cast<std::int64_t>(value.as_u64());
  return value.is_i64() ? value.as_i64() : 0;
}

engine::Workflow workflow(std::string name, Body body) {
  // The body sits behind a shared pointer, so copying the handler does not copy the body's
  // captures, and each run calls the same body object.
  auto shared_body = std::make_shared<const Body>(std::move(body));
  auto handler = engine::make_step_handler([shared_body](engine::EventPtr event, engine::Context context) -> rt::Task<engine::StepOutput> {
    Json input;
    if (const auto* start = engine::event_cast<engine::StartEvent>(*event)) input = start->data;
    rt::Task<Json> work = (*shared_body)(std::move(input), std::move(context));
    // An exception from the body leaves the handler uncaught here, so no StopEvent is made; the
    // failing builders below depend on this.
    Json result = co_await std::move(work);
    co_return engine::StepOutput::single(std::make_unique<engine::StopEvent>(std::move(result)));
  });
  std::vector<engine::StepKind> steps;
  steps.emplace_back(engine::StepRegistration::make("step", {"ploven::StartEvent"}, {}, std::move(handler)));
  return engine::Workflow::create(std::move(name), std::move(steps));
}

engine::Workflow echo(std::string name) {
  return workflow(std::move(name), [](Json input, engine::Context) -> rt::Task<Json> { co_return input; });
}

engine::Workflow add(std::string name, std::int64_t n) {
  return workflow(std::move(name), [n](Json input, engine::Context) -> rt::Task<Json> {
    co_return Json(as_int(input) + n);
  });
}

engine::Workflow constant(std::string name, Json result) {
  return workflow(std::move(name), [result](Json, engine::Context) -> rt::Task<Json> { co_return result; });
}

engine::Workflow spends(std::string name, engine::TokenUsage usage, std::optional<double> cost, Json result) {
  return workflow(std::move(name), [usage, cost, result](Json, engine::Context context) -> rt::Task<Json> {
    // Written before the body returns, so the usage is published before the wrapper has made the
    // StopEvent.
    context.write_event_to_stream(std::make_shared<const engine::UsageEvent>(usage, cost));
    co_return result;
  });
}

engine::Workflow slow(std::string name, std::chrono::milliseconds delay, Json result, std::shared_ptr<RunProbe> probe) {
  return workflow(std::move(name), [delay, result, probe](Json, engine::Context) -> rt::Task<Json> {
    // Lives in the coroutine frame: if the frame is destroyed while suspended in the sleep, the
    // destructor runs without `finish` and counts a drop. A run that wakes counts as finished
    // instead.
    RunGuard guard(probe);
    co_await rt::sleep(delay);
    guard.finish();
    co_return result;
  });
}

// Takes the pointer by value so the coroutine frame keeps the probe alive. `started` only grows,
// so a run that began before the call also ends the wait; there is no time limit.
rt::Task<void> wait_started(std::shared_ptr<RunProbe> probe) {
  while (probe->started.load() == 0) co_await rt::sleep(1ms);
}

engine::Workflow once_started(std::string name, std::shared_ptr<RunProbe> probe, Json result,
                              std::optional<std::string> failure) {
  return workflow(std::move(name), [probe, result, failure](Json, engine::Context) -> rt::Task<Json> {
    // The wait precedes both outcomes, so neither the result nor the failure can overtake the run
    // being waited for. This workflow does not count itself on the probe.
    co_await wait_started(probe);
    if (failure) throw Error(*failure);
    co_return result;
  });
}

engine::Workflow failing(std::string name, std::string message) {
  return workflow(std::move(name), [message](Json, engine::Context) -> rt::Task<Json> {
    throw Error(message);
    // Never reached, but it makes the lambda a coroutine; without it the exception would be thrown
    // by the call itself and not through the task.
    co_return Json();
  });
}

namespace {

rt::Task<PipelineResult> start_and_wait(std::shared_ptr<const Pipeline> pipeline, Json input) {
  PipelineHandler handler = pipeline->start(std::move(input));
  co_return co_await std::move(handler).result();
}

}  // namespace

PipelineResult run_to_end(const std::shared_ptr<const Pipeline>& pipeline, Json input) {
  return run(start_and_wait(pipeline, std::move(input)));
}

PipelineError failure_of(const std::shared_ptr<const Pipeline>& pipeline, Json input) {
  try {
    run_to_end(pipeline, std::move(input));
  } catch (const PipelineError& error) {
    return error;
  }
  // Marks the test as failed without stopping it, so an error must still be returned as a
  // placeholder. Exceptions other than PipelineError are not caught and reach the test.
  ADD_FAILURE() << "the run succeeded";
  return PipelineError::channel_closed();
}

InputMapper map_to(Json value) {
  return [value](const PipelineState&) -> rt::Task<Json> { co_return value; };
}

StageCondition when(bool value) {
  return [value](const PipelineState&) -> rt::Task<bool> { co_return value; };
}

Gate::Gate() {
  auto [sender, receiver] = rt::mpsc::unbounded<bool>();
  // Copies of a gate share both channel ends, so opening a copy releases stages made by the
  // original.
  sender_ = std::make_shared<engine::MpscSender<bool>>(std::move(sender));
  receiver_ = std::make_shared<engine::MpscReceiver<bool>>(std::move(receiver));
}

Stage Gate::stage(std::string name) const {
  Stage stage{name, echo(name)};
  // Each evaluation takes one message, so one `open` lets one run through. The message stays
  // queued, so opening before the stage is reached works too.
  stage.condition = [receiver = receiver_](const PipelineState&) -> rt::Task<bool> {
    co_await receiver->recv();
    co_return true;
  };
  return stage;
}

void Gate::open() const { sender_->send(true); }

namespace {

rt::Task<Observed> observe_run(std::shared_ptr<const Pipeline> pipeline, Gate gate, Json input) {
  PipelineHandler handler = pipeline->start(std::move(input));
  // The order matters: subscribing before the gate opens keeps later events from being missed, and
  // `result` below uses up the handler, so the stream must be taken first.
  PipelineEventStream stream = handler.stream_events();
  gate.open();
  Observed observed;
  try {
    observed.result.emplace(co_await std::move(handler).result());
  } catch (const PipelineError& error) {
    // Stored, not rethrown, so the events of a failed run are still collected.
    observed.error = error;
  }
  while (auto event = co_await stream.next()) observed.events.push_back(std::move(*event));
  co_return observed;
}

}  // namespace

Observed observe(const std::shared_ptr<const Pipeline>& pipeline, const Gate& gate, Json input) {
  return run(observe_run(pipeline, gate, std::move(input)));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Checked after the condition, so the condition is tested at least once even with a zero
    // limit.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace ploven::pipeline::testing
