// `SessionRefRegistry`: a handle on one engine registry. Every method is a blocking method with an
// awaitable twin; the blocking form waits for the registry with the interpreter lock released. Objects
// that leave the registry are released before a blocking call returns (an awaitable: before its result
// is delivered), never while a registry lock is held.

#include "python/core_types/session_ref.h"

#include "python/add_classes.h"
#include "python/argument_checks.h"
#include "python/bind/gil.h"
#include "python/method_forms.h"
#include "python/registry.h"

namespace ploven::py {
namespace {

using engine::SessionRefRegistry;
using RegistryInstance = Instance<SessionRefRegistry>;
using RegistryRef = std::shared_ptr<SessionRefRegistry>;

// The cast checks nothing, so `self` must already be an instance of this class; the functions
// registered in `registry_spec` get that from Python, which checks the receiver before calling
// them. The reference points into the instance and is good only while `self` lives. Work that may
// outlast the call needs its own copy of the pointer.
const RegistryRef& registry_handle(PyObject* self) { return reinterpret_cast<RegistryInstance*>(self)->value; }

// Widens to a fixed 64-bit unsigned type before choosing the `to_python` conversion, so the result
// does not depend on which integer type `size_t` is on the platform.
Ref count_to_python(std::size_t count) { return to_python(static_cast<std::uint64_t>(count)); }

// ---- queries ----

template <Form F>
Ref len_method(PyObject* self) {
  // Pattern of all the queries below: build the registry operation, pass it to `run_in_form`
  // together with the registry, and give a converter that makes the Python result. `F` alone
  // decides between blocking and awaitable, so both forms share one body and cannot drift apart.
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

// `P` is a template argument rather than a call argument because Python calls the function with a
// fixed C signature. Each instantiation therefore carries its own pair of signatures, and
// `of<F>()` picks the one with the name and parameters of the form being called.
template <Form F, const PairSignature& P>
Ref lifetime_of_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(P.template of<F>(), args, nargs, kwnames);
  // The key is read before any registry operation exists. An argument of the wrong type thus
  // raises TypeError without touching the registry, and in the awaitable form at the call itself
  // rather than at the await.
  const engine::RegistryKey key = extract_registry_key(bound[0], "key");
  const RegistryRef& registry = registry_handle(self);
  return run_in_form<F>(holding(registry, registry->lifetime_of(key)), [](std::optional<engine::RefLifetime> found) {
    // A key without a lifetime gives None, not an exception; a found one gives the shared
    // enumeration member, so Python code can compare it by identity.
    return found ? ref_lifetime_member(*found) : none();
  });
}

template <Form F, const PairSignature& P>
Ref get_remote_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(P.template of<F>(), args, nargs, kwnames);
  const engine::RegistryKey key = extract_registry_key(bound[0], "key");
  const RegistryRef& registry = registry_handle(self);
  return run_in_form<F>(holding(registry, registry->get_remote(key)),
                        [](std::optional<engine::RemoteRefDescriptor> found) {
                          // The descriptor is already this lambda's own copy, so it is moved into
                          // the new Python object. None means that the key has no remote
                          // descriptor, which is also the answer for a key that names a local live
                          // object.
                          return found ? wrap_remote_ref_descriptor(std::move(*found)) : none();
                        });
}

template <Form F, const PairSignature& P>
Ref is_remote_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(P.template of<F>(), args, nargs, kwnames);
  const engine::RegistryKey key = extract_registry_key(bound[0], "key");
  const RegistryRef& registry = registry_handle(self);
  return run_in_form<F>(holding(registry, registry->is_remote(key)), to_python_bool);
}

// Builds the list from a finished snapshot, so later changes to the registry do not show in it.
Ref remote_entries_to_list(const std::vector<std::pair<engine::RegistryKey, engine::RemoteRefDescriptor>>& entries) {
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence `release()`; without it the tuple would be
    // released twice. If making the tuple fails, say at index 2 of 5, the exception drops `list`,
    // which frees the two tuples already stored and skips the slots that are still null.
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
  // Both parameters are taken by value, so they live in the coroutine frame and stay valid while
  // it is suspended, even if the Python handle is gone by then. The removed value stays a local:
  // it is destroyed before the awaiting side resumes, so its release is already queued when the
  // converter in `remove_method` runs.
  engine::SessionValue removed = co_await registry->remove(key);
  // Only the bool leaves the coroutine. It is false for an unknown key and also for a key that had
  // only a remote descriptor, although that descriptor is cleared.
  co_return static_cast<bool>(removed);
}

