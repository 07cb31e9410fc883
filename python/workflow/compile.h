#pragma once
// Turning a Python `Workflow` into the engine workflow one run executes. Every run compiles anew, so
// each run has its own step handlers and concurrency semaphores, and a change to a step wrapper
// shows in the runs started after it. Interpreter lock held; starts no task.

#include <chrono>

#include "engine/definition/step.h"
#include "engine/definition/workflow.h"
#include "python/bind/loop.h"
#include "python/workflow/step_handler.h"
#include "python/workflow/workflow.h"

namespace ploven::py {

/// The engine workflow for one run of `workflow`: its plain steps (then, in order, the sub-workflow,
/// parallel and sub-pipeline steps), the 300-second run limit unless the workflow sets one, and its
/// settings. Every Python step runs its coroutines on `locals`' asyncio loop in its context variables. Throws
/// PythonError: ValueError for an unusable time limit, and the engine's WorkflowError for a workflow
/// without any step.
engine::Workflow build_engine_workflow(const PyWorkflow& workflow, const Locals& locals);

/// The registration of one `_StepWrapper` from its current values, with a new semaphore when its
/// `max_concurrency` is not 0, and no time limit of its own. Its invocations start from
/// `session_context_vars` (one per compiled workflow; a new one when none is given).
engine::StepRegistration build_step_registrations(PyObject* wrapper, const Locals& locals,
                                                  std::shared_ptr<SessionContextVars> session_context_vars = nullptr);

/// Float seconds as a duration rounded to the nearest nanosecond; ValueError (thrown as PythonError)
/// naming `what` for a value that is negative, not a number, or too large.
std::chrono::nanoseconds seconds_to_duration(double seconds, const char* what);

/// A time limit argument: seconds (anything Python converts to a float, else TypeError naming `where`)
/// as a duration, refused as `seconds_to_duration` refuses it.
std::chrono::nanoseconds extract_duration(PyObject* value, ArgName where);

}  // namespace ploven::py
