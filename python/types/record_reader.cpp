/*
 * Walks one Python value as a cursor, handing its scalars, elements and members to the codec's
 * record readers. `next_` holds the value on offer, and `take_next` moves it to `held_`, where it
 * lives until the following read. Opening a container consumes the offered value and pushes a
 * frame; `next_element`, `next_key` and `next_field` then advance the top frame and put one child
 * in `next_`, and the matching end call pops it. So begin and end calls must nest, and a read
 * needs an offered value first.
 */
#include "python/types/record_reader.h"

#include <limits>

#include "platform/codec/read_errors.h"
#include "python/bind/error.h"
#include "python/convert.h"

namespace ploven::py {

namespace {

// The class `collections.abc.Mapping` (a borrowed reference kept for the process). Interpreter lock held.
PyObject* mapping_abc() {
  // Looked up on the first call only. If the import throws, the static stays uninitialized and the
  // next call tries again; `release` gives up the owning reference, so the class is never decref'd
  // at exit.
  static PyObject* mapping = [] {
    Ref module = checked(PyImport_ImportModule("collections.abc"));
    Ref type = checked(PyObject_GetAttrString(module.get(), "Mapping"));
    return type.release();
  }();
  return mapping;
}

std::string type_name(PyObject* value) { return Py_TYPE(value)->tp_name; }

// A dataclass instance or a Mapping that is not a dict.
bool is_record_like(PyObject* value) {
  // Built-in values are ruled out before any attribute lookup. PyLong_Check covers bool too, and
  // PyType_Check drops a dataclass class itself, which carries `__dataclass_fields__` just as its
  // instances do.
  if (PyDict_Check(value) || PyList_Check(value) || PyTuple_Check(value) || PyUnicode_Check(value) ||
      value == Py_None || PyLong_Check(value) || PyFloat_Check(value) || PyType_Check(value)) {
    return false;
  }
  const int dataclass = PyObject_HasAttrString(value, "__dataclass_fields__");
  if (dataclass) return true;
  const int mapping = PyObject_IsInstance(value, mapping_abc());
  if (mapping < 0) clear_error_for_fallback();
  return mapping == 1;
}

}  // namespace

std::string describe_py(PyObject* value) {
  if (value == Py_None) return std::string(codec::found::kUnit);
  // Has to come before the int check: bool is a subclass of int, so True would otherwise be
  // described as integer 1.
  if (PyBool_Check(value)) return codec::found::boolean(value == Py_True);
  if (PyLong_Check(value)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0 && !PyErr_Occurred()) return codec::found::integer(static_cast<std::int64_t>(number));
    clear_error_for_fallback();
    return "integer";
  }
  if (PyFloat_Check(value)) return codec::found::floating(PyFloat_AS_DOUBLE(value));
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text != nullptr) return codec::found::string(std::string_view(text, static_cast<std::size_t>(size)));
    clear_error_for_fallback();
    return "string";
  }
  if (PyList_Check(value) || PyTuple_Check(value)) return std::string(codec::found::kSequence);
  if (PyDict_Check(value)) return std::string(codec::found::kMap);
  // Appended in turn: g++ 12 warns falsely of `"'" + type_name(value)` (-Wrestrict, GCC PR 105651).
  std::string out = "'";
  out += type_name(value);
  out += "' object";
  return out;
}

void PyRecordReader::fail(std::string message) const { throw codec::JsonError(std::move(message), 0, 0); }

// Hands out the offered value as a borrowed pointer, good until the next call, which replaces
// `held_`. `next_` is empty afterwards, so reading twice without a new offer is refused.
PyObject* PyRecordReader::take_next() {
  // Only a caller that reads past what next_element/next_key offered gets here.
  if (!next_) fail("no value to read");
  PyObject* value = next_.get();
  // Kept alive by `held_` until the next value is taken.
  held_ = std::move(next_);
  return value;
}

void PyRecordReader::fail_invalid_type(std::string_view expected) { fail(codec::invalid_type(describe_py(take_next()), expected)); }

codec::Json PyRecordReader::read_value() {
  PyObject* value = take_next();
  try {
    return py_to_json(value);
  } catch (const PythonError& e) {
    fail(e.what());
  }
}

codec::Json PyRecordReader::read_record_value() {
  if (!next_ || !is_record_like(next_.get())) return read_value();
  // Read the record's members as a record reader would, into a plain dict.
  Ref members = Ref::steal(PyDict_New());
  if (!members) fail(PythonError::fetch().what());
  begin_record({});
  std::string key;
  while (next_key(key)) {
    if (PyDict_SetItemString(members.get(), key.c_str(), next_.get()) < 0) fail(PythonError::fetch().what());
    take_next();
  }
  end_object();
  // The dict takes the place of the consumed record, so `read_value` converts it as if it had been
  // offered. Only this outer level is rebuilt; nested values go to `py_to_json` as they are.
  next_ = std::move(members);
  return read_value();
}

void PyRecordReader::skip_value() { take_next(); }

bool PyRecordReader::next_is_string() const noexcept { return next_ && PyUnicode_Check(next_.get()); }

