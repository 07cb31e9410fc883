/*
 * Gives Python two immutable classes over engine values: a state value that is JSON, raw bytes or
 * native bytes, and a plain container of bytes. Static constructors convert the Python argument,
 * build the engine value and pass it to `wrap_state_value`, which puts it behind a shared pointer
 * in a new instance. Methods go the other way: they fetch the engine value from the instance and
 * convert it into a fresh Python object. Asking for the payload of the wrong variant raises
 * ValueError. Failures travel as C++ exceptions, which the representation slots stop with
 * `guarded`.
 */
#include "python/core_types/value.h"

#include <string>

#include "python/byte_input.h"
#include "python/convert.h"
#include "python/method_forms.h"
#include "python/registry.h"

namespace ploven::py {
namespace {

using engine::StateValue;

// Unchecked cast and dereference: `self` must be an instance of this very class, which the
// interpreter ensures for methods and slots. The reference is good only while the instance lives.
const engine::StateValue& state_of(PyObject* self) {
  return *reinterpret_cast<Instance<engine::StateValue>*>(self)->value;
}

const engine::BytesWrapper& bytes_of(PyObject* self) {
  return *reinterpret_cast<Instance<engine::BytesWrapper>*>(self)->value;
}

Ref new_bytes(const engine::BytesWrapper& bytes) { return to_python_bytes(bytes.bytes()); }

// Marked `noreturn` because callers rely on it: the accessors below dereference a pointer right
// after the null test, and `state_value_from_dict` ends in a handler without a return.
[[noreturn]] void raise_value_error(const std::string& message) {
  set_error_text(PyExc_ValueError, message);
  throw_python_error();
}

// Static constructors: each takes one argument, by position or by keyword.
template <const Signature& Sig>
PyObject* only_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The pointer is borrowed from the caller's argument array, which keeps it alive during the
  // call. It therefore outlasts the temporary it is taken from and must not be released.
  return bind<1>(Sig, args, nargs, kwnames)[0];
}

constexpr Param kValueParam[] = {{"value"}};
constexpr Param kDataParam[] = {{"data"}};
// These signatures are passed to `only_argument` by reference as template arguments, which
// requires objects with static storage, not locals.
constexpr Signature kJsonSignature("StateValue.json", kValueParam);
constexpr Signature kBytesSignature("StateValue.bytes", kDataParam);
constexpr Signature kNativeSignature("StateValue.native", kDataParam);
constexpr Signature kFromDictSignature("StateValue.from_dict", kValueParam);
constexpr Signature kBytesWrapperSignature("BytesWrapper", kDataParam);

Ref state_value_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* value = only_argument<kJsonSignature>(args, nargs, kwnames);
  return wrap_state_value(StateValue::json(py_to_json(value)));
}

Ref state_value_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* data = only_argument<kBytesSignature>(args, nargs, kwnames);
  return wrap_state_value(
      StateValue::bytes(engine::BytesWrapper(extract_byte_input(data, {"StateValue.bytes", "data"}))));
}

// Takes the same input as `state_value_bytes` and differs only in the variant it sets. The data is
// not examined here, so bytes that are no pickle are accepted as well.
Ref state_value_native(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* data = only_argument<kNativeSignature>(args, nargs, kwnames);
  return wrap_state_value(
      StateValue::native(engine::BytesWrapper(extract_byte_input(data, {"StateValue.native", "data"}))));
}

Ref state_value_from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* value = only_argument<kFromDictSignature>(args, nargs, kwnames);
  if (!PyDict_Check(value)) throw_wrong_type({"StateValue.from_dict", "value"}, "dict", value);
  // Stands outside the `try` so that a failed conversion of the dict keeps its own exception. Only
  // a dict that converts but does not describe a state value becomes the ValueError below.
  const codec::Json serialized = py_dict_to_json_object(value);
  try {
    return wrap_state_value(engine::state_value_from_json(serialized));
  } catch (const engine::StateValueError& error) {
    raise_value_error(std::string("invalid StateValue dict: ") + error.what());
  }
}

