// `ctx.state` and `ctx.session`: views of one run's persistable state and of its live objects, with the
// mapping operators on top of the methods. Each holds a copy of the run's engine handle and nothing else.

#include "engine/state/context.h"
#include "python/bind/gil.h"
#include "python/convert.h"
#include "python/workflow/context.h"
#include "python/workflow/context_methods.h"

namespace ploven::py {
namespace {

// Gives the `state` and `session` namespaces their operators and methods over a shared instance
// layout that holds one engine handle. Methods check their arguments first, then run an engine
// operation in the blocking or the awaitable form; the operators are blocking. The two sides treat
// None differently: `state` takes a loaded None as absent throughout, while `session.get` returns
// a stored None and `session[key]` raises KeyError for it. Both type specs start from
// namespace_spec, which sets the operators and their stub records, and then append their own
// methods.
[[noreturn]] void raise_key_error(const std::string& key) {
  // PyErr_SetObject takes its own reference, so this one may go while the exception unwinds.
  Ref text = to_python(key);
  PyErr_SetObject(PyExc_KeyError, text.get());
  throw_python_error();
}

// Deleting an item is refused before the key is looked at.
int refuse_deletion() {
  // The error is set directly and -1 returned because the callers reach this before they enter
  // guarded.
  PyErr_SetString(PyExc_NotImplementedError, "can't delete item");
  return -1;
}

// The sequence protocol hands an integer index over as the key (which then fails the key check): the
// classes answer it as pyo3-style mappings do, through their subscription.
template <binaryfunc Getitem>
PyObject* index_item(PyObject* self, Py_ssize_t index) {
  // A failed allocation leaves the Ref empty with the Python error already set, so null is passed
  // on as it is. Iterating over a namespace also arrives here: Python starts with index 0, which
  // becomes the int key 0.
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  return key ? Getitem(self, key.get()) : nullptr;
}

// The mapping operators of a namespace, added to the common spec.
template <binaryfunc Getitem, objobjargproc Setitem, objobjproc Contains>
ClassSpec namespace_spec(const char* name, const char* doc) {
  // The operators are template arguments, so index_item can be instantiated around the same
  // Getitem that serves subscription, and both paths give the same errors.
  ClassSpec spec = context_object_spec(name, doc);
  spec.slots.push_back({Py_mp_subscript, reinterpret_cast<void*>(Getitem)});
  // Python uses this one slot for assignment and for `del`, which it marks with a null value; a
  // Setitem must test for that before it uses the value.
  spec.slots.push_back({Py_mp_ass_subscript, reinterpret_cast<void*>(Setitem)});
  spec.slots.push_back({Py_sq_item, reinterpret_cast<void*>(&index_item<Getitem>)});
  spec.slots.push_back({Py_sq_contains, reinterpret_cast<void*>(Contains)});
  using namespace stub;
  // This assignment replaces the stub list, so a class must add its own records after calling
  // namespace_spec, not before.
  spec.stub = {method("__getitem__", {{"key", str()}}, any()),
               method("__setitem__", {{"key", str()}, {"value", object()}}, none_type()),
               method("__contains__", {{"key", str()}}, boolean()),
               omitted("__delitem__")};  // deleting an item is refused
  return spec;
}

// ---- StateNamespace ----

Ref load_state(PyObject* self, PyObject* key_object) {
  return load_state_value_now(context_handle(self), text_argument(key_object, "key"));
}

PyObject* state_getitem(PyObject* self, PyObject* key_object) {
  drain_pending_releases();
  // The second argument of guarded is the slot's failure value: null where an object is returned,
  // -1 where an int is.
  return guarded(
      [&] {
        // The key is kept in a local because the KeyError below needs it after the load.
        std::string key = text_argument(key_object, "key");
        Ref loaded = load_state_value_now(context_handle(self), key);
        // A loaded None counts as missing here. For a key that loads as None, `state[key]` raises
        // KeyError, `key in state` is False and `state.get(key, 5)` gives 5.
        if (loaded.get() == Py_None) raise_key_error(key);
        return loaded.release();
      },
      static_cast<PyObject*>(nullptr));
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
  // Membership does a full load and compares the result with None, so it costs as much as a get,
  // and an exception during the load surfaces as an error instead of False.
  return guarded([&] { return load_state(self, key_object).get() != Py_None ? 1 : 0; }, -1);
}

// The signatures are passed to the method templates by reference, which needs objects with static
// storage; keep them at namespace scope.
constexpr PairSignature kStateSet{{"StateNamespace.set", kKeyValueParams}, {"StateNamespace.aset", kKeyValueParams}};
constexpr PairSignature kStateGet{{"StateNamespace.get", kKeyDefaultParams},
                                  {"StateNamespace.aget", kKeyDefaultParams}};
constexpr PairSignature kStateSetBytes{{"StateNamespace.set_bytes", kKeyDataParams},
                                       {"StateNamespace.aset_bytes", kKeyDataParams}};
constexpr PairSignature kStateGetBytes{{"StateNamespace.get_bytes", kKeyDefaultParams},
                                       {"StateNamespace.aget_bytes", kKeyDefaultParams}};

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
  // Built once, on the first call, and kept for the process, so the returned reference stays
  // valid.
  static const ClassSpec spec = [] {
    ClassSpec s = namespace_spec<&state_getitem, &state_setitem, &state_contains>(
        "StateNamespace",
        "Namespace for persistable workflow state.\n\n"
        "Routes through the same 4-tier dispatch as `ctx.set` / `ctx.get` (bytes, JSON, pickle, live\n"
        "object). The first three tiers survive `pause()` / `resume()` and checkpoint stores; the live-object\n"
        "tier, the last resort for values that cannot be pickled, is in-process only.");
    add_method_pair<&value_set<Form::Blocking, kStateSet>, &value_set<Form::Awaitable, kStateSet>>(
        s.methods, "set", kKeyValueText, kStateSetDoc);
    add_method_pair<&value_get<Form::Blocking, kStateGet>, &value_get<Form::Awaitable, kStateGet>>(
        s.methods, "get", kKeyDefaultText, kStateGetDoc);
    add_method_pair<&value_set_bytes<Form::Blocking, kStateSetBytes>,
                    &value_set_bytes<Form::Awaitable, kStateSetBytes>>(s.methods, "set_bytes", kKeyDataText,
                                                                       kStateSetBytesDoc);
    add_method_pair<&value_get_bytes<Form::Blocking, kStateGetBytes>,
                    &value_get_bytes<Form::Awaitable, kStateGetBytes>>(s.methods, "get_bytes", kKeyDefaultText,
                                                                       kStateGetBytesDoc);
    // The list is named first because begin and end must come from the same object; calling the
    // function twice would pair iterators of two lists.
    stub::Records values = value_method_records();
    s.stub.insert(s.stub.end(), values.begin(), values.end());
    return s;
  }();
  return spec;
}
TypeSlot state_namespace_slot(&state_namespace_spec);

// ---- SessionNamespace ----

// The object a name holds, or an empty Ref when the name holds nothing (a stored None is an object).
rt::Task<Ref> session_object(engine::Context context, std::string key) {
  // The coroutine owns its copies of the handle and the key, since it may still be suspended after
  // the call that made it has returned.
  engine::SessionValue value = co_await context.get_session_value(std::move(key));
  // Taken after the await, so the interpreter lock is not held while suspended, yet is held for
  // the reference count change below.
  GilGuard gil;
  PyObject* object = python_object_of(value);
  // Takes a new reference, so the object outlives `value`. An empty Ref and a Ref to None stay
  // distinct, and session_default relies on that.
  co_return object != nullptr ? Ref::borrow(object) : Ref();
}

// Tests for an empty Ref, not for None: with None stored under "k", `session.get("k", 5)` returns
// None, and with nothing stored it returns 5. A null default becomes None.
Ref session_default(Ref found, PyObject* default_value) {
  if (found) return found;
  return Ref::borrow(default_value != nullptr ? default_value : Py_None);
}

// The live-object edit of `session.set`: the name's state value and typed records stay as they are.
std::vector<engine::StateEdit> session_set_edits(std::string key, PyObject* value) {
  std::vector<engine::StateEdit> edits(1);
  edits[0].key = std::move(key);
  // The holder gets its own reference, because the argument is only borrowed for the call while
  // the edit may be applied later.
  edits[0].object = engine::SessionValue::of(std::make_shared<PyObjectHolder>(Ref::borrow(value)));
  return edits;
}

// Key check and edit come before the split into forms, so in `aset` a bad key fails at the call
// itself, not when the result is awaited.
template <Form F, const PairSignature& P>
Ref session_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_quick<2>(P.template of<F>(), args, nargs, kwnames);
  std::string key = text_argument(bound[0], "key");
  auto edits = session_set_edits(std::move(key), bound[1]);
  if constexpr (F == Form::Blocking) {
    apply_state_edits_now(context_handle(self), std::move(edits));
    return none();
  } else {
    // The task owns the edits, and through their holder the value, until it has run.
    return run_in_form<F>(apply_state_edits(context_handle(self), std::move(edits)), [] { return none(); });
  }
}

