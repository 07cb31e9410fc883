// `ctx.state` and `ctx.session`: views of one run's persistable state and of its live objects, with the
// mapping operators on top of the methods. Each holds a copy of the run's engine handle and nothing else.

#include "engine/context.h"
#include "python/bind/gil.h"
#include "python/convert.h"
#include "python/workflow/context.h"
#include "python/workflow/context_methods.h"

namespace ploven::py {
namespace {

[[noreturn]] void raise_key_error(const std::string& key) {
  Ref text = to_python(key);
  PyErr_SetObject(PyExc_KeyError, text.get());
  throw_python_error();
}

// Deleting an item is refused before the key is looked at.
int refuse_deletion() {
  PyErr_SetString(PyExc_NotImplementedError, "can't delete item");
  return -1;
}

// ---- StateNamespace ----

Ref load_state(PyObject* self, PyObject* key_object) {
  return load_state_value_now(context_handle(self), text_argument(key_object, "key"));
}

PyObject* state_getitem(PyObject* self, PyObject* key_object) {
  drain_pending_releases();
  return guarded(
      [&] {
        std::string key = text_argument(key_object, "key");
        Ref loaded = load_state_value_now(context_handle(self), key);
        if (loaded.get() == Py_None) raise_key_error(key);
        return loaded.release();
      },
      static_cast<PyObject*>(nullptr));
}

// The sequence protocol hands an integer index over as the key (which then fails the key check).
PyObject* state_item(PyObject* self, Py_ssize_t index) {
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  return key ? state_getitem(self, key.get()) : nullptr;
}

int state_setitem(PyObject* self, PyObject* key_object, PyObject* value) {
  if (value == nullptr) return refuse_deletion();
  drain_pending_releases();
  return guarded(
      [&] {
        store_state_value_now(context_handle(self), text_argument(key_object, "key"), value);
        return 0;
      },
      -1);
}

int state_contains(PyObject* self, PyObject* key_object) {
  drain_pending_releases();
  return guarded([&] { return load_state(self, key_object).get() != Py_None ? 1 : 0; }, -1);
}

PyObject* state_repr(PyObject*) { return PyUnicode_FromString("StateNamespace()"); }

constexpr Param kKeyValue[] = {{"key"}, {"value"}};
constexpr Param kKeyDefault[] = {{"key"}, {"default", false}};
constexpr Param kKeyData[] = {{"key"}, {"data"}};
constexpr Param kKey[] = {{"key"}};

constexpr Signature kStateSet("StateNamespace.set", kKeyValue);
constexpr Signature kStateASet("StateNamespace.aset", kKeyValue);
constexpr Signature kStateGet("StateNamespace.get", kKeyDefault);
constexpr Signature kStateAGet("StateNamespace.aget", kKeyDefault);
constexpr Signature kStateSetBytes("StateNamespace.set_bytes", kKeyData);
constexpr Signature kStateASetBytes("StateNamespace.aset_bytes", kKeyData);
constexpr Signature kStateGetBytes("StateNamespace.get_bytes", kKeyDefault);
constexpr Signature kStateAGetBytes("StateNamespace.aget_bytes", kKeyDefault);

constexpr const char* kStateSetDoc =
    "Store a value under the given key. See `Context.set` for the\n"
    "4-tier dispatch order.";
constexpr const char* kStateGetDoc =
    "Retrieve a value previously stored under the given key.\n"
    "If the key is missing, returns `default` (defaults to `None`).";
constexpr const char* kStateGetBytesDoc =
    "Retrieve raw binary data previously stored under the given key.\n"
    "If the key is missing, returns `default` (defaults to `None`).";
constexpr const char* kStateSetBytesDoc = "Store raw binary data under the given key.";

const ClassSpec& state_namespace_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s;
    s.name = "StateNamespace";
    s.doc =
        "Namespace for persistable workflow state.\n\n"
        "Routes through the same 4-tier dispatch as `ctx.set` / `ctx.get` (bytes, JSON, pickle, live\n"
        "object). The first three tiers survive `pause()` / `resume()` and checkpoint stores; the live-object\n"
        "tier, the last resort for values that cannot be pickled, is in-process only.";
    s.basicsize = static_cast<int>(sizeof(ContextObject));
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&context_object_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(&state_repr)},
        {Py_mp_subscript, reinterpret_cast<void*>(&state_getitem)},
        {Py_mp_ass_subscript, reinterpret_cast<void*>(&state_setitem)},
        {Py_sq_item, reinterpret_cast<void*>(&state_item)},
        {Py_sq_contains, reinterpret_cast<void*>(&state_contains)},
    };
    s.methods = {
        method<&value_set<Form::Blocking, kStateSet>>("set", method_doc("set", "key, value", kStateSetDoc)),
        method<&value_set<Form::Awaitable, kStateASet>>("aset", method_doc("aset", "key, value", kStateSetDoc)),
        method<&value_get<Form::Blocking, kStateGet>>("get", method_doc("get", "key, default=None", kStateGetDoc)),
        method<&value_get<Form::Awaitable, kStateAGet>>("aget",
                                                         method_doc("aget", "key, default=None", kStateGetDoc)),
        method<&value_set_bytes<Form::Blocking, kStateSetBytes>>(
            "set_bytes", method_doc("set_bytes", "key, data", kStateSetBytesDoc)),
        method<&value_set_bytes<Form::Awaitable, kStateASetBytes>>(
            "aset_bytes", method_doc("aset_bytes", "key, data", kStateSetBytesDoc)),
        method<&value_get_bytes<Form::Blocking, kStateGetBytes>>(
            "get_bytes", method_doc("get_bytes", "key, default=None", kStateGetBytesDoc)),
        method<&value_get_bytes<Form::Awaitable, kStateAGetBytes>>(
            "aget_bytes", method_doc("aget_bytes", "key, default=None", kStateGetBytesDoc)),
    };
    return s;
  }();
  return spec;
}
TypeSlot state_namespace_slot(&state_namespace_spec);

