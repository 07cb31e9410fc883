/*
 * Lets a Python object serve as a provider of the engine. Each operation of the adapter goes
 * through `dispatch`, except streaming, which is refused: it finds an event loop, has
 * `HostMethodCall` look up and call the method of the same name on the host, and awaits the
 * result. The returned object is turned strictly into JSON and then read into the C++ result type,
 * so a host may answer with dicts, sequences or dataclasses. Failures become a `ServiceError`
 * whose text tells at which stage the call broke. The host is shared between the adapter and its
 * running calls, and a context variable marks the calls in progress so that a method that reaches
 * itself again is reported as missing.
 */
#include "python/providers/custom_host.h"

#include <atomic>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "llm/types/compute_codec.h"
#include "llm/types/request_codec.h"
#include "platform/codec/read_errors.h"
#include "platform/codec/record.h"
#include "python/bind/asyncio.h"
#include "python/bind/entered_context.h"
#include "python/bind/error.h"
#include "python/bind/gil.h"
#include "python/bind/loop.h"
#include "python/types/record_writer.h"

namespace ploven::py {

// While this is null, the check for an inherited `list_voices` in `HostMethodCall::call` is off.
PyCFunction builtin_list_voices_function = nullptr;

struct PyCustomProviderAdapter::Held {
  // Mutable because the adapter and its calls share the holder as const, yet `release_instance`
  // must empty it for all of them at once.
  mutable Ref object;  // the host; emptied only by `release_instance`, with the lock held
};

namespace {

// The held object (a new reference), or nullptr once released. Lock held.
Ref held_instance(const PyCustomProviderAdapter::Held& held) { return held.object ? held.object.clone() : Ref(); }

}  // namespace

namespace {

using codec::Json;

constexpr std::string_view kCustom = "custom";
constexpr std::string_view kStreamRefusal =
    "CustomProvider::stream() over a Python instance is not yet supported; call stream() directly on the Python "
    "object";

// ---- Python values to JSON, strictly ----

struct NotJson {
  // Thrown from any depth of the conversion and caught in `host_value_to_json`, which puts its own
  // prefix before this text.
  std::string message;
};

// Returns a new reference that the caller must own. The module is imported once and kept in the
// static.
PyObject* abc_class(const char* name) {
  static Ref module = checked(PyImport_ImportModule("collections.abc"));
  return PyObject_GetAttrString(module.get(), name);
}

// A failing check throws the Python error itself, not `NotJson`, so it passes through
// `host_value_to_json` unchanged.
bool is_instance_of_abc(PyObject* value, const char* name) {
  Ref abc = checked(abc_class(name));
  const int result = PyObject_IsInstance(value, abc.get());
  if (result < 0) throw_python_error();
  return result == 1;
}

// Takes the pending Python error away, so none is set on return. An exception whose own `__str__`
// fails, or whose text has no UTF-8 form, still yields a placeholder, so callers get some text
// either way.
std::string python_error_text() {
  PythonError error = PythonError::fetch();
  Ref text = Ref::steal(PyObject_Str(error.value()));
  if (!text) {
    clear_error_for_fallback();
    return "<exception str() failed>";
  }
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  if (!utf8) {
    clear_error_for_fallback();
    return "<exception str() failed>";
  }
  return utf8;
}

// Declared early because the container converters below and `to_json` call each other.
Json to_json(PyObject* value, int depth);

Json sequence_to_json(PyObject* value, int depth) {
  // A list or tuple comes back as itself and any other sequence as a new list, so the loop can
  // index the items as borrowed references.
  Ref items = Ref::steal(PySequence_Fast(value, "expected a sequence"));
  if (!items) throw NotJson{python_error_text()};
  Json::Array array;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  array.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) array.push_back(to_json(PySequence_Fast_GET_ITEM(items.get(), i), depth + 1));
  return Json(std::move(array));
}

Json iterable_to_json(PyObject* value, int depth) {
  Ref iterator = Ref::steal(PyObject_GetIter(value));
  if (!iterator) throw NotJson{python_error_text()};
  Json::Array array;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) array.push_back(to_json(item.get(), depth + 1));
  // `PyIter_Next` returns null both at the end and on failure. Without this check a set or
  // iterator that fails halfway would pass as a shorter array.
  if (PyErr_Occurred()) throw NotJson{python_error_text()};
  return Json(std::move(array));
}

