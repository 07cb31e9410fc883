#pragma once
// Usage recording from Python: `UsageEmitter`, `NoopUsageEmitter`, `UsageRecordingModel`. Interpreter
// lock held.

#include "llm/usage/usage_recording.h"
#include "python/bind/python.h"

namespace ploven::py {

/// The cost of a response that carries none, from the pricing registry (prompt and completion tokens at
/// the model's registered prices); nothing for a model without a price.
llm::CostLookup completion_cost_lookup();

/// Adds `UsageEmitter`, `NoopUsageEmitter`, `UsageRecordingModel` and `UsageRecordingEmbeddingModel`.
void add_usage_recording_entries(PyObject* module);

}  // namespace ploven::py
