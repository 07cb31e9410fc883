#include "python/convert.h"

#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "platform/codec/base64.h"
#include "python/bind/error.h"
#include "python/byte_input.h"
#include "python/signed_pickle.h"

namespace ploven::py {
namespace {

using codec::Json;

// A strong reference for the span of one conversion step, for items borrowed from a container that the
// step's Python code may change. Cheaper than Ref: the interpreter lock is known to be held.
class Held {
 public:
  explicit Held(PyObject* object) : object_(object) { Py_INCREF(object_); }
  ~Held() { Py_DECREF(object_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  PyObject* get() const noexcept { return object_; }

 private:
  PyObject* object_;
};

[[noreturn]] void raise_now(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw_python_error();
}

// Counts the levels of arrays and objects entered; refuses the level past the limit.
class Depth {
 public:
  Depth(int& depth, const char* message) : depth_(depth) {
    if (++depth_ > kMaxConversionDepth) {
      --depth_;
      raise_now(PyExc_RecursionError, message);
    }
  }
  ~Depth() { --depth_; }
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;

 private:
  int& depth_;
};

constexpr const char* kTooDeepToJson =
    "cannot convert a value nested deeper than 127 levels to JSON (does a container contain itself?)";
constexpr const char* kTooDeepToPython = "cannot convert a JSON value nested deeper than 127 levels to Python";

// The UTF-8 text of a str, or nullopt with the encoding error pending.
std::optional<std::string_view> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

// NumPy's boolean scalar, recognised by name so that NumPy need not be imported (or even installed).
bool is_numpy_bool(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  const char* name = dot ? dot + 1 : type->tp_name;
  if (std::strcmp(name, "bool_") != 0 && std::strcmp(name, "bool") != 0) return false;
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    clear_error_for_fallback();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// Whether the integer and float tests can succeed at all: both need `__index__` or `__float__` (ints and
// floats have them). Skipping them otherwise spares two raised-and-discarded exceptions per object.
bool converts_to_number(PyTypeObject* type) {
  const PyNumberMethods* number = type->tp_as_number;
  return number != nullptr && (number->nb_index != nullptr || number->nb_float != nullptr);
}

std::string type_name_for_message(PyObject* object) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    if (auto text = utf8_of(name.get())) return std::string(*text);
  }
  clear_error_for_fallback();
  return "<unknown>";
}

Json session_ref_marker(const engine::RegistryKey& key) {
  return Json(Json::Object{{std::string(kSessionRefMarker), Json(key.to_string())}});
}

// Python objects to JSON, one conversion at a time (it carries the nesting depth).
class ToJson {
 public:
  Json value(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    // Exact built-in types first: they run no Python code and cover nearly every value.
    if (object == Py_None) return Json();
    if (type == &PyBool_Type) return Json(object == Py_True);
    if (type == &PyLong_Type) {
      int overflow = 0;
      const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
      if (overflow == 0) return Json(number);
    } else if (type == &PyFloat_Type) {
      return Json(PyFloat_AS_DOUBLE(object));
    } else if (type == &PyUnicode_Type) {
      if (auto text = utf8_of(object)) return Json(std::string(*text));
      clear_error_for_fallback();
    } else if (type == &PyList_Type) {
      return list(object);
    } else if (type == &PyDict_Type) {
      return dict(object);
    } else if (type == &PyTuple_Type) {
      return tuple(object);
    }
    return by_rules(object);
  }

  Json dict(PyObject* dict) {
    Depth level(depth_, kTooDeepToJson);
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    codec::JsonObjectBuilder members;
    members.reserve(static_cast<std::size_t>(size));
    Py_ssize_t position = 0;
    Py_ssize_t walked = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (true) {
      // Keys replaced while the size stayed the same make the walk longer than the dict.
      if (walked > size) raise_now(PyExc_RuntimeError, "dictionary keys changed during iteration");
      if (!PyDict_Next(dict, &position, &key, &item)) break;
      Held held_key(key);
      Held held_item(item);
      std::string text = key_text(held_key.get());
      members.add(std::move(text), value(held_item.get()));
      ++walked;
      if (PyDict_GET_SIZE(dict) != size) raise_now(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    Json object(std::move(members).finish());
    if (is_pickled_marker_shaped(object)) return escaped_marker(dict);
    return object;
  }

 private:
  // The order of tests for anything that is not an exact built-in type.
  Json by_rules(PyObject* object) {
    if (is_numpy_bool(Py_TYPE(object))) {
      const int truth = PyObject_IsTrue(object);
      if (truth < 0) throw_python_error();
      return Json(truth == 1);
    }
    if (converts_to_number(Py_TYPE(object))) {
      const long long number = PyLong_AsLongLong(object);
      if (number != -1 || !PyErr_Occurred()) return Json(number);
      clear_error_for_fallback();
      const double real = PyFloat_AsDouble(object);
      if (real != -1.0 || !PyErr_Occurred()) return Json(real);
      clear_error_for_fallback();
    }
    if (PyUnicode_Check(object)) {
      if (auto text = utf8_of(object)) return Json(std::string(*text));
      clear_error_for_fallback();
    }
    if (PyList_Check(object)) return list(object);
    if (PyDict_Check(object)) return dict(object);
    if (PyTuple_Check(object)) return tuple(object);
    return by_reference(object);
  }

  // Items are read from the list's storage, re-checking its length at each step: conversion runs Python
  // code (and other threads, while the registry is awaited), which may shrink the list.
  Json list(PyObject* list) {
    Depth level(depth_, kTooDeepToJson);
    const Py_ssize_t size = PyList_GET_SIZE(list);
    Json::Array items;
    items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size && i < PyList_GET_SIZE(list); ++i) {
      Held item(PyList_GET_ITEM(list, i));
      items.push_back(value(item.get()));
    }
    return Json(std::move(items));
  }

  Json tuple(PyObject* tuple) {
    Depth level(depth_, kTooDeepToJson);
    const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
    Json::Array items;
    items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) items.push_back(value(PyTuple_GET_ITEM(tuple, i)));
    return Json(std::move(items));
  }

