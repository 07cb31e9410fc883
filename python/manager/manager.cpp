/*
 * Exposes the C++ model manager to Python as the class `ModelManager`. A method binds and converts
 * its arguments straight away, so bad ones raise at the call, then hands a task to the event loop
 * and returns an awaitable; `pools` is the exception and answers directly. The Python object
 * shares ownership of the engine through its ManagerValue, and the tasks take a share of their own
 * so that they can outlive the object. Chat calls go through ManagedChat, a model that resolves
 * its id in the engine on every request. The class description joins the methods here with the
 * training ones.
 */
#include "python/manager/manager.h"

#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "python/argument_checks.h"
#include "python/bind/asyncio.h"
#include "python/error.h"
#include "python/manager/local_model.h"
#include "python/manager/model_rule.h"
#include "python/providers/local.h"
#include "python/manager/records.h"
#include "python/manager/training_runs.h"
#include "python/model/completion_stream.h"
#include "python/model/model.h"
#include "python/model/options.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

using manager::ModelManager;
using manager::Pool;
using EnginePtr = std::shared_ptr<ModelManager>;

constexpr const char* kClass = "ModelManager";

// A plain cast without a check: `self` must be an instance of this class.
ManagerValue& value_of_manager(PyObject* self) { return *reinterpret_cast<Instance<ManagerValue>*>(self)->value; }
// Returns a shared pointer by value, so the caller owns a share of the engine for as long as it
// keeps the result.
EnginePtr engine_of(PyObject* self) { return value_of_manager(self).engine; }

template <class T, class ToPython>
Ref start(rt::Task<T> body, ToPython to_py) {
  // The model's error rule is wrapped around the task before it becomes an awaitable. `to_py`
  // turns the finished C++ result into the object that the awaitable resolves to.
  return into_future(by_model_rule(std::move(body)), std::move(to_py));
}

/// `body`, a task of the manager, holding the manager until it ends: a ModelManager object dropped
/// before its awaitable finishes must not take the manager away from under the task.
template <class T>
rt::Task<T> holding([[maybe_unused]] EnginePtr engine, rt::Task<T> body) {
  // `engine` is never read; being a coroutine parameter, it lives in the coroutine frame, and that
  // alone keeps the manager alive until `body` is done. The branch is needed because a void task
  // has no value to return.
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
  } else {
    co_return co_await std::move(body);
  }
}

/// `start` for a task of the manager behind `self`.
template <class T, class ToPython>
Ref start_on(PyObject* self, rt::Task<T> body, ToPython to_py) {
  // Use this for tasks made by calling a member of the engine: such a task refers to the manager
  // without owning it. `start` alone fits only where the task is given the shared pointer itself.
  return start(holding(engine_of(self), std::move(body)), std::move(to_py));
}

// The result converter for tasks that give no value, in a form whose address can be passed to
// `start_on`.
Ref none_result() { return none(); }

// ---- construction ----

/// Gigabytes of 2^30 bytes to bytes, truncated and saturated (NaN and negatives give 0).
std::uint64_t gigabytes_to_bytes(double gigabytes) {
  // 0.5 gives 536870912 bytes and 1.5 gives 1610612736.
  const double bytes = gigabytes * 1073741824.0;
  // NaN compares false with everything, so it needs its own test; converting it to an integer
  // would be undefined behaviour.
  if (std::isnan(bytes) || bytes <= 0) return 0;
  // The bound is 2^64, the first double too large for the result type. From 17179869184 gigabytes
  // upwards, infinity included, the budget is the largest 64-bit value, as converting such a
  // double would be undefined.
  if (bytes >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

// Reads a dict of pool labels to byte counts. The first bad entry raises and discards what was
// collected, so there is no partly applied set of budgets.
manager::Budgets explicit_budgets(PyObject* dict) {
  manager::Budgets budgets;
  // A snapshot of the items: a value's own conversion code cannot change what is walked.
  Ref items = checked(PyDict_Items(dict));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
    PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "pool_budgets keys must be strings (pool labels like 'cpu', 'gpu', 'gpu:0')");
      throw_python_error();
    }
    std::optional<std::uint64_t> budget;
    // Budgets in bytes are whole numbers, so a float is refused even when it is whole, such as
    // 4.0. Objects with `__index__`, such as NumPy integers, are accepted.
    if (!PyFloat_Check(value) && PyIndex_Check(value)) {
      Ref index = Ref::steal(PyNumber_Index(value));
      if (index) {
        const unsigned long long bytes = PyLong_AsUnsignedLongLong(index.get());
        // The error is checked and not the value, because the failure result equals the valid
        // budget 2^64 - 1.
        if (!PyErr_Occurred()) budget = bytes;
      }
    }
    // A wrong type, a negative number and a number of 2^64 or more all end here. Whatever
    // exception the conversion left is cleared first and replaced by one message that covers them
    // all.
    if (!budget) {
      clear_error_for_fallback();
      PyErr_SetString(PyExc_TypeError, "pool_budgets values must be non-negative integers (budgets in bytes)");
      throw_python_error();
    }
    // The label is parsed only after the value has passed, so an entry with both wrong reports the
    // value. If two labels name the same pool, the later entry of the dict wins.
    budgets.insert_or_assign(pool_argument(key, {nullptr, "pool_budgets"}), *budget);
  }
  return budgets;
}

