#pragma once
// ChatWindow: a conversation memory with a token budget, estimated at 3.5 characters per token; adding a
// message evicts the oldest messages that are not system messages until the estimate fits. Interpreter
// lock held.

#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot chat_window_type;

void add_chat_window_class(PyObject* module);

}  // namespace ploven::py
