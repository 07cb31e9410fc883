// `SessionRefRegistry`: a handle on one engine registry. Every method is a blocking method with an
// awaitable twin; the blocking form waits for the registry with the interpreter lock released. Objects
// that leave the registry are released before a blocking call returns (an awaitable: before its result
// is delivered), never while a registry lock is held.

#include "python/core_types/session_ref.h"

#include "python/arguments.h"
#include "python/bind/gil.h"
#include "python/method_forms.h"
#include "python/registry.h"

namespace ploven::py {
namespace {

using engine::SessionRefRegistry;
using RegistryInstance = Instance<SessionRefRegistry>;
using RegistryRef = std::shared_ptr<SessionRefRegistry>;

const RegistryRef& registry_handle(PyObject* self) { return reinterpret_cast<RegistryInstance*>(self)->value; }

Ref count_to_python(std::size_t count) { return to_python(static_cast<std::uint64_t>(count)); }

// ---- queries ----

template <Form F>
Ref len_method(PyObject* self) {
  const RegistryRef& registry = registry_handle(self);
  return run_in_form<F>(holding(registry, registry->len()), count_to_python);
}

template <Form F>
Ref is_empty_method(PyObject* self) {
  const RegistryRef& registry = registry_handle(self);
  return run_in_form<F>(holding(registry, registry->is_empty()), to_python_bool);
}

template <Form F>
Ref keys_method(PyObject* self) {
  const RegistryRef& registry = registry_handle(self);
  return run_in_form<F>(holding(registry, registry->keys()), registry_keys_to_list);
}

constexpr Param kKey[] = {{"key"}};
constexpr Param kOwns[] = {{"owns_registry"}};

template <Form F, const Signature& S>
Ref lifetime_of_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(S, args, nargs, kwnames);
  const engine::RegistryKey key = extract_registry_key(bound[0], "key");
  const RegistryRef& registry = registry_handle(self);
  return run_in_form<F>(holding(registry, registry->lifetime_of(key)), [](std::optional<engine::RefLifetime> found) {
    return found ? ref_lifetime_member(*found) : none();
  });
}

template <Form F, const Signature& S>
Ref get_remote_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(S, args, nargs, kwnames);
  const engine::RegistryKey key = extract_registry_key(bound[0], "key");
  const RegistryRef& registry = registry_handle(self);
  return run_in_form<F>(holding(registry, registry->get_remote(key)),
                        [](std::optional<engine::RemoteRefDescriptor> found) {
                          return found ? wrap_remote_ref_descriptor(std::move(*found)) : none();
                        });
}

template <Form F, const Signature& S>
Ref is_remote_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(S, args, nargs, kwnames);
  const engine::RegistryKey key = extract_registry_key(bound[0], "key");
  const RegistryRef& registry = registry_handle(self);
  return run_in_form<F>(holding(registry, registry->is_remote(key)), to_python_bool);
}

Ref remote_entries_to_list(const std::vector<std::pair<engine::RegistryKey, engine::RemoteRefDescriptor>>& entries) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) throw_python_error();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), remote_entry_to_tuple(entries[i]).release());
  }
  return list;
}

template <Form F>
Ref remote_entries_method(PyObject* self) {
  const RegistryRef& registry = registry_handle(self);
  return run_in_form<F>(holding(registry, registry->remote_entries()),
                        [](auto entries) { return remote_entries_to_list(entries); });
}

// ---- removal ----

// Whether the removed entry held a live object. The object itself is dropped here, without the
// interpreter lock, so its release waits in the queue that the caller empties.
rt::Task<bool> remove_entry(RegistryRef registry, engine::RegistryKey key) {
  engine::SessionValue removed = co_await registry->remove(key);
  co_return static_cast<bool>(removed);
}

template <Form F, const Signature& S>
Ref remove_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(S, args, nargs, kwnames);
  const engine::RegistryKey key = extract_registry_key(bound[0], "key");
  return run_in_form<F>(remove_entry(registry_handle(self), key), [](bool live) {
    drain_pending_releases();
    return to_python_bool(live);
  });
}

