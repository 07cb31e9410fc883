#pragma once
// The engine step handler of a Python step. One invocation hands the step function an `Event` and a
// `Context` inside the run's session scope and turns what it returns into the engine's StepOutput:
// - a coroutine function runs as an asyncio task on the event loop captured when the run started;
//   all of its Python work (event conversion, the call, the result conversion) happens on that
//   loop's thread, so the engine thread that waits for it never takes the interpreter lock, and an
//   invocation the engine gives up on (time limit, abort) cancels the task;
// - a plain function runs on the runtime thread that polls the invocation, which first hands its
//   queued tasks to another thread, so other runs' steps and timers keep going meanwhile.

#include <memory>
#include <string>

#include "engine/step.h"
#include "python/bind/loop.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// The context the invocations of a compiled workflow's steps start from: a copy of the caller's
/// context variables with `_ploven_session_registry` set to the run's registry. Made once per
/// registry and shared by the workflow's steps; each invocation runs in its own copy of it (copying
/// is O(1)). Interpreter lock held.
class SessionContext {
 public:
  explicit SessionContext(Locals locals) : locals_(std::move(locals)) {}

  /// A new context for one invocation.
  Ref copy_for(const std::shared_ptr<engine::SessionRefRegistry>& registry);

 private:
  Locals locals_;
  const engine::SessionRefRegistry* registry_ = nullptr;  // what `base_` was made for; its handle keeps it alive
  Ref base_;
};

/// The Python side of one step registration, shared by the handler and every invocation in flight
/// (so an invocation finishing on the loop thread never outlives what it uses). Immutable; the
/// session context changes only under the interpreter lock.
struct StepFunction {
  std::string name;
  Ref task_name;  // the name as a str: the name of the step's asyncio tasks
  Ref func;
  Locals locals;  // the caller's loop and context variables, captured when the run was requested
  bool is_async = false;
  std::shared_ptr<SessionContext> session_context;  // shared by the steps of one compiled workflow
};

/// The handler of a Python step. Immutable; called from any thread, also concurrently.
class PythonStepHandler final : public engine::StepHandler {
 public:
  explicit PythonStepHandler(std::shared_ptr<const StepFunction> function) : function_(std::move(function)) {}

  rt::Task<engine::StepOutput> call(engine::EventPtr event, engine::Context context) const override;

 private:
  std::shared_ptr<const StepFunction> function_;
};

}  // namespace ploven::py
