#pragma once
// The Python token counters: the subclassable base TokenCounter, the heuristic EstimateCounter, the exact
// TiktokenCounter, and the module functions estimate_tokens and count_message_tokens. Interpreter lock
// held; every count runs on the calling thread.

#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot token_counter_type;
extern TypeSlot estimate_counter_type;
extern TypeSlot tiktoken_counter_type;

/// Adds TokenCounter, EstimateCounter, TiktokenCounter and the two functions.
void add_token_counter_entries(PyObject* module);

}  // namespace ploven::py
