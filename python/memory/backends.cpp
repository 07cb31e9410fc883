// The backend handle classes (`InMemoryBackend`, `JsonlBackend`, `ValkeyBackend`, `UpstashBackend`,
// `RetryMemoryBackend`) and the one extraction that turns a Python backend object into an engine
// backend. Each handle holds one shared engine backend and offers no storage operation to Python.
#include "memory/backends/inmemory.h"
#include "memory/backends/jsonl.h"
#include "memory/backends/upstash.h"
#include "memory/backends/valkey.h"
#include "memory/retry.h"
#include "platform/valkey/error.h"
#include "python/add_classes.h"
#include "python/bind/asyncio.h"
#include "python/config/retry_config.h"
#include "python/memory/memory.h"
#include "python/method_forms.h"
#include "python/registry.h"

namespace ploven::py {
namespace {

using BackendInstance = Instance<memory::MemoryBackend>;

// The text is a template argument, so each class gets its own plain function whose address fits a
// repr slot, with no per-type data to look up.
template <const char* Text>
PyObject* fixed_repr(PyObject*) {
  // On failure this returns null with the Python error already set, which is what a repr slot must
  // do, so no C++ exception is needed here.
  return PyUnicode_FromString(Text);
}

// A handle class: the instance layout, a fixed repr that shows no argument value, final.
template <const char* Repr>
ClassSpec handle_spec(const char* name, const char* doc) {
  ClassSpec spec = instance_spec<memory::MemoryBackend>(name, doc);
  // The repr is appended, which keeps the slots that `instance_spec` put there for the shared
  // instance layout.
  spec.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&fixed_repr<Repr>)});
  return spec;
}

// A handle class that Python builds through `New`, with its constructor's stub record.
template <const char* Repr, NewBody New>
ClassSpec constructed_handle_spec(const char* name, const char* doc, stub::Record constructor_record) {
  ClassSpec spec = handle_spec<Repr>(name, doc);
  spec.slots.push_back(constructor<New>());
  // Assignment replaces the stub list, so a class built through here has its constructor as its
  // sole stub record.
  spec.stub = {std::move(constructor_record)};
  return spec;
}

// These are named arrays because a string literal cannot be a template argument; `fixed_repr`
// needs an object with static storage.
constexpr char kInMemoryRepr[] = "InMemoryBackend()";
constexpr char kJsonlRepr[] = "JsonlBackend(...)";
constexpr char kValkeyRepr[] = "ValkeyBackend(...)";
constexpr char kUpstashRepr[] = "UpstashBackend(...)";
constexpr char kRetryRepr[] = "RetryMemoryBackend(...)";

// ---- InMemoryBackend ----

Ref new_in_memory(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Signature signature("InMemoryBackend", {});
  // The bound result is dropped: the call is made for its check of the arguments against an empty
  // signature.
  bind_tuple<0>(signature, args, kwargs);
  // The pointer is converted to the base type before wrapping. All the handle classes store that
  // same type, which lets `extract_memory_backend` read any of them through one instance layout.
  return wrap(type, memory::MemoryBackendPtr(std::make_shared<memory::InMemoryBackend>()));
}

const ClassSpec& in_memory_spec() {
  using namespace stub;
  static const ClassSpec spec = constructed_handle_spec<kInMemoryRepr, new_in_memory>(
      "InMemoryBackend",
      "InMemoryBackend()\n--\n\n"
      "An in-memory storage backend for Memory.\n\n"
      "Entries live only as long as the process; nothing is persisted.",
      constructor({}));
  return spec;
}

TypeSlot in_memory_type(&in_memory_spec);

// ---- JsonlBackend ----

TypeSlot& jsonl_type();

// Works as an asynchronous factory. The path is copied into a C++ string before the load starts,
// so the load does not depend on the argument object. The handle is built in the completion
// callback, so a load that fails yields no handle. `jsonl_type` is declared ahead because the
// type's spec lists this function and this function needs the type.
Ref jsonl_create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"path"}};
  static constexpr Signature signature("create", params);
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  std::string path = extract_string(bound[0], {"create", "path"});
  return into_future(memory::JsonlBackend::create(std::move(path)), [](std::shared_ptr<memory::JsonlBackend> backend) {
    return wrap(jsonl_type().get(), memory::MemoryBackendPtr(std::move(backend)));
  });
}

