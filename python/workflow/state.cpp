/*
 * Stores structured Python objects in the workflow context field by field, and builds them again
 * from there. Storing turns an object into a list of state edits: those of its fields under
 * `key.<name>`, one that clears the plain key, and a meta record naming the class and the fields.
 * Rebuilding reads the meta record and all field entries together, finds the class among the
 * imported modules, makes an instance without `__init__`, sets the fields and calls `restore()`. A
 * field with its own store in `Meta.store_by` goes through that store's `save` and `load` instead.
 * The two Python classes behind this, the state base and the callback store, are defined first.
 */
#include "python/workflow/state.h"

#include <cstddef>
#include <string_view>

#include "python/argument_checks.h"
#include "python/bind/error.h"
#include "python/bind/gil.h"
#include "python/registry.h"
#include "python/workflow/context.h"
#include "python/workflow/context_state.h"

// After Python.h (included above through the binding layer).
#include <structmember.h>

namespace ploven::py {
namespace {

using codec::Json;
using engine::StateEdit;

// Sets the Python error and throws the C++ exception that carries it. The interpreter lock must be
// held; code that runs without it uses `raise_value_error_locked`.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  set_error_text(type, message);
  throw_python_error();
}

// ---- PlovenState: a subclassable base whose instances carry an attribute dictionary ----

struct StateObject {
  // The object header has to come first, since PyObject pointers are cast to this struct. `dict`
  // is an owned reference and stays null until an attribute dictionary is first needed.
  PyObject_HEAD
  PyObject* dict;
};

int state_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<StateObject*>(self)->dict);
  // An instance of a heap type owns a reference to its type. Unless it is reported here, the
  // collector cannot free a cycle that runs through the class, such as a class attribute holding
  // an instance.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int state_clear(PyObject* self) {
  // Py_CLEAR nulls the field before dropping the reference, so Python code triggered by that drop
  // no longer finds the old dictionary.
  Py_CLEAR(reinterpret_cast<StateObject*>(self)->dict);
  return 0;
}

void state_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so that a collection started while the fields are released does not visit a
  // half-dismantled object. The type is read beforehand and released last, because `tp_free` is
  // still called through it.
  PyObject_GC_UnTrack(self);
  state_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// PlovenState.__new__(cls, **_kwargs): the keywords are for the subclass's __init__ (a dataclass's).
constexpr Signature kStateNew("PlovenState.__new__", {}, /*var_keywords=*/true);

Ref state_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  (void)bind_tuple<0>(kStateNew, args, kwargs);
  // The keywords are accepted and left unread. `tp_alloc` returns zeroed memory, so `dict` starts
  // as null.
  return checked(type->tp_alloc(type, 0));
}

// A type made from a spec has no `__dict__` attribute of its own accord. `attributes_of` reads the
// fields through this one, and the generic getter creates the dictionary when it is still null, so
// an object without attributes gives an empty dict.
PyGetSetDef state_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Python reads this special member when it creates the type, and learns from it where an instance
// keeps its dictionary. Without it, setting an arbitrary attribute on an instance would fail.
PyMemberDef state_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(StateObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const ClassSpec& state_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = object_spec<StateObject>(
        "PlovenState",
        "PlovenState(**_kwargs)\n--\n\n"
        "Base class for typed workflow state objects.\n\n"
        "Subclass it (usually with the `dataclass` decorator) to keep structured state in the workflow\n"
        "context with typed per-field storage: `ctx.set(key, obj)` stores every attribute under\n"
        "`key.<name>` through the usual storage tiers, and `ctx.get(key)` rebuilds an instance of the same\n"
        "class without calling `__init__`.\n\n"
        "A nested class `Meta` may set:\n\n"
        "- `transient`: a set of attribute names that cannot survive a snapshot (they are recorded as such);\n"
        "- `store_by`: a dict mapping attribute names to field stores (objects with `save(key, value, ctx)`\n"
        "  and `load(key, ctx)`, such as `CallbackFieldStore`) that keep those attributes elsewhere.\n\n"
        "After a rebuild the object's `restore()` method, if it has one, is called to re-create what it did\n"
        "not keep.\n\n"
        "Example::\n\n"
        "    @dataclass\n"
        "    class MyState(PlovenState):\n"
        "        input_path: str = \"\"\n"
        "        conn: Optional[sqlite3.Connection] = None\n\n"
        "        class Meta:\n"
        "            transient = {\"conn\"}\n"
        "            store_by = {}\n\n"
        "        def restore(self):\n"
        "            if self.input_path:\n"
        "                self.conn = sqlite3.connect(self.input_path)\n",
        Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
    s.slots = {
        constructor<&state_new>(),
        {Py_tp_dealloc, reinterpret_cast<void*>(&state_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&state_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&state_clear)},
        {Py_tp_members, state_members},
        {Py_tp_getset, state_getset},
    };
    s.stub = {stub::constructor({{"_kwargs", stub::object()}})};
    return s;
  }();
  return spec;
}
TypeSlot state_slot(&state_spec);