template <Form F>
Ref drain_method(PyObject* self) {
  const RegistryRef& registry = registry_handle(self);
  return run_in_form<F>(holding(registry, registry->drain()), [](std::size_t count) {
    drain_pending_releases();
    return count_to_python(count);
  });
}

template <Form F, const Signature& S>
Ref clear_on_context_drop_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(S, args, nargs, kwnames);
  const bool owns_registry = bool_argument(bound[0], "owns_registry");
  const RegistryRef& registry = registry_handle(self);
  return run_in_form<F>(holding(registry, registry->clear_on_context_drop(owns_registry)), [](std::size_t count) {
    drain_pending_releases();
    return count_to_python(count);
  });
}

// ---- the class ----

constexpr Signature kNew("SessionRefRegistry.__new__", {});

Ref registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  (void)bind_tuple<0>(kNew, args, kwargs);
  return wrap(type, std::make_shared<SessionRefRegistry>());
}

PyObject* registry_repr(PyObject* self) {
  drain_pending_releases();
  return guarded(
      [&] {
        const RegistryRef& registry = registry_handle(self);
        const std::size_t count = py::block_on(holding(registry, registry->len()));
        return PyUnicode_FromFormat("SessionRefRegistry(len=%zu)", count);
      },
      static_cast<PyObject*>(nullptr));
}

constexpr Signature kLifetimeOf("SessionRefRegistry.lifetime_of", kKey);
constexpr Signature kALifetimeOf("SessionRefRegistry.alifetime_of", kKey);
constexpr Signature kGetRemote("SessionRefRegistry.get_remote", kKey);
constexpr Signature kAGetRemote("SessionRefRegistry.aget_remote", kKey);
constexpr Signature kIsRemote("SessionRefRegistry.is_remote", kKey);
constexpr Signature kAIsRemote("SessionRefRegistry.ais_remote", kKey);
constexpr Signature kRemove("SessionRefRegistry.remove", kKey);
constexpr Signature kARemove("SessionRefRegistry.aremove", kKey);
constexpr Signature kClear("SessionRefRegistry.clear_on_context_drop", kOwns);
constexpr Signature kAClear("SessionRefRegistry.aclear_on_context_drop", kOwns);

constexpr const char* kLenDoc = "Number of currently live entries (main map).";
constexpr const char* kIsEmptyDoc = "Whether the registry has any live entries.";
constexpr const char* kKeysDoc = "Snapshot every live key in the registry.";
constexpr const char* kLifetimeDoc = "Look up the `RefLifetime` policy for a key, if present.";
constexpr const char* kGetRemoteDoc =
    "Look up an in-process remote-ref descriptor by key, if the key is\n"
    "stored in the remote-ref sidecar instead of the main map.";
constexpr const char* kIsRemoteDoc =
    "Whether `key` resolves to a remote-ref entry rather than a local\n"
    "live value.";
constexpr const char* kRemoteEntriesDoc =
    "Snapshot every `(key, descriptor)` pair currently in the\n"
    "remote-ref sidecar.";
constexpr const char* kRemoveDoc =
    "Remove a single entry. Returns `True` if the key was present with a live value.\n\n"
    "Also clears the entry's serializable form, lifetime and remote-ref descriptor.";
constexpr const char* kDrainDoc = "Drain all entries. Returns the number of entries removed.";
constexpr const char* kClearDoc =
    "Purge every entry whose lifetime policy ends when the owning context is dropped.\n\n"
    "`owns_registry` tells whether the calling context owns the registry (in a parent and child\n"
    "workflow, the parent's context does). Returns the number of entries removed.";

template <NoArgsBody Body>
PyMethodDef query(const char* name, const char* doc) {
  return noargs_method<Body>(name, method_doc(name, "", doc));
}

