#pragma once
// Declarative Python classes over engine records. A class states once its name, its docstring, how it
// is constructed, and its fields (Python name, engine member, default, docstring); from that come the
// constructor (text signature, CPython-worded argument errors, defaults from the record's own member
// initialisers), the attributes (read-only, or writable where a field says so), the repr, and value
// equality when asked for. Objects have no instance dict and cannot be subclassed. Interpreter lock held
// throughout.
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
// Field values convert through `PyConv<T>` (specialised below for texts, paths, numbers, booleans, JSON
// values, optionals and lists, by each class for its own record with `InstanceConv`, and for the values
// an enumeration names with `EnumConv`), which also
// gives each field's stub types, so the stub records of fields and generated constructors need no
// writing; `stub` adds those of the class's other members. Fields whose
// conversion runs Python code (JSON values) are converted after the others, so that a plain argument
// error is reported first.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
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
#include "python/bind/fastcall_args.h"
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

/// A file-system path: given as a str only (no `os.PathLike`), read back as its text.
template <>
struct PyConv<std::filesystem::path> {
  static std::filesystem::path from_py(PyObject* value, ArgName where) { return extract_string(value, where); }
  static Ref to_py(const std::filesystem::path& value) { return to_python(std::string_view(value.native())); }
  static stub::Type stub_argument() { return stub::str(); }
  static stub::Type stub_value() { return stub::str(); }
};

/// A bool argument: a bool or NumPy's boolean scalar.
bool bool_argument(PyObject* value, ArgName where);

template <>
struct PyConv<bool> {
  static bool from_py(PyObject* value, ArgName where) { return bool_argument(value, where); }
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

/// An int, or any object with `__index__`, within [0, max]: TypeError for None and floats (the
/// interpreter's own message after the prefix); OverflowError "out of range
/// integral type conversion attempted" beyond the range (the interpreter's own OverflowError past the
/// signed 64-bit range; for 64-bit fields, the interpreter's unsigned one).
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
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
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
  static Ref to_py(T&& value) { return wrap(Slot.get(), std::make_shared<T>(std::move(value))); }
  static stub::Type stub_argument() { return stub::own(Name.value); }
  static stub::Type stub_value() { return stub::own(Name.value); }
};

/// The conversion of a value that a Python enumeration names: one of its members (TypeError naming the
/// argument for anything else, None included), and the member of a value.
template <class E, EnumSlot& Slot, ClassName Name>
struct EnumConv {
  static E from_py(PyObject* value, ArgName where) { return static_cast<E>(Slot.value_of(value, where)); }
  static Ref to_py(E value) { return Slot.member(static_cast<std::int64_t>(value)); }
  static stub::Type stub_argument() { return stub::own(Name.value); }
  static stub::Type stub_value() { return stub::own(Name.value); }
};

/// The value held by an instance of a record class.
template <class T>
const T& value_of(PyObject* self) {
  return *reinterpret_cast<Instance<T>*>(self)->value;
}
template <class T>
T& mutable_value_of(PyObject* self) {
  return *reinterpret_cast<Instance<T>*>(self)->value;
}

// ---- repr notation ----

/// The repr notation of field values: texts quoted with escapes, optionals as None or Some(...),
/// booleans as true or false, floats in their shortest form with a fraction ("3.0", "1e16").
void append_repr(std::string& out, const std::string& text);
void append_repr(std::string& out, const std::filesystem::path& path);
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

/// A field reached through a chain of members (`&Options::base, &Base::model_id`): the record it
/// starts from, the field's type, and the field itself.
template <auto First, auto... Rest>
struct MemberPath {
  using record = typename member_traits<decltype(First)>::record;
  using type = typename MemberPath<Rest...>::type;
  static auto& of(record& r) { return MemberPath<Rest...>::of(r.*First); }
  static const auto& of(const record& r) { return MemberPath<Rest...>::of(r.*First); }
};
template <auto Last>
struct MemberPath<Last> {
  using record = typename member_traits<decltype(Last)>::record;
  using type = typename member_traits<decltype(Last)>::type;
  static type& of(record& r) { return r.*Last; }
  static const type& of(const record& r) { return r.*Last; }
};

template <class T>
inline constexpr bool runs_python_v = std::is_same_v<T, codec::Json> || std::is_same_v<T, std::optional<codec::Json>>;