// ---- CallbackFieldStore: the field-store protocol over two Python callables ----

struct CallbackStoreObject {
  // Both callables are owned references and are reported to the collector, as a closure may well
  // refer back to the object that holds this store.
  PyObject_HEAD
  PyObject* save_fn;
  PyObject* load_fn;
};

CallbackStoreObject& callback_store(PyObject* self) { return *reinterpret_cast<CallbackStoreObject*>(self); }

int callback_store_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(callback_store(self).save_fn);
  Py_VISIT(callback_store(self).load_fn);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int callback_store_clear(PyObject* self) {
  Py_CLEAR(callback_store(self).save_fn);
  Py_CLEAR(callback_store(self).load_fn);
  return 0;
}

void callback_store_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Same order as in `state_dealloc`: untrack, release the fields, free the memory, then release
  // the type.
  PyObject_GC_UnTrack(self);
  callback_store_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr Param kStoreNewParams[] = {{"save_fn"}, {"load_fn"}};
constexpr Signature kStoreNew("CallbackFieldStore.__new__", kStoreNewParams);

Ref callback_store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto bound = bind_tuple<2>(kStoreNew, args, kwargs);
  Ref store = checked(type->tp_alloc(type, 0));
  // The bound arguments are borrowed from the caller, so the store takes a reference of its own to
  // each.
  callback_store(store.get()).save_fn = Ref::borrow(bound[0]).release();
  callback_store(store.get()).load_fn = Ref::borrow(bound[1]).release();
  return store;
}

// `_ctx` is a required argument although it goes unused, because the rebuild and the store below
// call every field store with a context.
constexpr Param kSaveParams[] = {{"key"}, {"value"}, {"_ctx"}};
constexpr Signature kSave("CallbackFieldStore.save", kSaveParams);
constexpr Param kLoadParams[] = {{"key"}, {"_ctx"}};
constexpr Signature kLoad("CallbackFieldStore.load", kLoadParams);

Ref callback_store_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<3>(kSave, args, nargs, kwnames);
  Ref key = to_python(text_argument(bound[0], "key"));
  // The callable's return value is dropped and only a raised exception matters, which `checked`
  // turns into a throw. The final null ends the argument list.
  checked(PyObject_CallFunctionObjArgs(callback_store(self).save_fn, key.get(), bound[1], nullptr));
  return none();
}

Ref callback_store_load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(kLoad, args, nargs, kwnames);
  Ref key = to_python(text_argument(bound[0], "key"));
  return checked(PyObject_CallOneArg(callback_store(self).load_fn, key.get()));
}

PyObject* callback_store_repr(PyObject*) { return PyUnicode_FromString("CallbackFieldStore(save_fn=..., load_fn=...)"); }

