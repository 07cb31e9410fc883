/*
 * Reads a Python object graph into reader content by recursion, and builds Python objects back
 * from `codec::Json`. `convert` settles scalars itself and hands containers to `items_of` or
 * `members_of`, which call `convert` again for their elements, one level deeper. Iterating,
 * testing against an abstract class or calling `items()` can run Python code, so exceptions raised
 * in these steps go through `fail_with_python_error`.
 */
#include "python/telemetry/plain_values.h"

#include <string>
#include <utility>
#include <vector>

#include "python/bind/fastcall_args.h"
#include "python/bind/error.h"

namespace ploven::py {

namespace {

using telemetry::Content;
using telemetry::HistoryReadError;

// The outermost object is at depth 0 and the test is `depth > kMaxDepth`, so a scalar inside 128
// lists is read and one inside 129 is refused. A list that contains itself ends here too.
constexpr int kMaxDepth = 128;

// Call with a Python exception pending: `fetch` takes it from the interpreter. `type` is borrowed
// from `error`, so both tests come before the move.
[[noreturn]] void fail_with_python_error() {
  PythonError error = PythonError::fetch();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.value()));
  if (stops_the_program(type) || PyErr_GivenExceptionMatches(type, PyExc_MemoryError)) throw error;
  throw PythonContentError(std::move(error));
}

PyObject* abc_class(const char* name) {
  static PyObject* module = [] {
    PyObject* abc = PyImport_ImportModule("collections.abc");  // kept for the process
    if (abc == nullptr) throw_python_error();
    return abc;
  }();
  PyObject* cls = PyObject_GetAttrString(module, name);  // a new reference, dropped by the caller
  if (cls == nullptr) throw_python_error();
  return cls;
}

bool is_instance_of_abc(PyObject* object, const char* name) {
  const Ref cls = Ref::steal(abc_class(name));
  const int result = PyObject_IsInstance(object, cls.get());
  if (result < 0) fail_with_python_error();
  return result == 1;
}

// Tries the signed range first, then the unsigned one: 2^63 overflows upwards and becomes an
// unsigned integer, 2^64 fails both, and -2^63 - 1 gives a negative `overflow` and goes straight
// to the throw.
Content integer_content(PyObject* object) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (value == -1 && PyErr_Occurred()) fail_with_python_error();
  if (overflow == 0) return Content::integer(value);
  if (overflow > 0) {
    const unsigned long long wide = PyLong_AsUnsignedLongLong(object);
    // 2^64 - 1 equals the call's error marker, so a pending exception is what tells the two apart.
    if (!(wide == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return Content::unsigned_integer(wide);
    clear_error_for_fallback();
  }
  throw HistoryReadError("int out of range for a 64-bit integer");
}

std::string text_of(PyObject* object) {
  Py_ssize_t size = 0;
  // The size keeps embedded NUL characters. A lone surrogate has no UTF-8 form and fails here.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) fail_with_python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

Content convert(PyObject* object, Iterables iterables, int depth);

Content items_of(PyObject* iterable, Iterables iterables, int depth) {
  const Ref iterator = Ref::steal(PyObject_GetIter(iterable));
  if (!iterator) fail_with_python_error();
  std::vector<Content> items;
  while (const Ref item = Ref::steal(PyIter_Next(iterator.get()))) items.push_back(convert(item.get(), iterables, depth));
  // `PyIter_Next` returns null both at the end and on an exception; without this test a failed
  // iteration would pass as a shorter sequence.
  if (PyErr_Occurred()) fail_with_python_error();
  return Content::seq(std::move(items));
}

// The members of a dict or other mapping, from its list of items (held while they are converted:
// converting may run Python code that changes the mapping).
Content members_of(PyObject* mapping, Iterables iterables, int depth) {
  // A dict subclass is read from its stored entries even if it overrides `items()`; other mappings
  // have their `items()` called.
  const Ref items = Ref::steal(PyDict_Check(mapping) ? PyDict_Items(mapping) : PyMapping_Items(mapping));
  if (!items) fail_with_python_error();
  std::vector<std::pair<Content, Content>> members;
  members.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) throw HistoryReadError("mapping items must be pairs");
    Content key = convert(PyTuple_GET_ITEM(pair, 0), iterables, depth);
    members.emplace_back(std::move(key), convert(PyTuple_GET_ITEM(pair, 1), iterables, depth));
  }
  return Content::map(std::move(members));
}

Content convert(PyObject* object, Iterables iterables, int depth) {
  if (depth > kMaxDepth) throw HistoryReadError("recursion limit exceeded");
  if (object == Py_None) return Content::null();
  // Before the int test: bool is a subclass of int, so True would otherwise be read as 1.
  if (PyBool_Check(object)) return Content::boolean(object == Py_True);
  if (PyLong_Check(object)) return integer_content(object);
  if (PyFloat_Check(object)) return Content::floating(PyFloat_AS_DOUBLE(object));
  // str, bytes and bytearray are Sequences too and must be settled before that test: "a" has "a"
  // as its item and would recurse to the depth limit.
  if (PyUnicode_Check(object)) return Content::string(text_of(object));
  if (PyBytes_Check(object)) {
    return Content::bytes(std::string(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object))));
  }
  if (PyByteArray_Check(object)) {
    return Content::bytes(
        std::string(PyByteArray_AS_STRING(object), static_cast<std::size_t>(PyByteArray_GET_SIZE(object))));
  }
  if (PyDict_Check(object)) return members_of(object, iterables, depth + 1);
  if (PyList_Check(object) || PyTuple_Check(object) || PyAnySet_Check(object)) {
    return items_of(object, iterables, depth + 1);
  }
  if (is_instance_of_abc(object, "Sequence")) return items_of(object, iterables, depth + 1);
  if (is_instance_of_abc(object, "Mapping")) return members_of(object, iterables, depth + 1);
  // After the Mapping test, since a mapping is iterable as well and would yield just its keys. A
  // generator read here is used up.
  if (iterables == Iterables::AsArrays && is_instance_of_abc(object, "Iterable")) {
    return items_of(object, iterables, depth + 1);
  }
  return Content::unsupported(Py_TYPE(object)->tp_name);
}

}  // namespace

Content content_from_py(PyObject* object, Iterables iterables) { return convert(object, iterables, 0); }

Ref plain_json_to_py(const codec::Json& value) {
  using Kind = codec::Json::Kind;
  switch (value.kind()) {
    case Kind::Null: return none();
    case Kind::Bool: return to_python_bool(value.as_bool());
    case Kind::U64: return to_python(value.as_u64());
    case Kind::I64: return to_python(value.as_i64());
    case Kind::F64: return to_python(value.as_f64());
    case Kind::String: return to_python(std::string_view(value.as_string()));
    case Kind::Array: {
      Ref list = checked(PyList_New(static_cast<Py_ssize_t>(value.as_array().size())));
      Py_ssize_t i = 0;
      // `PyList_SET_ITEM` takes over the reference, hence `release()`. If a nested conversion
      // throws, `list` is freed with its remaining slots still null, which CPython allows.
      for (const codec::Json& item : value.as_array()) PyList_SET_ITEM(list.get(), i++, plain_json_to_py(item).release());
      return list;
    }
    case Kind::Object: {
      Ref dict = checked(PyDict_New());
      for (const auto& [key, item] : value.as_object()) {
        const Ref name = to_python(std::string_view(key));
        const Ref member = plain_json_to_py(item);
        if (PyDict_SetItem(dict.get(), name.get(), member.get()) < 0) throw_python_error();
      }
      return dict;
    }
  }
  return none();
}

}  // namespace ploven::py
