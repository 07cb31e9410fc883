#pragma once
// Readers of the model client's request dicts: each reads one key straight from the dict's own storage
// (no `__missing__`), checks it and appends its field to the compact payload. The first failure raises
// (KeyError "missing required key '<k>'", TypeError "'<k>' must be a string", ...). Interpreter lock held.

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "net/compact.h"
#include "python/bind/ref.h"

namespace ploven::py::modelserver {

/// Reads one key of the dict (or a nested record) and writes its field.
using KeyReader = std::function<void(PyObject* dict, net::CompactWriter& out)>;

KeyReader required_string(const char* key);
KeyReader optional_string(const char* key);
KeyReader string_or_empty(const char* key);
KeyReader optional_f32(const char* key);
KeyReader required_f32(const char* key);
KeyReader optional_u32(const char* key);
KeyReader optional_u64(const char* key);
KeyReader string_list(const char* key);           // missing or None: empty
KeyReader required_string_list(const char* key);  // missing: KeyError; None: TypeError
KeyReader string_map(const char* key);            // encoded in ascending key order
KeyReader required_bytes(const char* key);
KeyReader messages();                              // the chat messages of a completion
KeyReader backend_hint();                          // "auto", "omniengine", "tensorkit", "llama_cpp"

/// The payload: envelope version 1, then the fields. The keys are read in the order of `readers`; the
/// fields go on the wire in `wire_order` (indices into `readers`; empty: the reading order).
std::string read_request(PyObject* dict, const std::vector<KeyReader>& readers, const std::vector<int>& wire_order = {});

}  // namespace ploven::py::modelserver
