#pragma once
// The engine content store whose operations are Python callables (`ContentStore.custom`). Each operation
// calls its callable through the road (python/bind/asyncio.h), on a Python thread with the locals of the
// Python call that started the operation, awaits what it returns on that call's asyncio loop, and reads
// the value back. Every failure is the provider error of provider "custom".

#include <memory>
#include <string>

#include "llm/content/store.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// `fetch_stream` and `remove` may be empty. Interpreter lock held.
std::shared_ptr<llm::content::ContentStore> python_callback_store(std::string name, Ref put, Ref resolve,
                                                                  Ref fetch_bytes, Ref fetch_stream, Ref remove);

}  // namespace ploven::py