Json mapping_to_json(PyObject* items_source, int depth) {
  // (key, value) pairs of a dict or any Mapping.
  Ref items = Ref::steal(PyMapping_Items(items_source));
  if (!items) throw NotJson{python_error_text()};
  codec::JsonObjectBuilder object;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  object.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GetItem(pair, 0);
    PyObject* item = PyTuple_GetItem(pair, 1);
    // A Mapping written in Python may return items that are not pairs. `PyTuple_GetItem` then sets
    // an error and gives null, which is reported here.
    if (key == nullptr || item == nullptr) throw NotJson{python_error_text()};
    // Keys are not converted: {1: "a"} is refused, although Python's own json module would write
    // the key as "1".
    if (!PyUnicode_Check(key)) throw NotJson{"key must be a string"};
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) throw NotJson{python_error_text()};
    // The explicit size keeps a key that contains a NUL character whole.
    object.add(std::string(text, static_cast<std::size_t>(size)), to_json(item, depth + 1));
  }
  return Json(std::move(object).finish());
}

Json dataclass_to_json(PyObject* value, int depth) {
  Ref fields = Ref::steal(PyObject_GetAttrString(value, "__dataclass_fields__"));
  if (!fields) throw NotJson{python_error_text()};
  // Iterating the fields dict yields the field names. The values are then read from the instance
  // by name, and nested dataclasses are converted by the recursion.
  Ref names = Ref::steal(PyObject_GetIter(fields.get()));
  if (!names) throw NotJson{python_error_text()};
  codec::JsonObjectBuilder object;
  while (Ref name = Ref::steal(PyIter_Next(names.get()))) {
    if (!PyUnicode_Check(name.get())) throw NotJson{"key must be a string"};
    Ref field = Ref::steal(PyObject_GetAttr(value, name.get()));
    if (!field) throw NotJson{python_error_text()};
    object.add(PyUnicode_AsUTF8(name.get()), to_json(field.get(), depth + 1));
  }
  if (PyErr_Occurred()) throw NotJson{python_error_text()};
  return Json(std::move(object).finish());
}

Json to_json(PyObject* value, int depth) {
  // The outermost value has depth 0, so depth 512 still passes and 513 fails. This also ends the
  // walk over a list that contains itself.
  if (depth > 512) throw NotJson{"recursion limit exceeded"};
  if (value == Py_None) return Json();
  // Must come before the integer test, because bool is a subclass of int and True would otherwise
  // become 1.
  if (PyBool_Check(value)) return Json(value == Py_True);
  if (PyLong_Check(value)) {
    int overflow = 0;
    // The overflow flag tells the direction: 0 means the value fits in 64 signed bits, positive
    // means too large, negative too small.
    const long long signed_value = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
      // -1 is both a valid value and the error return, so only a pending error makes it a failure.
      if (signed_value == -1 && PyErr_Occurred()) throw NotJson{python_error_text()};
      return Json(static_cast<std::int64_t>(signed_value));
    }
    if (overflow > 0) {
      // Covers the range from 2^63 to 2^64 - 1. For example, 9223372036854775808 overflows the
      // signed read but is kept as unsigned, while 2^64 fails here too and ends as "JSON number
      // out of range".
      const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(value);
      if (!PyErr_Occurred()) return Json(static_cast<std::uint64_t>(unsigned_value));
      clear_error_for_fallback();
    }
    throw NotJson{"JSON number out of range"};
  }
  if (PyList_Check(value) || PyTuple_Check(value)) return sequence_to_json(value, depth);
  if (PyDict_Check(value)) return mapping_to_json(value, depth);
  // Must come before the Sequence test: a str is a Sequence whose items are again str, so "a"
  // would recurse until the depth limit.
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) throw NotJson{python_error_text()};
    return Json(std::string_view(text, static_cast<std::size_t>(size)));
  }
  // Bytes are also a Sequence and would otherwise turn silently into an array of integers.
  if (PyBytes_Check(value) || PyByteArray_Check(value)) {
    throw NotJson{codec::invalid_type(codec::found::kBytes, "any valid JSON value")};
  }
  if (PyFloat_Check(value)) {
    const double number = PyFloat_AS_DOUBLE(value);
    // JSON has no NaN or infinity, so these become null rather than an error.
    return std::isfinite(number) ? Json(number) : Json();
  }
  // Sets are not Sequences, so they are walked by iterator, and the array follows the set's own
  // iteration order.
  if (PyAnySet_Check(value)) return iterable_to_json(value, depth);
  // The slower abstract class checks come after the concrete types. A dataclass that is also a
  // Sequence or Mapping is converted as that, not by its fields.
  if (is_instance_of_abc(value, "Sequence")) return sequence_to_json(value, depth);
  if (is_instance_of_abc(value, "Mapping")) return mapping_to_json(value, depth);
  const int dataclass = PyObject_HasAttrString(value, "__dataclass_fields__");
  if (dataclass == 1) return dataclass_to_json(value, depth);
  Ref qualname = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
  const char* name = qualname && PyUnicode_Check(qualname.get()) ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
  // The lookup of the qualified name may have left an error pending. It is dropped so that the
  // type's plain name can be used instead.
  if (!name) clear_error_for_fallback();
  throw NotJson{std::string("unsupported type ") + (name ? name : Py_TYPE(value)->tp_name)};
}