template <Form F, const PairSignature& P>
Ref remove_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(P.template of<F>(), args, nargs, kwnames);
  const engine::RegistryKey key = extract_registry_key(bound[0], "key");
  return run_in_form<F>(remove_entry(registry_handle(self), key), [](bool live) {
    // The converter runs with the interpreter lock, so the queued release can happen here.
    // Emptying the queue first means that an object whose last reference was in the registry is
    // finalized before the caller sees the result. Finalizers may run arbitrary Python code.
    drain_pending_releases();
    return to_python_bool(live);
  });
}

template <Form F>
Ref drain_method(PyObject* self) {
  const RegistryRef& registry = registry_handle(self);
  return run_in_form<F>(holding(registry, registry->drain()), [](std::size_t count) {
    // As in `remove_method`, the objects dropped by the operation are released before the count is
    // delivered. The count was taken by the registry, so finalizers that run now cannot change it.
    drain_pending_releases();
    return count_to_python(count);
  });
}

template <Form F, const PairSignature& P>
Ref clear_on_context_drop_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(P.template of<F>(), args, nargs, kwnames);
  const bool owns_registry = bool_argument(bound[0], "owns_registry");
  const RegistryRef& registry = registry_handle(self);
  return run_in_form<F>(holding(registry, registry->clear_on_context_drop(owns_registry)), [](std::size_t count) {
    drain_pending_releases();
    return count_to_python(count);
  });
}

// ---- the class ----

constexpr Signature kNew("SessionRefRegistry.__new__", {});

// Makes a fresh, empty registry that no run shares; handles on an existing registry come from
// `wrap_session_ref_registry`. Passing `type` through gives a Python subclass instances of its own
// type. The binding result is discarded because the call serves only to reject arguments.
Ref registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  (void)bind_tuple<0>(kNew, args, kwargs);
  return wrap(type, std::make_shared<SessionRefRegistry>());
}

PyObject* registry_repr(PyObject* self) {
  drain_pending_releases();
  // Python calls this slot directly, and a C++ exception must not pass through the interpreter's C
  // frames. A failure therefore ends here as the null result, which tells Python that an exception
  // is set.
  return guarded(
      [&] {
        const RegistryRef& registry = registry_handle(self);
        // A representation has to be ready on return, so there is no awaitable form, and printing
        // a handle waits for the registry like the blocking `len` does. A registry with three live
        // entries prints as SessionRefRegistry(len=3).
        const std::size_t count = py::block_on(holding(registry, registry->len()));
        return PyUnicode_FromFormat("SessionRefRegistry(len=%zu)", count);
      },
      static_cast<PyObject*>(nullptr));
}

// These pairs are constants at namespace scope because the method templates take them by reference
// as template arguments, which requires static storage. In each pair the blocking name comes
// first, then the awaitable one with its leading "a".
constexpr PairSignature kLifetimeOf{{"SessionRefRegistry.lifetime_of", kKey},
                                    {"SessionRefRegistry.alifetime_of", kKey}};
constexpr PairSignature kGetRemote{{"SessionRefRegistry.get_remote", kKey}, {"SessionRefRegistry.aget_remote", kKey}};
constexpr PairSignature kIsRemote{{"SessionRefRegistry.is_remote", kKey}, {"SessionRefRegistry.ais_remote", kKey}};
constexpr PairSignature kRemove{{"SessionRefRegistry.remove", kKey}, {"SessionRefRegistry.aremove", kKey}};
constexpr PairSignature kClear{{"SessionRefRegistry.clear_on_context_drop", kOwns},
                               {"SessionRefRegistry.aclear_on_context_drop", kOwns}};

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

