#pragma once
// The Python token counters: the subclassable base TokenCounter, the heuristic EstimateCounter, the exact
// TiktokenCounter, and the module functions estimate_tokens and count_message_tokens. Every count runs on
// the calling thread; the exact counter gives up the interpreter lock while it counts a long text.

#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot token_counter_type;
extern TypeSlot estimate_counter_type;
extern TypeSlot tiktoken_counter_type;

/// Adds TokenCounter, EstimateCounter, TiktokenCounter and the two functions.
void add_token_counter_entries(PyObject* module);

}  // namespace ploven::py
