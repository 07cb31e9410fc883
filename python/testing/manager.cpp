// The model manager's hooks: a ModelManager whose hub loader reaches a local mock hub, and whose
// backends named in `built` are stand-ins, in place of the module's own builders, for this manager alone.

#include <algorithm>
#include <atomic>
#include <chrono>

#include "manager/hub_loader.h"
#include "python/bind/fastcall_args.h"
#include "python/bind/asyncio.h"
#include "python/bind/class.h"
#include "python/manager/local_model.h"
#include "python/manager/manager.h"
#include "python/manager/training.h"
#include "python/testing/hooks.h"

namespace ploven::py {
namespace {

/// A local model that loads nothing: what a built backend's builder hands the loader in these tests.
class StandInModel final : public llm::LocalModel {
 public:
  explicit StandInModel(llm::Device device) : device_(std::move(device)) {}
  rt::Task<void> load() override {
    // No weights are read; the flag is the whole effect. It is atomic, so load, unload and
    // is_loaded can run on different threads without a lock.
    loaded_ = true;
    co_return;
  }
  rt::Task<void> unload() override {
    loaded_ = false;
    co_return;
  }
  rt::Task<bool> is_loaded() override { co_return loaded_.load(); }
  llm::Device device() const override { return device_; }
  // Reports no figure at all, which is different from reporting 0 bytes.
  rt::Task<std::optional<std::uint64_t>> memory_bytes() override { co_return std::nullopt; }
  // Ignores the path and the scale and echoes the id back with a zero. Nothing is recorded, so
  // list_adapters still answers an empty list afterwards.
  rt::Task<llm::MountedAdapter> load_adapter(std::filesystem::path, std::string adapter_id, float) override {
    co_return llm::MountedAdapter{std::move(adapter_id), 0};
  }
  rt::Task<void> unload_adapter(std::string) override { co_return; }
  rt::Task<std::vector<llm::AdapterInfo>> list_adapters() override { co_return std::vector<llm::AdapterInfo>{}; }

