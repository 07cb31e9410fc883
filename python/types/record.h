#pragma once
// Declarative Python classes over engine records. A class states once its name, its docstring, how it
// is constructed, and its fields (Python name, engine member, default, docstring); from that come the
// constructor (text signature, CPython-worded argument errors, defaults from the record's own member
// initialisers), the read-only attributes, the repr, and value equality when asked for. Objects are
// immutable values: no instance dict, no setters, not subclassable. Interpreter lock held throughout.
//
//   const RecordClass<Citation>& citation_class() {
//     static const RecordClass<Citation> c{
//         .name = "Citation", .doc = "A web/document citation ...", .construct = Construct::KeywordOnly,
//         .fields = {attr<&Citation::url>("url", "The cited URL."),
//                    attr<&Citation::title>("title", "Optional title ...").or_default("None")},
//         .repr = {repr_of<&Citation::url>("url"), repr_of<&Citation::title>("title")}};
//     return c;
//   }
//   TypeSlot citation_type(&record_class_spec<Citation, citation_class>);
//
// Field values convert through `PyConv<T>` (specialised below for texts, numbers, booleans, JSON
// values, optionals and lists, and by each class for its own record with `InstanceConv`), which also
// gives each field's stub types, so the stub records of fields and generated constructors need no
// writing; `stub` adds those of the class's other members. Fields whose
// conversion runs Python code (JSON values) are converted after the others, so that a plain argument
// error is reported first.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/codec/float_text.h"
#include "platform/codec/json.h"
#include "platform/codec/text.h"
#include "python/bind/args.h"
#include "python/bind/class.h"
#include "python/bind/stub.h"
#include "python/convert.h"

namespace ploven::py {

// ---- conversions ----

/// Conversion of one engine field type: `from_py(value, where)` for constructor arguments (TypeError
/// naming the argument) and `to_py(value)` for attribute reads (a new object on every read).
template <class T>
struct PyConv;

template <>
struct PyConv<std::string> {
  static std::string from_py(PyObject* value, ArgName where) { return extract_string(value, where); }
  static Ref to_py(const std::string& value) { return to_python(std::string_view(value)); }
  static stub::Type stub_argument() { return stub::str(); }
  static stub::Type stub_value() { return stub::str(); }
};

/// The binding layer's boolean: a bool, nothing else.
template <>
struct PyConv<bool> {
  static bool from_py(PyObject* value, ArgName where) { return extract_bool(value, where); }
  static Ref to_py(bool value) { return to_python_bool(value); }
  static stub::Type stub_argument() { return stub::boolean(); }
  static stub::Type stub_value() { return stub::boolean(); }
};

/// Anything `float()` takes: float, int, bool, objects with `__float__` or `__index__`.
double float_argument(PyObject* value, ArgName where);

template <>
struct PyConv<double> {
  static double from_py(PyObject* value, ArgName where) { return float_argument(value, where); }
  static Ref to_py(double value) { return to_python(value); }
  static stub::Type stub_argument() { return stub::floating(); }
  static stub::Type stub_value() { return stub::floating(); }
};

/// Narrowed to the nearest 32-bit float; read back widened.
template <>
struct PyConv<float> {
  static float from_py(PyObject* value, ArgName where) { return static_cast<float>(float_argument(value, where)); }
  static Ref to_py(float value) { return to_python(static_cast<double>(value)); }
  static stub::Type stub_argument() { return stub::floating(); }
  static stub::Type stub_value() { return stub::floating(); }
};

/// An int, or any object with `__index__`, within [0, max]: TypeError for None and floats;
/// OverflowError "out of range integral type conversion attempted" beyond the range (the interpreter's
/// own OverflowError past the signed 64-bit range; for 64-bit fields, the interpreter's unsigned one).
std::uint64_t index_argument(PyObject* value, ArgName where, std::uint64_t max);

template <class T>
  requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
struct PyConv<T> {
  static T from_py(PyObject* value, ArgName where) {
    return static_cast<T>(index_argument(value, where, std::numeric_limits<T>::max()));
  }
  static Ref to_py(T value) { return to_python(static_cast<std::uint64_t>(value)); }
  static stub::Type stub_argument() { return stub::integer(); }
  static stub::Type stub_value() { return stub::integer(); }
};

/// Through `py_to_json` (its errors pass unchanged) and back through `json_to_py` as untrusted data.
template <>
struct PyConv<codec::Json> {
  static codec::Json from_py(PyObject* value, ArgName) { return py_to_json(value); }
  static Ref to_py(const codec::Json& value) { return json_to_py(value, Trust::Untrusted); }
  static stub::Type stub_argument() { return stub::object(); }
  static stub::Type stub_value() { return stub::any(); }
};

/// None (or an omitted argument) is empty.
template <class T>
struct PyConv<std::optional<T>> {
  static std::optional<T> from_py(PyObject* value, ArgName where) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return PyConv<T>::from_py(value, where);
  }
  static Ref to_py(const std::optional<T>& value) { return value ? PyConv<T>::to_py(*value) : none(); }
  static stub::Type stub_argument() { return stub::optional(PyConv<T>::stub_argument()); }
  static stub::Type stub_value() { return stub::optional(PyConv<T>::stub_value()); }
};