const ClassSpec& callback_store_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = object_spec<CallbackStoreObject>(
        "CallbackFieldStore",
        "CallbackFieldStore(save_fn, load_fn)\n--\n\n"
        "Convenience implementation of the `FieldStore` structural protocol that delegates to plain Python\n"
        "callables.\n\n"
        "Use it as a value in `PlovenState.Meta.store_by` to route a specific field through custom storage\n"
        "(S3, a database, Redis, ...) without subclassing anything: `save_fn(key, value)` keeps a value and\n"
        "`load_fn(key)` returns it.",
        Py_TPFLAGS_HAVE_GC);
    s.slots = {
        constructor<&callback_store_new>(),
        {Py_tp_dealloc, reinterpret_cast<void*>(&callback_store_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&callback_store_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&callback_store_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(&callback_store_repr)},
    };
    s.methods = {
        method<&callback_store_save>(
            "save",
            "save($self, key, value, _ctx)\n--\n\n"
            "Persist `value` under `key` by invoking the user-supplied `save_fn`.\n\n"
            "The `_ctx` argument is not used: this wrapper offers user callbacks the simpler `(key, value)`\n"
            "signature. A class that implements the field-store protocol directly receives the context."),
        method<&callback_store_load>("load",
                                     "load($self, key, _ctx)\n--\n\n"
                                     "Load and return the value stored under `key` by calling the user-supplied\n"
                                     "`load_fn`. See `save` about `_ctx`."),
    };
    using namespace stub;
    s.stub = {constructor({{"save_fn", callable({str(), any()}, object())}, {"load_fn", callable({str()}, any())}}),
              method("save", {{"key", str()}, {"value", object()}, {"_ctx", object()}}, none_type()),
              method("load", {{"key", str()}, {"_ctx", object()}}, any())};
    return s;
  }();
  return spec;
}
TypeSlot callback_store_slot(&callback_store_spec);

// ---- the typed layout ----

std::string derived_key(const std::string& key, std::string_view name) {
  // Key `job` and attribute `path` give `job.path`: 3 + 1 + 4 = 8 bytes, reserved at once. Storing
  // and rebuilding must both use this function, or a field would be looked up under a key that was
  // not written.
  std::string derived;
  derived.reserve(key.size() + 1 + name.size());
  derived.append(key).append(1, '.').append(name);
  return derived;
}

// `C.Meta.<name>`, or nullptr when either lookup fails (the error is discarded).
Ref meta_setting(PyObject* type, const char* name) {
  // Ordinary attribute lookup, so a `Meta` inherited from a base class counts too. A subclass that
  // defines its own `Meta` hides the inherited one entirely unless it derives from it.
  Ref meta = Ref::steal(PyObject_GetAttrString(type, "Meta"));
  Ref setting = meta ? Ref::steal(PyObject_GetAttrString(meta.get(), name)) : Ref();
  if (!setting) clear_error_for_fallback();
  return setting;
}

// `Meta.transient` when it is a set or frozenset of str; no names otherwise.
Json::Array transient_names(PyObject* type) {
  Ref transient = meta_setting(type, "transient");
  Json::Array names;
  if (!transient || !PyAnySet_Check(transient.get())) return names;
  Ref iterator = checked(PyObject_GetIter(transient.get()));
  // PyIter_Next returns null both at the end and on an error, so the pending error is checked
  // after the loop.
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(item.get()) ? PyUnicode_AsUTF8AndSize(item.get(), &size) : nullptr;
    // One item that is not usable text discards the whole setting: `{"conn", 3}` yields no names,
    // not just `conn`.
    if (text == nullptr) {
      clear_error_for_fallback();
      return {};
    }
    names.emplace_back(std::string(text, static_cast<std::size_t>(size)));
  }
  if (PyErr_Occurred()) {
    clear_error_for_fallback();
    return {};
  }
  return names;
}

// `Meta.store_by` when it is a dict; nullptr otherwise.
Ref field_stores(PyObject* type) {
  Ref stores = meta_setting(type, "store_by");
  return stores && PyDict_Check(stores.get()) ? std::move(stores) : Ref();
}

// The field store `store_by` names for `name`, or nullptr (a failing lookup counts as none).
Ref field_store_for(PyObject* stores, const std::string& name) {
  // `stores` is null when the class has no usable `store_by`, and the field then goes through the
  // normal tiers.
  if (stores == nullptr) return Ref();
  Ref key = to_python(name);
  // Gives a borrowed reference, or null for a missing key as well as for a failed lookup. Both
  // cases are handled alike, and the returned Ref takes its own reference.
  PyObject* store = PyDict_GetItemWithError(stores, key.get());
  if (store == nullptr) clear_error_for_fallback();
  return Ref::borrow(store);
}

std::string attribute_text(PyObject* owner, const char* name) {
  Ref value = checked(PyObject_GetAttrString(owner, name));
  // A class body can assign `__module__` any object, so the type is checked before the text goes
  // into the meta record.
  if (!PyUnicode_Check(value.get())) raise(PyExc_TypeError, std::string(name) + " of a typed state class must be a str");
  return text_argument(value.get(), name);
}

