#pragma once
// The chained workflow several benchmarks run: `steps` steps one after the other (step i accepts
// "Chain<i>" and emits "Chain<i+1>"; the first accepts the StartEvent, the last emits the StopEvent).

#include <string>
#include <vector>

#include "engine/run/handler.h"
#include "engine/definition/workflow.h"

namespace ploven::bench {

inline engine::Workflow chain_workflow(int steps, bool lifecycle_events) {
  using namespace engine;
  const auto type_of = [steps](int i) { return i == steps ? std::string("ploven::StopEvent") : "Chain" + std::to_string(i); };
  std::vector<StepKind> kinds;
  for (int i = 0; i < steps; ++i) {
    const std::string_view next = intern_event_type(type_of(i + 1));
    const std::string_view accepts = i == 0 ? std::string_view("ploven::StartEvent") : intern_event_type(type_of(i));
    kinds.push_back(StepRegistration::make(
        "step" + std::to_string(i), {accepts}, {next},
        make_step_handler([next](EventPtr, Context) -> rt::Task<StepOutput> {
          if (next == event_names::stop()) co_return StepOutput::single(std::make_unique<StopEvent>());
          co_return StepOutput::single(std::make_unique<DynamicEvent>(DynamicEvent::Interned{next}, codec::Json()));
        })));
  }
  WorkflowOptions options;
  options.auto_publish_events = lifecycle_events;
  return Workflow::create("chain", std::move(kinds), std::nullopt, options);
}

/// Runs `workflow` once to its result.
inline rt::Task<void> run_once(const engine::Workflow& workflow) {
  engine::WorkflowHandler handler = co_await workflow.start(codec::Json());
  co_await std::move(handler).result();
}

}  // namespace ploven::bench
