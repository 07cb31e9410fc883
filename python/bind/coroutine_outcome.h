#pragma once
// A coroutine that drives another one and reports how it ended the moment it ends, from inside the
// asyncio task that runs it. Waiting for a task with a done-callback costs one more turn of the event
// loop per hop (the callback is scheduled, then run); a driver reports in the task's own last step.

#include <memory>

#include "python/bind/error.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// Told once how the driven coroutine ended. Called on the loop's thread, interpreter lock held.
class CoroutineOutcome {
 public:
  virtual ~CoroutineOutcome() = default;
  /// The coroutine returned `value` (borrowed).
  virtual void returned(PyObject* value) = 0;
  /// The coroutine raised (a cancellation included).
  virtual void raised(PythonError error) = 0;
  /// After either report, once no exception is pending, still inside the task: for work that may run
  /// other Python code (which could leave KeyboardInterrupt pending: the task then ends with it).
  virtual void after_report() {}
};

/// A new coroutine object (it passes `asyncio.iscoroutine`) that runs `inner` (a coroutine, or the
/// iterator an awaitable's `__await__` gave) and reports its end to `outcome`. An exception of `inner`
/// is reported and then swallowed, so the task ends normally and nothing is left unretrieved
/// (KeyboardInterrupt and SystemExit are reported and passed on). A driver dropped before `inner` ended
/// reports nothing: `outcome` is destroyed unreported. Lock held.
Ref drive_coroutine(Ref inner, std::unique_ptr<CoroutineOutcome> outcome);

}  // namespace ploven::py