// Owns its value, so Python code that runs while the fields are stored cannot free it by changing
// the object.
struct Attribute {
  std::string name;
  Ref value;
};

// The instance's attributes, in `__dict__` order, copied before any Python code can change them.
std::vector<Attribute> attributes_of(PyObject* object) {
  Ref dict = checked(PyObject_GetAttrString(object, "__dict__"));
  if (!PyDict_Check(dict.get())) raise(PyExc_TypeError, "the __dict__ of a typed state object must be a dict");
  std::vector<Attribute> attributes;
  attributes.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict.get())));
  Py_ssize_t position = 0;
  PyObject* name = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next requires that the dictionary does not change size meanwhile. The loop body
  // therefore only copies text and takes references; calls into field stores wait until the copy
  // is complete.
  while (PyDict_Next(dict.get(), &position, &name, &value)) {
    if (!PyUnicode_Check(name)) raise(PyExc_TypeError, "attribute names of a typed state object must be str");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) throw_python_error();
    attributes.push_back({std::string(text, static_cast<std::size_t>(size)), Ref::borrow(value)});
  }
  return attributes;
}

Json meta_record(std::string module, std::string qualname, Json::Array fields, Json::Array transient) {
  // For a class `State` nested in `Outer` of module `app`, the record holds `app`, `Outer.State`,
  // the field names in storing order and the transient names. `read_meta` depends on the first
  // three.
  Json::Object record;
  record.insert_or_assign("class_module", Json(std::move(module)));
  record.insert_or_assign("class_name", Json(std::move(qualname)));
  record.insert_or_assign("fields", Json(std::move(fields)));
  record.insert_or_assign("transient", Json(std::move(transient)));
  return Json(std::move(record));
}

// ---- the rebuild ----

struct MetaRecord {
  // The order matters: a field's index here also locates its entries among those read and its
  // store in the plan. The transient names are not taken over, as the rebuild makes no use of
  // them.
  std::vector<std::string> fields;
  std::string class_module;
  std::string class_name;
};

[[noreturn]] void raise_value_error_locked(const char* message) {
  // `read_meta` runs inside a task that does not hold the interpreter lock, and setting a Python
  // error needs it.
  GilGuard gil;
  raise(PyExc_ValueError, message);
}

MetaRecord read_meta(const Json& meta) {
  // A record that is no object ends in the same error as one without `fields`. Past this check
  // `meta` is known to be an object, so the lookups below need not test it again.
  const Json* fields = meta.is_object() ? meta.as_object().find("fields") : nullptr;
  if (fields == nullptr || !fields->is_array()) raise_value_error_locked("missing fields");
  MetaRecord record;
  for (const Json& field : fields->as_array()) {
    if (!field.is_string()) raise_value_error_locked("bad field name");
    record.fields.push_back(field.as_string());
  }
  const Json* module = meta.as_object().find("class_module");
  if (module == nullptr || !module->is_string()) raise_value_error_locked("missing class_module");
  const Json* name = meta.as_object().find("class_name");
  if (name == nullptr || !name->is_string()) raise_value_error_locked("missing class_name");
  record.class_module = module->as_string();
  record.class_name = name->as_string();
  return record;
}

// The class a meta record names, among the modules already imported: stored data never makes Python
// import a module, and only classes derived from PlovenState are rebuilt.
Ref find_state_class(const MetaRecord& record) {
  Ref module_name = to_python(record.class_module);
  // Looks only among the loaded modules and never imports. An absent module gives null without a
  // Python error, which the check below tells apart from a failed lookup.
  Ref module = Ref::steal(PyImport_GetModule(module_name.get()));
  if (!module) {
    if (PyErr_Occurred()) throw_python_error();
    PyErr_Format(PyExc_ImportError,
                 "cannot rebuild typed state: module '%s' is not imported (stored state never imports a module; "
                 "import it before reading the value)",
                 record.class_module.c_str());
    throw_python_error();
  }
  Ref found = std::move(module);
  // Walks the dotted name from the module inwards: `Outer.State` looks up `Outer`, then `State` on
  // the result. A class created inside a function has `<locals>` in its name and so cannot be
  // reached; the attribute lookup raises.
  std::string_view rest = record.class_name;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string part(rest.substr(0, dot));
    found = checked(PyObject_GetAttrString(found.get(), part.c_str()));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // The first test guards the cast in the second, because the name may lead to something that is
  // not a class at all.
  if (!PyType_Check(found.get()) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(found.get()), state_slot.get())) {
    PyErr_Format(PyExc_TypeError, "cannot rebuild typed state: '%s.%s' is not a PlovenState class",
                 record.class_module.c_str(), record.class_name.c_str());
    throw_python_error();
  }
  return found;
}