// The first flag says whether the parameter is required, the second whether it is keyword-only;
// both can be checked against the text signatures in `manager_methods`. A parameter given by name
// alone is required and may be positional.
constexpr Param kNewParams[] = {
    {"cpu_ram_gb", false, true}, {"gpu_vram_gb", false, true}, {"pool_budgets", false, true}};
constexpr Signature kNewSignature(kClass, kNewParams);

// Budgets come from one of three sources: the dict, the two gigabyte figures, or no limit at all.
// They are not merged, so a given `pool_budgets` replaces the gigabyte figures entirely.
Ref manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<3> bound = bind_tuple<3>(kNewSignature, args, kwargs);
  // An argument left out is null, and an explicit None means the same.
  auto given = [](PyObject* value) { return value != nullptr && value != Py_None; };
  const bool cpu_given = given(bound[0]);
  const bool gpu_given = given(bound[1]);
  // Both figures are converted before the source is chosen, so an unusable `cpu_ram_gb` raises
  // even when `pool_budgets` is given too.
  const std::uint64_t cpu = cpu_given ? gigabytes_to_bytes(f64_argument(bound[0], "cpu_ram_gb")) : 0;
  const std::uint64_t gpu = gpu_given ? gigabytes_to_bytes(f64_argument(bound[1], "gpu_vram_gb")) : 0;
  manager::Budgets budgets;
  if (given(bound[2])) {
    if (!PyDict_Check(bound[2])) throw_wrong_type({nullptr, "pool_budgets"}, "dict", bound[2]);
    budgets = explicit_budgets(bound[2]);
  } else if (cpu_given || gpu_given) {
    // Giving one figure leaves the other pool with a budget of 0, not without a limit:
    // `cpu_ram_gb=8` makes 8589934592 bytes for "cpu" and 0 for "gpu:0".
    budgets = {{Pool::cpu(), cpu}, {Pool::gpu(0), gpu}};
  } else {
    // The largest 64-bit value stands for "unlimited"; `pools` reports it as that plain number.
    budgets = {{Pool::cpu(), UINT64_MAX}, {Pool::gpu(0), UINT64_MAX}};
  }
  return wrap(type, std::make_shared<ManagerValue>(ManagerValue{std::make_shared<ModelManager>(std::move(budgets)), {}}));
}

// ---- registration and lifecycle ----

constexpr Param kRegisterParams[] = {{"id"}, {"model"}, {"memory_estimate_bytes", false, true}};
constexpr Signature kRegisterSignature("register", kRegisterParams);