// ---- SessionNamespace ----

// The object a name holds, or an empty Ref when the name holds nothing (a stored None is an object).
rt::Task<Ref> session_object(engine::Context context, std::string key) {
  engine::SessionValue value = co_await context.get_session_value(std::move(key));
  GilGuard gil;
  PyObject* object = python_object_of(value);
  co_return object != nullptr ? Ref::borrow(object) : Ref();
}

Ref session_default(Ref found, PyObject* default_value) {
  if (found) return found;
  return Ref::borrow(default_value != nullptr ? default_value : Py_None);
}

// The live-object edit of `session.set`: the name's state value and typed records stay as they are.
std::vector<engine::StateEdit> session_set_edits(std::string key, PyObject* value) {
  std::vector<engine::StateEdit> edits(1);
  edits[0].key = std::move(key);
  edits[0].object = engine::SessionValue::of(std::make_shared<PyObjectHolder>(Ref::borrow(value)));
  return edits;
}

template <Form F, const Signature& S>
Ref session_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_quick<2>(S, args, nargs, kwnames);
  std::string key = text_argument(bound[0], "key");
  auto edits = session_set_edits(std::move(key), bound[1]);
  if constexpr (F == Form::Blocking) {
    apply_state_edits_now(context_handle(self), std::move(edits));
    return none();
  } else {
    return into_future(apply_state_edits(context_handle(self), std::move(edits)), [] { return none(); });
  }
}

template <Form F, const Signature& S>
Ref session_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_quick<2>(S, args, nargs, kwnames);
  std::string key = text_argument(bound[0], "key");
  PyObject* default_value = bound[1] != Py_None ? bound[1] : nullptr;
  Ref kept_default = Ref::borrow(default_value);
  return run_in_form<F>(session_object(context_handle(self), std::move(key)),
                        [kept_default = std::move(kept_default)](Ref found) mutable {
                          return session_default(std::move(found), kept_default.get());
                        });
}

template <Form F, const Signature& S>
Ref session_has(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_quick<1>(S, args, nargs, kwnames);
  std::string key = text_argument(bound[0], "key");
  return run_in_form<F>(context_handle(self).contains_object(std::move(key)),
                        [](bool found) { return to_python_bool(found); });
}

template <Form F, const Signature& S>
Ref session_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_quick<1>(S, args, nargs, kwnames);
  std::string key = text_argument(bound[0], "key");
  return run_in_form<F>(context_handle(self).remove_object(std::move(key)), [] {
    drain_pending_releases();  // the removed object goes now, not at some later call
    return none();
  });
}