Ref state_value_kind(PyObject* self) { return to_python(state_of(self).kind_text()); }

// The kind is a template argument because a method without arguments has no other way to receive
// it; each of the three `is_` methods is its own instantiation.
template <StateValue::Kind Kind>
Ref state_value_is(PyObject* self) {
  return to_python_bool(state_of(self).kind() == Kind);
}

Ref state_value_as_json(PyObject* self) {
  const codec::Json* json = state_of(self).as_json();
  // Null means that another variant is held. Raising keeps this apart from a JSON null:
  // `as_json()` on a bytes value is a ValueError, not None.
  if (json == nullptr) raise_value_error("StateValue is not a Json variant");
  return json_to_py(*json, Trust::Untrusted);  // a view for inspection: data only, never unpickled
}

Ref state_value_as_bytes(PyObject* self) {
  const engine::BytesWrapper* bytes = state_of(self).as_bytes();
  if (bytes == nullptr) raise_value_error("StateValue is not a Bytes variant");
  return new_bytes(*bytes);
}

Ref state_value_as_native(PyObject* self) {
  const engine::BytesWrapper* bytes = state_of(self).as_native();
  if (bytes == nullptr) raise_value_error("StateValue is not a Native variant");
  return new_bytes(*bytes);
}

// Counterpart of `state_value_from_dict`: the engine's serialized form is turned into Python data,
// again without unpickling.
Ref state_value_to_dict(PyObject* self) {
  return json_to_py(engine::state_value_to_json(state_of(self)), Trust::Untrusted);
}

PyObject* state_value_repr(PyObject* self) {
  return guarded(
      [&] {
        const StateValue& value = state_of(self);
        // JSON has to leave first, since the code below dereferences `byte_payload()`, which is
        // meant for the two byte variants. Neither form prints contents: a payload of three bytes
        // shows only as `(len=3)`.
        if (value.is_json()) return to_python(std::string_view("StateValue.Json(...)")).release();
        const std::string text = "StateValue." + std::string(value.variant_name()) +
                                 "(len=" + std::to_string(value.byte_payload()->size()) + ")";
        return to_python(std::string_view(text)).release();
      },
      static_cast<PyObject*>(nullptr));
}

const ClassSpec& state_value_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<engine::StateValue>(
        "StateValue",
        "An immutable state value of a workflow run: JSON, raw bytes, or bytes serialized by the Python\n"
        "binding (pickle). Built with the static constructors `json`, `bytes`, `native` and `from_dict`.");
    // `StateValue()` raises TypeError, so no constructor slot is added. Instances come from
    // `wrap_state_value`, which all four static constructors use.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&state_value_repr)});
    s.methods = {
        static_method<state_value_json>("json", "json(value)\n--\n\nA JSON state value converted from `value`."),
        static_method<state_value_bytes>("bytes",
                                         "bytes(data)\n--\n\nA raw-bytes state value holding a copy of `data`."),
        static_method<state_value_native>("native",
                                          "native(data)\n--\n\nA native (binding-serialized) state value holding a "
                                          "copy of `data`."),
        static_method<state_value_from_dict>("from_dict",
                                             "from_dict(value)\n--\n\nA state value read from its serialized form, "
                                             "a dict with one key: \"Json\", \"Bytes\" or \"Native\"."),
        noargs_method<state_value_is<StateValue::Kind::Json>>("is_json", "is_json($self)\n--\n\n"),
        noargs_method<state_value_is<StateValue::Kind::Bytes>>("is_bytes", "is_bytes($self)\n--\n\n"),
        noargs_method<state_value_is<StateValue::Kind::Native>>("is_native", "is_native($self)\n--\n\n"),
        noargs_method<state_value_as_json>("as_json", "as_json($self)\n--\n\nThe JSON payload as a Python value."),
        noargs_method<state_value_as_bytes>("as_bytes", "as_bytes($self)\n--\n\nThe raw-bytes payload."),
        noargs_method<state_value_as_native>("as_native", "as_native($self)\n--\n\nThe native payload."),
        noargs_method<state_value_to_dict>("to_dict", "to_dict($self)\n--\n\nThe serialized form as a dict."),
    };
    s.properties = {property<state_value_kind>("kind", "\"json\", \"bytes\" or \"native\".")};
    using namespace stub;
    const Type value = own("StateValue");
    // Names such as `bytes()` and `str()` here are type descriptions from `stub`, not values. The
    // list is kept by hand beside the methods and the property above, so a change there has to be
    // repeated here; the literals of `kind` must match what `kind_text` returns.
    s.stub = {method("json", {{"value", object()}}, value),
              method("bytes", {{"data", bytes()}}, value),
              method("native", {{"data", bytes()}}, value),
              method("from_dict", {{"value", dict(str(), any())}}, value),
              method("is_json", {}, boolean()),
              method("is_bytes", {}, boolean()),
              method("is_native", {}, boolean()),
              method("as_json", {}, any()),
              method("as_bytes", {}, bytes()),
              method("as_native", {}, bytes()),
              method("to_dict", {}, dict(str(), any())),
              attr("kind", literal({"json", "bytes", "native"}))};
    return s;
  }();
  return spec;
}