Ref manager_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(kRegisterSignature, args, nargs, kwnames);
  std::string id = extract_string(bound[0], {nullptr, "id"});
  // An estimate left out and an estimate of 0 are the same from here on.
  const std::uint64_t estimate =
      bound[2] != nullptr && bound[2] != Py_None ? u64_argument(bound[2], "memory_estimate_bytes") : 0;
  // The model object is checked first: a bad one gets its TypeError with or without a running loop.
  llm::CompletionModelPtr chat;
  // The two faces decide the kind of entry: `chat` makes it dispatchable, `local` gives it a
  // lifecycle. A remote `Model` has only the first, a plain object only the second.
  llm::LocalModelPtr local;
  if (auto* model = instance_of<ModelValue>(bound[1], model_type.get())) {
    chat = model->value->inner;
    local = model->value->local_model;
  }
  // A local provider object (LlamaCppProvider, OmniengineProvider) brings both of its faces.
  if (!chat && !local) {
    if (auto faces = local_provider_faces(bound[1])) {
      chat = std::move(faces->first);
      local = std::move(faces->second);
    }
  }
  // The last resort for an object that is neither a Model nor a local provider; one without
  // callable `load` and `unload` raises its TypeError here. The estimate is passed on as well,
  // since the wrapper reports it when the object has no `memory_bytes` of its own.
  if (!chat && !local) local = wrap_python_local_model(bound[1], estimate);
  // Comes before the engine is asked for a task, so that without a usable loop no registration is
  // begun.
  require_awaitable_loop();
  EnginePtr engine = engine_of(self);
  // `local` may still be null in this branch. Without `chat` it is set, because the wrapper above
  // either returned a model or threw.
  if (chat) {
    return start_on(self, engine->register_provider(std::move(id), std::move(chat), std::move(local), estimate),
                    &none_result);
  }
  return start_on(self, engine->register_local(std::move(id), std::move(local), estimate), &none_result);
}

constexpr Param kIdParams[] = {{"id"}};

// The signature is a template argument, so each method's errors carry its own name and that of its
// parameter: `list_adapters` complains about "model_id", the others about "id". The signature must
// be a constant with static storage for this to compile.
template <const Signature& Sig>
std::string id_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(Sig, args, nargs, kwnames);
  return extract_string(bound[0], {nullptr, Sig.params()[0].name});
}

constexpr Signature kLoadSignature("load", kIdParams);
constexpr Signature kUnloadSignature("unload", kIdParams);
constexpr Signature kEnsureSignature("ensure_loaded", kIdParams);
constexpr Signature kIsLoadedSignature("is_loaded", kIdParams);
constexpr Signature kGetSignature("get", kIdParams);

Ref manager_load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string id = id_argument<kLoadSignature>(args, nargs, kwnames);
  return start_on(self, engine_of(self)->load(std::move(id)), &none_result);
}

Ref manager_ensure_loaded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string id = id_argument<kEnsureSignature>(args, nargs, kwnames);
  // The same engine call as in `load`; the two methods differ only in the name that argument
  // errors show.
  return start_on(self, engine_of(self)->load(std::move(id)), &none_result);
}

Ref manager_unload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string id = id_argument<kUnloadSignature>(args, nargs, kwnames);
  return start_on(self, engine_of(self)->unload(std::move(id)), &none_result);
}

Ref manager_is_loaded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string id = id_argument<kIsLoadedSignature>(args, nargs, kwnames);
  return start_on(self, engine_of(self)->is_loaded(std::move(id)), [](bool loaded) { return to_python_bool(loaded); });
}

Ref manager_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string id = id_argument<kGetSignature>(args, nargs, kwnames);
  // A null model, which the engine gives for an id without a chat side, becomes None and not an
  // exception.
  return start_on(self, engine_of(self)->get(std::move(id)),
               [](llm::CompletionModelPtr chat) { return chat ? model_into_py(std::move(chat)) : none(); });
}

// ---- memory ----

constexpr Param kPoolParams[] = {{"pool", false}};
constexpr Signature kUsedSignature("used_bytes", kPoolParams);
constexpr Signature kAvailableSignature("available_bytes", kPoolParams);

// Shared by the two memory queries. A pool left out or given as None is the CPU pool; anything
// else must parse as a pool label.
template <const Signature& Sig>
Pool pool_of_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(Sig, args, nargs, kwnames);
  if (bound[0] == nullptr || bound[0] == Py_None) return Pool::cpu();
  return pool_argument(bound[0], {nullptr, "pool"});
}

Ref bytes_result(std::uint64_t bytes) { return to_python(bytes); }

