/*
 * Adapts a plain Python object with `load` and `unload` to the C++ local-model interface.
 * `wrap_python_local_model` inspects the object once, notes which optional methods it has and
 * which are async, and builds a PythonLocalModel from those notes. After that an operation makes a
 * MethodCall, `ask` runs it through `call_python`, and the outcome comes back as an Answer holding
 * either a converted value or an error text. Lifecycle calls and adapter mounting turn an error
 * text into a ServiceError, while the queries log a warning and fall back to a default.
 */
#include "python/manager/local_model.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/error/error.h"
#include "platform/tracing/tracing.h"
#include "python/argument_checks.h"
#include "python/bind/asyncio.h"
#include "python/bind/gil.h"
#include "python/coroutine_check.h"
#include "python/types/abc.h"

namespace ploven::py {

namespace {

constexpr const char* kTarget = "ploven::manager";
constexpr const char* kProvider = "python_local_model";

void warn(const std::string& message) { PLOVEN_EVENT(tracing::Level::Warn, kTarget, message); }

/// The text of the pending exception, taken off.
std::string pending_text() {
  // An exception must be pending here: callers come from an API call that failed, or set one with
  // PyErr_Format first. Fetching it also clears the error indicator, so the next API call starts
  // without a stale error.
  PythonError error = PythonError::fetch();
  return exception_display(error.value());
}

/// A byte count as the object reports it: any integer (an int or an object with __index__, as NumPy's
/// integers are) that fits an unsigned 64-bit value. A bool is no byte count. Empty, with the error
/// pending, otherwise.
std::optional<std::uint64_t> byte_count(PyObject* value) {
  // bool is a subclass of int and passes PyIndex_Check, so it needs its own test; otherwise True
  // would count as one byte.
  if (!PyIndex_Check(value) || PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return std::nullopt;
  // A negative or too large integer sets OverflowError and returns the all-ones value, which is
  // also the valid count 2^64 - 1. Only the pending error tells the two apart, so none may be
  // pending on entry: -1 gives empty, 18446744073709551615 is accepted.
  const unsigned long long bytes = PyLong_AsUnsignedLongLong(index.get());
  if (PyErr_Occurred()) return std::nullopt;
  return bytes;
}

/// What a Python call gave: its value converted, or the text of what it raised (and whether that was
/// a NotImplementedError or an AttributeError, which mean "no answer").
template <class T>
struct Answer {
  // Index 0 is the converted value, index 1 the error text. A default-made Answer holds an empty
  // value, not an error.
  std::variant<T, std::string> outcome;
  bool no_answer = false;
};

/// One call of the object's method `name` through the road. `arguments` makes the arguments (lock
/// held), `awaited` says whether what the call returned is awaited, `convert` reads the final value.
template <class T>
class MethodCall final : public PythonCall<T> {
 public:
  using MakeArguments = std::function<std::pair<std::vector<Ref>, Ref>()>;  // positional, keyword names
  // `arguments` may be null for a method called without any. `name` is kept as a bare pointer, so
  // it must outlive the call; the callers pass string literals.
  MethodCall(Ref object, const char* name, MakeArguments arguments, std::function<bool(PyObject*)> awaited,
             std::function<T(PyObject*)> convert)
      : object_(std::move(object)),
        name_(name),
        arguments_(std::move(arguments)),
        awaited_(std::move(awaited)),
        convert_(std::move(convert)) {}

  Ref call() override {
    Ref method = checked(PyObject_GetAttrString(object_.get(), name_));  // looked up afresh on every call
    auto [args, names] = arguments_ ? arguments_() : std::pair<std::vector<Ref>, Ref>{};
    // Borrowed pointers only: `args` and `names` own the objects and stay alive until the call
    // below has returned.
    std::vector<PyObject*> raw;
    for (const Ref& arg : args) raw.push_back(arg.get());
    // Vectorcall expects keyword values after the positional ones in the same array, and the count
    // covers the positional ones alone. For `load_adapter` there are three values and two names,
    // so 3 - 2 = 1 is positional.
    const Py_ssize_t positional = static_cast<Py_ssize_t>(raw.size()) - (names ? PyTuple_GET_SIZE(names.get()) : 0);
    return checked(PyObject_Vectorcall(method.get(), raw.data(), static_cast<size_t>(positional), names.get()));
  }
  bool awaits(PyObject* returned) override { return awaited_(returned); }
  T convert(PyObject* value) override { return convert_(value); }

 private:
  Ref object_;
  const char* name_;
  MakeArguments arguments_;
  std::function<bool(PyObject*)> awaited_;
  std::function<T(PyObject*)> convert_;
};

// Outside a task that carries locals, the call is made with default ones instead of failing.
Locals current_locals() {
  const Locals* current = task_locals.get();
  return current ? *current : Locals();
}

// Takes the lock itself, as `ask` does not hold it when it handles the error. Subclasses match
// too, and an AttributeError raised inside the method's body counts the same as one for a missing
// method.
bool is_no_answer(const PythonCallError& error) {
  GilGuard gil;
  PyObject* value = error.exception()->value();
  return PyErr_GivenExceptionMatches(value, PyExc_NotImplementedError) ||
         PyErr_GivenExceptionMatches(value, PyExc_AttributeError);
}

/// Makes the call; a failure of the Python side (or of the bridge) becomes the answer's text. (The value
/// is declared, then stored: coroutine rules, DEVELOPERS.md.)
template <class T>
rt::Task<Answer<T>> ask(std::unique_ptr<MethodCall<T>> call) {
  Answer<T> answer;
  try {
    T value = co_await call_python<T>(current_locals(), CallOn::Thread, std::move(call));
    answer.outcome.template emplace<0>(std::move(value));
  } catch (const PythonCallError& error) {
    // The text is placed by index, which stays unambiguous even if T is itself built from a
    // string. This handler stands before the general one because only a Python exception can be
    // examined for "no answer".
    answer.outcome.template emplace<1>(error.what());
    answer.no_answer = is_no_answer(error);
  } catch (const std::exception& error) {
    answer.outcome.template emplace<1>(error.what());
  }
  co_return answer;
}

ServiceError provider_error(std::string message) {
  return ServiceError::provider(kProvider, std::move(message));
}

/// What `inspect.iscoroutine` says: a native coroutine object.
bool awaits_coroutine(PyObject* value) { return PyCoro_CheckExact(value); }

/// The object's optional method `name`: whether it is its own (not `LocalModel`'s default) and async.
struct Probe {
  bool implemented = false;
  bool is_async = false;
};

// An attribute that is missing or not callable counts as not implemented, and so does a method
// inherited unchanged from `LocalModel`. Whether the method is async is settled here, once, from
// the function itself and not from what a later call returns.
Probe probe(PyObject* object, PyObject* inspect, const char* name) {
  Ref attribute = Ref::steal(PyObject_GetAttrString(object, name));
  if (!attribute || !PyCallable_Check(attribute.get())) {
    clear_error_for_fallback();
    return {};
  }
  PyTypeObject* base = local_model_type.get();
  const int is_instance = PyObject_IsInstance(object, reinterpret_cast<PyObject*>(base));
  // A failing instance check is treated like "not an instance": the method then counts as the
  // object's own.
  if (is_instance < 0) clear_error_for_fallback();
  if (is_instance > 0) {
    Ref base_function = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(base), name));
    // A callable without `__func__`, such as a plain function stored on the instance, cannot be
    // the inherited default. The lookup then fails, the error is cleared and the method is taken
    // as implemented.
    Ref bound_function = Ref::steal(PyObject_GetAttrString(attribute.get(), "__func__"));
    clear_error_for_fallback();
    if (base_function && bound_function && base_function.get() == bound_function.get()) return {};
  }
  return {true, is_coroutine_function(inspect, attribute.get())};
}

/// The device the object's `device()` names, or the CPU for anything else (not awaited, never raised).
llm::Device read_device(PyObject* object) {
  Ref text = Ref::steal(PyObject_CallMethod(object, "device", nullptr));
  if (!text || !PyUnicode_Check(text.get())) {
    clear_error_for_fallback();
    return {};
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  // A str with lone surrogates has no UTF-8 form, so this can fail even though the type check
  // passed.
  if (data == nullptr) {
    clear_error_for_fallback();
    return {};
  }
  try {
    return llm::Device::parse(std::string_view(data, static_cast<size_t>(size)));
  } catch (const ServiceError&) {
    return {};
  }
}

/// The model over the object. Fields are fixed at registration; the object is looked up by name on
/// every call, so a method replaced later is the one called.
class PythonLocalModel final : public llm::LocalModel {
 public:
  // `load` and `unload` are required, so only their asynchrony is noted; the optional methods need
  // to record their presence as well.
  struct Flags {
    bool load_async = false;
    bool unload_async = false;
    Probe is_loaded;
    Probe memory_bytes;
  };

  PythonLocalModel(Ref object, llm::Device device, std::uint64_t memory_estimate, Flags flags)
      : object_(std::move(object)),
        device_(std::move(device)),
        memory_estimate_(memory_estimate),
        flags_(flags) {}

  rt::Task<void> load() override { co_await lifecycle("load", flags_.load_async); }
  rt::Task<void> unload() override { co_await lifecycle("unload", flags_.unload_async); }

  rt::Task<bool> is_loaded() override {
    if (!flags_.is_loaded.implemented) co_return false;
    // The converter has a variant of its own, which keeps two failures apart: the outer text means
    // that the call raised, the inner one that it returned something unusable. The warnings differ
    // accordingly.
    Answer<std::variant<bool, std::string>> answer = co_await ask(make<std::variant<bool, std::string>>(
        "is_loaded", nullptr, flags_.is_loaded.is_async, [](PyObject* value) -> std::variant<bool, std::string> {
          if (PyBool_Check(value) || is_numpy_bool(value)) return PyObject_IsTrue(value) > 0;
          // The error is set only to be taken off again as text, which gives the warning the usual
          // Python wording. A result of 1 is not accepted as true: it logs "'int' object cannot be
          // converted to 'PyBool'" and the answer is false.
          PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", Py_TYPE(value)->tp_name);
          return pending_text();
        }));
    if (auto* text = std::get_if<std::string>(&answer.outcome)) {
      // A "no answer" exception is an accepted way to decline, so it gives false without a
      // warning.
      if (!answer.no_answer) warn("PyLocalModelWrapper: is_loaded() raised: " + *text);
      co_return false;
    }
    auto& value = std::get<0>(answer.outcome);
    if (auto* problem = std::get_if<std::string>(&value)) {
      warn("PyLocalModelWrapper: is_loaded() returned non-bool or raised: " + *problem);
      co_return false;
    }
    co_return std::get<bool>(value);
  }

  llm::Device device() const override { return device_; }

  // None from the object is an answer of its own and yields an empty optional, while a failure
  // yields the registered estimate. With an estimate of 4096, a returned 0 gives 0, None gives
  // empty, and -1 logs a warning and gives 4096.
  rt::Task<std::optional<std::uint64_t>> memory_bytes() override {
    if (!flags_.memory_bytes.implemented) co_return memory_estimate_;
    using Read = std::variant<std::optional<std::uint64_t>, std::string>;
    Answer<Read> answer = co_await ask(
        make<Read>("memory_bytes", nullptr, flags_.memory_bytes.is_async, [](PyObject* value) -> Read {
          if (value == Py_None) return std::optional<std::uint64_t>();
          if (const std::optional<std::uint64_t> bytes = byte_count(value)) return bytes;
          return pending_text();
        }));
    if (auto* text = std::get_if<std::string>(&answer.outcome)) {
      if (!answer.no_answer) warn("PyLocalModelWrapper: memory_bytes() raised: " + *text);
      co_return memory_estimate_;
    }
    auto& value = std::get<0>(answer.outcome);
    if (auto* problem = std::get_if<std::string>(&value)) {
      warn("PyLocalModelWrapper: memory_bytes() returned non-int / non-None or raised: " + *problem);
      co_return memory_estimate_;
    }
    co_return std::get<0>(value);
  }

  rt::Task<llm::MountedAdapter> load_adapter(std::filesystem::path dir, std::string adapter_id, float scale) override;
  rt::Task<void> unload_adapter(std::string adapter_id) override;
  rt::Task<std::vector<llm::AdapterInfo>> list_adapters() override;

 private:
  template <class T>
  std::unique_ptr<MethodCall<T>> make(const char* name, typename MethodCall<T>::MakeArguments arguments, bool awaited,
                                      std::function<T(PyObject*)> convert) {
    // Cloning the reference touches the object's count, which needs the lock. The awaited flag was
    // decided at registration, so the predicate ignores the object that the call returns.
    GilGuard gil;
    return std::make_unique<MethodCall<T>>(object_.clone(), name, std::move(arguments),
                                           [awaited](PyObject*) { return awaited; }, std::move(convert));
  }

  /// An adapter method's call: the object must have it (unsupported otherwise); a coroutine it returns is
  /// awaited.
  template <class T>
  rt::Task<Answer<T>> ask_adapter(const char* name, typename MethodCall<T>::MakeArguments arguments,
                                  std::function<T(PyObject*)> convert, bool* missing) {
    {
      // The guard lives in its own block so that the lock is released before the coroutine
      // suspends. `attribute` is declared after it and is therefore dropped while the lock is
      // still held.
      GilGuard gil;
      Ref attribute = Ref::steal(PyObject_GetAttrString(object_.get(), name));
      *missing = !attribute || !PyCallable_Check(attribute.get());
      clear_error_for_fallback();
    }
    // The value returned here is an empty placeholder, so callers must test `missing` before they
    // read the answer. The pointer refers to a local of the caller's coroutine, which stays alive
    // while it awaits this one.
    if (*missing) co_return Answer<T>{};
    std::unique_ptr<MethodCall<T>> call;
    {
      GilGuard gil;
      // Nothing was probed for adapter methods at registration, so the returned object itself
      // decides. Only a native coroutine is awaited; other objects go to `convert` as they are.
      call = std::make_unique<MethodCall<T>>(object_.clone(), name, std::move(arguments), &awaits_coroutine,
                                             std::move(convert));
    }
    co_return co_await ask(std::move(call));
  }

  rt::Task<void> lifecycle(const char* name, bool is_async) {
    Answer<std::monostate> answer =
        co_await ask(make<std::monostate>(name, nullptr, is_async, [](PyObject*) { return std::monostate{}; }));
    // `no_answer` is not consulted: a NotImplementedError from `load` or `unload` is a failure
    // like any other.
    if (auto* text = std::get_if<std::string>(&answer.outcome)) throw provider_error(*text);
  }

  Ref object_;  // a release without the lock is queued by Ref itself
  llm::Device device_;
  std::uint64_t memory_estimate_;
  Flags flags_;
};

rt::Task<llm::MountedAdapter> PythonLocalModel::load_adapter(std::filesystem::path dir, std::string adapter_id,
                                                             float scale) {
  using Read = std::variant<llm::MountedAdapter, std::string>;
  // Captures copies, since the arguments are built later, when the call is made, and not in this
  // frame.
  auto arguments = [dir, adapter_id, scale] {
    std::vector<Ref> args;
    args.push_back(to_python(dir.string()));
    args.push_back(to_python(adapter_id));
    // The float is widened for Python, so a scale of 0.1 arrives there as 0.10000000149011612.
    args.push_back(to_python(static_cast<double>(scale)));
    // The names belong to the last two values in the same order. The object sees
    // `load_adapter(dir, adapter_id=..., scale=...)`.
    Ref names = Ref::steal(Py_BuildValue("(ss)", "adapter_id", "scale"));
    if (!names) throw_python_error();
    return std::pair{std::move(args), std::move(names)};
  };
  // Accepts a bare id string, or an object indexable by key. The id is mandatory in the second
  // form; `memory_bytes` is optional, and an absent or unusable count becomes 0 without failing
  // the mount.
  auto convert = [](PyObject* value) -> Read {
    if (PyUnicode_Check(value)) return llm::MountedAdapter{extract_string(value, {nullptr, "adapter_id"}), 0};
    Ref id = Ref::steal(PyObject_GetItem(value, Ref::steal(PyUnicode_FromString("adapter_id")).get()));
    if (!id) return "load_adapter return value must be a str or have an 'adapter_id' key: " + pending_text();
    if (!PyUnicode_Check(id.get())) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(id.get())->tp_name);
      return "load_adapter 'adapter_id' must be str: " + pending_text();
    }
    llm::MountedAdapter mounted{extract_string(id.get(), {nullptr, "adapter_id"}), 0};
    Ref bytes = Ref::steal(PyObject_GetItem(value, Ref::steal(PyUnicode_FromString("memory_bytes")).get()));
    if (bytes) mounted.memory_bytes = byte_count(bytes.get()).value_or(0);
    // Clears the KeyError of an absent `memory_bytes` or the error left by `byte_count`; the
    // converter must not return a good value with an exception pending.
    clear_error_for_fallback();
    return mounted;
  };
  bool missing = false;
  Answer<Read> answer = co_await ask_adapter<Read>("load_adapter", arguments, convert, &missing);
  if (missing) throw ServiceError::unsupported("Python LocalModel does not implement load_adapter");
  if (auto* text = std::get_if<std::string>(&answer.outcome)) throw provider_error(*text);
  Read& read = std::get<0>(answer.outcome);
  if (auto* problem = std::get_if<std::string>(&read)) throw provider_error(*problem);
  co_return std::get<llm::MountedAdapter>(std::move(read));
}

