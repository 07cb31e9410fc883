#pragma once
// The `run_id` argument of the event constructors: absent or None draws a new random UUID (version 4);
// otherwise a str parsed as a UUID. Interpreter lock held.

#include "platform/codec/uuid.h"
#include "python/bind/python.h"

namespace ploven::py {

/// The run id `value` names (nullptr or None: a new one). ValueError "invalid run_id: " and the
/// parser's description for text that is not a UUID; TypeError naming `run_id` for a non-str.
codec::Uuid run_id_argument(PyObject* value);

}  // namespace ploven::py