/// Any sequence but a str; read back as a new list.
template <class T>
struct PyConv<std::vector<T>> {
  static std::vector<T> from_py(PyObject* value, ArgName where) {
    std::vector<Ref> items = extract_sequence(value, where);
    std::vector<T> out;
    out.reserve(items.size());
    for (const Ref& item : items) out.push_back(PyConv<T>::from_py(item.get(), where));
    return out;
  }
  static Ref to_py(const std::vector<T>& values) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) throw_python_error();
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyConv<T>::to_py(values[i]).release());
    }
    return list;
  }
  static stub::Type stub_argument() { return stub::sequence(PyConv<T>::stub_argument()); }
  static stub::Type stub_value() { return stub::list(PyConv<T>::stub_value()); }
};

/// A class name as a template argument ("ChatMessage").
template <std::size_t N>
struct ClassName {
  constexpr ClassName(const char (&text)[N]) { std::copy_n(text, N, value); }
  char value[N];
};

/// The conversion of a record that has a Python class of its own: an instance of that class (its value
/// copied), and a new instance around a copy.
template <class T, TypeSlot& Slot, ClassName Name>
struct InstanceConv {
  static T from_py(PyObject* value, ArgName where) { return *expect_instance<T>(value, Slot.get(), where).value; }
  static Ref to_py(const T& value) { return wrap(Slot.get(), std::make_shared<T>(value)); }
  static stub::Type stub_argument() { return stub::own(Name.value); }
  static stub::Type stub_value() { return stub::own(Name.value); }
};

/// The value held by an instance of a record class.
template <class T>
const T& value_of(PyObject* self) {
  return *reinterpret_cast<Instance<T>*>(self)->value;
}

// ---- repr notation ----

/// The repr notation of field values: texts quoted with escapes, optionals as None or Some(...),
/// booleans as true or false, floats in their shortest form with a fraction ("3.0", "1e16").
void append_repr(std::string& out, const std::string& text);
void append_repr(std::string& out, bool flag);
void append_repr(std::string& out, double number);
void append_repr(std::string& out, float number);
template <class T>
  requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
void append_repr(std::string& out, T number) {
  out += std::to_string(number);
}
template <class T>
void append_repr(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_repr(out, *value);
  out += ')';
}

// ---- class definitions ----

template <class Member>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
  using record = R;
  using type = T;
};

template <class T>
inline constexpr bool runs_python_v = std::is_same_v<T, codec::Json> || std::is_same_v<T, std::optional<codec::Json>>;

/// One field of a record class: a read-only attribute, a constructor parameter, or both.
template <class R>
struct FieldDef {
  const char* name;
  const char* doc = nullptr;
  Ref (*get)(const R&) = nullptr;
  void (*set)(R&, PyObject*, ArgName) = nullptr;
  /// The default as the text signature shows it ("None", "0", "True"); nullptr: required.
  const char* default_text = nullptr;
  /// Converted after the plain fields (the conversion runs Python code).
  bool late = false;
  /// The stub types of the attribute's value and of the constructor argument.
  stub::Type value_stub = {};
  stub::Type argument_stub = {};

  /// The same field with a default (the record's own member initialiser is the value).
  FieldDef or_default(const char* text) const {
    FieldDef copy = *this;
    copy.default_text = text;
    return copy;
  }
  /// An attribute only, not a constructor parameter.
  FieldDef read_only() const {
    FieldDef copy = *this;
    copy.set = nullptr;
    return copy;
  }
};