Ref manager_used_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Pool pool = pool_of_call<kUsedSignature>(args, nargs, kwnames);
  return start_on(self, engine_of(self)->used_bytes(pool), &bytes_result);
}

Ref manager_available_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Pool pool = pool_of_call<kAvailableSignature>(args, nargs, kwnames);
  return start_on(self, engine_of(self)->available_bytes(pool), &bytes_result);
}

Ref manager_pools(PyObject* self) {
  // The reference outlives the temporary pointer it was reached through because `self` still owns
  // the engine during this call.
  const manager::Budgets& budgets = engine_of(self)->budgets();
  Ref list = checked(PyList_New(0));
  for (const auto& [pool, budget] : budgets) {
    // The two temporaries live until the end of this statement and PyTuple_Pack takes references
    // of its own, so nothing is released too early. PyList_Append below does not steal its
    // reference either, which is why `pair` stays an owning Ref.
    Ref pair = checked(PyTuple_Pack(2, to_python(pool.label()).get(), to_python(budget).get()));
    if (PyList_Append(list.get(), pair.get()) < 0) throw_python_error();
  }
  return list;
}

Ref manager_status(PyObject* self) {
  // The rows are plain C++ values when the task ends; the Python objects are made only in this
  // converter.
  return start_on(self, engine_of(self)->status(), [](std::vector<manager::EntryStatus> rows) {
    Ref list = checked(PyList_New(0));
    for (const manager::EntryStatus& row : rows) {
      if (PyList_Append(list.get(), model_status_to_py(row).get()) < 0) throw_python_error();
    }
    return list;
  });
}

// ---- dispatch ----

/// The chat model registered under an id, reached through the manager: every call looks it up, loads
/// it when needed and stamps it. A failure to open a stream follows the model's error rule.
class ManagedChat final : public llm::CompletionModel {
 public:
  // Owns a share of the engine, so a request stays valid after the Python manager object is gone.
  // Holding the id and not the model means that registering the id again takes effect on the next
  // request.
  ManagedChat(EnginePtr engine, std::string id) : engine_(std::move(engine)), id_(std::move(id)) {}
  std::string model_id() const override { return id_; }
  rt::Task<llm::ModelResponse> complete(llm::ModelRequest request) override {
    co_return co_await engine_->complete(id_, std::move(request));
  }
  rt::Task<llm::ChunkStreamPtr> stream(llm::ModelRequest request) override {
    // The rule is applied here because `manager_stream` hands its task to the loop without going
    // through `start`.
    co_return co_await by_model_rule(engine_->stream(id_, std::move(request)));
  }

 private:
  EnginePtr engine_;
  std::string id_;
};

constexpr Param kCompleteParams[] = {{"id"}, {"messages"}, {"options", false, true}};
constexpr Signature kCompleteSignature("complete", kCompleteParams);

Ref manager_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(kCompleteSignature, args, nargs, kwnames);
  std::string id = extract_string(bound[0], {nullptr, "id"});
  // Messages and options are converted before any task exists, so malformed input raises at the
  // call and not when the result is awaited.
  llm::ModelRequest request = build_model_request(bound[1], bound[2]);
  // No `holding` is needed: the ManagedChat carries the engine pointer with it.
  return complete_with_model(std::make_shared<ManagedChat>(engine_of(self), std::move(id)), std::move(request));
}

constexpr Param kStreamParams[] = {{"id"}, {"messages"}, {"on_chunk"}, {"options", false, true}};
constexpr Signature kStreamSignature("stream", kStreamParams);

Ref manager_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<4> bound = bind<4>(kStreamSignature, args, nargs, kwnames);
  std::string id = extract_string(bound[0], {nullptr, "id"});
  llm::ModelRequest request = build_model_request(bound[1], bound[3]);
  // The callback is owned on the heap and shared, so it outlives this call and lasts as long as
  // the stream that invokes it.
  auto on_chunk = std::make_shared<Ref>(Ref::borrow(bound[2]));
  auto chat = std::make_shared<ManagedChat>(engine_of(self), std::move(id));
  // Calls `into_future` directly, so the model's error rule covers the opening of the stream
  // inside ManagedChat and is not put around the whole run by this function.
  return into_future(run_with_callback(std::move(chat), std::move(request), std::move(on_chunk)), &none_result);
}

