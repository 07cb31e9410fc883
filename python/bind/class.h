#pragma once
// Declarative Python classes: a static class spec becomes a type object through PyType_FromSpec
// on first request and is reused for the rest of the process. Instances hold a std::shared_ptr to
// their engine object, and a borrow flag for methods that need exclusive use.

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "python/bind/fastcall_args.h"
#include "python/bind/error.h"
#include "python/bind/gil.h"
#include "python/bind/ref.h"
#include "python/bind/stub.h"

namespace ploven::py {

/// The description of one class, owned by the area that defines it. Method and property tables
/// need no terminating entry.
struct ClassSpec {
  /// Type name: the bare class name, or "ploven.Name" to qualify `__module__` with the module.
  const char* name = nullptr;
  /// Docstring; starts with "Name(params)\n--\n\n" when Python can construct the class.
  const char* doc = nullptr;
  /// Size of the instance struct (see `Instance`); 0 for the base's size.
  int basicsize = 0;
  /// Extra type flags (Py_TPFLAGS_DEFAULT is always set).
  unsigned flags = 0;
  /// Slots other than doc, methods, getset and base; a class without Py_tp_new cannot be
  /// instantiated from Python ("cannot create 'X' instances").
  std::vector<PyType_Slot> slots;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> properties;
  /// Getter of the base class; nullptr for `object`.
  PyObject* (*base)() = nullptr;
  /// Sets class attributes on the new type; throws `PythonError` on failure.
  void (*class_attributes)(PyObject* type) = nullptr;
  /// The type-stub records of the class: one per constructor, method, property, slot and class
  /// attribute that Python sees (python/bind/stub.h). The stub generator refuses a class whose
  /// public member has no record.
  stub::Records stub;
};

/// PyType_FromSpecWithBases (`base` may be null), without CPython 3.11's DeprecationWarning for a
/// bare type name: such types report "builtins" as their module on purpose. Throws PythonError.
Ref type_from_spec(PyType_Spec& type_spec, PyObject* base);

/// One process-wide type object made from a spec on first request. Thread-safe: filled at most
/// once; a racing creator's type is dropped in favour of the first stored.
class TypeSlot {
 public:
  explicit constexpr TypeSlot(const ClassSpec& (*spec)()) : spec_(spec) {}

  /// The type object (a borrowed reference that lives for the process). On failure throws the
  /// RuntimeError "An error occurred while initializing class <name>" with the cause attached.
  PyTypeObject* get();
  /// `get` where no error can be reported: a failure goes to the unraisable hook and ends the
  /// process with "failed to create type object for `<name>`".
  PyTypeObject* get_or_abort();
  /// The spec the type is made from.
  const ClassSpec& spec() const { return spec_(); }

 private:
  const ClassSpec& (*spec_)();
  std::atomic<PyTypeObject*> type_{nullptr};
};

/// Borrow state of one instance: many shared uses or one exclusive use. Interpreter lock held.
class BorrowFlag {
 public:
  /// RAII use of an object: shared unless `exclusive`. Raises RuntimeError "Already mutably
  /// borrowed" (shared use during an exclusive one) or "Already borrowed" (exclusive use during
  /// any other), thrown as PythonError.
  class Guard {
   public:
    Guard(BorrowFlag& flag, bool exclusive);
    Guard(Guard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)), exclusive_(other.exclusive_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    BorrowFlag* flag_;
    bool exclusive_;
  };

  /// Whether an exclusive use is under way (a reader would fail).
  bool exclusively_borrowed() const noexcept { return state_ < 0; }

 private:
  friend class Guard;
  Py_ssize_t state_ = 0;  // > 0: shared uses; -1: one exclusive use
};

/// The layout of an instance that wraps an engine object of type T.
template <class T>
struct Instance {
  PyObject_HEAD
  std::shared_ptr<T> value;
  BorrowFlag borrow;
};

/// A new instance of `type` holding `value`.
template <class T>
Ref wrap(PyTypeObject* type, std::shared_ptr<T> value) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) throw_python_error();
  auto* instance = reinterpret_cast<Instance<T>*>(object);
  new (&instance->value) std::shared_ptr<T>(std::move(value));
  new (&instance->borrow) BorrowFlag();
  return Ref::steal(object);
}