struct RebuildPlan {
  Ref object;
  std::vector<Ref> stores;  // per field; empty where the field goes through the tiers
  bool has_restore = false;
};

RebuildPlan plan_rebuild(const MetaRecord& record) {
  RebuildPlan plan;
  Ref type = find_state_class(record);
  // Goes through the class's own `__new__`, so an override in a subclass runs, but `__init__` does
  // not.
  plan.object = checked(PyObject_CallMethod(type.get(), "__new__", "O", type.get()));
  Ref stores = field_stores(type.get());
  // The stores come from the class as it is defined now, not from the record: a field whose store
  // has since been removed from `Meta` is read through the tiers.
  for (const std::string& field : record.fields) plan.stores.push_back(field_store_for(stores.get(), field));
  Ref restore = Ref::steal(PyObject_GetAttrString(plan.object.get(), "restore"));
  if (!restore) {
    // Only a missing attribute means that there is nothing to restore. Any other error raised by
    // the lookup ends the rebuild.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    clear_error_for_fallback();
  }
  plan.has_restore = static_cast<bool>(restore);
  return plan;
}

// How often a rebuild reads again because the object was stored anew while it read; past that it keeps
// what it read (one consistent set of records, under the older list of fields).
constexpr int kRereads = 16;

// Sets every field of a new instance from the records read for it (or from its field store), then lets
// the instance restore what it did not keep. `entries` holds, per field, what its meta key and its key
// hold, after the object's own meta record.
rt::Task<Ref> rebuild_from(engine::Context context, const std::string& key, const MetaRecord& record,
                           const std::vector<engine::StateEntry>& entries) {
  RebuildPlan plan;
  {
    // Held for this block only. The loop below suspends at `co_await`, and a suspended task must
    // not keep the interpreter lock.
    GilGuard gil;
    plan = plan_rebuild(record);
  }
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    std::string field_key = derived_key(key, record.fields[i]);
    Ref value;
    // Entry 0 is the object's own meta record, and each field has two entries after it: field 0
    // uses 1 and 2, field 1 uses 3 and 4. The layout must match the key list built in
    // `rebuild_typed_state`.
    if (!plan.stores[i]) value = co_await load_from_entries(context, field_key, entries[1 + 2 * i], entries[2 + 2 * i]);
    // Taken after the await and dropped at the end of each pass, before the next field may suspend
    // again.
    GilGuard gil;
    if (plan.stores[i]) {
      Ref ctx = new_context(context);
      Ref key_text = to_python(field_key);
      // The store gets the same derived key that `save` was given. The entries read for this field
      // are ignored.
      value = checked(PyObject_CallMethod(plan.stores[i].get(), "load", "OO", key_text.get(), ctx.get()));
    }
    Ref name = to_python(record.fields[i]);
    // A normal attribute assignment, so a property setter or a `__setattr__` of the class takes
    // part.
    if (PyObject_SetAttr(plan.object.get(), name.get(), value.get()) < 0) throw_python_error();
  }
  GilGuard gil;
  // Runs last, so `restore()` sees every field set. An exception from it fails the whole rebuild.
  if (plan.has_restore) checked(PyObject_CallMethod(plan.object.get(), "restore", nullptr));
  co_return std::move(plan.object);
}

}  // namespace

TypeSlot& ploven_state_type() { return state_slot; }
TypeSlot& callback_field_store_type() { return callback_store_slot; }

// Also true for instances of subclasses, which are the usual case.
bool is_typed_state(PyObject* value) { return PyObject_TypeCheck(value, state_slot.get()) != 0; }