template <Form F, const PairSignature& P>
Ref session_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_quick<2>(P.template of<F>(), args, nargs, kwnames);
  std::string key = text_argument(bound[0], "key");
  // An omitted default and an explicit None both become null here, and session_default turns null
  // back into None.
  PyObject* default_value = bound[1] != Py_None ? bound[1] : nullptr;
  // The callback can run after this call has ended, when the borrowed arguments may be gone, so it
  // carries its own reference.
  Ref kept_default = Ref::borrow(default_value);
  return run_in_form<F>(session_object(context_handle(self), std::move(key)),
                        [kept_default = std::move(kept_default)](Ref found) mutable {
                          return session_default(std::move(found), kept_default.get());
                        });
}

// Asks the engine about the name without fetching the object, and makes no comparison with None.
template <Form F, const PairSignature& P>
Ref session_has(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_quick<1>(P.template of<F>(), args, nargs, kwnames);
  std::string key = text_argument(bound[0], "key");
  return run_in_form<F>(context_handle(self).contains_object(std::move(key)),
                        [](bool found) { return to_python_bool(found); });
}

template <Form F, const PairSignature& P>
Ref session_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_quick<1>(P.template of<F>(), args, nargs, kwnames);
  std::string key = text_argument(bound[0], "key");
  // The callback receives no result, so the caller gets None and is not told whether the name held
  // anything.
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
        // The key is copied into the coroutine, not moved, because raise_key_error still needs it.
        Ref found = py::block_on(session_object(context_handle(self), key));
        // Stricter than `session.get`: a stored None raises KeyError just as an empty name does.
        if (!found || found.get() == Py_None) raise_key_error(key);
        return found.release();
      },
      static_cast<PyObject*>(nullptr));
}