std::string PyRecordReader::read_string(std::string_view expected) {
  PyObject* value = take_next();
  if (!PyUnicode_Check(value)) fail(codec::invalid_type(describe_py(value), expected));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) fail(PythonError::fetch().what());
  return std::string(text, static_cast<std::size_t>(size));
}

bool PyRecordReader::read_bool(std::string_view) {
  // Runs Python's truth test, so None, 0 and an empty list read as false and a non-empty str, even
  // "false", as true. It gives -1 when `__bool__` or `__len__` raises.
  const int truth = PyObject_IsTrue(take_next());
  if (truth < 0) fail(PythonError::fetch().what());
  return truth == 1;
}

std::uint64_t PyRecordReader::read_unsigned(std::string_view expected, std::uint64_t max) {
  PyObject* value = take_next();
  // Anything with `__index__` passes, so True reads as 1; the float test refuses even a float
  // subclass that defines `__index__`.
  if (PyFloat_Check(value) || !PyIndex_Check(value)) fail(codec::invalid_type(describe_py(value), expected));
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) fail(PythonError::fetch().what());
  // A full-range counter needs the unsigned conversion: 2**63 fits here but would overflow the
  // signed path below. Negative numbers raise in Python and are refused with that error's text.
  if (max == std::numeric_limits<std::uint64_t>::max()) {
    const unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
    // All bits set is both the error mark and the valid 2**64 - 1; only a pending Python error
    // tells them apart.
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail(PythonError::fetch().what());
    return number;
  }
  // Narrower counters go through a signed 64-bit value, as the binding layer's integer extraction does.
  const long long number = PyLong_AsLongLong(index.get());
  if (number == -1 && PyErr_Occurred()) fail(PythonError::fetch().what());
  // With max 4294967295, both 4294967296 and -1 end here. A number beyond signed 64 bits has
  // already failed above with Python's own overflow text.
  if (number < 0 || static_cast<unsigned long long>(number) > max) fail("out of range integral type conversion attempted");
  return static_cast<std::uint64_t>(number);
}

std::int64_t PyRecordReader::read_signed(std::string_view expected, std::int64_t min, std::int64_t max) {
  PyObject* value = take_next();
  if (PyFloat_Check(value) || !PyIndex_Check(value)) fail(codec::invalid_type(describe_py(value), expected));
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) fail(PythonError::fetch().what());
  const long long number = PyLong_AsLongLong(index.get());
  if (number == -1 && PyErr_Occurred()) fail(PythonError::fetch().what());
  if (number < min || number > max) fail("out of range integral type conversion attempted");
  return number;
}

double PyRecordReader::read_f64(std::string_view expected) {
  PyObject* value = take_next();
  if (PyUnicode_Check(value) || value == Py_None) fail(codec::invalid_type(describe_py(value), expected));
  const double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) fail(PythonError::fetch().what());
  return number;
}

float PyRecordReader::read_f32(std::string_view expected) { return static_cast<float>(read_f64(expected)); }

bool PyRecordReader::read_null_if_present() {
  if (!next_ || next_.get() != Py_None) return false;
  take_next();
  return true;
}

void PyRecordReader::begin_array(std::string_view expected) {
  PyObject* value = take_next();
  Ref items;
  if (PyList_Check(value) || PyTuple_Check(value)) {
    items = Ref::borrow(value);
  } else if (PyAnySet_Check(value)) {
    items = Ref::steal(PySequence_List(value));  // in iteration order
  } else if (PySequence_Check(value) && !PyUnicode_Check(value) && !PyBytes_Check(value) && !PyByteArray_Check(value)) {
    // str, bytes and bytearray are sequences to Python too, but are kept out so that a text is not
    // read as a list of its characters.
    items = Ref::steal(PySequence_List(value));
  } else {
    fail(codec::invalid_type(describe_py(value), expected));
  }
  if (!items) fail(PythonError::fetch().what());
  frames_.push_back({Frame::Kind::Sequence, std::move(items), nullptr, 0});
}

bool PyRecordReader::next_element() {
  Frame& frame = frames_.back();
  PyObject* items = frame.items.get();
  // Measured on each call, because the list may be the caller's own and can change length between
  // elements.
  const Py_ssize_t size = PyList_Check(items) ? PyList_GET_SIZE(items) : PyTuple_GET_SIZE(items);
  if (frame.position >= size) return false;
  PyObject* item = PyList_Check(items) ? PyList_GET_ITEM(items, frame.position) : PyTuple_GET_ITEM(items, frame.position);
  ++frame.position;
  next_ = Ref::borrow(item);
  return true;
}

void PyRecordReader::end_array() { frames_.pop_back(); }