// Sets the Python error and then throws it as a C++ exception, so the pending error and the
// unwinding stay together.
[[noreturn]] void raise_value_error(const std::string& message) {
  set_error_text(PyExc_ValueError, message);
  throw_python_error();
}

// The readers describe a JSON null as a unit value; a host's result names it as Python code wrote it.
std::string schema_message(std::string message) {
  // The comma is part of the match, so only the found value is renamed: "invalid type: unit value,
  // expected a string" becomes "invalid type: null, expected a string".
  static constexpr std::string_view kUnit = "invalid type: unit value,";
  if (message.starts_with(kUnit)) message.replace(0, kUnit.size(), "invalid type: null,");
  return message;
}

// ---- the re-entry mark ----

// The context variable that holds, while a host coroutine runs, the (host, method) pairs whose
// dispatch it is part of: a tuple of str keys.
PyObject* dispatch_mark_var() {
  // Created once and kept. The empty tuple as default means a context without marks still reads as
  // a tuple, which `enter_dispatch` relies on when it takes the size without a check.
  static Ref var = [] {
    Ref contextvars = checked(PyImport_ImportModule("contextvars"));
    Ref empty = checked(PyTuple_New(0));
    Ref kwargs = checked(Py_BuildValue("{s:O}", "default", empty.get()));
    Ref args = checked(Py_BuildValue("(s)", "_ploven_custom_dispatch"));
    Ref type = checked(PyObject_GetAttrString(contextvars.get(), "ContextVar"));
    return checked(PyObject_Call(type.get(), args.get(), kwargs.get()));
  }();
  return var.get();
}

// Identifies the host by address, not by equality, and joins the method name. A host whose
// `complete` leads to its own `embed` therefore gets two different keys, while `complete` leading
// back to `complete` gets the same one.
Ref dispatch_key(PyObject* host, std::string_view method) {
  const std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(host)) + "/" + std::string(method);
  return checked(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
}