rt::Task<void> PythonLocalModel::unload_adapter(std::string adapter_id) {
  auto arguments = [adapter_id] {
    std::vector<Ref> args;
    args.push_back(to_python(adapter_id));
    return std::pair{std::move(args), Ref()};
  };
  bool missing = false;
  Answer<std::monostate> answer = co_await ask_adapter<std::monostate>(
      "unload_adapter", arguments, [](PyObject*) { return std::monostate{}; }, &missing);
  if (missing) throw ServiceError::unsupported("Python LocalModel does not implement unload_adapter");
  if (auto* text = std::get_if<std::string>(&answer.outcome)) throw provider_error(*text);
}

/// One item of a listing, or the warning that skips it.
std::variant<llm::AdapterInfo, std::string> adapter_info_of(PyObject* item) {
  // A failed lookup leaves its exception pending, so the caller has to clear or consume it before
  // asking for the next field.
  auto field = [item](const char* key) {
    Ref value = Ref::steal(PyObject_GetItem(item, Ref::steal(PyUnicode_FromString(key)).get()));
    return value;
  };
  Ref id = field("adapter_id");
  if (!id || !PyUnicode_Check(id.get())) {
    // An absent key has already left its own exception; a wrong type has not, so one is set here.
    // `pending_text` thus finds an exception in both cases.
    if (id) PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(id.get())->tp_name);
    return "PyLocalModelWrapper: list_adapters item missing 'adapter_id': " + pending_text();
  }
  llm::AdapterInfo info;
  info.adapter_id = extract_string(id.get(), {nullptr, "adapter_id"});
  if (Ref scale = field("scale")) {
    const double number = PyFloat_AsDouble(scale.get());
    // -1.0 doubles as the error result of PyFloat_AsDouble, so a scale of -1.0 is dropped only
    // when an exception is pending too. An unreadable scale keeps the default of AdapterInfo.
    if (!(number == -1.0 && PyErr_Occurred())) info.scale = static_cast<float>(number);
  }
  clear_error_for_fallback();
  if (Ref dir = field("source_dir"); dir && PyUnicode_Check(dir.get())) {
    info.source_dir = extract_string(dir.get(), {nullptr, "source_dir"});
  }
  clear_error_for_fallback();
  if (Ref bytes = field("memory_bytes")) info.memory_bytes = byte_count(bytes.get()).value_or(0);
  clear_error_for_fallback();
  return info;
}

