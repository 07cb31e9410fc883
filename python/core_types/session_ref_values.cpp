// The value types of the session-reference registry in Python: `RegistryKey`, `RemoteRefDescriptor` and
// the enumeration `RefLifetime`. All immutable.

#include <array>
#include <atomic>
#include <cstdio>
#include <cinttypes>
#include <string>

#include "platform/codec/siphash.h"
#include "platform/core/forced_unwind.h"
#include "python/argument_checks.h"
#include "python/bind/error.h"
#include "python/core_types/session_ref.h"
#include "python/record_values.h"

namespace ploven::py {
namespace {

// ---- RegistryKey ----

struct KeyObject {
  // The head has to be the first member: the interpreter passes these objects around as
  // `PyObject*`, and `key_of` casts such a pointer straight back.
  PyObject_HEAD
  engine::RegistryKey key;  // trivially destructible: the default deallocation suffices
};

// The cast checks nothing, so the caller must already know the type: slots get it from the
// interpreter, `key_richcompare` and `extract_registry_key` test for it first. The reference
// points into the object and ends with it.
const engine::RegistryKey& key_of(PyObject* object) { return reinterpret_cast<KeyObject*>(object)->key; }

constexpr Param kKeyNewParams[] = {{"uuid_str"}};
constexpr Signature kKeyNew("RegistryKey.__new__", kKeyNewParams);

// Shared by the Python constructor, which passes on the type it was called for, and by
// `wrap_registry_key`, which passes the registered one.
Ref new_key_object(PyTypeObject* type, const engine::RegistryKey& key) {
  Ref object = checked(type->tp_alloc(type, 0));
  reinterpret_cast<KeyObject*>(object.get())->key = key;
  return object;
}

Ref key_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto bound = bind_tuple<1>(kKeyNew, args, kwargs);
  const std::string text = text_argument(bound[0], "uuid_str");
  engine::RegistryKey key;
  key.uuid = parse_uuid(text, "invalid UUID: ");
  return new_key_object(type, key);
}

Ref key_new_random(PyObject*) { return wrap_registry_key(engine::RegistryKey::generate()); }

// The temporary string lives to the end of the full expression, so `c_str()` stays valid while the
// interpreter copies from it.
PyObject* key_str(PyObject* self) { return PyUnicode_FromString(key_of(self).to_string().c_str()); }
PyObject* key_repr(PyObject* self) { return PyUnicode_FromString(key_of(self).debug().c_str()); }

// SipHash-1-3 with zero keys over the 16 bytes: the same in every process and run.
Py_hash_t key_hash(PyObject* self) {
  const auto& bytes = key_of(self).uuid.bytes();
  const std::uint64_t hash =
      codec::siphash13(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const auto value = static_cast<Py_hash_t>(hash);
  // CPython reserves -1 from a hash slot for "an error is set", so a hash of 0xFFFFFFFFFFFFFFFF,
  // which the cast turns into -1, is reported as -2. Sharing -2 with another key costs only a
  // collision, which equality then settles.
  return value == -1 ? -2 : value;
}

// Declared ahead because of a circle: `key_spec` takes this function's address, while its body
// needs `key_slot`, which is built from `key_spec`.
PyObject* key_richcompare(PyObject* self, PyObject* other, int op);

// With `METH_STATIC` there is no instance to work on, which is why `key_new_random` leaves its
// argument unnamed. The result comes from `wrap_registry_key` and so has the registered type,
// whatever class the call went through.
PyMethodDef new_random_definition() {
  return {"new_random", reinterpret_cast<PyCFunction>(&noargs_entry<&key_new_random>), METH_NOARGS | METH_STATIC,
          "new_random()\n--\n\nMint a fresh random key."};
}

const ClassSpec& key_spec() {
  static const ClassSpec spec = [] {
    // CPython splits a docstring that opens with the class name and a signature at the `--` line
    // and serves the first part as `__text_signature__`. Keep that layout when editing the text.
    ClassSpec s = object_spec<KeyObject>(
        "RegistryKey",
        "RegistryKey(uuid_str)\n--\n\n"
        "Strongly-typed UUID key identifying an entry in a `SessionRefRegistry`.\n\n"
        "Build one from a UUID string with `RegistryKey(uuid_str)`, or mint a random one with\n"
        "`RegistryKey.new_random()`.");
    // Comparison and hash belong together: a type that fills the comparison slot and leaves the
    // hash slot empty is made unhashable by CPython, and keys could then no longer serve in dicts
    // and sets.
    s.slots = {
        constructor<&key_new>(),
        {Py_tp_str, reinterpret_cast<void*>(&key_str)},
        {Py_tp_repr, reinterpret_cast<void*>(&key_repr)},
        {Py_tp_hash, reinterpret_cast<void*>(&key_hash)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&key_richcompare)},
    };
    s.methods = {new_random_definition()};
    s.stub = {stub::constructor({{"uuid_str", stub::str()}}), stub::method("new_random", {}, stub::own("RegistryKey"))};
    return s;
  }();
  return spec;
}
TypeSlot key_slot(&key_spec);

PyObject* key_richcompare(PyObject* self, PyObject* other, int op) {
  // Ordering and foreign types get `NotImplemented`, not an error, so `key == "text"` ends as
  // False through Python's own fallback while `key < key` raises TypeError. The interpreter calls
  // this slot without `guarded` in between, so no exception may leave it; hence `get_or_abort`
  // where other functions use `get`.
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, key_slot.get_or_abort())) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const bool equal = key_of(self) == key_of(other);
  // One expression serves both operators. For `!=` on different keys, `op == Py_EQ` is false and
  // `equal` is false, so the two match and the answer is True.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// ---- RemoteRefDescriptor ----

