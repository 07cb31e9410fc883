/*
 * Builds Python type objects from class and enumeration specs on first request and keeps them for
 * the life of the process. Each slot's `get` tries an atomic load first; on a miss it creates the
 * type, stores it, and reports a failure as a RuntimeError that carries the original error as its
 * cause. An enumeration also creates its members at that point, before its type becomes visible
 * through the slot. The borrow guard and the integer-aware equality are independent helpers that
 * work on single instances.
 */
#include "python/bind/class.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "platform/core/error.h"

namespace ploven::py {
namespace {

const char* bare_name(const char* type_name) {
  const char* dot = std::strrchr(type_name, '.');
  return dot ? dot + 1 : type_name;
}

// A type keeps pointers into its method and property tables for its whole life, so the tables,
// with their terminating zero entries, are kept here until the process ends. Interpreter lock held.
template <class Def>
Def* keep_terminated(const std::vector<Def>& defs) {
  static std::deque<std::vector<Def>> kept;
  std::vector<Def>& copy = kept.emplace_back(defs);
  // The terminator has to go in before `data()` is taken, since `push_back` may move the buffer.
  // Later calls add new deque elements and leave the earlier tables where they are.
  copy.push_back(Def{});
  return copy.data();
}


// Builds the type from a spec; throws PythonError.
PyTypeObject* create_type(const ClassSpec& spec) {
  // The spec is shared and const, so the extra slots and the terminator go into a copy.
  std::vector<PyType_Slot> slots = spec.slots;
  if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (!spec.methods.empty()) slots.push_back({Py_tp_methods, keep_terminated(spec.methods)});
  if (!spec.properties.empty()) slots.push_back({Py_tp_getset, keep_terminated(spec.properties)});
  slots.push_back({0, nullptr});
  unsigned flags = Py_TPFLAGS_DEFAULT | spec.flags;
  // A class that holds an engine object and declares no constructor must not inherit `object.__new__`:
  // that would make an instance without its engine object.
  const bool declares_new = std::any_of(spec.slots.begin(), spec.slots.end(),
                                        [](const PyType_Slot& slot) { return slot.slot == Py_tp_new; });
  // A spec with a base is left alone, and so is one with basicsize 0, which takes its instance
  // size from the base.
  if (!declares_new && !spec.base && spec.basicsize != 0) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{spec.name, spec.basicsize, 0, flags, slots.data()};
  Ref base;
  if (spec.base) base = Ref::borrow(spec.base());
  Ref type = type_from_spec(type_spec, base ? base.get() : nullptr);
  if (!type) throw_python_error();
  if (std::strchr(spec.name, '.') == nullptr) {
    // A bare type name has no module part: like every such built-in type, it reports "builtins".
    Ref module = to_python(std::string_view("builtins"));
    if (PyObject_SetAttrString(type.get(), "__module__", module.get()) < 0) throw_python_error();
  }
  // Runs before the caller publishes the type, so a hook that throws leaves the slot empty and a
  // later `get` tries again.
  if (spec.class_attributes) spec.class_attributes(type.get());
  return reinterpret_cast<PyTypeObject*>(type.release());
}

// Publishes `created` unless another creator won; returns the stored type.
PyTypeObject* publish(std::atomic<PyTypeObject*>& slot, PyTypeObject* created) {
  PyTypeObject* expected = nullptr;
  // Building a type can run Python code, so two threads may both get here. If A stores first, B's
  // exchange fails and writes A's pointer into `expected`; B then drops its own type and returns
  // A's. The stored reference is never given up.
  if (slot.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) return created;
  Py_DECREF(created);
  return expected;
}

// Expects the original error to be set as the current Python error, which is why callers
// `restore()` it first. It is fetched before PyErr_Format, which would otherwise replace it.
[[noreturn]] void initialisation_failed(const char* name) {
  PythonError cause = PythonError::fetch();
  PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", bare_name(name));
  PythonError error = PythonError::fetch();
  // PyException_SetCause steals a reference, so `release()` hands one over while `cause` keeps its
  // own.
  PyException_SetCause(error.value(), Ref::borrow(cause.value()).release());
  throw error;
}

}  // namespace

// CPython 3.11 emits a DeprecationWarning for every type whose spec name has no module part. Our
// bare-named types report "builtins" on purpose, so creation runs with that warning silenced.
Ref type_from_spec(PyType_Spec& type_spec, PyObject* base) {
  if (std::strchr(type_spec.name, '.') != nullptr) {
    // A failed creation comes back as an empty Ref with the Python error still set; `create_type`
    // and `EnumSlot::create` test for that and throw.
    return Ref::steal(PyType_FromSpecWithBases(&type_spec, base));
  }
  Ref warnings = checked(PyImport_ImportModule("warnings"));
  Ref manager = checked(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  Ref entered = checked(PyObject_CallMethod(manager.get(), "__enter__", nullptr));
  // Once `__enter__` has run, `__exit__` must run too, or the filter change would outlast this
  // call. So the result is not passed through `checked`, whose throw would skip the exit; a
  // failure just skips the creation.
  Ref filtered = Ref::steal(
      PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore", PyExc_DeprecationWarning));
  PyObject* created = filtered ? PyType_FromSpecWithBases(&type_spec, base) : nullptr;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Any pending error is set aside because `__exit__` must not be called with one set. It is put
  // back afterwards; if `__exit__` itself fails, the new type and the older error are dropped and
  // the exit's error is thrown.
  PyErr_Fetch(&type, &value, &traceback);
  Ref exited = Ref::steal(PyObject_CallMethod(manager.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (!exited) {
    Py_XDECREF(created);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    throw_python_error();
  }
  PyErr_Restore(type, value, traceback);
  return Ref::steal(created);
}

PyTypeObject* TypeSlot::get() {
  // The acquire load pairs with the exchange in `publish`, so a thread that sees the pointer also
  // sees the finished type.
  if (PyTypeObject* type = type_.load(std::memory_order_acquire)) return type;
  const ClassSpec& spec = spec_();
  try {
    return publish(type_, create_type(spec));
  } catch (const PythonError& error) {
    error.restore();
    initialisation_failed(spec.name);
  }
}

PyTypeObject* TypeSlot::get_or_abort() {
  try {
    return get();
  } catch (const PythonError& error) {
    error.restore();
    // Reports and clears the restored error, so the cause is printed before the process ends.
    PyErr_WriteUnraisable(nullptr);
    fatal(std::string("failed to create type object for `") + bare_name(spec_().name) + "`");
  }
}

BorrowFlag::Guard::Guard(BorrowFlag& flag, bool exclusive) : flag_(&flag), exclusive_(exclusive) {
  if (exclusive) {
    // Any other use blocks an exclusive one. Two shared guards take the state from 0 to 2, and an
    // exclusive request then fails; once both are gone it is 0 again, and an exclusive guard sets
    // it to -1.
    if (flag.state_ != 0) {
      flag_ = nullptr;
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      throw_python_error();
    }
    flag.state_ = -1;
  } else {
    if (flag.state_ < 0) {
      flag_ = nullptr;
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      throw_python_error();
    }
    ++flag.state_;
  }
}

BorrowFlag::Guard::~Guard() {
  // A moved-from guard has a null flag, so the borrow is given back once, by the guard that holds
  // it last.
  if (flag_ == nullptr) return;
  if (exclusive_) {
    flag_->state_ = 0;
  } else {
    --flag_->state_;
  }
}

namespace {

// Both fields are plain data that own nothing, so `EnumSlot::create` lists no deallocator among
// the slots.
struct EnumInstance {
  PyObject_HEAD
  std::int64_t value;
  const char* member_name;  // static storage: the spec's
};

PyObject* enum_repr(PyObject* self) {
  const auto* member = reinterpret_cast<EnumInstance*>(self);
  // For a type named "ploven.Color" and a member "Red" this gives "Color.Red".
  return PyUnicode_FromFormat("%s.%s", bare_name(Py_TYPE(self)->tp_name), member->member_name);
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLongLong(reinterpret_cast<EnumInstance*>(self)->value); }

Py_hash_t enum_hash(PyObject* self) {
  const Py_hash_t hash = static_cast<Py_hash_t>(reinterpret_cast<EnumInstance*>(self)->value);
  // The interpreter reads a hash of -1 as an error, so value -1 hashes as -2. It then collides
  // with value -2, which equality tells apart.
  return hash == -1 ? -2 : hash;
}

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  if (Py_TYPE(other) != Py_TYPE(self) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = reinterpret_cast<EnumInstance*>(self)->value == reinterpret_cast<EnumInstance*>(other)->value;
  // For `!=` on equal values this is `false == true`, hence False; for `==` it is `true == true`.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// Equality with members and with integers by value (see `equal_by_value`).
PyObject* enum_richcompare_with_int(PyObject* self, PyObject* other, int op) {
  const auto value_of = [](PyObject* member) { return reinterpret_cast<EnumInstance*>(member)->value; };
  return equal_by_value(self, other, op, value_of(self), value_of);
}

}  // namespace

PyObject* equal_by_value(PyObject* self, PyObject* other, int op, std::int64_t value,
                         std::int64_t (*value_of)(PyObject* same_type)) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  return guarded(
      [&]() -> PyObject* {
        std::int64_t other_value = 0;
        if (Py_TYPE(other) == Py_TYPE(self)) {
          other_value = value_of(other);
        } else if (PyIndex_Check(other) && !PyFloat_Check(other)) {
          Ref number = Ref::steal(PyNumber_Index(other));
          int overflow = 0;
          const long long n = number ? PyLong_AsLongLongAndOverflow(number.get(), &overflow) : -1;
          // The -1 in `n` may be a real value, so the error indicator decides. For 2**70 no error
          // is set but `overflow` is 1, and without that test it would compare equal to a member
          // of value -1.
          const bool failed = PyErr_Occurred() != nullptr;
          if (failed) clear_error_for_fallback();  // not an integer after all
          if (failed || overflow != 0) Py_RETURN_NOTIMPLEMENTED;
          other_value = n;
        } else {
          Py_RETURN_NOTIMPLEMENTED;
        }
        return PyBool_FromLong((op == Py_EQ) == (other_value == value));
      },
      static_cast<PyObject*>(nullptr));
}

PyTypeObject* EnumSlot::get() {
  if (PyTypeObject* type = type_.load(std::memory_order_acquire)) return type;
  const EnumSpec& spec = spec_();
  try {
    return create(spec);
  } catch (const PythonError& error) {
    error.restore();
    initialisation_failed(spec.name);
  }
}

std::int64_t enum_value(PyObject* member) noexcept { return reinterpret_cast<EnumInstance*>(member)->value; }

PyTypeObject* EnumSlot::create(const EnumSpec& spec) {
  // Hash and equality switch together on `equals_int`: same-type equality goes with the value
  // hash, integer equality with a hash that raises TypeError. Keep them paired, since objects that
  // compare equal must hash alike.
  std::vector<PyType_Slot> slots = {
      {Py_tp_repr, spec.repr ? reinterpret_cast<void*>(spec.repr) : reinterpret_cast<void*>(&enum_repr)},
      {Py_tp_hash, spec.equals_int ? reinterpret_cast<void*>(&PyObject_HashNotImplemented)
                                   : reinterpret_cast<void*>(&enum_hash)},
      {Py_tp_richcompare, spec.equals_int ? reinterpret_cast<void*>(&enum_richcompare_with_int)
                                          : reinterpret_cast<void*>(&enum_richcompare)},
      {Py_nb_int, reinterpret_cast<void*>(&enum_int)},
      {Py_tp_doc, const_cast<char*>(spec.doc)},
  };
  if (spec.str) slots.push_back({Py_tp_str, reinterpret_cast<void*>(spec.str)});
  if (!spec.methods.empty()) slots.push_back({Py_tp_methods, keep_terminated(spec.methods)});
  if (!spec.properties.empty()) slots.push_back({Py_tp_getset, keep_terminated(spec.properties)});
  slots.push_back({0, nullptr});
  PyType_Spec type_spec{spec.name, static_cast<int>(sizeof(EnumInstance)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots.data()};
  Ref type = type_from_spec(type_spec, nullptr);
  if (!type) throw_python_error();
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
  if (std::strchr(spec.name, '.') == nullptr) {
    Ref module = to_python(std::string_view("builtins"));
    if (PyObject_SetAttrString(type.get(), "__module__", module.get()) < 0) throw_python_error();
  }
  std::vector<Ref> members;
  for (const EnumMember& m : spec.members) {
    // Allocates directly because the type refuses to be called. The class attribute and `members_`
    // then each hold a reference to the member.
    Ref member = checked(type_object->tp_alloc(type_object, 0));
    auto* instance = reinterpret_cast<EnumInstance*>(member.get());
    instance->value = m.value;
    instance->member_name = m.name;
    if (PyObject_SetAttrString(type.get(), m.name, member.get()) < 0) throw_python_error();
    // Keeps `members_[i]` in step with `spec.members[i]`, which `member` relies on.
    members.push_back(std::move(member));
  }
  // Only one thread holds the interpreter lock here and nothing above releases it, so the slot is
  // still empty: fill the members, then publish.
  members_ = std::move(members);
  // The release store pairs with the acquire load in `get`: whoever sees the type also sees the
  // filled `members_`. The slot keeps the reference released below, so callers get a borrowed
  // pointer.
  type_.store(type_object, std::memory_order_release);
  return reinterpret_cast<PyTypeObject*>(type.release());
}

Ref EnumSlot::member(std::int64_t value) {
  get();
  const EnumSpec& spec = spec_();
  for (size_t i = 0; i < spec.members.size(); ++i) {
    // With values 10, 20 and 30, asking for 20 matches at index 1 and returns a new reference to
    // `members_[1]`. If two members share a value, the first in the spec wins.
    if (spec.members[i].value == value) return members_[i].clone();
  }
  PyErr_Format(PyExc_ValueError, "%s has no member with value %lld", bare_name(spec.name),
               static_cast<long long>(value));
  throw_python_error();
}

std::int64_t EnumSlot::value_of(PyObject* object, ArgName where) {
  PyTypeObject* type = get();
  // Demands the exact type before the cast, so a plain integer is refused even when the
  // enumeration compares equal to integers.
  if (Py_TYPE(object) != type) throw_wrong_type(where, type->tp_name, object);
  return reinterpret_cast<EnumInstance*>(object)->value;
}

}  // namespace ploven::py
