#pragma once
// The Python `WorkflowResult`: the terminal event of a finished run, the session registry that owns
// the live objects its markers name, and the run's usage and cost totals. Immutable. Interpreter lock
// held.

#include <memory>

#include "engine/state/session_ref.h"
#include "engine/events/token_usage.h"
#include "python/bind/class.h"

namespace ploven::py {

struct WorkflowResultValue {
  Ref event;  // an `Event` (any subclass)
  std::shared_ptr<engine::SessionRefRegistry> session_refs;  // never null
  double cost_total_usd = 0.0;
  engine::TokenUsage usage_total;
};

extern TypeSlot workflow_result_type;

Ref new_workflow_result(WorkflowResultValue value);

void add_workflow_result_class(PyObject* module);

}  // namespace ploven::py