const ClassSpec& registry_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<SessionRefRegistry>(
        "SessionRefRegistry",
        "SessionRefRegistry()\n--\n\n"
        "Python-visible handle of the engine's session-reference registry.\n\n"
        "The methods that query or change the registry are synchronous on the Python side and reach the\n"
        "registry's asynchronous read-write lock through the blocking bridge, as the internal\n"
        "`_SessionRegistryHandle` does; this suits step bodies that already run on a worker of the task\n"
        "runtime, where marking the thread as blocking is the right primitive. Each method has an awaitable\n"
        "twin whose name starts with \"a\".");
    s.slots.push_back(constructor<&registry_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&registry_repr)});
    s.methods = {
        query<&len_method<Form::Blocking>>("len", kLenDoc),
        query<&len_method<Form::Awaitable>>("alen", kLenDoc),
        query<&is_empty_method<Form::Blocking>>("is_empty", kIsEmptyDoc),
        query<&is_empty_method<Form::Awaitable>>("ais_empty", kIsEmptyDoc),
        query<&keys_method<Form::Blocking>>("keys", kKeysDoc),
        query<&keys_method<Form::Awaitable>>("akeys", kKeysDoc),
        method<&lifetime_of_method<Form::Blocking, kLifetimeOf>>("lifetime_of",
                                                                  method_doc("lifetime_of", "key", kLifetimeDoc)),
        method<&lifetime_of_method<Form::Awaitable, kALifetimeOf>>("alifetime_of",
                                                                    method_doc("alifetime_of", "key", kLifetimeDoc)),
        method<&get_remote_method<Form::Blocking, kGetRemote>>("get_remote",
                                                                method_doc("get_remote", "key", kGetRemoteDoc)),
        method<&get_remote_method<Form::Awaitable, kAGetRemote>>("aget_remote",
                                                                  method_doc("aget_remote", "key", kGetRemoteDoc)),
        method<&is_remote_method<Form::Blocking, kIsRemote>>("is_remote", method_doc("is_remote", "key", kIsRemoteDoc)),
        method<&is_remote_method<Form::Awaitable, kAIsRemote>>("ais_remote",
                                                                method_doc("ais_remote", "key", kIsRemoteDoc)),
        query<&remote_entries_method<Form::Blocking>>("remote_entries", kRemoteEntriesDoc),
        query<&remote_entries_method<Form::Awaitable>>("aremote_entries", kRemoteEntriesDoc),
        method<&remove_method<Form::Blocking, kRemove>>("remove", method_doc("remove", "key", kRemoveDoc)),
        method<&remove_method<Form::Awaitable, kARemove>>("aremove", method_doc("aremove", "key", kRemoveDoc)),
        query<&drain_method<Form::Blocking>>("drain", kDrainDoc),
        query<&drain_method<Form::Awaitable>>("adrain", kDrainDoc),
        method<&clear_on_context_drop_method<Form::Blocking, kClear>>(
            "clear_on_context_drop", method_doc("clear_on_context_drop", "owns_registry", kClearDoc)),
        method<&clear_on_context_drop_method<Form::Awaitable, kAClear>>(
            "aclear_on_context_drop", method_doc("aclear_on_context_drop", "owns_registry", kClearDoc)),
    };
    return s;
  }();
  return spec;
}
TypeSlot registry_slot(&registry_spec);

}  // namespace

TypeSlot& session_ref_registry_type() { return registry_slot; }

Ref wrap_session_ref_registry(std::shared_ptr<SessionRefRegistry> registry) {
  return wrap(registry_slot.get(), std::move(registry));
}

std::shared_ptr<SessionRefRegistry> registry_of(PyObject* object) {
  RegistryInstance* instance = instance_of<SessionRefRegistry>(object, registry_slot.get_or_abort());
  return instance != nullptr ? instance->value : nullptr;
}

void add_session_ref_classes(PyObject* module) {
  module_add_class(module, registry_slot);
  module_add_class(module, registry_key_type());
  module_add_class(module, remote_ref_descriptor_type());
  module_add(module, "RefLifetime", Ref::borrow(reinterpret_cast<PyObject*>(ref_lifetime_type())));
}

}  // namespace ploven::py
