/*
 * Builds plain step registrations and the ready-made mappers between a parent step and its child
 * run, and reads the fields that all four step kinds have in common. Event type names go through
 * intern_event_type on the way in, because the routing table compares names by address. Semaphores
 * and mappers are held by shared pointers, so copies of a step keep using the same ones.
 */
#include "engine/definition/step.h"

#include "engine/core/error.h"

namespace ploven::engine {

// Drains through for_each_event, so both give the same order; a None output yields an empty
// vector.
std::vector<EventPtr> StepOutput::into_events() && {
  std::vector<EventPtr> events;
  std::move(*this).for_each_event([&](EventPtr event) { events.push_back(std::move(event)); });
  return events;
}

namespace {

// The returned views point at the interned text, not at the caller's, so the arguments may go away
// once make() returns.
std::vector<std::string_view> interned(const std::vector<std::string_view>& names) {
  std::vector<std::string_view> out;
  out.reserve(names.size());
  for (std::string_view name : names) out.push_back(intern_event_type(name));
  return out;
}

}  // namespace

StepRegistration StepRegistration::make(std::string name, const std::vector<std::string_view>& accepts,
                                        const std::vector<std::string_view>& emits, StepHandlerRef handler,
                                        std::size_t max_concurrency, std::optional<std::chrono::nanoseconds> timeout,
                                        RetryConfigRef retry_config) {
  // Tested before `name` is moved from, since the message quotes it. The bound itself is accepted.
  if (max_concurrency > MAX_STEP_CONCURRENCY) {
    throw WorkflowError::validation_failed("max_concurrency of step '" + name + "' must be at most " +
                                           std::to_string(MAX_STEP_CONCURRENCY));
  }
  StepRegistration registration;
  registration.name = std::move(name);
  registration.accepts = interned(accepts);
  registration.emits = interned(emits);
  registration.timeout = timeout;
  registration.handler = std::move(handler);
  registration.max_concurrency = max_concurrency;
  if (max_concurrency != 0) registration.semaphore = std::make_shared<rt::Semaphore>(max_concurrency);
  registration.retry_config = std::move(retry_config);
  return registration;
}

InputMapperRef event_json_input_mapper() {
  static const InputMapperRef mapper =
      std::make_shared<const InputMapper>([](const EngineEvent& event) { return event.to_json(); });
  return mapper;
}

namespace {

// Made as the module loads (platform/runtime/fork.h): steps built as runs go ask for it.
[[maybe_unused]] const bool mapper_made_at_load = (event_json_input_mapper(), true);

}  // namespace

// The type name is joined and interned once, here; the lambda keeps only the view, which outlives
// the temporary string. Step "fetch" gives events of type "fetch::output".
OutputMapperRef step_output_mapper(std::string_view step_name) {
  const std::string_view output_type = intern_event_type(std::string(step_name) + "::output");
  return std::make_shared<const OutputMapper>([output_type](codec::Json result) -> EventPtr {
    return std::make_unique<DynamicEvent>(DynamicEvent::Interned{output_type}, std::move(result));
  });
}

// Any value other than FirstCompletes reads as "WaitAll".
std::string_view join_strategy_name(JoinStrategy strategy) noexcept {
  return strategy == JoinStrategy::FirstCompletes ? "FirstCompletes" : "WaitAll";
}

// The lambda's explicit reference return type matters: a deduced one would return a copy and leave
// the caller with a dangling reference. The result lives as long as `step`.
const std::string& step_name(const StepKind& step) noexcept {
  return std::visit([](const auto& s) -> const std::string& { return s.name; }, step);
}
const std::vector<std::string_view>& step_accepts(const StepKind& step) noexcept {
  return std::visit([](const auto& s) -> const std::vector<std::string_view>& { return s.accepts; }, step);
}
const std::vector<std::string_view>& step_emits(const StepKind& step) noexcept {
  return std::visit([](const auto& s) -> const std::vector<std::string_view>& { return s.emits; }, step);
}

}  // namespace ploven::engine