// ---- adapters ----

constexpr Param kLoadAdapterParams[] = {{"model_id"}, {"adapter_dir"}, {"adapter_id", true, true}, {"scale", false, true}};
// `adapter_id` follows `adapter_dir` in the array but is required and keyword-only, so a third
// positional argument is not taken for it.
constexpr Signature kLoadAdapterSignature("load_adapter", kLoadAdapterParams);

Ref manager_load_adapter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<4> bound = bind<4>(kLoadAdapterSignature, args, nargs, kwnames);
  std::string model_id = extract_string(bound[0], {nullptr, "model_id"});
  std::string dir = extract_string(bound[1], {nullptr, "adapter_dir"});
  std::string adapter_id = extract_string(bound[2], {nullptr, "adapter_id"});
  // None means 1.0, the same as leaving the scale out. A given number is read as a double and
  // narrowed to float.
  const float scale =
      bound[3] != nullptr && bound[3] != Py_None ? static_cast<float>(f64_argument(bound[3], "scale")) : 1.0F;
  // Resolves to the string the engine returns for the mounted adapter, not to None as the other
  // lifecycle calls do.
  return start_on(self,
                  engine_of(self)->load_adapter(std::move(model_id), std::move(dir), std::move(adapter_id), scale),
                  [](std::string mounted) { return to_python(mounted); });
}

constexpr Param kUnloadAdapterParams[] = {{"model_id"}, {"adapter_id"}};
constexpr Signature kUnloadAdapterSignature("unload_adapter", kUnloadAdapterParams);

Ref manager_unload_adapter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kUnloadAdapterSignature, args, nargs, kwnames);
  std::string model_id = extract_string(bound[0], {nullptr, "model_id"});
  std::string adapter_id = extract_string(bound[1], {nullptr, "adapter_id"});
  return start_on(self, engine_of(self)->unload_adapter(std::move(model_id), std::move(adapter_id)), &none_result);
}

constexpr Param kModelIdParams[] = {{"model_id"}};
constexpr Signature kListAdaptersSignature("list_adapters", kModelIdParams);

Ref manager_list_adapters(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string model_id = id_argument<kListAdaptersSignature>(args, nargs, kwnames);
  // Runs once the task has finished. An exception while one record is converted drops the whole
  // list, so the caller never gets a partial one.
  auto to_list = [](std::vector<manager::AdapterRecord> records) {
    Ref list = checked(PyList_New(0));
    for (const manager::AdapterRecord& record : records) {
      if (PyList_Append(list.get(), adapter_status_to_py(record).get()) < 0) throw_python_error();
    }
    return list;
  };
  return start_on(self, engine_of(self)->list_adapters(std::move(model_id)), to_list);
}

// ---- hub ----

constexpr Param kLoadFromHfParams[] = {{"id"}, {"repo"}, {"options", false}};
constexpr Signature kLoadFromHfSignature("load_from_hf", kLoadFromHfParams);

Ref manager_load_from_hf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(kLoadFromHfSignature, args, nargs, kwnames);
  std::string id = extract_string(bound[0], {nullptr, "id"});
  std::string repo = extract_string(bound[1], {nullptr, "repo"});
  manager::HubLoadOptions options;
  if (bound[2] != nullptr && bound[2] != Py_None) {
    // Left out or None keeps the default-made options.
    options = PyConv<manager::HubLoadOptions>::from_py(bound[2], {nullptr, "options"});
  }
  const ManagerValue& value = value_of_manager(self);
  // `start` is enough here, since the loader receives the shared engine pointer itself. It also
  // gets the hub state kept beside the engine in the ManagerValue. The awaitable resolves to the
  // key string of the chosen backend.
  return start(manager::load_from_hub(value.engine, std::move(id), std::move(repo), std::move(options), value.hub),
               [](manager::BackendHint backend) { return to_python(manager::backend_key(backend)); });
}

// ---- the class ----

