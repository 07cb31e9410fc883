#pragma once
// `PipelineState`: the read-only Python view of a run's state that stage callbacks receive. A view
// reaches the engine state only while the callback that received it runs; afterwards every member
// raises RuntimeError. Interpreter lock held unless said otherwise.

#include <memory>

#include "pipeline/state.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot pipeline_state_type;

/// What a view points at: the engine state while its callback runs, nullptr afterwards. Read and
/// cleared under the interpreter lock only.
struct StateViewTarget {
  const pipeline::PipelineState* state = nullptr;
};

/// One callback's view: made bound to `state`, unbound when the scope ends (taking the interpreter lock
/// for that when the thread lacks it), so a view kept by the callback can no longer reach the state.
/// Thread-confined to whoever owns it; the engine state must outlive the scope.
class StateViewScope {
 public:
  /// Interpreter lock held.
  explicit StateViewScope(const pipeline::PipelineState& state);
  ~StateViewScope();
  StateViewScope(const StateViewScope&) = delete;
  StateViewScope& operator=(const StateViewScope&) = delete;

  /// The Python view (borrowed; lives as long as the scope).
  PyObject* view() const noexcept { return view_.get(); }

 private:
  std::shared_ptr<StateViewTarget> target_;
  Ref view_;
};

/// Adds `PipelineState` to the module.
void add_pipeline_state_class(PyObject* module);

}  // namespace ploven::py