  static std::string key_text(PyObject* key) {
    if (PyUnicode_CheckExact(key)) {
      if (auto text = utf8_of(key)) return std::string(*text);
      throw_python_error();
    }
    Ref text = checked(PyObject_Str(key));
    if (auto utf8 = utf8_of(text.get())) return std::string(*utf8);
    throw_python_error();
  }

  // A dict that would read back as a pickled-value marker (whatever its keys and values were in Python)
  // travels pickled and sealed, as the state store keeps it, so that only the module writes pickles. A
  // session-reference marker runs no code: handed back into a run, it names the live object again.
  static Json escaped_marker(PyObject* dict) {
    return Json(Json::Object{{std::string(kPickledMarker), Json(codec::base64_encode(pickle_and_seal(dict)))}});
  }

  static Json by_reference(PyObject* object) {
    auto registry = current_session_registry();
    if (!registry) {
      const std::string message = "cannot serialize `" + type_name_for_message(object) +
                                  "` to JSON outside an active workflow step. Construct the event inside a "
                                  "`@step`-decorated function so non-JSON values can be auto-routed to the "
                                  "session registry, or convert the value to a JSON-serializable form first.";
      raise_now(PyExc_TypeError, message.c_str());
    }
    return session_ref_marker(insert_object(registry, object));
  }

  int depth_ = 0;
};

// JSON values to Python objects, one conversion at a time.
class ToPython {
 public:
  ToPython(Trust trust, WideUnsigned wide) : trust_(trust), wide_(wide) {}

  Ref value(const Json& json) {
    switch (json.kind()) {
      case Json::Kind::Null: return Ref::borrow(Py_None);
      case Json::Kind::Bool: return Ref::borrow(json.as_bool() ? Py_True : Py_False);
      case Json::Kind::U64: {
        const std::uint64_t number = json.as_u64();
        if (wide_ == WideUnsigned::AsFloat &&
            number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return checked(PyFloat_FromDouble(static_cast<double>(number)));
        }
        return checked(PyLong_FromUnsignedLongLong(number));
      }
      case Json::Kind::I64: return checked(PyLong_FromLongLong(json.as_i64()));
      case Json::Kind::F64: return checked(PyFloat_FromDouble(json.as_f64()));
      case Json::Kind::String: return text(json.as_string());
      case Json::Kind::Array: return array(json.as_array());
      case Json::Kind::Object: return object(json.as_object());
    }
    return Ref::borrow(Py_None);
  }

 private:
  static Ref text(std::string_view text) {
    return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  }

  Ref array(const Json::Array& items) {
    Depth level(depth_, kTooDeepToPython);
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t index = 0;
    for (const Json& item : items) PyList_SET_ITEM(list.get(), index++, value(item).release());
    return list;
  }

  Ref object(const Json::Object& members) {
    Depth level(depth_, kTooDeepToPython);
    if (members.size() == 1) {
      if (std::optional<Ref> resolved = marker(*members.begin())) return std::move(*resolved);
    }
    Ref dict = checked(PyDict_New());
    for (const auto& [key, member] : members) {
      Ref item = value(member);
      Ref name = text(key);
      if (PyDict_SetItem(dict.get(), name.get(), item.get()) < 0) throw_python_error();
    }
    return dict;
  }

  // The object a one-member marker stands for, or nullopt when the member is an ordinary one.
  std::optional<Ref> marker(const Json::Object::value_type& member) const {
    const auto& [key, payload] = member;
    if (!payload.is_string()) return std::nullopt;
    if (key == kSessionRefMarker) return resolve_session_ref(payload.as_string());
    if (key == kPickledMarker && trust_ == Trust::Trusted) return unpickle(payload.as_string());
    return std::nullopt;
  }

  // Only a pickle sealed by this process is loaded: text that is not strict base64, and a pickle without
  // a seal that verifies under this process's key, leave the marker a plain dict.
  static std::optional<Ref> unpickle(const std::string& base64) {
    std::vector<std::uint8_t> data;
    try {
      data = codec::base64_decode_strict(base64);
    } catch (const codec::Base64Error&) {
      return std::nullopt;
    }
    const std::optional<std::span<const std::uint8_t>> pickle = verified_pickle(data);
    if (!pickle) return std::nullopt;
    return load_pickle(*pickle);
  }

  Trust trust_;
  WideUnsigned wide_;
  int depth_ = 0;
};

}  // namespace

bool is_pickled_marker_shaped(const Json& value) {
  if (!value.is_object()) return false;
  const Json::Object& members = value.as_object();
  if (members.size() != 1) return false;
  const auto& [key, member] = *members.begin();
  return member.is_string() && key == kPickledMarker;
}

Json py_to_json(PyObject* object) { return ToJson().value(object); }

Json py_dict_to_json_object(PyObject* dict) {
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "expected a dict, not %s", Py_TYPE(dict)->tp_name);
    throw_python_error();
  }
  return ToJson().dict(dict);
}

Ref json_to_py(const Json& value, Trust trust, WideUnsigned wide) { return ToPython(trust, wide).value(value); }

}  // namespace ploven::py