/// One field of a record class: an attribute (read-only or writable), a constructor parameter, or both.
template <class R>
struct FieldDef {
  const char* name;
  const char* doc = nullptr;
  Ref (*get)(const R&) = nullptr;
  /// The constructor's conversion; nullptr: not a constructor parameter.
  void (*set)(R&, PyObject*, ArgName) = nullptr;
  /// The default as the text signature shows it ("None", "0", "True"); nullptr: required.
  const char* default_text = nullptr;
  /// Converted after the plain fields (the conversion runs Python code).
  bool late = false;
  /// The stub types of the attribute's value, of the constructor argument and of an assigned value.
  stub::Type value_stub = {};
  stub::Type argument_stub = {};
  stub::Type assigned_stub = {};
  /// The attribute's setter; nullptr: the attribute is read-only.
  void (*assign)(R&, PyObject*, ArgName) = nullptr;
  /// A constructor argument of None counts as omitted: the field keeps its default.
  bool none_keeps_default = false;

  /// The same field with a default (the record's own member initialiser is the value).
  FieldDef or_default(const char* text) const { return with(&FieldDef::default_text, text); }
  /// An attribute only, not a constructor parameter.
  FieldDef read_only() const { return with(&FieldDef::set, nullptr); }
  /// A constructor parameter only, not an attribute.
  FieldDef constructor_only() const { return with(&FieldDef::get, nullptr); }
  /// A writable attribute that converts the value it is given as the constructor does.
  FieldDef writable() const { return with(&FieldDef::assign, set); }
  /// A setting that may be left out: a writable attribute whose constructor default is None.
  FieldDef optional_setting() const { return or_default("None").writable(); }
  /// A constructor argument converted by `convert` (its stub type `argument`) instead of the attribute's
  /// conversion; a writable attribute keeps its own.
  FieldDef constructed_by(void (*convert)(R&, PyObject*, ArgName), stub::Type argument) const {
    return with(&FieldDef::set, convert).with(&FieldDef::argument_stub, std::move(argument));
  }
  /// The constructor's default is `text`, and None given for it means the same (a field that is never
  /// unset, such as one member of an enumeration).
  FieldDef none_means_default(const char* text) const {
    return or_default(text)
        .with(&FieldDef::none_keeps_default, true)
        .with(&FieldDef::argument_stub, stub::optional(argument_stub));
  }
  /// Converted after the other constructor arguments, so that their errors come first.
  FieldDef converted_last() const { return with(&FieldDef::late, true); }

 private:
  template <class M, class V>
  FieldDef with(M FieldDef::*member, V value) const {
    FieldDef copy = *this;
    copy.*member = std::move(value);
    return copy;
  }
};

template <auto... Path>
Ref get_member(const typename MemberPath<Path...>::record& record) {
  return PyConv<typename MemberPath<Path...>::type>::to_py(MemberPath<Path...>::of(record));
}

template <auto... Path>
void set_member(typename MemberPath<Path...>::record& record, PyObject* value, ArgName where) {
  MemberPath<Path...>::of(record) = PyConv<typename MemberPath<Path...>::type>::from_py(value, where);
}

/// `get_member` and `set_member` through the conversion `Conv` instead of the member type's `PyConv`
/// (a field that Python sees as another type, or a constructor argument of another type).
template <class Conv, auto... Path>
Ref get_member_as(const typename MemberPath<Path...>::record& record) {
  return Conv::to_py(MemberPath<Path...>::of(record));
}
template <class Conv, auto... Path>
void set_member_as(typename MemberPath<Path...>::record& record, PyObject* value, ArgName where) {
  MemberPath<Path...>::of(record) = Conv::from_py(value, where);
}

/// A field bound to a record member (or a chain of members, for a field of a nested record): an
/// attribute and a required constructor parameter.
template <auto... Path>
FieldDef<typename MemberPath<Path...>::record> attr(const char* name, const char* doc = nullptr) {
  using T = typename MemberPath<Path...>::type;
  using Conv = PyConv<T>;
  return {name,    doc,   &get_member<Path...>, &set_member<Path...>, nullptr, runs_python_v<T>, Conv::stub_value(),
          Conv::stub_argument(), Conv::stub_argument()};
}

/// `attr` converted by `Conv`.
template <class Conv, auto... Path>
FieldDef<typename MemberPath<Path...>::record> attr_as(const char* name, const char* doc = nullptr) {
  return {name,  doc,   &get_member_as<Conv, Path...>, &set_member_as<Conv, Path...>, nullptr, false,
          Conv::stub_value(), Conv::stub_argument(), Conv::stub_argument()};
}

template <auto... Path>
void set_list_or_none(typename MemberPath<Path...>::record& record, PyObject* value, ArgName where) {
  if (value == Py_None) {
    MemberPath<Path...>::of(record).clear();
  } else {
    set_member<Path...>(record, value, where);
  }
}