const ClassSpec& jsonl_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = handle_spec<kJsonlRepr>("JsonlBackend",
                              "A JSONL file-backed storage backend for Memory.\n\n"
                              "The file is loaded once, on construction; new entries are appended as one line\n"
                              "each, and replacing or deleting an entry rewrites the file. ``create`` is\n"
                              "asynchronous because it loads the file.");
    // Calling the class raises TypeError, which leaves `create` as the way to get an instance from
    // Python; a constructor could not await the file load.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.methods = {static_method<jsonl_create>("create",
                                             "create(path)\n--\n\n"
                                             "Create a new JSONL backend at the given file path.\n\n"
                                             "A missing file gives an empty backend; the file is created by the first\n"
                                             "entry added.")};
    using namespace stub;
    s.stub = {method("create", {{"path", str()}}, awaitable(own("JsonlBackend")))};
    return s;
  }();
  return spec;
}

TypeSlot jsonl_slot(&jsonl_spec);
TypeSlot& jsonl_type() { return jsonl_slot; }

// ---- ValkeyBackend ----

Ref new_valkey(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The `false` marks a parameter the caller may leave out.
  static constexpr Param params[] = {{"url"}, {"prefix", false}};
  static constexpr Signature signature("ValkeyBackend", params);
  const Bound<2> bound = bind_tuple<2>(signature, args, kwargs);
  const std::string url = extract_string(bound[0], {"ValkeyBackend", "url"});
  std::optional<std::string> prefix =
      extract_optional(bound[1], [](PyObject* value) { return extract_string(value, {"ValkeyBackend", "prefix"}); });
  std::shared_ptr<memory::ValkeyBackend> backend;
  // The try block covers construction alone, so a `valkey::Error` from the constructor becomes a
  // binding error of kind `Llm`. The pointer is declared outside it because the lines below still
  // need it.
  try {
    backend = std::make_shared<memory::ValkeyBackend>(url);
  } catch (const valkey::Error& e) {
    throw BindingError(BindingError::Kind::Llm, e.what());
  }
  // The setter runs only when a prefix was given; otherwise the backend keeps its own default. It
  // runs before `wrap`, so Python never sees a handle whose keys could still change prefix.
  if (prefix) backend->set_prefix(std::move(*prefix));
  return wrap(type, memory::MemoryBackendPtr(std::move(backend)));
}

const ClassSpec& valkey_spec() {
  using namespace stub;
  static const ClassSpec spec = constructed_handle_spec<kValkeyRepr, new_valkey>(
      "ValkeyBackend",
      "ValkeyBackend(url, prefix=None)\n--\n\n"
      "A Valkey/Redis-backed storage backend for Memory.\n\n"
      "Entries are kept with Redis-compatible commands: one JSON value per entry,\n"
      "a set of every id, and one set per band key for band-based search. Keys\n"
      "start with ``prefix`` (\"ploven:memory:\" when None). No connection is made\n"
      "until the first storage operation.",
      constructor({{"url", str()}, {"prefix", optional(str())}}));
  return spec;
}

TypeSlot valkey_type(&valkey_spec);

// ---- UpstashBackend ----

Ref new_upstash(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"rest_url"}, {"rest_token"}, {"prefix", false}};
  static constexpr Signature signature("UpstashBackend", params);
  const Bound<3> bound = bind_tuple<3>(signature, args, kwargs);
  // Arguments are converted in signature order, so when several are wrong the first one is the one
  // reported.
  std::string url = extract_string(bound[0], {"UpstashBackend", "rest_url"});
  std::string token = extract_string(bound[1], {"UpstashBackend", "rest_token"});
  std::optional<std::string> prefix =
      extract_optional(bound[2], [](PyObject* value) { return extract_string(value, {"UpstashBackend", "prefix"}); });
  std::shared_ptr<memory::UpstashBackend> backend;
  try {
    // Here the prefix is a constructor argument rather than a later setter call, so the default
    // has to be passed explicitly when none was given. Each handle also creates its own HTTP
    // client with the default configuration.
    backend = std::make_shared<memory::UpstashBackend>(
        std::move(url), std::move(token), prefix ? std::move(*prefix) : std::string(memory::UpstashBackend::kDefaultPrefix),
        http::StockHttpClient::create(http::HttpClientConfig{}));
  } catch (const std::invalid_argument& e) {
    throw BindingError(BindingError::Kind::InvalidArgument, e.what());
  }
  return wrap(type, memory::MemoryBackendPtr(std::move(backend)));
}