// Whether the running context marks `key`; when not, marks it (in the context that is entered, which
// is the one the host coroutine then runs in).
bool enter_dispatch(PyObject* key) {
  PyObject* var = dispatch_mark_var();
  PyObject* current = nullptr;
  if (PyContextVar_Get(var, nullptr, &current) < 0) throw_python_error();
  Ref marks = Ref::steal(current);
  const Py_ssize_t n = PyTuple_GET_SIZE(marks.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int equal = PyObject_RichCompareBool(PyTuple_GET_ITEM(marks.get(), i), key, Py_EQ);
    if (equal < 0) throw_python_error();
    // The same method of the same host is already running further up in this context, so going on
    // could recurse without end.
    if (equal) return false;
  }
  // The marks are extended in a new tuple, since the old one may be shared with other contexts
  // that must not see this key.
  Ref extended = checked(PyTuple_New(n + 1));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(marks.get(), i);
    // `PyTuple_SET_ITEM` takes over a reference, while the item was only borrowed from the old
    // tuple.
    Py_INCREF(item);
    PyTuple_SET_ITEM(extended.get(), i, item);
  }
  Py_INCREF(key);
  PyTuple_SET_ITEM(extended.get(), n, key);
  // The token is not used to restore the old value, so the mark stays for as long as this context
  // is in use.
  Ref token = set_context_var(var, extended.get());
  return true;
}

// ---- one call ----

// What a call tells its dispatcher besides the exception: the method is missing (or re-entered).
struct CallNotes {
  // Set in `missing()` with release order and read in `dispatch` with acquire order, so the two
  // need not run on the same thread.
  std::atomic<bool> missing{false};
};

// Whatever goes wrong while converting the request ends as a ValueError with one common prefix.
template <class Argument>
Ref argument_to_py(const Argument& argument, std::string_view) {
  try {
    return to_py_value(argument);
  } catch (PythonError& error) {
    // The error is put back as pending because `python_error_text` reads it from there.
    error.restore();
    raise_value_error("failed to pythonize request: " + python_error_text());
  } catch (const std::exception& e) {
    raise_value_error(std::string("failed to pythonize request: ") + e.what());
  }
}

// Accepts native coroutines and objects whose type fills the await slot, which includes Python
// classes that define `__await__`. It decides by type alone and runs no code of the object.
bool is_awaitable(PyObject* value) {
  if (PyCoro_CheckExact(value)) return true;
  const PyAsyncMethods* async = Py_TYPE(value)->tp_as_async;
  if (async != nullptr && async->am_await != nullptr) return true;
  return false;
}

// One call of a host method: `call` starts it and returns the awaitable, and `convert` reads the
// awaited value. `method_` is only a view, so the name must outlive the call; the adapter's
// methods pass string literals.
template <class Result, class Argument>
class HostMethodCall final : public PythonCall<Result> {
 public:
  HostMethodCall(std::shared_ptr<const PyCustomProviderAdapter::Held> held, std::string_view method,
                 Argument argument, std::shared_ptr<CallNotes> notes)
      : held_(std::move(held)),
        method_(method),
        argument_(std::move(argument)),
        notes_(std::move(notes)) {}

  Ref call() override {
    // A reference of its own keeps the host alive through this function even if `release_instance`
    // empties the holder meanwhile.
    Ref host = held_instance(*held_);
    if (!host) {
      PyErr_SetString(PyExc_ReferenceError, "the object that implements this custom provider no longer exists");
      throw_python_error();
    }
    const std::string name(method_);
    Ref found = Ref::steal(PyObject_GetAttrString(host.get(), name.c_str()));
    if (!found) {
      // Only an AttributeError means that the method is absent. Any other exception, such as one
      // from a property, is passed on as it is.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
      clear_error_for_fallback();
      return missing();
    }
    // A host that merely inherits the built-in `list_voices` has not implemented it. The C
    // function pointer is compared, so an override in Python does not match and is called.
    if (method_ == "list_voices" && builtin_list_voices_function != nullptr && PyCFunction_Check(found.get()) &&
        PyCFunction_GET_FUNCTION(found.get()) == builtin_list_voices_function) {
      return missing();
    }
    found = Ref();
    Ref key = dispatch_key(host.get(), method_);
    // The mark is set before the request is converted and the method called, so that the coroutine
    // runs in a context that already carries it.
    if (!enter_dispatch(key.get())) return missing();

    Ref returned;
    Ref name_object = checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    // `std::monostate` stands for a method without a request, so the host method gets no argument
    // besides self.
    if constexpr (std::is_same_v<Argument, std::monostate>) {
      returned = Ref::steal(PyObject_CallMethodNoArgs(host.get(), name_object.get()));
    } else {
      Ref argument = argument_to_py(argument_, method_);
      returned = Ref::steal(PyObject_CallMethodOneArg(host.get(), name_object.get(), argument.get()));
    }
    // The body of an `async def` runs only when awaited. An exception at this point comes from a
    // plain function or from the call itself, such as a wrong number of parameters.
    if (!returned) {
      PythonError error = PythonError::fetch();
      const std::string text = "host method `" + name + "` raised before yielding a coroutine: " +
                               exception_display(error.value());
      set_error_text(PyExc_RuntimeError, text);
      // Keeps the host's own exception reachable as the cause of the RuntimeError that replaces
      // it.
      attach_cause(error);
      throw_python_error();
    }
    if (!is_awaitable(returned.get())) {
      const std::string text = "host method `" + name +
                               "` did not return an awaitable coroutine (custom providers require `async def` "
                               "methods): TypeError: object " + Py_TYPE(returned.get())->tp_name +
                               " can't be used in 'await' expression";
      set_error_text(PyExc_TypeError, text);
      throw_python_error();
    }
    return returned;
  }