int session_setitem(PyObject* self, PyObject* key_object, PyObject* value) {
  if (value == nullptr) return refuse_deletion();
  drain_pending_releases();
  return guarded(
      [&] {
        // Builds the same edit as `session.set`, so both ways of storing leave the name's state
        // value alone.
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

constexpr PairSignature kSessionSet{{"SessionNamespace.set", kKeyValueParams},
                                    {"SessionNamespace.aset", kKeyValueParams}};
constexpr PairSignature kSessionGet{{"SessionNamespace.get", kKeyDefaultParams},
                                    {"SessionNamespace.aget", kKeyDefaultParams}};
constexpr PairSignature kSessionRemove{{"SessionNamespace.remove", kKeyParams},
                                       {"SessionNamespace.aremove", kKeyParams}};
constexpr PairSignature kSessionHas{{"SessionNamespace.has", kKeyParams}, {"SessionNamespace.ahas", kKeyParams}};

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
    ClassSpec s = namespace_spec<&session_getitem, &session_setitem, &session_contains>(
        "SessionNamespace",
        "Namespace for live in-process references.\n\n"
        "Values are held by reference in the context's live-object map, so identity is preserved within a\n"
        "single workflow run. The entries are not serialised into snapshots; what happens to them at pause\n"
        "time is decided by the workflow's `session_pause_policy`.");
    add_method_pair<&session_set<Form::Blocking, kSessionSet>, &session_set<Form::Awaitable, kSessionSet>>(
        s.methods, "set", kKeyValueText, kSessionSetDoc);
    add_method_pair<&session_get<Form::Blocking, kSessionGet>, &session_get<Form::Awaitable, kSessionGet>>(
        s.methods, "get", kKeyDefaultText, kSessionGetDoc);
    add_method_pair<&session_remove<Form::Blocking, kSessionRemove>, &session_remove<Form::Awaitable, kSessionRemove>>(
        s.methods, "remove", "key", kSessionRemoveDoc);
    add_method_pair<&session_has<Form::Blocking, kSessionHas>, &session_has<Form::Awaitable, kSessionHas>>(
        s.methods, "has", "key", kSessionHasDoc);
    using namespace stub;
    // These records are written by hand beside the method pairs above; a change to a method's
    // parameters or result has to be made in both places.
    s.stub.insert(s.stub.end(), {method_pair("set", {{"key", str()}, {"value", object()}}, none_type()),
                                 method_pair("get", {{"key", str()}, {"default", object()}}, any()),
                                 method_pair("remove", {{"key", str()}}, none_type()),
                                 method_pair("has", {{"key", str()}}, boolean())});
    return s;
  }();
  return spec;
}
// The slot receives the function, not a finished spec, so nothing is built during static
// initialisation.
TypeSlot session_namespace_slot(&session_namespace_spec);

}  // namespace

TypeSlot& state_namespace_type() { return state_namespace_slot; }
TypeSlot& session_namespace_type() { return session_namespace_slot; }

}  // namespace ploven::py