template <auto Member>
Ref get_member(const typename member_traits<decltype(Member)>::record& record) {
  return PyConv<typename member_traits<decltype(Member)>::type>::to_py(record.*Member);
}

template <auto Member>
void set_member(typename member_traits<decltype(Member)>::record& record, PyObject* value, ArgName where) {
  record.*Member = PyConv<typename member_traits<decltype(Member)>::type>::from_py(value, where);
}

/// A field bound to a record member: an attribute and a required constructor parameter.
template <auto Member>
FieldDef<typename member_traits<decltype(Member)>::record> attr(const char* name, const char* doc = nullptr) {
  using Conv = PyConv<typename member_traits<decltype(Member)>::type>;
  return {name,
          doc,
          &get_member<Member>,
          &set_member<Member>,
          nullptr,
          runs_python_v<typename member_traits<decltype(Member)>::type>,
          Conv::stub_value(),
          Conv::stub_argument()};
}

template <auto Member>
void set_list_or_none(typename member_traits<decltype(Member)>::record& record, PyObject* value, ArgName where) {
  if (value == Py_None) {
    (record.*Member).clear();
  } else {
    set_member<Member>(record, value, where);
  }
}

/// A list field whose constructor argument may also be None, for an empty list.
template <auto Member>
FieldDef<typename member_traits<decltype(Member)>::record> list_attr(const char* name, const char* doc = nullptr) {
  auto field = attr<Member>(name, doc);
  field.set = &set_list_or_none<Member>;
  field.argument_stub = stub::optional(field.argument_stub);
  return field;
}

/// One `label=value` item of a repr.
template <class R>
struct ReprPart {
  const char* label;
  void (*append)(std::string& out, const R& record);
};

template <auto Member>
void append_member(std::string& out, const typename member_traits<decltype(Member)>::record& record) {
  append_repr(out, record.*Member);
}

template <auto Member>
ReprPart<typename member_traits<decltype(Member)>::record> repr_of(const char* label) {
  return {label, &append_member<Member>};
}

/// How Python builds an object of the class.
enum class Construct : std::uint8_t {
  /// Not from Python: calling the class raises TypeError.
  None,
  /// Keyword arguments only: "Name(*, a, b=None)".
  KeywordOnly,
  /// Positional or keyword: "Name(a, b=None)".
  Positional,
};

/// An attribute computed from the record (no constructor parameter); `type` gives its stub type.
template <class R>
FieldDef<R> computed(const char* name, Ref (*get)(const R&), stub::Type type, const char* doc = nullptr) {
  return {name, doc, get, nullptr, nullptr, false, std::move(type), {}};
}

/// A Python class over engine record R. Lives for the process (type objects point into it).
template <class R>
struct RecordClass {
  const char* name = nullptr;
  /// The docstring after the text signature.
  const char* doc = nullptr;
  Construct construct = Construct::None;
  std::vector<FieldDef<R>> fields = {};
  /// A constructor of the class's own, for arguments that are no plain fields; `signature` is then its
  /// text signature ("Name(a, b=None)").
  NewBody new_body = nullptr;
  const char* signature = nullptr;
  /// "Name(label=value, ...)"; with neither `repr` nor `repr_text` the default object repr stays.
  std::vector<ReprPart<R>> repr = {};
  std::string (*repr_text)(const R&) = nullptr;
  /// `==` and `!=` compare values (R's operator==); objects then have no hash.
  bool value_equality = false;
  /// Runs after the arguments are read; throws to refuse them.
  void (*validate)(const R&) = nullptr;
  std::vector<PyMethodDef> methods = {};
  void (*class_attributes)(PyObject* type) = nullptr;
  /// The stub records of the members the fields do not give: methods, slots, class attributes, and a
  /// constructor of the class's own (`new_body`).
  stub::Records stub = {};
};