Ref bytes_wrapper_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* data = bind_tuple<1>(kBytesWrapperSignature, args, kwargs)[0];
  // The bytes are extracted before the instance is made, so a bad argument leaves no half-built
  // object behind.
  auto bytes = std::make_shared<engine::BytesWrapper>(extract_byte_input(data, {"BytesWrapper", "data"}));
  return wrap(type, std::move(bytes));
}

// Serves both the `data` property and `__bytes__`, so the two cannot differ. Python receives a
// bytes object of its own, not a view of the wrapper's storage.
Ref bytes_wrapper_data(PyObject* self) { return new_bytes(bytes_of(self)); }

// Besides `len()`, this slot decides truth, as the spec below sets no boolean slot: a wrapper of
// zero bytes is false.
Py_ssize_t bytes_wrapper_len(PyObject* self) { return static_cast<Py_ssize_t>(bytes_of(self).size()); }

PyObject* bytes_wrapper_repr(PyObject* self) {
  return guarded(
      [&] {
        const std::string text = "BytesWrapper(len=" + std::to_string(bytes_of(self).size()) + ")";
        return to_python(std::string_view(text)).release();
      },
      static_cast<PyObject*>(nullptr));
}

const ClassSpec& bytes_wrapper_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<engine::BytesWrapper>(
        "BytesWrapper", "BytesWrapper(data)\n--\n\nAn immutable container of raw bytes.");
    s.slots.push_back(constructor<bytes_wrapper_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&bytes_wrapper_repr)});
    s.slots.push_back({Py_sq_length, reinterpret_cast<void*>(&bytes_wrapper_len)});
    // `bytes(wrapper)` looks for a method of exactly this name, so the property alone would not
    // serve it.
    s.methods = {noargs_method<bytes_wrapper_data>("__bytes__", "__bytes__($self)\n--\n\nThe payload as bytes.")};
    s.properties = {property<bytes_wrapper_data>("data", "The payload as bytes.")};
    using namespace stub;
    s.stub = {constructor({{"data", bytes()}}), method("__bytes__", {}, bytes()), attr("data", bytes())};
    return s;
  }();
  return spec;
}

}  // namespace

// Outside the unnamed namespace, unlike the spec functions they point to, so these slots can be
// used from other source files.
TypeSlot state_value_type(&state_value_spec);
TypeSlot bytes_wrapper_type(&bytes_wrapper_spec);

// Takes the value by value and moves it into the shared pointer, so a caller handing over a
// temporary pays for no copy of the payload.
Ref wrap_state_value(engine::StateValue value) {
  return wrap(state_value_type.get(), std::make_shared<engine::StateValue>(std::move(value)));
}

void add_state_value_classes(PyObject* module) {
  module_add_class(module, bytes_wrapper_type);
  module_add_class(module, state_value_type);
}

}  // namespace ploven::py