rt::Task<std::vector<llm::AdapterInfo>> PythonLocalModel::list_adapters() {
  using Read = std::variant<std::vector<llm::AdapterInfo>, std::string>;
  auto convert = [](PyObject* value) -> Read {
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) {
      clear_error_for_fallback();
      return std::string("PyLocalModelWrapper: list_adapters() did not return an iterable");
    }
    std::vector<llm::AdapterInfo> infos;
    for (;;) {
      Ref item = Ref::steal(PyIter_Next(iterator.get()));
      if (!item) {
        // PyIter_Next returns null both at the end and on an exception; only the pending error
        // separates them.
        if (!PyErr_Occurred()) break;
        clear_error_for_fallback();  // a raising iterator is asked again; a Python iterator ends there
        continue;
      }
      auto info = adapter_info_of(item.get());
      // One bad item does not spoil the listing: of three items whose second lacks an id, two are
      // returned and one warning is logged.
      if (auto* skipped = std::get_if<std::string>(&info)) {
        warn(*skipped);
      } else {
        infos.push_back(std::get<llm::AdapterInfo>(std::move(info)));
      }
    }
    return infos;
  };
  bool missing = false;
  Answer<Read> answer = co_await ask_adapter<Read>("list_adapters", nullptr, convert, &missing);
  // An object without this method simply has no adapters to list, unlike mounting and unmounting,
  // which report it as unsupported.
  if (missing) co_return std::vector<llm::AdapterInfo>{};
  if (auto* text = std::get_if<std::string>(&answer.outcome)) {
    warn("PyLocalModelWrapper: list_adapters() raised: " + *text);
    co_return std::vector<llm::AdapterInfo>{};
  }
  Read& read = std::get<0>(answer.outcome);
  if (auto* problem = std::get_if<std::string>(&read)) {
    warn(*problem);
    co_return std::vector<llm::AdapterInfo>{};
  }
  co_return std::get<0>(std::move(read));
}