struct DescriptorObject {
  // Unlike the key, this value has a destructor that must run, which is why the type brings its
  // own construction and deallocation.
  PyObject_HEAD
  engine::RemoteRefDescriptor value;
};

const engine::RemoteRefDescriptor& descriptor_of(PyObject* object) {
  return reinterpret_cast<DescriptorObject*>(object)->value;
}

// The type is read first, because `self` is gone after `tp_free`. An instance of a heap type owns
// a reference to its type, given back last, since dropping it sooner could free the type while
// `tp_free` is still being looked up on it.
void descriptor_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<DescriptorObject*>(self)->value.~RemoteRefDescriptor();
  type->tp_free(self);
  Py_DECREF(type);
}

Ref new_descriptor_object(PyTypeObject* type, engine::RemoteRefDescriptor descriptor) {
  Ref object = checked(type->tp_alloc(type, 0));
  // The allocation is only zeroed memory, in which no descriptor lives yet. Placement new starts
  // its lifetime; a plain assignment would treat those bytes as an existing value.
  // `descriptor_dealloc` is the matching end.
  new (&reinterpret_cast<DescriptorObject*>(object.get())->value) engine::RemoteRefDescriptor(std::move(descriptor));
  return object;
}

// An integer 0 to 2**64-1 through the index protocol (a bool counts as 0 or 1). A value that is no integer
// raises TypeError naming the parameter; one out of range the interpreter's OverflowError.
std::uint64_t epoch_ms_argument(PyObject* value, const char* param) {
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) throw_argument_error(param);
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
  // The error value -1 is also the bit pattern of the largest legal input, so `PyErr_Occurred` has
  // to decide: 2**64-1 passes, while 2**64 and -1 leave an OverflowError set.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  return number;
}

// The order here fixes the indexes into `bound` in `descriptor_new`: 0 is the node, 1 the tag, 2
// the time.
constexpr Param kDescriptorParams[] = {{"origin_node_id"}, {"type_tag"}, {"created_at_epoch_ms"}};
constexpr Signature kDescriptorNew("RemoteRefDescriptor.__new__", kDescriptorParams);

Ref descriptor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto bound = bind_tuple<3>(kDescriptorNew, args, kwargs);
  // The value is completed in a local before any Python object exists. Were a bad argument found
  // after the allocation, `descriptor_dealloc` would destroy a descriptor that had never been
  // constructed.
  engine::RemoteRefDescriptor descriptor;
  descriptor.origin_node_id = text_argument(bound[0], "origin_node_id");
  descriptor.type_tag = text_argument(bound[1], "type_tag");
  descriptor.created_at_epoch_ms = epoch_ms_argument(bound[2], "created_at_epoch_ms");
  return new_descriptor_object(type, std::move(descriptor));
}