/// A list field whose constructor argument may also be None, for an empty list.
template <auto... Path>
FieldDef<typename MemberPath<Path...>::record> list_attr(const char* name, const char* doc = nullptr) {
  auto field = attr<Path...>(name, doc);
  field.set = &set_list_or_none<Path...>;
  field.argument_stub = stub::optional(field.argument_stub);
  field.assigned_stub = field.argument_stub;
  return field;
}

/// One `label=value` item of a repr.
template <class R>
struct ReprPart {
  const char* label;
  void (*append)(std::string& out, const R& record);
};

template <auto... Path>
void append_member(std::string& out, const typename MemberPath<Path...>::record& record) {
  append_repr(out, MemberPath<Path...>::of(record));
}

template <auto... Path>
ReprPart<typename MemberPath<Path...>::record> repr_of(const char* label) {
  return {label, &append_member<Path...>};
}

/// How Python builds an object of the class.
enum class Construct : std::uint8_t {
  /// Not from Python: calling the class raises TypeError.
  None,
  /// Keyword arguments only: "Name(*, a, b=None)".
  KeywordOnly,
  /// Positional or keyword: "Name(a, b=None)".
  Positional,
  /// The required parameters positional or keyword, the others keyword-only: "Name(a, *, b=None)".
  RequiredPositional,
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
  /// Argument errors read "argument '<keyword>': ..."; an attribute write names its value `value_name`
  /// when set, the attribute itself otherwise.
  const char* value_name = nullptr;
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

/// Where the constructor argument of `field` comes from, for its conversion errors.
template <class R>
ArgName constructor_arg(const FieldDef<R>& field) {
  return {nullptr, field.name};
}

/// Where an attribute write's value comes from, for its conversion errors.
template <class R>
ArgName assigned_value(const RecordClass<R>& def, const FieldDef<R>& field) {
  if (def.value_name != nullptr) return {nullptr, def.value_name};
  return constructor_arg(field);
}

template <class R>
bool keyword_only(const RecordClass<R>& def, const FieldDef<R>& field) {
  return def.construct == Construct::KeywordOnly ||
         (def.construct == Construct::RequiredPositional && field.default_text != nullptr);
}

template <class R>
std::string text_signature(const RecordClass<R>& def) {
  std::string out = def.name;
  out += '(';
  bool first = true;
  bool star_written = false;
  for (const FieldDef<R>& field : def.fields) {
    if (field.set == nullptr) continue;
    if (keyword_only(def, field) && !star_written) {
      out += first ? "*" : ", *";
      first = false;
      star_written = true;
    }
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
      params.push_back({field.name, field.default_text == nullptr, keyword_only(def, field)});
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
      if (value == nullptr || field.late != late) continue;
      if (value == Py_None && field.none_keeps_default) continue;
      field.set(record, value, constructor_arg(field));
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

// Converts first, then stores: a refused value leaves the field as it was.
template <class R, const RecordClass<R>& (*Def)()>
int record_setter(PyObject* self, PyObject* value, void* closure) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  return guarded(
      [&] {
        const RecordClass<R>& def = Def();
        const auto* field = static_cast<const FieldDef<R>*>(closure);
        field->assign(mutable_value_of<R>(self), value, assigned_value(def, *field));
        return 0;
      },
      -1);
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
    if (field.get == nullptr) continue;
    // A setter that takes more than the getter gives (any sequence for a list) says so.
    if (field.assign != nullptr && field.assigned_stub.text != field.value_stub.text) {
      records.push_back(stub::attr(field.name, field.value_stub, field.assigned_stub));
    } else {
      records.push_back(stub::attr(field.name, field.value_stub));
    }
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
      s.properties.push_back({field.name, &detail::record_getter<R>,
                              field.assign != nullptr ? &detail::record_setter<R, Def> : nullptr, field.doc,
                              const_cast<void*>(static_cast<const void*>(&field))});
    }
    s.methods = def.methods;
    s.class_attributes = def.class_attributes;
    s.stub = detail::field_stubs(def);
    return s;
  }();
  return spec;
}

/// The one required argument `name` of `function`, taken from a fast call and converted by `PyConv<T>`
/// (a copy of the record; a TypeError naming the argument for anything else).
template <class T>
T one_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* function, const char* name) {
  const Param params[] = {{name}};
  const Signature signature(function, params);
  const auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<T>::from_py(bound[0], {nullptr, name});
}

}  // namespace ploven::py
