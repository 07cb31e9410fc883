/*
 * Supplies four single-step workflows: each handler is triggered by the start event and ends its
 * run with a stop event or an exception. Parameters are read from the start event's JSON, and a
 * missing or mistyped field falls back to a default. The builders become reachable by id only
 * after registration, which a once flag limits to one pass however many fixtures ask for it.
 */
#include "peer/test_steps.h"

#include <mutex>
#include <stdexcept>

#include "engine/state/context.h"
#include "engine/events/events.h"
#include "engine/state/session_ref.h"
#include "engine/definition/step_registry.h"
#include "platform/runtime/time.h"

namespace ploven::peer {

namespace {

using engine::EventPtr;
using engine::StepOutput;

// The serialized form is exactly the bytes of the text, with no length or terminator, so a
// dereference can be compared with the input directly.
class StoredBytes final : public engine::SessionRefSerializable {
 public:
  explicit StoredBytes(std::string text) : text_(std::move(text)) {}
  std::string ploven_type_tag() const override { return "ploven.test.bytes"; }
  std::vector<std::uint8_t> ploven_serialize() const override { return {text_.begin(), text_.end()}; }

 private:
  std::string text_;
};

// Answers a default-constructed Json when the event is not a StartEvent, so the handlers need no
// null check.
codec::Json input_of(const EventPtr& event) {
  const auto* start = engine::event_cast<engine::StartEvent>(*event);
  return start ? start->data : codec::Json();
}

StepOutput stop_with(codec::Json value) {
  return StepOutput::single(std::make_unique<engine::StopEvent>(std::move(value)));
}

template <class F>
engine::StepRegistration step(const char* name, F body) {
  return engine::StepRegistration::make(name, {engine::event_names::start()}, {}, engine::make_step_handler(std::move(body)), 0,
                                        std::nullopt, nullptr);
}

engine::StepRegistration echo() {
  return step("echo", [](EventPtr event, engine::Context) -> rt::Task<StepOutput> { co_return stop_with(input_of(event)); });
}

engine::StepRegistration fail() {
  return step("fail", [](EventPtr, engine::Context) -> rt::Task<StepOutput> {
    throw std::runtime_error("the step failed on purpose");
    // Never reached, but it makes the lambda a coroutine, so the exception is kept in the task
    // instead of leaving the call itself.
    co_return StepOutput::none();
  });
}

engine::StepRegistration slow() {
  return step("slow", [](EventPtr event, engine::Context) -> rt::Task<StepOutput> {
    const codec::Json input = input_of(event);
    const codec::Json* ms = input.is_object() ? input.as_object().find("sleep_ms") : nullptr;
    // Only an unsigned integer counts: a missing field or a string waits 0 ms.
    co_await rt::sleep(std::chrono::milliseconds(ms && ms->is_u64() ? ms->as_u64() : 0));
    co_return stop_with(input);
  });
}

engine::StepRegistration store() {
  return step("store", [](EventPtr event, engine::Context context) -> rt::Task<StepOutput> {
    const codec::Json input = input_of(event);
    const codec::Json* value = input.is_object() ? input.as_object().find("value") : nullptr;
    auto stored = std::make_shared<StoredBytes>(value && value->is_string() ? value->as_string() : "");
    // The key's text becomes the result, so a test can match it with the reference listed in the
    // response.
    const engine::RegistryKey key = co_await context.session_refs()->insert_serializable(std::move(stored));
    co_return stop_with(codec::Json(key.to_string()));
  });
}

}  // namespace

void register_peer_test_steps() {
  static std::once_flag once;
  std::call_once(once, [] {
    engine::register_step_builder("ploven.test.peer.echo", echo);
    engine::register_step_builder("ploven.test.peer.fail", fail);
    engine::register_step_builder("ploven.test.peer.slow", slow);
    engine::register_step_builder("ploven.test.peer.store", store);
  });
}

}  // namespace ploven::peer
