#pragma once
// The steps of a workflow: StepKind (the routed step, one of four kinds), the plain step's registration
// and handler, StepOutput (a plain step's success value), and the descriptions of the child-run steps —
// a sub-workflow, parallel sub-workflows, a sub-pipeline — with the mappers between parent and child.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/state/context.h"
#include "engine/events/events.h"
#include "engine/run/retry.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"

namespace ploven::engine {

/// A plain step's success: no event, one event, or a list of events (delivered in order). Move-only.
class StepOutput {
 public:
  enum class Kind : std::uint8_t { None, Single, Multiple };

  StepOutput() = default;
  static StepOutput none() { return StepOutput(); }
  static StepOutput single(EventPtr event) { return StepOutput(Payload(std::in_place_index<1>, std::move(event))); }
  static StepOutput multiple(std::vector<EventPtr> events) {
    return StepOutput(Payload(std::in_place_index<2>, std::move(events)));
  }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  /// The output events, in delivery order.
  std::vector<EventPtr> into_events() &&;
  /// Calls `deliver(EventPtr)` for each output event in order, moving each out.
  template <class F>
  void for_each_event(F&& deliver) && {
    if (auto* one = std::get_if<1>(&payload_)) {
      deliver(std::move(*one));
    } else if (auto* many = std::get_if<2>(&payload_)) {
      for (EventPtr& event : *many) deliver(std::move(event));
    }
  }

 private:
  using Payload = std::variant<std::monostate, EventPtr, std::vector<EventPtr>>;
  explicit StepOutput(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

/// A step body: called once per routed event with its own event and context, it returns a Task that
/// yields the output or throws (a WorkflowError, or any exception). Shared by every copy of a
/// registration and called from any thread, possibly concurrently.
class StepHandler {
 public:
  virtual ~StepHandler() = default;
  virtual rt::Task<StepOutput> call(EventPtr event, Context context) const = 0;
};

using StepHandlerRef = std::shared_ptr<const StepHandler>;

/// A StepHandler from a callable `f(EventPtr, Context) -> rt::Task<StepOutput>`. The callable is shared,
/// so a lambda coroutine's captures stay alive while any invocation runs.
template <class F>
StepHandlerRef make_step_handler(F f) {
  class FunctionHandler final : public StepHandler {
   public:
    explicit FunctionHandler(F function) : function_(std::move(function)) {}
    rt::Task<StepOutput> call(EventPtr event, Context context) const override {
      return function_(std::move(event), std::move(context));
    }

   private:
    F function_;
  };
  return std::make_shared<const FunctionHandler>(std::move(f));
}

/// The most invocations a step may limit itself to (the semaphore's capacity).
inline constexpr std::size_t MAX_STEP_CONCURRENCY = (std::size_t{1} << 61) - 1;

/// The description of a plain step. Copying shares the handler, semaphore and retry configuration, so a
/// concurrency limit holds across every copy. A plain value otherwise.
struct StepRegistration {
  std::string name;
  std::vector<std::string_view> accepts;  // interned event type names
  std::vector<std::string_view> emits;    // informational
  std::optional<std::chrono::nanoseconds> timeout;
  StepHandlerRef handler;
  std::size_t max_concurrency = 0;  // 0: unlimited
  std::shared_ptr<rt::Semaphore> semaphore;  // present exactly when max_concurrency is not 0
  RetryConfigRef retry_config;

  /// Builds a registration: interns the type names and creates the semaphore for a non-zero
  /// `max_concurrency`. Throws WorkflowError (ValidationFailed) when it exceeds MAX_STEP_CONCURRENCY.
  static StepRegistration make(std::string name, const std::vector<std::string_view>& accepts,
                               const std::vector<std::string_view>& emits, StepHandlerRef handler,
                               std::size_t max_concurrency = 0,
                               std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                               RetryConfigRef retry_config = nullptr);
};

class Workflow;
class SubExecutable;

/// Builds a child's JSON input from the triggering event. Shared by every copy of a step, called from
/// any thread; may throw (the attempt then fails with that error).
using InputMapper = std::function<codec::Json(const EngineEvent& event)>;
/// Builds the parent's output event from a child's JSON result. Shared like InputMapper.
using OutputMapper = std::function<EventPtr(codec::Json result)>;
using InputMapperRef = std::shared_ptr<const InputMapper>;
using OutputMapperRef = std::shared_ptr<const OutputMapper>;

/// The input mapper that gives the triggering event's JSON form.
InputMapperRef event_json_input_mapper();
/// The output mapper that wraps a child's result into a DynamicEvent "<step_name>::output".
OutputMapperRef step_output_mapper(std::string_view step_name);

/// A step whose work is one whole run of a child workflow per routed event (retried under its retry
/// policy). Copying shares the child workflow, the mappers and the retry configuration. A plain value.
struct SubWorkflowStep {
  std::string name;
  std::vector<std::string_view> accepts;
  std::vector<std::string_view> emits;                // informational
  std::optional<std::chrono::nanoseconds> timeout;    // limit of one child run; none: no limit of ours
  std::shared_ptr<const Workflow> workflow;           // the child definition
  InputMapperRef input_mapper;
  OutputMapperRef output_mapper;
  RetryConfigRef retry_config;
};

/// How the branches of a parallel sub-workflows step are joined (one byte, values as stored).
enum class JoinStrategy : std::uint8_t {
  WaitAll = 0,         // every branch must succeed; outputs in branch order
  FirstCompletes = 1,  // the first branch to succeed wins; the others are cancelled
};
/// "WaitAll" or "FirstCompletes".
std::string_view join_strategy_name(JoinStrategy strategy) noexcept;

/// A step that fans each routed event out to sub-workflow branches running at the same time, then joins
/// them. A plain value; copies share what the branches share.
struct ParallelSubWorkflowsStep {
  std::string name;
  std::vector<std::string_view> accepts;
  std::vector<std::string_view> emits;  // informational
  std::vector<SubWorkflowStep> branches;  // a branch's index is its position
  JoinStrategy join_strategy = JoinStrategy::WaitAll;
};

/// A step whose work is one call of an executable child (a pipeline, or any SubExecutable) with the
/// parent run's own context. Copying shares the executable, the mappers and the retry configuration.
struct SubPipelineStep {
  std::string name;
  std::vector<std::string_view> accepts;
  std::vector<std::string_view> emits;              // informational
  std::optional<std::chrono::nanoseconds> timeout;  // limit of one call; none: no limit of ours
  std::shared_ptr<const SubExecutable> executable;
  InputMapperRef input_mapper;
  OutputMapperRef output_mapper;
  RetryConfigRef retry_config;
};

/// One routed step: a plain step runs its handler once per event; the other kinds run child runs.
using StepKind = std::variant<StepRegistration, SubWorkflowStep, ParallelSubWorkflowsStep, SubPipelineStep>;

const std::string& step_name(const StepKind& step) noexcept;
const std::vector<std::string_view>& step_accepts(const StepKind& step) noexcept;
const std::vector<std::string_view>& step_emits(const StepKind& step) noexcept;

}  // namespace ploven::engine