PyObject* session_getitem(PyObject* self, PyObject* key_object) {
  drain_pending_releases();
  return guarded(
      [&] {
        std::string key = text_argument(key_object, "key");
        Ref found = py::block_on(session_object(context_handle(self), key));
        if (!found || found.get() == Py_None) raise_key_error(key);
        return found.release();
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* session_item(PyObject* self, Py_ssize_t index) {
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  return key ? session_getitem(self, key.get()) : nullptr;
}

int session_setitem(PyObject* self, PyObject* key_object, PyObject* value) {
  if (value == nullptr) return refuse_deletion();
  drain_pending_releases();
  return guarded(
      [&] {
        apply_state_edits_now(context_handle(self), session_set_edits(text_argument(key_object, "key"), value));
        return 0;
      },
      -1);
}

int session_contains(PyObject* self, PyObject* key_object) {
  drain_pending_releases();
  return guarded(
      [&] { return py::block_on(context_handle(self).contains_object(text_argument(key_object, "key"))) ? 1 : 0; },
      -1);
}

PyObject* session_repr(PyObject*) { return PyUnicode_FromString("SessionNamespace()"); }

constexpr Signature kSessionSet("SessionNamespace.set", kKeyValue);
constexpr Signature kSessionASet("SessionNamespace.aset", kKeyValue);
constexpr Signature kSessionGet("SessionNamespace.get", kKeyDefault);
constexpr Signature kSessionAGet("SessionNamespace.aget", kKeyDefault);
constexpr Signature kSessionRemove("SessionNamespace.remove", kKey);
constexpr Signature kSessionARemove("SessionNamespace.aremove", kKey);
constexpr Signature kSessionHas("SessionNamespace.has", kKey);
constexpr Signature kSessionAHas("SessionNamespace.ahas", kKey);

constexpr const char* kSessionSetDoc =
    "Store a live reference under the given key. The value is *not*\n"
    "serialised; identity is preserved within this run.";
constexpr const char* kSessionGetDoc =
    "Retrieve a live reference previously stored under the given key.\n"
    "If the key is missing, returns `default` (defaults to `None`).";
constexpr const char* kSessionRemoveDoc = "Remove a live reference stored under the given key.";
constexpr const char* kSessionHasDoc = "Check whether a live reference exists under the given key.";

const ClassSpec& session_namespace_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s;
    s.name = "SessionNamespace";
    s.doc =
        "Namespace for live in-process references.\n\n"
        "Values are held by reference in the context's live-object map, so identity is preserved within a\n"
        "single workflow run. The entries are not serialised into snapshots; what happens to them at pause\n"
        "time is decided by the workflow's `session_pause_policy`.";
    s.basicsize = static_cast<int>(sizeof(ContextObject));
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&context_object_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(&session_repr)},
        {Py_mp_subscript, reinterpret_cast<void*>(&session_getitem)},
        {Py_mp_ass_subscript, reinterpret_cast<void*>(&session_setitem)},
        {Py_sq_item, reinterpret_cast<void*>(&session_item)},
        {Py_sq_contains, reinterpret_cast<void*>(&session_contains)},
    };
    s.methods = {
        method<&session_set<Form::Blocking, kSessionSet>>("set", method_doc("set", "key, value", kSessionSetDoc)),
        method<&session_set<Form::Awaitable, kSessionASet>>("aset",
                                                             method_doc("aset", "key, value", kSessionSetDoc)),
        method<&session_get<Form::Blocking, kSessionGet>>("get",
                                                           method_doc("get", "key, default=None", kSessionGetDoc)),
        method<&session_get<Form::Awaitable, kSessionAGet>>(
            "aget", method_doc("aget", "key, default=None", kSessionGetDoc)),
        method<&session_remove<Form::Blocking, kSessionRemove>>("remove",
                                                                 method_doc("remove", "key", kSessionRemoveDoc)),
        method<&session_remove<Form::Awaitable, kSessionARemove>>("aremove",
                                                                   method_doc("aremove", "key", kSessionRemoveDoc)),
        method<&session_has<Form::Blocking, kSessionHas>>("has", method_doc("has", "key", kSessionHasDoc)),
        method<&session_has<Form::Awaitable, kSessionAHas>>("ahas", method_doc("ahas", "key", kSessionHasDoc)),
    };
    return s;
  }();
  return spec;
}
TypeSlot session_namespace_slot(&session_namespace_spec);

}  // namespace

TypeSlot& state_namespace_type() { return state_namespace_slot; }
TypeSlot& session_namespace_type() { return session_namespace_slot; }

}  // namespace ploven::py
