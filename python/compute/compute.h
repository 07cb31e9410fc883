#pragma once
// `Compute`, the job-control front end over an engine compute provider: submit a raw job, poll its
// status, wait for its result, or cancel it; each step is one awaitable provider operation. And the
// capability provider base classes that applications subclass. Interpreter lock held.

#include <memory>

#include "llm/types/compute.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// A new `Compute` over `provider`.
Ref compute_over(std::shared_ptr<llm::ComputeProvider> provider);

/// How `Compute.from_fal` finds the engine provider of a `FalProvider`: null when the object is none.
/// Set by the fal provider's class; while unset, `from_fal` refuses every argument.
extern std::shared_ptr<llm::ComputeProvider> (*fal_compute_provider_of)(PyObject* provider);

/// Adds `Compute` (run 31 of the registration table).
void add_compute_entry(PyObject* module);
/// Adds the eleven capability provider base classes (run 44).
void add_capability_base_entries(PyObject* module);

}  // namespace ploven::py