Ref origin_node_id_getter(PyObject* self) { return to_python(std::string_view(descriptor_of(self).origin_node_id)); }
Ref type_tag_getter(PyObject* self) { return to_python(std::string_view(descriptor_of(self).type_tag)); }
Ref created_at_getter(PyObject* self) {
  return to_python(static_cast<std::uint64_t>(descriptor_of(self).created_at_epoch_ms));
}

// Grapheme-extending marks (categories Mn and Me), looked up through `unicodedata` for non-ASCII text only.
bool is_combining_mark(Py_UCS4 character) {
  // The import runs on each call, but after the first it is a lookup among the loaded modules. It
  // can still run Python code and fail; `checked` passes such a failure on as an exception, so
  // callers need a guard.
  Ref unicodedata = checked(PyImport_ImportModule("unicodedata"));
  Ref text = checked(PyUnicode_FromOrdinal(static_cast<int>(character)));
  Ref category = checked(PyObject_CallMethod(unicodedata.get(), "category", "O", text.get()));
  return PyUnicode_CompareWithASCIIString(category.get(), "Mn") == 0 ||
         PyUnicode_CompareWithASCIIString(category.get(), "Me") == 0;
}

// The quoted form of a text: double quotes around it, with backslash escapes for the quote, the backslash,
// tab, carriage return, line feed and NUL, and \u{hex} for anything unprintable or combining.
void append_quoted(std::string& out, const std::string& text) {
  // Decoding first makes the loop go by whole code points, not bytes. Text that is not valid UTF-8
  // fails here, before anything is appended.
  Ref decoded = checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  out += '"';
  const Py_ssize_t length = PyUnicode_GET_LENGTH(decoded.get());
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 character = PyUnicode_READ_CHAR(decoded.get(), i);
    // Each `continue` belongs to the `for` loop, so an escaped character skips the rest of the
    // body. The text a"b comes out as "a\"b".
    switch (character) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!Py_UNICODE_ISPRINTABLE(character) || (character > 0x7f && is_combining_mark(character))) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%" PRIx32 "}", static_cast<std::uint32_t>(character));
      out += escaped;
      continue;
    }
    Ref single = checked(PyUnicode_FromOrdinal(static_cast<int>(character)));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(single.get(), &size);
    if (utf8 == nullptr) throw_python_error();
    // `utf8` points into a buffer owned by `single`, so the bytes must be copied before this
    // iteration ends.
    out.append(utf8, static_cast<std::size_t>(size));
  }
  out += '"';
}

PyObject* descriptor_repr(PyObject* self) {
  // Quoting may throw, and the slot is called from C. `guarded` turns an exception into a pending
  // Python error and the null result given as its last argument.
  return guarded(
      [&] {
        const engine::RemoteRefDescriptor& descriptor = descriptor_of(self);
        std::string text = "RemoteRefDescriptor(origin_node_id=";
        append_quoted(text, descriptor.origin_node_id);
        text += ", type_tag=";
        append_quoted(text, descriptor.type_tag);
        text += ", created_at_epoch_ms=" + std::to_string(descriptor.created_at_epoch_ms) + ")";
        return to_python(std::string_view(text)).release();
      },
      static_cast<PyObject*>(nullptr));
}

const ClassSpec& descriptor_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = object_spec<DescriptorObject>(
        "RemoteRefDescriptor",
        "RemoteRefDescriptor(origin_node_id, type_tag, created_at_epoch_ms)\n--\n\n"
        "In-process descriptor stored for the remote entries of a `SessionRefRegistry`: an object that a\n"
        "peer node holds.\n\n"
        "Distinct from the peer module's `PeerRemoteRefDescriptor`, which carries an envelope version and\n"
        "is what the peer protocol encodes; this class bears the name of the engine type it mirrors.");
    // The deallocation slot is required here, as the default one would free the memory without
    // destroying the value. No comparison or hash is listed, so descriptors with equal fields are
    // not compared by content.
    s.slots = {
        constructor<&descriptor_new>(),
        {Py_tp_dealloc, reinterpret_cast<void*>(&descriptor_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(&descriptor_repr)},
    };
    s.properties = {
        property<&origin_node_id_getter>("origin_node_id", "Stable identifier of the peer node that owns the value."),
        property<&type_tag_getter>("type_tag", "Type tag of the referenced object's class."),
        property<&created_at_getter>("created_at_epoch_ms",
                                     "Creation time on the origin node, in milliseconds since the Unix epoch."),
    };
    using namespace stub;
    s.stub = {constructor({{"origin_node_id", str()}, {"type_tag", str()}, {"created_at_epoch_ms", integer()}}),
              attr("origin_node_id", str()), attr("type_tag", str()), attr("created_at_epoch_ms", integer())};
    return s;
  }();
  return spec;
}
TypeSlot descriptor_slot(&descriptor_spec);