// Returns the edits without applying them; they have to be applied together for a reader to see
// one consistent object. The interpreter lock must be held, since attribute values are inspected
// and field stores are called.
std::vector<StateEdit> py_object_to_state_payload(const engine::Context& context, const std::string& key,
                                                  PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  Json::Array transient = transient_names(type);
  Ref stores = field_stores(type);
  std::vector<Attribute> attributes = attributes_of(object);
  std::string module = attribute_text(type, "__module__");
  std::string qualname = attribute_text(type, "__qualname__");

  // Everything is planned before anything is written: a failure leaves the previous object readable.
  std::vector<StateEdit> edits;
  Json::Array fields;
  for (Attribute& attribute : attributes) {
    const std::string field_key = derived_key(key, attribute.name);
    // A field with a store of its own adds no edits, but its name still goes into `fields`, which
    // is how the rebuild knows to call `load` for it.
    if (Ref store = field_store_for(stores.get(), attribute.name)) {
      Ref ctx = new_context(context);
      Ref key_text = to_python(field_key);
      checked(PyObject_CallMethod(store.get(), "save", "OOO", key_text.get(), attribute.value.get(), ctx.get()));
    } else {
      std::vector<StateEdit> field_edits = plan_state_store(context, field_key, attribute.value.get());
      for (StateEdit& edit : field_edits) edits.push_back(std::move(edit));
    }
    // The name is moved out only now, after its last use in this pass.
    fields.emplace_back(std::move(attribute.name));
  }
  StateEdit itself;
  // The key itself must hold no value or object of its own: a plain value stored there earlier is
  // erased, and the object lives only in its field keys and its meta record.
  itself.key = key;
  itself.erase_value = true;
  itself.erase_object = true;
  edits.push_back(std::move(itself));
  StateEdit meta;
  meta.key = key + std::string(kTypedMetaSuffix);
  meta.value = engine::StateValue::json(meta_record(std::move(module), std::move(qualname), std::move(fields),
                                                    std::move(transient)));
  edits.push_back(std::move(meta));
  return edits;
}

// Runs without holding the interpreter lock and takes its arguments by value, as it may outlive
// the call that started it. `meta` is the record the caller has already read and may be out of
// date by now.
rt::Task<Ref> rebuild_typed_state(engine::Context context, std::string key, Json meta) {
  // The fields are read together with the meta record, under one hold of the lock: a store is applied
  // as one step, so they come from one store. Should the meta record have changed since the caller read
  // it (another store of the key landed in between), the new one is taken.
  const std::string meta_key = key + std::string(kTypedMetaSuffix);
  for (int attempt = 0;; ++attempt) {
    const MetaRecord record = read_meta(meta);
    // For key `job` with fields `path` and `conn` this makes 1 + 2 * 2 = 5 keys: the meta key of
    // `job`, then the meta key and the plain key of `job.path`, then the same two for `job.conn`.
    std::vector<std::string> keys{meta_key};
    keys.reserve(1 + 2 * record.fields.size());
    for (const std::string& field : record.fields) {
      std::string field_key = derived_key(key, field);
      keys.push_back(field_key + std::string(kTypedMetaSuffix));
      keys.push_back(std::move(field_key));
    }
    std::vector<engine::StateEntry> entries = co_await context.read_state(std::move(keys));
    // The kind of entry is tested first, so the JSON is only dereferenced when there is some. An
    // equal record means that the field list used for this read was the right one.
    const bool same_record = holds_typed_meta(entries[0]) && *entries[0].value->as_json() == meta;
    // Attempts 0 to 15 may start over when the record has changed; attempt 16, the seventeenth
    // read, goes on with what it got, so steady writers cannot keep a reader here for ever.
    if (!same_record && attempt < kRereads) {
      // Replaced by another kind of value meanwhile: that value is what the key holds now.
      if (!holds_typed_meta(entries[0])) co_return co_await state_payload_to_py_object(std::move(context), key);
      // The next pass asks for the fields of this newer record, whose list may differ from the one
      // just used.
      meta = *entries[0].value->as_json();
      continue;
    }
    // `key`, `record` and `entries` are passed by reference. They live in this task's frame, which
    // stays in place until the awaited rebuild has ended.
    co_return co_await rebuild_from(std::move(context), key, record, entries);
  }
}

void add_state_classes(PyObject* module) {
  module_add_class(module, state_slot);
  module_add_class(module, callback_store_slot);
}

}  // namespace ploven::py