  // `call` has already refused anything that cannot be awaited.
  bool awaits(PyObject*) override { return true; }

  Result convert(PyObject* value) override {
    // A method without a result may return anything; the value is ignored and not checked.
    if constexpr (std::is_same_v<Result, std::monostate>) {
      return {};
    } else {
      return decode_host_result<Result>(value);
    }
  }

 private:
  Ref missing() {
    // The flag, not the exception type, tells `dispatch` that the method is missing, because an
    // AttributeError can have other sources.
    notes_->missing.store(true, std::memory_order_release);
    const std::string text = "missing method `" + std::string(method_) + "`";
    set_error_text(PyExc_AttributeError, text);
    throw_python_error();
  }

  std::shared_ptr<const PyCustomProviderAdapter::Held> held_;
  std::string_view method_;
  Argument argument_;
  std::shared_ptr<CallNotes> notes_;
};

ServiceError setup_failed(std::string_view text) {
  return ServiceError::provider(std::string(kCustom), "dispatch setup failed: " + std::string(text));
}

// The locals of the engine task, or else those of a running event loop on this thread.
Locals dispatch_locals() {
  if (Locals locals = current_locals()) return locals;
  // Declared outside the try block so that the lock is still held when the handler reads the
  // exception.
  GilGuard lock;
  try {
    return capture_locals();
  } catch (const PythonError& error) {
    throw setup_failed(exception_display(error.value()));
  }
}

