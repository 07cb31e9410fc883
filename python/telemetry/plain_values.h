#pragma once
// Python objects to and from the JSON data model, plainly: no session references, no pickles. Used for
// the history's dict forms and the input of `workflow_started`. Interpreter lock held.

#include "platform/codec/json.h"
#include "python/bind/ref.h"
#include "telemetry/history_content.h"

namespace ploven::py {

/// Which Python containers a conversion reads as arrays besides list, tuple, set and other sequences.
enum class Iterables : std::uint8_t { Refused, AsArrays };

/// `object` as reader content: None, bool, int (within 64 bits), float, str, bytes and bytearray, then
/// dict and other mappings, list, tuple, set, frozenset and other sequences (and, with
/// Iterables::AsArrays, any other iterable). Anything else becomes unsupported content, refused when
/// read. Throws telemetry::HistoryReadError with a Python error's text or for an int beyond 64 bits.
telemetry::Content content_from_py(PyObject* object, Iterables iterables);

/// `value` as new Python objects: objects to dicts (members in key order), arrays to lists, integers to
/// int, other numbers to float.
Ref plain_json_to_py(const codec::Json& value);

}  // namespace ploven::py