// The specification is built on the first call and kept for the life of the process, so the
// returned reference stays valid. A new method needs an entry in the method table and a matching
// one in `s.stub`.
const ClassSpec& registry_spec() {
  static const ClassSpec spec = [] {
    // The text up to the "--" line is the signature that Python strips from the docstring and
    // exposes as `__text_signature__`; changing that layout would make it show up as ordinary
    // text.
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
    auto& table = s.methods;
    add_method_pair<&len_method<Form::Blocking>, &len_method<Form::Awaitable>>(table, "len", kLenDoc);
    add_method_pair<&is_empty_method<Form::Blocking>, &is_empty_method<Form::Awaitable>>(table, "is_empty", kIsEmptyDoc);
    add_method_pair<&keys_method<Form::Blocking>, &keys_method<Form::Awaitable>>(table, "keys", kKeysDoc);
    add_method_pair<&lifetime_of_method<Form::Blocking, kLifetimeOf>, &lifetime_of_method<Form::Awaitable, kLifetimeOf>>(
        table, "lifetime_of", "key", kLifetimeDoc);
    add_method_pair<&get_remote_method<Form::Blocking, kGetRemote>, &get_remote_method<Form::Awaitable, kGetRemote>>(
        table, "get_remote", "key", kGetRemoteDoc);
    add_method_pair<&is_remote_method<Form::Blocking, kIsRemote>, &is_remote_method<Form::Awaitable, kIsRemote>>(
        table, "is_remote", "key", kIsRemoteDoc);
    add_method_pair<&remote_entries_method<Form::Blocking>, &remote_entries_method<Form::Awaitable>>(
        table, "remote_entries", kRemoteEntriesDoc);
    add_method_pair<&remove_method<Form::Blocking, kRemove>, &remove_method<Form::Awaitable, kRemove>>(
        table, "remove", "key", kRemoveDoc);
    add_method_pair<&drain_method<Form::Blocking>, &drain_method<Form::Awaitable>>(table, "drain", kDrainDoc);
    add_method_pair<&clear_on_context_drop_method<Form::Blocking, kClear>,
                    &clear_on_context_drop_method<Form::Awaitable, kClear>>(table, "clear_on_context_drop",
                                                                            "owns_registry", kClearDoc);
    using namespace stub;
    const Type key = own("RegistryKey");
    // Typed description of the same methods, in the order of the table above. The types must
    // follow the converters: `lifetime_of` and `get_remote` are optional because their converters
    // can return None, while `remove` gives a plain bool even for an unknown key.
    s.stub = {constructor({}),
              method_pair("len", {}, integer()),
              method_pair("is_empty", {}, boolean()),
              method_pair("keys", {}, list(key)),
              method_pair("lifetime_of", {{"key", key}}, optional(own("RefLifetime"))),
              method_pair("get_remote", {{"key", key}}, optional(own("RemoteRefDescriptor"))),
              method_pair("is_remote", {{"key", key}}, boolean()),
              method_pair("remote_entries", {}, list(tuple({key, own("RemoteRefDescriptor")}))),
              method_pair("remove", {{"key", key}}, boolean()),
              method_pair("drain", {}, integer()),
              method_pair("clear_on_context_drop", {{"owns_registry", boolean()}}, integer())};
    return s;
  }();
  return spec;
}
// Holds the function rather than its result, so nothing is built during static initialization.
TypeSlot registry_slot(&registry_spec);

}  // namespace

TypeSlot& session_ref_registry_type() { return registry_slot; }

// Each call makes a new Python object, so two handles on one registry are not identical, yet a
// change through either is seen through both.
Ref wrap_session_ref_registry(std::shared_ptr<SessionRefRegistry> registry) {
  return wrap(registry_slot.get(), std::move(registry));
}

// The result is a shared copy, so the registry stays alive even if `object` is released
// afterwards. An object of another type gives nullptr, and callers must test for it.
std::shared_ptr<SessionRefRegistry> registry_of(PyObject* object) {
  RegistryInstance* instance = instance_of<SessionRefRegistry>(object, registry_slot.get_or_abort());
  return instance != nullptr ? instance->value : nullptr;
}

void add_session_ref_classes(PyObject* module) {
  // The list order is the order in which the module receives the classes. `RefLifetime` is added
  // separately because it is an enumeration with a plain type object, not a `TypeSlot`.
  module_add_classes(module, {&registry_slot, &registry_key_type(), &remote_ref_descriptor_type()});
  module_add_type(module, "RefLifetime", ref_lifetime_type(), {});  // members only: typed from the class itself
}

}  // namespace ploven::py
