#pragma once
// Workflow: the validated definition a run starts from — its name, time limit, routing table (which
// steps accept each event type) and the run options passed through to each run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/events/events.h"
#include "engine/run/handler.h"
#include "engine/run/retry.h"
#include "engine/snapshot/snapshot.h"
#include "engine/definition/step.h"
#include "platform/codec/json.h"
#include "platform/runtime/task.h"

namespace ploven::engine {

class SessionRefRegistry;
class SessionRefSerializable;

/// Rebuilds a live object from the bytes a snapshot carries for it; throws SessionRefError when it cannot.
using SessionRefDeserializer = std::shared_ptr<const SessionRefSerializable> (*)(const std::vector<std::uint8_t>& bytes);
/// Type tag → the deserializer that rebuilds objects of that tag.
using SessionRefDeserializers = std::unordered_map<std::string, SessionRefDeserializer>;

/// Answers input requests on behalf of a person. Shared by reference and called from any thread.
class InputHandler {
 public:
  virtual ~InputHandler() = default;
  /// The response, or throws a WorkflowError (which ends the run).
  virtual rt::Task<InputResponseEvent> handle_input(InputRequestEvent request) const = 0;
};

/// The options that pass through a workflow unchanged into each of its runs. A plain value.
struct WorkflowOptions {
  RetryConfigRef retry_config;                       // the workflow scope of each run's retry stack
  std::shared_ptr<const InputHandler> input_handler;  // none: input requests pause the run
  bool auto_publish_events = true;                    // lifecycle and progress events on the stream
  SessionPausePolicy session_pause_policy = SessionPausePolicy::PickleOrError;
};

/// Event type name → the steps accepting it, in the order the steps were given. Immutable once built and
/// shared between a workflow and its runs; lookups are one pointer-hashed probe for interned names. The
/// table holds each step once and files it by address under every type it accepts, so a step accepting
/// many types (the collector of a wide fan-out) costs one entry a type, not a copy of itself a type.
class RoutingTable {
 public:
  /// Files each step under each of its accepted type names, in order.
  explicit RoutingTable(std::vector<StepKind> steps);
  RoutingTable(const RoutingTable&) = delete;  // the routes point into `steps_`
  RoutingTable& operator=(const RoutingTable&) = delete;

  /// The accepting steps (owned by the table), or nullptr when no step accepts `event_type`.
  const std::vector<const StepKind*>* find(std::string_view event_type) const;
  bool empty() const noexcept { return routes_.empty(); }
  std::size_t size() const noexcept { return routes_.size(); }

 private:
  struct InternedHash {
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<const void*>{}(name.data()); }
  };
  struct InternedEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
      return a.data() == b.data() && a.size() == b.size();
    }
  };
  std::vector<StepKind> steps_;
  std::unordered_map<std::string_view, std::vector<const StepKind*>, InternedHash, InternedEqual> routes_;
};

/// The time limit of a run of a workflow built without one of its own.
inline constexpr std::chrono::seconds kDefaultRunTimeout{300};

/// A workflow definition. Immutable once built; copies share the routing table, and any number of runs
/// may start from it concurrently.
class Workflow {
 public:
  /// Validates and builds the definition; its runs end with a Timeout failure after `timeout` (the default
  /// limit unless given; nullopt: no limit). Throws WorkflowError (ValidationFailed) "workflow must have at
  /// least one step" for an empty step list; nothing else is checked.
  static Workflow create(std::string name, std::vector<StepKind> steps,
                         std::optional<std::chrono::nanoseconds> timeout = kDefaultRunTimeout,
                         WorkflowOptions options = {});

  /// Starts a run with `input` as the StartEvent's data and yields its handler as soon as the run's task
  /// is spawned (it never waits for the run). With `session_refs` the run shares that registry; otherwise
  /// it gets a new one. Must be awaited inside a task runtime. The Task keeps its own copy of the
  /// definition, so the Workflow may go away meanwhile.
  rt::Task<WorkflowHandler> start(codec::Json input, std::shared_ptr<SessionRefRegistry> session_refs = nullptr) const;

  /// Turns a snapshot back into a running run and yields its handler: a new context holding the
  /// snapshot's state, collected events and metadata; the objects under "__ploven_serialized_session_refs"
  /// rebuilt into the run's new registry by `deserializers` (with none, they are not recreated); the
  /// snapshot's pending events queued first, in order. The run keeps the snapshot's name and run id,
  /// routes to the plain `steps`, publishes no lifecycle events, has no input handler and the default
  /// session-pause policy. Throws WorkflowError: SessionRefsNotSerializable listing every record that
  /// could not be restored (nothing is started then). Must be awaited inside a task runtime.
  static rt::Task<WorkflowHandler> resume_from_snapshot(WorkflowSnapshot snapshot, std::vector<StepRegistration> steps,
                                                        std::optional<std::chrono::nanoseconds> timeout,
                                                        SessionRefDeserializers deserializers = {});

  const std::string& name() const noexcept { return name_; }
  std::optional<std::chrono::nanoseconds> timeout() const noexcept { return timeout_; }
  const std::shared_ptr<const RoutingTable>& routing() const noexcept { return routing_; }
  const WorkflowOptions& options() const noexcept { return options_; }

 private:
  Workflow(std::string name, std::optional<std::chrono::nanoseconds> timeout,
           std::shared_ptr<const RoutingTable> routing, WorkflowOptions options)
      : name_(std::move(name)), timeout_(timeout), routing_(std::move(routing)), options_(std::move(options)) {}
  static rt::Task<WorkflowHandler> start_run(Workflow workflow, codec::Json input,
                                             std::shared_ptr<SessionRefRegistry> session_refs);

  std::string name_;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::shared_ptr<const RoutingTable> routing_;
  WorkflowOptions options_;
};

/// A workflow of the registered steps `step_ids` (process-wide step registry), with no time limit and
/// lifecycle events on. Throws WorkflowError: UnknownStep for the first unknown id, ValidationFailed for
/// an empty list.
Workflow build_workflow_from_step_ids(std::string workflow_name, const std::vector<std::string>& step_ids);

}  // namespace ploven::engine
