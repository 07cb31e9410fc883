#pragma once
// `Workflow.resume` and `Workflow.resume_with_session_refs`: a new run started from snapshot text, with
// the steps given again (a snapshot holds data, not code). Interpreter lock held.

#include <vector>

#include "python/bind/python.h"

namespace ploven::py {

/// The two static methods, for the `Workflow` class table.
std::vector<PyMethodDef> resume_methods();

}  // namespace ploven::py