/// The callable attribute `name`, or the TypeError `register` raises.
void require_callable(PyObject* object, const char* name, const char* missing, const char* not_callable) {
  // Replaces the AttributeError of the lookup with a TypeError that tells the user what a model
  // object needs.
  Ref attribute = Ref::steal(PyObject_GetAttrString(object, name));
  if (!attribute) {
    clear_error_for_fallback();
    PyErr_SetString(PyExc_TypeError, missing);
    throw_python_error();
  }
  if (!PyCallable_Check(attribute.get())) {
    PyErr_SetString(PyExc_TypeError, not_callable);
    throw_python_error();
  }
}

}  // namespace

llm::LocalModelPtr wrap_python_local_model(PyObject* object, std::uint64_t memory_estimate) {
  Ref inspect = checked(PyImport_ImportModule("inspect"));
  require_callable(object, "load", "model object must have a callable `load` method (or be a Model with local model support)",
                   "model.load must be callable");
  require_callable(object, "unload", "model object must have a callable `unload` method", "model.unload must be callable");
  PythonLocalModel::Flags flags;
  // The attribute is fetched again here; `require_callable` has just shown that it exists and is
  // callable.
  flags.load_async = is_coroutine_function(inspect.get(), checked(PyObject_GetAttrString(object, "load")).get());
  flags.unload_async = is_coroutine_function(inspect.get(), checked(PyObject_GetAttrString(object, "unload")).get());
  flags.is_loaded = probe(object, inspect.get(), "is_loaded");
  flags.memory_bytes = probe(object, inspect.get(), "memory_bytes");
  // Probing first keeps an inherited `device` from being called at all; the default device is used
  // for it.
  const Probe device = probe(object, inspect.get(), "device");
  llm::Device where = device.implemented ? read_device(object) : llm::Device{};
  return std::make_shared<PythonLocalModel>(Ref::borrow(object), std::move(where), memory_estimate, flags);
}

}  // namespace ploven::py
