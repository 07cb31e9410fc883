#pragma once
// Typed state objects: instances of classes derived from `PlovenState` are stored field by field — one
// record per attribute under "<key>.<name>", through the storage tiers or through a field store that the
// class names in `Meta.store_by` — with a meta record under "<key>.__ploven_meta__" naming the class and
// the attributes. Reading the key rebuilds an instance of the same class (only a class already imported:
// stored data never makes Python import a module) and calls its `restore()` hook.
//
// Also the Python classes `PlovenState` and `CallbackFieldStore`.

#include <string>
#include <vector>

#include "engine/state/context.h"
#include "platform/codec/json.h"
#include "platform/runtime/task.h"
#include "python/bind/class.h"

namespace ploven::py {

/// The process-wide type objects, made on first request.
TypeSlot& ploven_state_type();
TypeSlot& callback_field_store_type();

/// Whether `value` is an instance of `PlovenState` or of a subclass. Interpreter lock held.
bool is_typed_state(PyObject* value);

/// The edits that store the typed object `object` under `key` as that key's only stored form: every
/// attribute's records, then the meta record, applied as one step. Field stores' `save` runs now. Nothing
/// is written when a step fails, so the previous object stays readable. Interpreter lock held; throws
/// PythonError.
std::vector<engine::StateEdit> py_object_to_state_payload(const engine::Context& context, const std::string& key,
                                                          PyObject* object);

/// Rebuilds the typed object stored under `key` from its meta record. A task: it takes the interpreter
/// lock for its Python work only. Throws PythonError (ValueError "missing fields" and the like for a bad
/// meta record, ImportError for a module not imported, the exceptions of loads, field stores and
/// `restore()`).
rt::Task<Ref> rebuild_typed_state(engine::Context context, std::string key, codec::Json meta);

/// Adds `PlovenState` and `CallbackFieldStore` to the module, in that order.
void add_state_classes(PyObject* module);

}  // namespace ploven::py