/// The instance behind `object` when it is of `type` (or a subclass), else nullptr.
template <class T>
Instance<T>* instance_of(PyObject* object, PyTypeObject* type) {
  if (!PyObject_TypeCheck(object, type)) return nullptr;
  return reinterpret_cast<Instance<T>*>(object);
}

/// The instance behind `object`, or a TypeError naming the argument (thrown as PythonError).
template <class T>
Instance<T>& expect_instance(PyObject* object, PyTypeObject* type, ArgName where) {
  Instance<T>* instance = instance_of<T>(object, type);
  if (instance == nullptr) throw_wrong_type(where, type->tp_name, object);
  return *instance;
}

/// The tp_dealloc of `Instance<T>`: drops the engine object, then the memory.
template <class T>
void instance_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (type->tp_flags & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(object);
  auto* instance = reinterpret_cast<Instance<T>*>(object);
  instance->value.~shared_ptr<T>();
  instance->borrow.~BorrowFlag();
  type->tp_free(object);
  Py_DECREF(type);
}

/// The tp_dealloc of an `Instance<T>` over a local engine (weights, worker threads): the instance goes
/// as with `instance_dealloc`, but when it held the last reference to the engine, the engine is dropped
/// with the interpreter lock released, so that its destructor (freeing the weights, joining the
/// threads) holds up no other Python thread. References to Python objects that the engine held are
/// queued by `Ref` and released once the lock is back. While the interpreter shuts down, the thread
/// that shuts it down keeps the lock: no other thread may take it any more, and neither could this one.
template <class T>
void engine_instance_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (type->tp_flags & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(object);
  auto* instance = reinterpret_cast<Instance<T>*>(object);
  std::shared_ptr<T> engine = std::move(instance->value);
  instance->value.~shared_ptr<T>();
  instance->borrow.~BorrowFlag();
  type->tp_free(object);
  Py_DECREF(type);
  if (engine.use_count() == 1 && !interpreter_finalizing()) {
    const GilRelease unlocked;
    engine.reset();
  }
}

/// A spec of a class whose instances are `Object` structs: its size filled in; the slots that the class
/// gives lay out and free them.
template <class Object>
ClassSpec object_spec(const char* name, const char* doc, unsigned flags = 0) {
  ClassSpec spec;
  spec.name = name;
  spec.doc = doc;
  spec.basicsize = static_cast<int>(sizeof(Object));
  spec.flags = flags;
  return spec;
}

/// A spec with the layout and deallocation of `Instance<T>` filled in.
template <class T>
ClassSpec instance_spec(const char* name, const char* doc) {
  ClassSpec spec;
  spec.name = name;
  spec.doc = doc;
  spec.basicsize = static_cast<int>(sizeof(Instance<T>));
  spec.slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<T>)});
  return spec;
}

/// `instance_spec` for a class over a local engine: the last reference to the engine is dropped with
/// the interpreter lock released (`engine_instance_dealloc`).
template <class T>
ClassSpec engine_instance_spec(const char* name, const char* doc) {
  ClassSpec spec = instance_spec<T>(name, doc);
  spec.slots.back() = {Py_tp_dealloc, reinterpret_cast<void*>(&engine_instance_dealloc<T>)};
  return spec;
}

/// Function-pointer shapes of method bodies; each returns a new value or throws.
using FastBody = Ref (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using NoArgsBody = Ref (*)(PyObject* self);
using GetterBody = Ref (*)(PyObject* self);
/// A constructor body: receives the call's positional tuple and keyword dict (either may be null).
using NewBody = Ref (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);

/// Entry points for the interpreter around a body: drain queued releases, run it, and turn a
/// thrown C++ exception into the Python exception.
template <FastBody Body>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  drain_pending_releases();
  return guarded([&] { return Body(self, args, nargs, kwnames).release(); }, static_cast<PyObject*>(nullptr));
}
template <NoArgsBody Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  drain_pending_releases();
  return guarded([&] { return Body(self).release(); }, static_cast<PyObject*>(nullptr));
}
/// A one-argument slot (tp_repr, am_anext, ...) around a body.
template <NoArgsBody Body>
PyObject* unary_entry(PyObject* self) {
  drain_pending_releases();
  return guarded([&] { return Body(self).release(); }, static_cast<PyObject*>(nullptr));
}
template <GetterBody Body>
PyObject* getter_entry(PyObject* self, void*) {
  return guarded([&] { return Body(self).release(); }, static_cast<PyObject*>(nullptr));
}

