#pragma once
// The Python memory API: `Memory`, the records `StoredEntry`, `MemoryEntry` and `MemoryResult`, the
// `MemoryError` exception, the backend classes with `MemoryBackend` and `MemoryStore` bases, and the
// similarity functions. Interpreter lock held.

#include <memory>

#include "memory/backend.h"
#include "memory/entry.h"
#include "python/bind/class.h"
#include "python/error.h"

namespace ploven::py {

inline ExceptionSlot memory_exception = subsystem_exception("ploven.MemoryException");

extern TypeSlot stored_entry_type;
extern TypeSlot memory_entry_type;
extern TypeSlot memory_result_type;
extern TypeSlot memory_backend_type;
extern TypeSlot memory_store_type;

/// A new `MemoryResult` holding `result`.
Ref wrap_memory_result(memory::MemoryResult result);

/// The engine backend a Python backend object stands for: the built-in classes' own (shared), or a
/// new adapter over an instance of `MemoryBackend`; TypeError listing the accepted classes otherwise.
memory::MemoryBackendPtr extract_memory_backend(PyObject* object);

/// The engine backend over a Python `MemoryBackend` instance.
memory::MemoryBackendPtr python_memory_backend(PyObject* object);

/// `MemoryEntry` (its own run of the registration table).
void add_memory_entry_class(PyObject* module);
/// Everything else of the memory API, and `MemoryError`.
void add_memory_entries(PyObject* module);
void register_memory_error_conversion();

// The parts, each in its own file.
void add_memory_backend_classes(PyObject* module);
void add_memory_functions(PyObject* module);
extern TypeSlot memory_type;

}  // namespace ploven::py