 private:
  llm::Device device_;
  std::atomic<bool> loaded_{false};
};

// Has the signature of a hub builder, so its plain address can go into `builders`. The request is
// taken by value because the coroutine may run after the caller's copy is gone.
rt::Task<manager::BuiltModel> build_stand_in(manager::BackendRequest request) {
  llm::Device device;
  if (request.options.device) device = llm::Device::parse(*request.options.device);
  // Only the second slot is filled. The first stays null, so the result carries a local model and
  // nothing else.
  co_return manager::BuiltModel{nullptr, std::make_shared<StandInModel>(device)};
}

// model_manager_with_hub(endpoint, built=()): a ModelManager with unlimited budgets whose hub loader
// uses `endpoint`; the backends whose keys are in `built` register stand-in models.
constexpr Param kParams[] = {{"endpoint"}, {"built", false}};
// The order of the table fixes the indexes used after bind: 0 is `endpoint`, 1 is `built`. The
// false marks `built` as optional, so its slot is null when the caller leaves it out.
constexpr Signature kSignature("model_manager_with_hub", kParams);

// Fills a ManagerValue by hand, the engine first and then the hub settings, and hands it over to
// become the Python object. No request is sent to the endpoint here; it is only stored.
Ref model_manager_with_hub(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(kSignature, args, nargs, kwnames);
  ManagerValue value;
  // The largest 64-bit value serves as "unlimited". Budgets are given for two pools, the CPU and
  // GPU 0, and for no other GPU.
  value.engine = std::make_shared<manager::ModelManager>(
      manager::Budgets{{manager::Pool::cpu(), UINT64_MAX}, {manager::Pool::gpu(0), UINT64_MAX}});
  value.hub.endpoint = extract_string(bound[0], {"model_manager_with_hub", "endpoint"});
  if (bound[1] != nullptr && bound[1] != Py_None) {
    for (const std::string& key : extract_string_list(bound[1], {"model_manager_with_hub", "built"})) {
      // Turns each key string back into its enum value by comparing it with backend_key of the
      // three hints. A string that matches none registers nothing and raises no error; a repeated
      // key just stores the same pointer again.
      for (auto backend : {manager::BackendHint::Omniengine, manager::BackendHint::Tensorkit, manager::BackendHint::Llamacpp}) {
        if (manager::backend_key(backend) == key) value.hub.builders[backend] = &build_stand_in;
      }
    }
  }
  return model_manager_into_py(std::move(value));
}

// training_event(kind, step, loss, learning_rate, elapsed_ms, total_steps, eval_loss, checkpoint_path,
// adapter_dir, final_loss): the event the progress bridge would build from these values (None: absent).
constexpr Param kEventParams[] = {{"kind"},      {"step"},        {"loss"},           {"learning_rate"},
                                  {"elapsed_ms"}, {"total_steps"}, {"eval_loss"},      {"checkpoint_path"},
                                  {"adapter_dir"}, {"final_loss"}};
// All ten parameters are required, so a test passes None for a value the event should lack. The
// order here must match the indexes b[0] to b[9] below.
constexpr Signature kEventSignature("training_event", kEventParams);

Ref training_event(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto b = bind<10>(kEventSignature, args, nargs, kwnames);
  const char* f = "training_event";
  // The values are positional, so their order must follow the fields of TrainingEventValue. Braced
  // initialisers run left to right, so with several bad arguments the first one in the signature
  // is the one reported.
  TrainingEventValue event{PyConv<std::string>::from_py(b[0], {f, "kind"}),
                           PyConv<std::optional<std::uint64_t>>::from_py(b[1], {f, "step"}),
                           PyConv<std::optional<float>>::from_py(b[2], {f, "loss"}),
                           PyConv<std::optional<double>>::from_py(b[3], {f, "learning_rate"}),
                           PyConv<std::optional<double>>::from_py(b[4], {f, "elapsed_ms"}),
                           PyConv<std::optional<std::uint64_t>>::from_py(b[5], {f, "total_steps"}),
                           PyConv<std::optional<float>>::from_py(b[6], {f, "eval_loss"}),
                           PyConv<std::optional<std::string>>::from_py(b[7], {f, "checkpoint_path"}),
                           PyConv<std::optional<std::string>>::from_py(b[8], {f, "adapter_dir"}),
                           PyConv<std::optional<float>>::from_py(b[9], {f, "final_loss"})};
  return training_event_to_py(std::move(event));
}

// training_results(directory, final_loss, steps): a TrainedAdapter and a FullFineTuneResult of these values.
constexpr Param kResultParams[] = {{"directory"}, {"final_loss"}, {"steps"}};
constexpr Signature kResultSignature("training_results", kResultParams);

Ref training_results(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto b = bind<3>(kResultSignature, args, nargs, kwnames);
  const char* f = "training_results";
  const std::string dir = PyConv<std::string>::from_py(b[0], {f, "directory"});
  const float loss = PyConv<float>::from_py(b[1], {f, "final_loss"});
  const std::uint64_t steps = PyConv<std::uint64_t>::from_py(b[2], {f, "steps"});
  // Both results are built from the same three values, so a test can compare the two classes field
  // by field.
  Ref adapter = trained_adapter_to_py({dir, loss, steps});
  Ref full = full_fine_tune_result_to_py({dir, loss, steps});
  // PyTuple_Pack takes its own references, so `adapter` and `full` can release theirs on return.
  return checked(PyTuple_Pack(2, adapter.get(), full.get()));
}

/// `rounds` passes of `ensure_loaded` over `ids` inside one engine task: the registry's own time per call,
/// without the bridge every awaitable pays.
rt::Task<double> time_uses(std::shared_ptr<manager::ModelManager> engine, std::vector<std::string> ids,
                           std::uint64_t rounds) {
  // The clock starts inside the task, so the cost of starting it and of converting the arguments
  // is left out of the figure.
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t round = 0; round < rounds; ++round) {
    // The calls run one after another, never side by side. Whatever a first load of an id costs is
    // part of the average, so more rounds dilute it.
    for (const std::string& id : ids) co_await engine->load(id);
  }
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  // The mean over all calls: 3 rounds over 2 ids taking 12 microseconds give 12 / 6 = 2.0. With no
  // rounds or no ids the divisor is 1, which avoids dividing by zero.
  co_return elapsed.count() / static_cast<double>(std::max<std::size_t>(1, rounds * ids.size()));
}

// manager_use_cost(manager, ids, rounds): microseconds per `ensure_loaded` of the manager's registry alone.
constexpr Param kCostParams[] = {{"manager"}, {"ids"}, {"rounds"}};
constexpr Signature kCostSignature("manager_use_cost", kCostParams);

Ref manager_use_cost(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto b = bind<3>(kCostSignature, args, nargs, kwnames);
  auto& value = expect_instance<ManagerValue>(b[0], model_manager_type.get(), {"manager_use_cost", "manager"});
  std::vector<std::string> ids = extract_string_list(b[1], {"manager_use_cost", "ids"});
  const std::uint64_t rounds = extract_u64(b[2], {"manager_use_cost", "rounds"});
  // The task gets its own shared pointer to the engine and owns the ids. block_on waits for the
  // result, so Python receives a plain float and not an awaitable.
  return to_python(py::block_on(time_uses(value.value->engine, std::move(ids), rounds)));
}

// Carries the three answers from the coroutine to the conversion step. It holds C++ values only,
// so read_views needs to create no Python object.
struct Views {
  bool loaded = false;
  std::optional<std::uint64_t> memory;
  std::vector<llm::AdapterInfo> adapters;
};

// Takes the pointer by value, which keeps the wrapper alive across every suspension. The questions
// are asked in turn, and if one throws, no partial result comes out.
rt::Task<Views> read_views(llm::LocalModelPtr model) {
  Views views;
  views.loaded = co_await model->is_loaded();
  views.memory = co_await model->memory_bytes();
  views.adapters = co_await model->list_adapters();
  co_return views;
}

// local_model_views(model, memory_estimate): an awaitable of what the manager's wrapper of `model` answers
// for is_loaded, memory_bytes and list_adapters: (bool, int or None, [(id, scale, source_dir, bytes)]).
constexpr Param kViewParams[] = {{"model"}, {"memory_estimate"}};
constexpr Signature kViewSignature("local_model_views", kViewParams);

Ref local_model_views(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto b = bind<2>(kViewSignature, args, nargs, kwnames);
  llm::LocalModelPtr model =
      wrap_python_local_model(b[0], extract_u64(b[1], {"local_model_views", "memory_estimate"}));
  // The reading and the conversion are split: the coroutine gathers the views, and the lambda
  // builds Python objects from them, so the lambda must run with the GIL held.
  return into_future(read_views(std::move(model)), [](Views views) {
    Ref adapters = checked(PyList_New(0));
    for (const llm::AdapterInfo& info : views.adapters) {
      // The format takes two C strings, a double and an unsigned long long. Variadic arguments are
      // not converted to fit it, hence the explicit casts; a changed field type must keep them in
      // step.
      Ref item = checked(Py_BuildValue("(sdsK)", info.adapter_id.c_str(), static_cast<double>(info.scale),
                                       info.source_dir.c_str(), static_cast<unsigned long long>(info.memory_bytes)));
      // PyList_Append adds its own reference, so `item` may drop its one at the end of each pass.
      if (PyList_Append(adapters.get(), item.get()) < 0) throw_python_error();
    }
    // Tests for presence, not for value: an answer of 0 bytes becomes the int 0, and only a
    // missing answer becomes None.
    Ref memory = views.memory ? to_python(*views.memory) : none();
    // The temporary bool lives until the end of this full expression, by which time the tuple
    // holds its own reference to it.
    return checked(PyTuple_Pack(3, to_python_bool(views.loaded).get(), memory.get(), adapters.get()));
  });
}

}  // namespace