// Reads `key` of the object's attributes as a str: called first when callable; none on any failure.
std::optional<std::string> py_attr_string(PyObject* object, const char* key) {
  // Serves hosts that define the identifier as a plain attribute or property as well as those that
  // define it as a method.
  Ref value = Ref::steal(PyObject_GetAttrString(object, key));
  if (value && PyCallable_Check(value.get())) value = Ref::steal(PyObject_CallNoArgs(value.get()));
  if (!value || !PyUnicode_Check(value.get())) {
    clear_error_for_fallback();
    return std::nullopt;
  }
  const char* text = PyUnicode_AsUTF8(value.get());
  if (!text) {
    clear_error_for_fallback();
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace

std::shared_ptr<PyCustomProviderAdapter> PyCustomProviderAdapter::from_instance(PyObject* instance,
                                                                                std::string default_id) {
  std::string provider_id = py_attr_string(instance, "provider_id").value_or(std::move(default_id));
  // Falls back to the provider id already resolved, not to the default. With neither attribute and
  // the default "x", both are "x"; with only a provider id "p", both are "p".
  std::string model_id = py_attr_string(instance, "model_id").value_or(provider_id);
  auto held = std::make_shared<const Held>(Held{Ref::borrow(instance)});
  return std::make_shared<PyCustomProviderAdapter>(std::move(provider_id), std::move(model_id), std::move(held));
}

Ref PyCustomProviderAdapter::instance() const { return held_instance(*held_); }

// Tells the cycle collector about the reference from the adapter back to its owner. It is reported
// only while this adapter is the sole holder: a running call shares `held_`, and its reference
// does not belong to the owner's cycle.
int PyCustomProviderAdapter::visit_instance(PyObject* owner, visitproc visit, void* arg) const {
  if (held_.use_count() != 1 || held_->object.get() != owner) return 0;
  Py_VISIT(owner);
  return 0;
}

void PyCustomProviderAdapter::release_instance() const {
  // The holder is emptied before the reference is dropped, so Python code run by the object's
  // destruction finds it already released. Later calls then fail with the ReferenceError in
  // `HostMethodCall::call`.
  Ref dropped = std::move(held_->object);
}

// The body uses only its parameters, and its own share of `held` keeps the holder alive while the
// call runs.
template <class Result, class Argument>
rt::Task<Result> PyCustomProviderAdapter::dispatch(std::shared_ptr<const Held> held, std::string_view method,
                                                   Argument argument) {
  // Without a loop to run on, this throws the setup failure before the host is touched.
  Locals locals = dispatch_locals();
  auto notes = std::make_shared<CallNotes>();
  std::unique_ptr<PythonCall<Result>> call =
      std::make_unique<HostMethodCall<Result, Argument>>(std::move(held), method, std::move(argument), notes);
  // Filled by the handlers and thrown after them; a successful call returns before reaching the
  // throw.
  std::optional<ServiceError> failure;
  try {
    co_return co_await call_python<Result>(std::move(locals), CallOn::Loop, std::move(call));
  } catch (const PythonCallError& error) {
    const std::string name(method);
    switch (error.stage()) {
      case PythonCallError::Stage::Call:
        // Both an absent method and a re-entered one take this path, giving for example
        // "CustomProvider::embed not implemented on Python class". Other failures at this stage,
        // such as a released host or a request that cannot be converted, count as setup failures.
        if (notes->missing.load(std::memory_order_acquire)) {
          failure = ServiceError::unsupported("CustomProvider::" + name + " not implemented on Python class");
        } else {
          failure = setup_failed(error.what());
        }
        break;
      case PythonCallError::Stage::Schedule:
      case PythonCallError::Stage::Await:
        failure = ServiceError::provider(std::string(kCustom), "host method `" + name + "` raised: " + error.what());
        break;
      case PythonCallError::Stage::Convert:
        // The host method finished, but its result had the wrong shape, so the text names decoding
        // rather than the method as the point of failure.
        failure = ServiceError::provider(std::string(kCustom),
                                             "failed to decode result of `" + name + "`: " + error.what());
        break;
    }
  } catch (const BridgeError& error) {
    failure = setup_failed(error.what());
  }
  throw *failure;
}

rt::Task<llm::ModelResponse> PyCustomProviderAdapter::complete(llm::ModelRequest request) {
  return dispatch<llm::ModelResponse>(held_, "complete", std::move(request));
}

rt::Task<llm::ChunkStreamPtr> PyCustomProviderAdapter::stream(llm::ModelRequest) {
  throw ServiceError::unsupported(std::string(kStreamRefusal));
  // Never reached, but it makes the function a coroutine, so the refusal arrives through the
  // returned task instead of being thrown by the call itself.
  co_return nullptr;
}

rt::Task<llm::EmbeddingResponse> PyCustomProviderAdapter::embed(std::vector<std::string> texts) {
  return dispatch<llm::EmbeddingResponse>(held_, "embed", std::move(texts));
}
rt::Task<llm::AudioResult> PyCustomProviderAdapter::text_to_speech(llm::SpeechRequest request) {
  return dispatch<llm::AudioResult>(held_, "text_to_speech", std::move(request));
}
rt::Task<llm::AudioResult> PyCustomProviderAdapter::generate_music(llm::MusicRequest request) {
  return dispatch<llm::AudioResult>(held_, "generate_music", std::move(request));
}
rt::Task<llm::AudioResult> PyCustomProviderAdapter::generate_sfx(llm::MusicRequest request) {
  return dispatch<llm::AudioResult>(held_, "generate_sfx", std::move(request));
}
rt::Task<llm::VoiceHandle> PyCustomProviderAdapter::clone_voice(llm::VoiceCloneRequest request) {
  return dispatch<llm::VoiceHandle>(held_, "clone_voice", std::move(request));
}
rt::Task<std::vector<llm::VoiceHandle>> PyCustomProviderAdapter::list_voices() {
  // The empty argument selects the call without a request in `HostMethodCall`.
  return dispatch<std::vector<llm::VoiceHandle>>(held_, "list_voices", std::monostate{});
}
namespace {
// Adapts a task with an empty result to one without a result, while failures still pass through
// the await.
rt::Task<void> discard_value(rt::Task<std::monostate> task) { (void)co_await std::move(task); }
}  // namespace

rt::Task<void> PyCustomProviderAdapter::delete_voice(llm::VoiceHandle voice) {
  return discard_value(dispatch<std::monostate>(held_, "delete_voice", std::move(voice)));
}
rt::Task<llm::ImageResult> PyCustomProviderAdapter::generate_image(llm::ImageRequest request) {
  return dispatch<llm::ImageResult>(held_, "generate_image", std::move(request));
}
rt::Task<llm::ImageResult> PyCustomProviderAdapter::upscale_image(llm::UpscaleRequest request) {
  return dispatch<llm::ImageResult>(held_, "upscale_image", std::move(request));
}
rt::Task<llm::VideoResult> PyCustomProviderAdapter::text_to_video(llm::VideoRequest request) {
  return dispatch<llm::VideoResult>(held_, "text_to_video", std::move(request));
}
rt::Task<llm::VideoResult> PyCustomProviderAdapter::image_to_video(llm::VideoRequest request) {
  // Takes the same request type as `text_to_video`; only the method name decides which one the
  // host runs.
  return dispatch<llm::VideoResult>(held_, "image_to_video", std::move(request));
}
rt::Task<llm::TranscriptionResult> PyCustomProviderAdapter::transcribe(llm::TranscriptionRequest request) {
  return dispatch<llm::TranscriptionResult>(held_, "transcribe", std::move(request));
}
rt::Task<llm::ThreeDResult> PyCustomProviderAdapter::generate_3d(llm::ThreeDRequest request) {
  return dispatch<llm::ThreeDResult>(held_, "generate_3d", std::move(request));
}
rt::Task<llm::ImageResult> PyCustomProviderAdapter::remove_background(llm::BackgroundRemovalRequest request) {
  return dispatch<llm::ImageResult>(held_, "remove_background", std::move(request));
}

codec::Json host_value_to_json(PyObject* value) {
  try {
    return to_json(value, 0);
  } catch (const NotJson& failure) {
    // For example, a host that returns {1: "a"} gives "failed to depythonize result: key must be a
    // string".
    raise_value_error("failed to depythonize result: " + failure.message);
  }
}

template <class T>
T decode_host_result(PyObject* value) {
  // Decoding has two steps with different messages: the value may not be expressible as JSON at
  // all, or the JSON may not fit the type `T`.
  const Json json = host_value_to_json(value);
  try {
    return codec::read_json_value<T>(json);
  } catch (const codec::JsonError& e) {
    raise_value_error("result did not match expected schema: " + schema_message(e.message()));
  }
}

// The template body is defined only in this source file, so other sources can use just the types
// instantiated here. A new result type needs its own line; the empty result needs none because
// `convert` never decodes it.
template llm::ModelResponse decode_host_result<llm::ModelResponse>(PyObject*);
template llm::EmbeddingResponse decode_host_result<llm::EmbeddingResponse>(PyObject*);
template llm::ImageResult decode_host_result<llm::ImageResult>(PyObject*);
template llm::VideoResult decode_host_result<llm::VideoResult>(PyObject*);
template llm::AudioResult decode_host_result<llm::AudioResult>(PyObject*);
template llm::ThreeDResult decode_host_result<llm::ThreeDResult>(PyObject*);
template llm::TranscriptionResult decode_host_result<llm::TranscriptionResult>(PyObject*);
template llm::VoiceHandle decode_host_result<llm::VoiceHandle>(PyObject*);
template std::vector<llm::VoiceHandle> decode_host_result<std::vector<llm::VoiceHandle>>(PyObject*);

}  // namespace ploven::py