std::vector<PyMethodDef> manager_methods() {
  // The text up to the "--" line is the signature that `inspect` shows for a built-in method. It
  // is written by hand, so a change to a parameter must be made in the Param array, here and in
  // `manager_stubs`.
  return {
      method<manager_register>(
          "register",
          "register($self, id, model, *, memory_estimate_bytes=None)\n--\n\n"
          "Register a model under ``id``; one registry holds three kinds of model.\n"
          "Remote providers (a ``Model``) are dispatch-only and never counted against a budget;\n"
          "local backends are dispatched and loaded and unloaded with per-pool eviction; any other\n"
          "object with callable ``load`` and ``unload`` (sync or async) gets lifecycle and budget\n"
          "bookkeeping only and is not dispatchable. Registering an id again replaces its entry\n"
          "(a loaded model is unloaded first)."),
      method<manager_complete>("complete",
                               "complete($self, id, messages, *, options=None)\n--\n\n"
                               "Run a chat completion against the provider registered under ``id``."),
      method<manager_stream>("stream",
                             "stream($self, id, messages, on_chunk, *, options=None)\n--\n\n"
                             "Stream a chat completion from the provider registered under ``id``;\n"
                             "``on_chunk`` is invoked once per chunk (a dict), in order.\n"
                             "Use ``get`` for iterator-style streaming."),
      method<manager_get>("get",
                          "get($self, id)\n--\n\n"
                          "Fetch the provider registered under ``id`` to use or compose directly.\n\n"
                          "Resolves to None for an unknown or lifecycle-only id."),
      method<manager_load>("load", "load($self, id)\n--\n\nLoad a model, evicting LRU models in the same pool if needed."),
      method<manager_unload>("unload", "unload($self, id)\n--\n\nUnload a model, freeing its memory budget."),
      method<manager_is_loaded>("is_loaded", "is_loaded($self, id)\n--\n\nCheck if a model is currently loaded."),
      method<manager_ensure_loaded>(
          "ensure_loaded",
          "ensure_loaded($self, id)\n--\n\nEnsure a model is loaded (load if not, update LRU if already loaded)."),
      method<manager_used_bytes>("used_bytes",
                                 "used_bytes($self, pool=None)\n--\n\n"
                                 "Total memory currently used by loaded models in the given pool.\n\n"
                                 "The pool defaults to \"cpu\"."),
      method<manager_available_bytes>("available_bytes",
                                      "available_bytes($self, pool=None)\n--\n\n"
                                      "Available memory within the given pool's budget.\n\n"
                                      "The pool defaults to \"cpu\"."),
      noargs_method<manager_pools>("pools", "pools($self)\n--\n\nList configured pools and their budgets."),
      noargs_method<manager_status>("status", "status($self)\n--\n\nStatus of all registered models."),
      method<manager_load_adapter>(
          "load_adapter",
          "load_adapter($self, model_id, adapter_dir, *, adapter_id, scale=None)\n--\n\n"
          "Mount a PEFT-format LoRA adapter onto a registered model.\n\n"
          "The base model is loaded first if necessary, through the same single-model\n"
          "``ensure_loaded`` path as ``load``. The directory must contain\n"
          "``adapter_model.safetensors`` and ``adapter_config.json``; the on-disk size of those\n"
          "files is checked against the model's pool budget. ``adapter_id`` is a caller-chosen\n"
          "unique id passed back to ``unload_adapter`` and surfaced in ``list_adapters``;\n"
          "``scale`` multiplies the adapter's delta-weights and defaults to 1.0 (full PEFT strength)."),
      method<manager_unload_adapter>(
          "unload_adapter",
          "unload_adapter($self, model_id, adapter_id)\n--\n\nUnmount a previously-loaded adapter, freeing its memory budget."),
      method<manager_list_adapters>(
          "list_adapters",
          "list_adapters($self, model_id)\n--\n\nList adapters currently mounted on a registered model."),
      method<manager_load_from_hf>(
          "load_from_hf",
          "load_from_hf($self, id, repo, options=None)\n--\n\n"
          "Auto-detect the right local-inference backend for a Hugging Face repo, estimate its\n"
          "memory and register it under ``id`` (not loaded).\n\n"
          "Resolves to the chosen backend as a string: \"omniengine\", \"tensorkit\" or \"llamacpp\".\n"
          "This module carries the llama.cpp and tensorkit backends: a llama.cpp model's GGUF file is\n"
          "fetched through the model cache (under ``cache_dir`` when given) by its first load; choosing\n"
          "omniengine fails."),
  };
}

