#pragma once
// The Python `TokenUsage`: a frozen value of the seven token counters of one request or run.
// Interpreter lock held.

#include "engine/events/token_usage.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot token_usage_type;

/// A new `TokenUsage` holding a copy of `usage`.
Ref wrap_token_usage(const engine::TokenUsage& usage);
/// A copy of the counters `object` holds; TypeError naming `where` when it is not a `TokenUsage`.
engine::TokenUsage extract_token_usage(PyObject* object, ArgName where);
/// "TokenUsage { prompt_tokens: 0, completion_tokens: 0, ... }", all seven counters.
std::string token_usage_debug(const engine::TokenUsage& usage);

}  // namespace ploven::py
