#pragma once
// The Python face of the session-reference registry: `SessionRefRegistry` (a handle on one engine
// registry, shared with the run that uses it), its keys `RegistryKey`, the descriptors of objects that a
// peer holds `RemoteRefDescriptor`, and the lifetime policies `RefLifetime`.
//
// Every function here needs the interpreter lock and reports failures by throwing PythonError.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/state/session_ref.h"
#include "python/bind/class.h"

namespace ploven::py {

// ---- SessionRefRegistry ----

/// The type object, made on first request.
TypeSlot& session_ref_registry_type();
/// A new Python `SessionRefRegistry` sharing `registry`.
Ref wrap_session_ref_registry(std::shared_ptr<engine::SessionRefRegistry> registry);
/// The registry of `object` when it is a `SessionRefRegistry`, else nullptr. Never raises.
std::shared_ptr<engine::SessionRefRegistry> registry_of(PyObject* object);

// ---- RegistryKey ----

TypeSlot& registry_key_type();
/// A new `RegistryKey` holding `key`.
Ref wrap_registry_key(const engine::RegistryKey& key);
/// The key of a `RegistryKey` argument, or the TypeError "argument '<param>': '<type>' object is not an
/// instance of 'RegistryKey'".
engine::RegistryKey extract_registry_key(PyObject* object, const char* param);
/// A new list of new `RegistryKey` objects, in order.
Ref registry_keys_to_list(const std::vector<engine::RegistryKey>& keys);

// ---- RemoteRefDescriptor ----

TypeSlot& remote_ref_descriptor_type();
/// A new `RemoteRefDescriptor` holding a copy of `descriptor`.
Ref wrap_remote_ref_descriptor(engine::RemoteRefDescriptor descriptor);
/// A copy of the descriptor of a `RemoteRefDescriptor` argument, or the TypeError naming the argument.
engine::RemoteRefDescriptor extract_remote_ref_descriptor(PyObject* object, const char* param);
/// A new 2-tuple (RegistryKey, RemoteRefDescriptor).
Ref remote_entry_to_tuple(const std::pair<engine::RegistryKey, engine::RemoteRefDescriptor>& entry);

// ---- RefLifetime ----

/// The type object of the enumeration, made (with its four shared members) on first request.
PyTypeObject* ref_lifetime_type();
/// The shared member of `lifetime` (a new reference to it).
Ref ref_lifetime_member(engine::RefLifetime lifetime);

/// Adds `SessionRefRegistry`, `RegistryKey`, `RemoteRefDescriptor` and `RefLifetime` to the module, in
/// that order.
void add_session_ref_classes(PyObject* module);

}  // namespace ploven::py