void PyRecordReader::open_mapping(PyObject* value, std::string_view expected) {
  if (PyDict_Check(value)) {
    // The frame needs its own reference, since `held_` moves on with the first member read. dict
    // subclasses come here too, and an overridden `items` is not called.
    frames_.push_back({Frame::Kind::Dict, Ref::borrow(value), nullptr, 0});
    return;
  }
  const int is_mapping = PyObject_IsInstance(value, mapping_abc());
  if (is_mapping < 0) fail(PythonError::fetch().what());
  if (is_mapping == 0) {
    // `begin_record` passes no expectation and gets this wording: for 5, "'int' object cannot be
    // converted to 'Mapping'".
    if (expected.empty()) fail("'" + type_name(value) + "' object cannot be converted to 'Mapping'");
    fail(codec::invalid_type(describe_py(value), expected));
  }
  Ref items = Ref::steal(PyMapping_Items(value));
  if (!items) fail(PythonError::fetch().what());
  frames_.push_back({Frame::Kind::Pairs, std::move(items), nullptr, 0});
}

void PyRecordReader::begin_object(std::string_view expected) { open_mapping(take_next(), expected); }

// The next member of the open mapping or dataclass: its key (borrowed from the frame) and, in `next_`,
// its value. False at the end.
bool PyRecordReader::next_member(PyObject*& key) {
  Frame& frame = frames_.back();
  PyObject* value = nullptr;
  switch (frame.kind) {
    case Frame::Kind::Dict:
      // `position` is the dict's own cursor, not a count. Key and value come back borrowed, and
      // keys must not be added or removed while the walk is open.
      if (!PyDict_Next(frame.items.get(), &frame.position, &key, &value)) return false;
      break;
    case Frame::Kind::Pairs: {
      if (frame.position >= PyList_GET_SIZE(frame.items.get())) return false;
      PyObject* pair = PyList_GET_ITEM(frame.items.get(), frame.position++);
      // `items()` may be user code, so the shape of each entry is checked before the unchecked
      // tuple macros run.
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) fail("mapping items must be (key, value) pairs");
      key = PyTuple_GET_ITEM(pair, 0);
      value = PyTuple_GET_ITEM(pair, 1);
      break;
    }
    case Frame::Kind::Dataclass: {
      if (frame.position >= PyList_GET_SIZE(frame.items.get())) return false;
      key = PyList_GET_ITEM(frame.items.get(), frame.position++);
      value = PyDict_GetItemWithError(frame.values.get(), key);
      if (value == nullptr) {
        if (PyErr_Occurred()) fail(PythonError::fetch().what());
        fail("dataclass field " + describe_py(key) + " is missing from the instance's __dict__");
      }
      break;
    }
    case Frame::Kind::Sequence:
      fail("no member to read");
  }
  if (!PyUnicode_Check(key)) fail("dict keys must have type str");
  next_ = Ref::borrow(value);
  return true;
}

bool PyRecordReader::next_key(std::string& key) {
  PyObject* name = nullptr;
  if (!next_member(name)) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) fail(PythonError::fetch().what());
  key.assign(text, static_cast<std::size_t>(size));
  return true;
}

void PyRecordReader::end_object() { frames_.pop_back(); }

PyRecordReader::Shape PyRecordReader::begin_record(std::string_view) {
  PyObject* value = take_next();
  if (PyDict_Check(value)) {
    open_mapping(value, {});
    return Shape::Object;
  }
  // The lookup doubles as the dataclass test. Only AttributeError means "not a dataclass"; an
  // error of another type raised by the attribute's code is passed on as a refusal.
  Ref fields = Ref::steal(PyObject_GetAttrString(value, "__dataclass_fields__"));
  if (!fields) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail(PythonError::fetch().what());
    clear_error_for_fallback();
    open_mapping(value, {});
    return Shape::Object;
  }
  Ref values = Ref::steal(PyObject_GetAttrString(value, "__dict__"));
  if (!values) fail(PythonError::fetch().what());
  // Stops a dataclass class given in place of an instance: its `__dict__` is a mappingproxy, not a
  // dict.
  if (!PyDict_Check(fields.get()) || !PyDict_Check(values.get())) {
    fail("a dataclass instance needs dicts in __dataclass_fields__ and __dict__");
  }
  // Fixes the order of members to that of `__dataclass_fields__`; other entries of the instance's
  // `__dict__` are never looked up.
  Ref names = Ref::steal(PyDict_Keys(fields.get()));
  if (!names) fail(PythonError::fetch().what());
  frames_.push_back({Frame::Kind::Dataclass, std::move(names), std::move(values), 0});
  return Shape::Object;
}

bool PyRecordReader::next_field(std::span<const std::string_view> names, int& index) {
  PyObject* key = nullptr;
  if (!next_member(key)) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (text == nullptr) fail(PythonError::fetch().what());
  const std::string_view name(text, static_cast<std::size_t>(size));
  // -1 marks a name the record does not list; the call still returns true with the value offered,
  // so the caller decides. For names {"a", "b"}, key "b" gives 1 and "c" gives -1.
  index = -1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = static_cast<int>(i);
      break;
    }
  }
  return true;
}

void PyRecordReader::fail_duplicate(std::string_view name) const { fail(codec::duplicate_field(name)); }
void PyRecordReader::fail_missing(std::string_view name) const { fail(codec::missing_field(name)); }
void PyRecordReader::fail_too_short(std::size_t present, std::string_view expected) const {
  fail(codec::invalid_length(present, expected));
}

}  // namespace ploven::py
