#pragma once
// SubExecutable: the child runner of a sub-pipeline step — a whole pipeline, or any other executable
// (a Python object, for one) — run with the step's mapped input and the parent run's own context.

#include <string>

#include "engine/state/context.h"
#include "platform/codec/json.h"
#include "platform/runtime/task.h"

namespace ploven::engine {

/// Something a workflow step can run as a child. Shared by reference and called from any thread,
/// possibly concurrently; the returned Task does no work until it is first awaited.
class SubExecutable {
 public:
  virtual ~SubExecutable() = default;
  /// A short text form for debugging.
  virtual std::string debug_description() const = 0;
  /// Runs the child with `input` and the parent's context; yields its JSON result or throws WorkflowError.
  virtual rt::Task<codec::Json> execute(codec::Json input, Context context) const = 0;
};

}  // namespace ploven::engine
