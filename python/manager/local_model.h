#pragma once
// The local model over a plain Python object: what `ModelManager.register` makes of any object with
// callable `load` and `unload`. Every call into the object takes the road of python/bind (on a Python
// thread; a coroutine of an `async def` method is awaited on the caller's loop), made with the locals of
// the manager operation that calls it.

#include <cstdint>

#include "llm/types/local_model.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// Checks `object` as `register` does (TypeError for a missing or non-callable `load` or `unload`),
/// probes its optional methods and reads its device once. Interpreter lock held.
llm::LocalModelPtr wrap_python_local_model(PyObject* object, std::uint64_t memory_estimate);

}  // namespace ploven::py