// The typed description of the same methods, kept in the order of `manager_methods`. Nothing in
// this function ties the two tables together, so a method added to one has to be added to the
// other.
stub::Records manager_stubs() {
  using namespace stub;
  const Type pool = optional(str());
  return {
      constructor({{"cpu_ram_gb", optional(floating())},
                   {"gpu_vram_gb", optional(floating())},
                   {"pool_budgets", optional(dict(str(), integer()))}}),
      method("register", {{"id", str()}, {"model", object()}, {"memory_estimate_bytes", optional(integer())}},
             awaitable(none_type())),
      method("complete",
             {{"id", str()}, {"messages", sequence(own("ChatMessage"))}, {"options", optional(own("ModelOptions"))}},
             awaitable(own("ModelResponse"))),
      method("stream",
             {{"id", str()},
              {"messages", sequence(own("ChatMessage"))},
              {"on_chunk", callable({dict(str(), any())}, object())},
              {"options", optional(own("ModelOptions"))}},
             awaitable(none_type())),
      method("get", {{"id", str()}}, awaitable(optional(own("Model")))),
      method("load", {{"id", str()}}, awaitable(none_type())),
      method("unload", {{"id", str()}}, awaitable(none_type())),
      method("is_loaded", {{"id", str()}}, awaitable(boolean())),
      method("ensure_loaded", {{"id", str()}}, awaitable(none_type())),
      method("used_bytes", {{"pool", pool}}, awaitable(integer())),
      method("available_bytes", {{"pool", pool}}, awaitable(integer())),
      method("pools", {}, list(tuple({str(), integer()}))),
      method("status", {}, awaitable(list(own("ModelStatus")))),
      method("load_adapter",
             {{"model_id", str()}, {"adapter_dir", str()}, {"adapter_id", str()}, {"scale", optional(floating())}},
             awaitable(str())),
      method("unload_adapter", {{"model_id", str()}, {"adapter_id", str()}}, awaitable(none_type())),
      method("list_adapters", {{"model_id", str()}}, awaitable(list(own("AdapterStatus")))),
      method("load_from_hf", {{"id", str()}, {"repo", str()}, {"options", optional(own("HfLoadOptions"))}},
             awaitable(str())),
  };
}

const ClassSpec& model_manager_spec() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. C++ makes the initialisation of a local static run once, even with several threads.
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<ManagerValue>(
        kClass,
        "ModelManager(*, cpu_ram_gb=None, gpu_vram_gb=None, pool_budgets=None)\n--\n\n"
        "Memory-budget-aware model manager with LRU eviction.\n\n"
        "Budgets are per pool: ``cpu_ram_gb`` and ``gpu_vram_gb`` (gigabytes of 2**30 bytes) set the\n"
        "\"cpu\" and \"gpu:0\" pools, or ``pool_budgets`` maps pool labels (\"cpu\", \"gpu\", \"gpu:N\") to\n"
        "budgets in bytes. Without either, both pools are unlimited.");
    s.slots.push_back(constructor<manager_new>());
    s.methods = manager_methods();
    // The training methods are defined elsewhere but belong to the same Python class. Their stubs
    // are appended separately below, and both loops are needed for the class and its description
    // to agree.
    for (PyMethodDef& m : training_methods()) s.methods.push_back(m);
    s.stub = manager_stubs();
    for (stub::Record& r : training_method_stubs()) s.stub.push_back(std::move(r));
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot model_manager_type(&model_manager_spec);

// Makes a new Python object around an existing value. Objects made from copies of one ManagerValue
// share a single engine, so a model loaded through one is seen through the other.
Ref model_manager_into_py(ManagerValue value) {
  return wrap(model_manager_type.get(), std::make_shared<ManagerValue>(std::move(value)));
}

// Module set-up: adds the class and then the record types that its methods return.
void add_model_manager_classes(PyObject* module) {
  module_add_class(module, model_manager_type);
  add_manager_records(module);
}

}  // namespace ploven::py