// ---- RefLifetime ----

struct LifetimeObject {
  // `value` is both the number Python sees and the index into `kLifetimeNames`, so it must stay in
  // 0..3.
  PyObject_HEAD
  std::uint8_t value;
};

// Position is meaning: `ref_lifetime_member` uses the engine's enumerator as an index here, and
// `int()` returns the same number. Reordering would rename the policies.
constexpr std::array<const char*, 4> kLifetimeNames = {"UntilContextDrop", "UntilExplicitDrop", "UntilSnapshot",
                                                       "UntilParentFinish"};

std::uint8_t lifetime_value(PyObject* object) { return reinterpret_cast<LifetimeObject*>(object)->value; }

PyObject* lifetime_repr(PyObject* self) {
  // No bounds check is needed: members are created only in `create_lifetime_type`, from the
  // indexes of this same array, and Python code cannot instantiate the type.
  return PyUnicode_FromFormat("RefLifetime.%s", kLifetimeNames[lifetime_value(self)]);
}

PyObject* lifetime_int(PyObject* self) { return PyLong_FromLong(lifetime_value(self)); }

PyObject* lifetime_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long long other_value = 0;
  // Members must be tested for separately, because the type offers `int()` but no index protocol:
  // `PyNumber_Index` would refuse a member, and two members would then never compare equal.
  if (PyObject_TypeCheck(other, Py_TYPE(self))) {
    other_value = lifetime_value(other);
  } else {
    // Integers and integer-like objects compare by number; anything else is left to Python's fallback.
    Ref index = Ref::steal(PyNumber_Index(other));
    if (index) other_value = PyLong_AsLongLong(index.get());
    // -1 is a valid number as well as the error value, so the pending error decides. `member ==
    // -1` is plainly False, and 2**70, too large for the conversion, takes the fallback like a
    // string does.
    if (!index || (other_value == -1 && PyErr_Occurred())) {
      try {
        // The error has to go before `NotImplemented` is returned, as the interpreter rejects a
        // result that arrives with an exception still set.
        clear_error_for_fallback();
      } PLOVEN_CATCH_ALL {  // an interrupt is raised on, not compared away
        set_python_error_from_current();
        return nullptr;
      }
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  // The comparison is made in the wide type. Narrowed to eight bits, 258 would become 2 and equal
  // `UntilSnapshot`.
  const bool equal = lifetime_value(self) == other_value;
  return PyBool_FromLong((op == Py_EQ) == equal);
}

PyTypeObject* create_lifetime_type() {
  static PyType_Slot slots[] = {
      {Py_tp_repr, reinterpret_cast<void*>(&lifetime_repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&lifetime_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
      {Py_nb_int, reinterpret_cast<void*>(&lifetime_int)},
      {Py_tp_doc, const_cast<char*>(
                      "Lifetime policy for a single session-ref entry.\n\n"
                      "- `UntilContextDrop` (0): purged when the registry-owning context is dropped; the lifetime\n"
                      "  of every entry created without an explicit one.\n"
                      "- `UntilExplicitDrop` (1): never purged automatically; only `remove` (or `drain`) takes it\n"
                      "  out.\n"
                      "- `UntilSnapshot` (2): purged the next time a snapshot walks the registry.\n"
                      "- `UntilParentFinish` (3): purged only when the registry-owning context (in a parent and\n"
                      "  child workflow, the parent's) is dropped.")},
      {0, nullptr},
  };
  // `RefLifetime()` raises TypeError, so the members set below remain the only instances; they are
  // made through `tp_alloc`, which the flag does not block. `PyObject_HashNotImplemented` above
  // also keeps them out of dict keys and sets.
  static PyType_Spec spec = {"RefLifetime", static_cast<int>(sizeof(LifetimeObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  Ref type = type_from_spec(spec, nullptr);
  Ref module = to_python(std::string_view("builtins"));
  // CPython takes the module from the part of the spec name before the last dot; this name has
  // none, so the attribute is set by hand.
  if (PyObject_SetAttrString(type.get(), "__module__", module.get()) < 0) throw_python_error();
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
  // Members are instances of the very type they are attached to, so they can only be added once it
  // exists, and the type must not be flagged immutable. The type's dict holds the lasting
  // reference; `member` drops its own at the end of each pass.
  for (std::size_t i = 0; i < kLifetimeNames.size(); ++i) {
    Ref member = checked(type_object->tp_alloc(type_object, 0));
    reinterpret_cast<LifetimeObject*>(member.get())->value = static_cast<std::uint8_t>(i);
    if (PyObject_SetAttrString(type.get(), kLifetimeNames[i], member.get()) < 0) throw_python_error();
  }
  return reinterpret_cast<PyTypeObject*>(type.release());
}

// Made under the interpreter lock; should Python code run during the creation (a collection) and let
// another thread in to make its own, the first stored wins and the other is dropped unseen.
std::atomic<PyTypeObject*> lifetime_type_cell{nullptr};

}  // namespace

TypeSlot& registry_key_type() { return key_slot; }

Ref wrap_registry_key(const engine::RegistryKey& key) { return new_key_object(key_slot.get(), key); }

// Returns a copy, so the key stays usable after the Python object is gone. Subclass instances pass
// the test too; `param` names the argument in the error.
engine::RegistryKey extract_registry_key(PyObject* object, const char* param) {
  if (!PyObject_TypeCheck(object, key_slot.get())) throw_not_instance(param, "RegistryKey", object);
  return key_of(object);
}

Ref registry_keys_to_list(const std::vector<engine::RegistryKey>& keys) {
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // `PyList_SET_ITEM` takes over the reference, hence `release()`. Should a later key fail to
    // wrap, the list is dropped with its remaining places null, which list deallocation accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), wrap_registry_key(keys[i]).release());
  }
  return list;
}

TypeSlot& remote_ref_descriptor_type() { return descriptor_slot; }

Ref wrap_remote_ref_descriptor(engine::RemoteRefDescriptor descriptor) {
  return new_descriptor_object(descriptor_slot.get(), std::move(descriptor));
}

engine::RemoteRefDescriptor extract_remote_ref_descriptor(PyObject* object, const char* param) {
  if (!PyObject_TypeCheck(object, descriptor_slot.get())) throw_not_instance(param, "RemoteRefDescriptor", object);
  return descriptor_of(object);
}

Ref remote_entry_to_tuple(const std::pair<engine::RegistryKey, engine::RemoteRefDescriptor>& entry) {
  Ref key = wrap_registry_key(entry.first);
  Ref descriptor = wrap_remote_ref_descriptor(entry.second);
  // `PyTuple_Pack` adds references of its own, so unlike in the list above both Refs keep theirs
  // and drop them on return.
  return checked(PyTuple_Pack(2, key.get(), descriptor.get()));
}

// The result is borrowed: the cell keeps the one lasting reference, and callers must not release
// it. The acquiring load pairs with the exchange below, so whoever sees the pointer also sees the
// type with its members filled in.
PyTypeObject* ref_lifetime_type() {
  if (PyTypeObject* type = lifetime_type_cell.load(std::memory_order_acquire)) return type;
  PyTypeObject* created = create_lifetime_type();
  PyTypeObject* expected = nullptr;
  if (lifetime_type_cell.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) return created;
  Py_DECREF(created);
  // A failed exchange has written the stored pointer into `expected`, so this is the winner's
  // type, not null.
  return expected;
}

Ref ref_lifetime_member(engine::RefLifetime lifetime) {
  const auto index = static_cast<std::size_t>(lifetime);
  // Tested before the array is touched; a bad value here is a broken engine enumerator, not user
  // input, so it ends in `fatal` and not in a Python exception. The value 2 yields the attribute
  // `UntilSnapshot`, the same object Python code reads from the class.
  if (index >= kLifetimeNames.size()) fatal("a RefLifetime outside 0..3");
  return checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(ref_lifetime_type()), kLifetimeNames[index]));
}

}  // namespace ploven::py