// The first docstring line, up to the "--" and the blank line, is what CPython exposes as the
// function's text signature; the rest becomes its doc. Keep the parameter names there in step with
// the Param tables.
std::vector<PyMethodDef> manager_testing_functions() {
  return {method<model_manager_with_hub>("model_manager_with_hub",
                                         "model_manager_with_hub(endpoint, built=None)\n--\n\n"
                                         "A ModelManager whose hub loader reaches the hub at `endpoint`."),
          method<training_event>("training_event",
                                 "training_event(kind, step, loss, learning_rate, elapsed_ms, total_steps, "
                                 "eval_loss, checkpoint_path, adapter_dir, final_loss)\n--\n\n"
                                 "A TrainingEvent as the progress bridge builds one."),
          method<training_results>("training_results",
                                   "training_results(directory, final_loss, steps)\n--\n\n"
                                   "A TrainedAdapter and a FullFineTuneResult of these values."),
          method<manager_use_cost>("manager_use_cost",
                                   "manager_use_cost(manager, ids, rounds)\n--\n\n"
                                   "Microseconds per ensure_loaded of the manager's registry alone."),
          method<local_model_views>("local_model_views",
                                    "local_model_views(model, memory_estimate)\n--\n\n"
                                    "What the manager's wrapper of `model` answers for its own views.")};
}

}  // namespace ploven::py
