#pragma once
// The engine step handler of a Python step: each invocation is one call of the bridge's road
// (python/bind/asyncio.h). The step function receives an `Event` and a `Context` (the run's engine
// context) in the run's session scope, and what it returns becomes the engine's StepOutput:
// - a coroutine function is called on the asyncio loop captured when the run started and its
//   coroutine runs there as an asyncio task named after the step; an invocation the engine gives up
//   on (time limit, abort) cancels that task;
// - a plain function runs on a Python thread of the bridge's bounded pool (it may block; it holds no
//   runtime worker), and what it returns is never awaited.
// A step that raises fails with the step-failure text and keeps the exception as the cause; a step
// whose task was cancelled (its asyncio loop shutting down) ends as cancelled, not as failed.

#include <memory>
#include <optional>
#include <string>

#include "engine/definition/step.h"
#include "llm/types/response.h"
#include "platform/runtime/task.h"
#include "python/bind/loop.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// The run context of the step whose invocation makes the current Python call: a step's `Context` is in
/// its invocation's context variables, so the step, what it calls and the tasks it starts see it.
/// nullopt outside a step. Interpreter lock held.
std::optional<engine::Context> calling_step_context();

/// `call`, a model call made from Python, as one model call of a run: made inside a step (see
/// `calling_step_context`), its response's usage and cost are published on that run's stream as a usage
/// event once it succeeds, so they count in the run's totals; elsewhere `call` itself. Lock held.
rt::Task<llm::ModelResponse> counted_in_step_run(rt::Task<llm::ModelResponse> call);

/// A new copy of `locals`' context variables with `_ploven_session_registry` set to a handle of
/// `registry`: the session scope of a call into Python. Interpreter lock held.
Ref with_session_registry(const AsyncioLocals& locals, const std::shared_ptr<engine::SessionRefRegistry>& registry);

/// The context variables the invocations of a compiled workflow's steps start from: a copy of the
/// caller's context variables with `_ploven_session_registry` set to the run's registry. Made once per
/// registry and shared by the workflow's steps; each invocation runs in its own copy of it (copying is
/// O(1)). Interpreter lock held.
class SessionContextVars {
 public:
  explicit SessionContextVars(Locals locals) : locals_(std::move(locals)) {}

  /// A new copy for one invocation.
  Ref copy_for(const std::shared_ptr<engine::SessionRefRegistry>& registry);

 private:
  Locals locals_;
  const engine::SessionRefRegistry* registry_ = nullptr;  // what `base_` was made for; its handle keeps it alive
  Ref base_;
};

/// The Python side of one step registration, shared by the handler and every invocation in flight.
/// Immutable; the session context variables change only under the interpreter lock.
struct StepFunction {
  std::string name;
  Ref task_name;  // the name as a str: the name of the step's asyncio tasks
  Ref func;
  Locals locals;  // the caller's asyncio loop and context variables, captured when the run was requested
  bool is_async = false;
  std::shared_ptr<SessionContextVars> session_context_vars;  // shared by the steps of one compiled workflow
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