template <NewBody Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  drain_pending_releases();
  return guarded([&] { return Body(type, args, kwargs).release(); }, static_cast<PyObject*>(nullptr));
}
/// The Py_tp_new slot of a constructor body.
template <NewBody Body>
PyType_Slot constructor() {
  return {Py_tp_new, reinterpret_cast<void*>(&new_entry<Body>)};
}

/// A fast-call method or function; `doc` starts with its text signature, e.g.
/// "get($self, key, default=None)\n--\n\n..." ("$module" for module functions).
template <FastBody Body>
constexpr PyMethodDef method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<Body>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
/// A method or function that takes no arguments (the interpreter raises the argument error).
template <NoArgsBody Body>
constexpr PyMethodDef noargs_method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(&noargs_entry<Body>), METH_NOARGS, doc};
}
/// `definition` put in the class's dictionary over the wrapper of the slot of that name, which keeps
/// its own docstring otherwise.
constexpr PyMethodDef coexisting(PyMethodDef definition) {
  definition.ml_flags |= METH_COEXIST;
  return definition;
}
/// A read-only property.
template <GetterBody Body>
constexpr PyGetSetDef property(const char* name, const char* doc = nullptr) {
  return {name, &getter_entry<Body>, nullptr, doc, nullptr};
}

/// A setter body: receives the new value (never nullptr: deleting is refused before it runs).
using SetterBody = void (*)(PyObject* self, PyObject* value);
template <SetterBody Body>
int setter_entry(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  return guarded(
      [&] {
        Body(self, value);
        return 0;
      },
      -1);
}
/// A read-write property.
template <GetterBody Get, SetterBody Set>
constexpr PyGetSetDef property(const char* name, const char* doc = nullptr) {
  return {name, &getter_entry<Get>, &setter_entry<Set>, doc, nullptr};
}

/// A simple enumeration: a class whose members are its class attributes, each an instance with an
/// integer value; `repr` is "Name.Member", members compare equal to themselves, hash and convert
/// with `int()`. No constructor.
struct EnumMember {
  const char* name;
  std::int64_t value;
};
struct EnumSpec {
  const char* name;
  const char* doc;
  std::vector<EnumMember> members;
  /// Members also compare equal to an integer of their value (`Member == 2`, also a bool or an object
  /// with `__index__`); such an enumeration defines equality without a hash, so its members are
  /// unhashable.
  bool equals_int = false;
  /// Members of the class beyond the enumeration protocol (stub records in `stub`, one per method and
  /// property); method bodies read a member's value with `enum_value`.
  std::vector<PyMethodDef> methods = {};
  std::vector<PyGetSetDef> properties = {};
  /// A repr other than "Name.Member", and a str other than the repr.
  reprfunc repr = nullptr;
  reprfunc str = nullptr;
  stub::Records stub = {};
};

/// The integer value of a member of an enumeration made from an `EnumSpec` (the receiver of its
/// methods).
std::int64_t enum_value(PyObject* member) noexcept;

/// The `tp_richcompare` of a value that equals its own kind by value and an integer of its value (an int,
/// a bool or an object with `__index__`, not a float): `value` is `self`'s, `value_of` reads another
/// instance of `self`'s type. Anything else, an integer beyond 64 bits, a failed `__index__` and every
/// ordering give NotImplemented; an interrupt raised by `__index__` (KeyboardInterrupt, SystemExit,
/// MemoryError) propagates. Lock held.
PyObject* equal_by_value(PyObject* self, PyObject* other, int op, std::int64_t value,
                         std::int64_t (*value_of)(PyObject* same_type));

/// The process-wide type object of an enumeration, made on first request. Thread-safe.
class EnumSlot {
 public:
  explicit constexpr EnumSlot(const EnumSpec& (*spec)()) : spec_(spec) {}

  PyTypeObject* get();
  /// The member with `value` (a new reference); throws ValueError for an unknown value.
  Ref member(std::int64_t value);
  /// The value of a member of this enumeration, or a TypeError naming the argument.
  std::int64_t value_of(PyObject* object, ArgName where);
  /// The spec the type is made from.
  const EnumSpec& spec() const { return spec_(); }

 private:
  PyTypeObject* create(const EnumSpec& spec);

  const EnumSpec& (*spec_)();
  std::atomic<PyTypeObject*> type_{nullptr};
  std::vector<Ref> members_;  // in spec order; filled before `type_` is published
};

}  // namespace ploven::py