const ClassSpec& upstash_spec() {
  using namespace stub;
  static const ClassSpec spec = constructed_handle_spec<kUpstashRepr, new_upstash>(
      "UpstashBackend",
      "UpstashBackend(rest_url, rest_token, prefix=None)\n--\n\n"
      "Upstash REST-backed memory backend.\n\n"
      "The choice for hosts that cannot open raw TCP connections; otherwise it works\n"
      "the same as ``ValkeyBackend`` (same keys and values under ``prefix``,\n"
      "\"ploven:memory:\" when None), with each command sent over HTTPS. The token\n"
      "is sent as a bearer token; a plain http:// URL is accepted for loopback hosts\n"
      "only (ValueError otherwise). Nothing is sent until the first operation.",
      constructor({{"rest_url", str()}, {"rest_token", str()}, {"prefix", optional(str())}}));
  return spec;
}

TypeSlot upstash_type(&upstash_spec);

// ---- RetryMemoryBackend ----

Ref new_retry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"backend"}, {"config", false}};
  static constexpr Signature signature("RetryMemoryBackend", params);
  const Bound<2> bound = bind_tuple<2>(signature, args, kwargs);
  // The configuration is read before the backend, so a call with both wrong reports the
  // configuration.
  std::optional<engine::RetryConfig> config =
      extract_optional(bound[1], [](PyObject* value) { return extract_retry_config(value, {"RetryMemoryBackend", "config"}); });
  // Any object accepted as a backend is accepted here, including another `RetryMemoryBackend`.
  // Nested retries multiply: with `max_retries` of 3 on both levels, one operation can reach the
  // innermost backend 4 * 4 = 16 times.
  memory::MemoryBackendPtr inner = extract_memory_backend(bound[0]);
  // For a built-in handle the inner pointer is shared, not cloned: the original handle and the
  // retrying one work on the same engine backend. Without a configuration the defaults of
  // `engine::RetryConfig` apply.
  return wrap(type, memory::MemoryBackendPtr(std::make_shared<memory::RetryMemoryBackend>(
                        std::move(inner), config.value_or(engine::RetryConfig{}))));
}

const ClassSpec& retry_spec() {
  using namespace stub;
  static const ClassSpec spec = constructed_handle_spec<kRetryRepr, new_retry>(
      "RetryMemoryBackend",
      "RetryMemoryBackend(backend, config=None)\n--\n\n"
      "A `MemoryBackend` decorator that retries transient errors with exponential\n"
      "backoff.\n\n"
      "Wraps any built-in backend or ``MemoryBackend`` subclass and reissues each\n"
      "``put``, ``get``, ``delete``, ``list``, ``len`` and ``search_by_bands`` call up to\n"
      "``config.max_retries`` times when the wrapped backend raises, waiting\n"
      "``initial_delay_ms * 2**attempt`` milliseconds (at most ``max_delay_ms``)\n"
      "between attempts.",
      constructor({{"backend", object()}, {"config", optional(own("RetryConfig"))}}));
  return spec;
}

TypeSlot retry_type(&retry_spec);

}  // namespace

// Tries the built-in handles first, because they unwrap to an engine backend directly, and then
// falls back to an adapter that calls into Python. A new handle class must be added to this list
// as well as to the registration below, or its instances end in the TypeError.
memory::MemoryBackendPtr extract_memory_backend(PyObject* object) {
  for (TypeSlot* slot : {&in_memory_type, &jsonl_type(), &valkey_type, &upstash_type, &retry_type}) {
    // Returns another share of the handle's backend, so the engine can keep using it after the
    // Python handle is gone.
    if (auto* instance = instance_of<memory::MemoryBackend>(object, slot->get())) return instance->value;
  }
  const int is_backend = PyObject_IsInstance(object, reinterpret_cast<PyObject*>(memory_backend_type.get()));
  // A negative result means the instance check itself raised; that error is passed on instead of
  // being replaced by the TypeError below.
  if (is_backend < 0) throw_python_error();
  // Each extraction makes a new adapter, yet adapters made from one object all call that same
  // Python object.
  if (is_backend == 1) return python_memory_backend(object);
  raise(PyExc_TypeError,
        "expected InMemoryBackend, JsonlBackend, ValkeyBackend, UpstashBackend, RetryMemoryBackend, or MemoryBackend "
        "subclass");
  // `raise` sets the Python error and this turns it into the C++ exception; it does not return, so
  // the function needs no final return value.
  throw_python_error();
}

// The last two types are the subclassable bases defined in bases.cpp. `MemoryStore` is registered
// for Python but is not a backend: `extract_memory_backend` does not look for it.
void add_memory_backend_classes(PyObject* module) {
  module_add_classes(module, {&in_memory_type, &jsonl_type(), &valkey_type, &upstash_type, &retry_type,
                              &memory_backend_type, &memory_store_type});
}

}  // namespace ploven::py