namespace detail {

template <class R>
std::string text_signature(const RecordClass<R>& def) {
  std::string out = def.name;
  out += '(';
  bool first = true;
  if (def.construct == Construct::KeywordOnly) {
    out += '*';
    first = false;
  }
  for (const FieldDef<R>& field : def.fields) {
    if (field.set == nullptr) continue;
    if (!first) out += ", ";
    first = false;
    out += field.name;
    if (field.default_text) {
      out += '=';
      out += field.default_text;
    }
  }
  return out + ")\n--\n\n";
}

template <class R>
std::vector<Param> constructor_params(const RecordClass<R>& def) {
  std::vector<Param> params;
  for (const FieldDef<R>& field : def.fields) {
    if (field.set != nullptr) {
      params.push_back({field.name, field.default_text == nullptr, def.construct == Construct::KeywordOnly});
    }
  }
  return params;
}

template <class R, const RecordClass<R>& (*Def)()>
Ref record_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const RecordClass<R>& def = Def();
  if (def.new_body) return def.new_body(type, args, kwargs);
  static const std::vector<Param> params = constructor_params(def);
  static const Signature signature(def.name, params);
  std::vector<PyObject*> bound(params.size(), nullptr);
  if (!signature.bind_tuple(args, kwargs, bound)) throw_python_error();
  R record{};
  for (const bool late : {false, true}) {
    std::size_t i = 0;
    for (const FieldDef<R>& field : def.fields) {
      if (field.set == nullptr) continue;
      PyObject* value = bound[i++];
      if (value != nullptr && field.late == late) field.set(record, value, {def.name, field.name});
    }
  }
  if (def.validate) def.validate(record);
  return wrap(type, std::make_shared<R>(std::move(record)));
}

template <class R>
PyObject* record_getter(PyObject* self, void* closure) {
  return guarded(
      [&] { return static_cast<const FieldDef<R>*>(closure)->get(value_of<R>(self)).release(); },
      static_cast<PyObject*>(nullptr));
}

template <class R, const RecordClass<R>& (*Def)()>
PyObject* record_repr(PyObject* self) {
  return guarded(
      [&] {
        const RecordClass<R>& def = Def();
        const R& value = value_of<R>(self);
        if (def.repr_text) return to_python(def.repr_text(value)).release();
        std::string out = def.name;
        out += '(';
        for (std::size_t i = 0; i < def.repr.size(); ++i) {
          if (i > 0) out += ", ";
          out += def.repr[i].label;
          out += '=';
          def.repr[i].append(out, value);
        }
        out += ')';
        return to_python(out).release();
      },
      static_cast<PyObject*>(nullptr));
}

template <class R>
PyObject* record_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = value_of<R>(self) == value_of<R>(other);
  return Ref::borrow((equal == (op == Py_EQ)) ? Py_True : Py_False).release();
}

/// The stub records the fields give (attributes, and the generated constructor), then the class's own.
template <class R>
stub::Records field_stubs(const RecordClass<R>& def) {
  stub::Records records;
  if (def.construct != Construct::None && !def.new_body) {
    std::vector<stub::Parameter> params;
    for (const FieldDef<R>& field : def.fields) {
      if (field.set != nullptr) params.push_back({field.name, field.argument_stub});
    }
    records.push_back(stub::constructor(std::move(params)));
  }
  for (const FieldDef<R>& field : def.fields) {
    if (field.get != nullptr) records.push_back(stub::attr(field.name, field.value_stub));
  }
  records.insert(records.end(), def.stub.begin(), def.stub.end());
  return records;
}

}  // namespace detail

/// The class spec of a record class (for a TypeSlot).
template <class R, const RecordClass<R>& (*Def)()>
const ClassSpec& record_class_spec() {
  static const ClassSpec spec = [] {
    const RecordClass<R>& def = Def();
    std::string head;
    if (def.new_body) {
      head = std::string(def.signature) + "\n--\n\n";
    } else if (def.construct != Construct::None) {
      head = detail::text_signature(def);
    }
    static const std::string doc = head + (def.doc ? def.doc : "");
    ClassSpec s = instance_spec<R>(def.name, doc.c_str());
    if (def.new_body || def.construct != Construct::None) {
      s.slots.push_back(constructor<detail::record_new<R, Def>>());
    } else {
      s.flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    }
    if (!def.repr.empty() || def.repr_text) {
      s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&detail::record_repr<R, Def>)});
    }
    if constexpr (std::equality_comparable<R>) {
      if (def.value_equality) {
        s.slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&detail::record_richcompare<R>)});
        s.slots.push_back({Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)});
      }
    }
    for (const FieldDef<R>& field : def.fields) {
      if (field.get == nullptr) continue;
      s.properties.push_back({field.name, &detail::record_getter<R>, nullptr, field.doc,
                              const_cast<void*>(static_cast<const void*>(&field))});
    }
    s.methods = def.methods;
    s.class_attributes = def.class_attributes;
    s.stub = detail::field_stubs(def);
    return s;
  }();
  return spec;
}

}  // namespace ploven::py
