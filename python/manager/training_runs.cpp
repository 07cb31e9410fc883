#include "python/manager/training_runs.h"

#include <mutex>
#include <optional>

#include "platform/codec/text.h"
#include "platform/error/error.h"
#include "platform/tracing/tracing.h"
#include "python/bind/asyncio.h"
#include "python/bind/fastcall_args.h"
#include "python/bind/gil.h"
#include "python/error.h"
#include "python/manager/datasets.h"
#include "python/manager/training.h"
#include "python/method_forms.h"
#include "training/run.h"

namespace ploven::py {

extern TypeSlot train_config_type;
extern TypeSlot dpo_config_type;
extern TypeSlot kto_config_type;
extern TypeSlot orpo_config_type;
extern TypeSlot simpo_config_type;
extern TypeSlot full_fine_tune_config_type;

namespace {

constexpr const char* kTarget = "ploven::manager::training";

// ---- the progress bridge ----

TrainingEventValue event_value(const training::TrainingEvent& event) {
  using Kind = training::TrainingEvent::Kind;
  TrainingEventValue v;
  const std::string path = codec::utf8_lossy(event.path.string());
  switch (event.kind) {
    case Kind::Started:
      v.kind = "started";
      v.total_steps = event.total_steps;
      break;
    case Kind::StepCompleted:
      v.kind = "step_completed";
      v.step = event.step;
      v.loss = event.loss;
      v.learning_rate = event.learning_rate;
      v.elapsed_ms = static_cast<double>(event.elapsed.count()) / 1e9 * 1000.0;
      break;
    case Kind::Evaluating:
      v.kind = "evaluating";
      v.step = event.step;
      break;
    case Kind::EvalCompleted:
      v.kind = "eval_completed";
      v.step = event.step;
      v.eval_loss = event.eval_loss;
      break;
    case Kind::CheckpointSaved:
      v.kind = "checkpoint_saved";
      v.step = event.step;
      v.checkpoint_path = path;
      break;
    case Kind::Finished:
      v.kind = "finished";
      v.total_steps = event.total_steps;
      v.adapter_dir = path;
      v.final_loss = event.final_loss;
      break;
  }
  return v;
}

/// The exception the progress callable raised, kept for the error that ends the run. Written on the run's
/// thread, read once the run has ended.
class ProgressRaised {
 public:
  /// Lock held.
  void keep(PythonError error) {
    bool stops = stops_the_program(reinterpret_cast<PyObject*>(Py_TYPE(error.value())));
    std::lock_guard lock(mutex_);
    if (error_) return;
    error_ = std::make_shared<const PythonError>(std::move(error));
    stops_ = stops;
  }
  /// The exception, and whether it is one that stops the program (KeyboardInterrupt, SystemExit).
  std::pair<PythonCause, bool> taken() {
    std::lock_guard lock(mutex_);
    return {std::move(error_), stops_};
  }

 private:
  std::mutex mutex_;
  PythonCause error_;
  bool stops_ = false;
};

/// Hands each event to the Python callable, on the run's thread with the interpreter lock taken; a call
/// that raises (or an object that is not callable) cancels the run, and what it raised is kept in
/// `raised`.
class ProgressBridge final : public training::ProgressSink {
 public:
  ProgressBridge(Ref callable, std::shared_ptr<ProgressRaised> raised)
      : callable_(std::move(callable)), raised_(std::move(raised)) {}
  ~ProgressBridge() override {
    GilGuard gil;
    callable_ = Ref();
  }

  bool on_event(const training::TrainingEvent& event) override {
    TrainingEventValue value = event_value(event);
    GilGuard gil;
    std::optional<PythonError> raised;
    try {
      Ref object = training_event_to_py(std::move(value));
      Ref result = Ref::steal(PyObject_CallOneArg(callable_.get(), object.get()));
      if (result) return true;
      raised = PythonError::fetch();
    } catch (PythonError& error) {
      raised = std::move(error);
    }
    const std::string text = exception_display(raised->value());
    raised_->keep(std::move(*raised));
    PLOVEN_EVENT(tracing::Level::Warn, kTarget, "training progress callback raised; aborting run", {"error", text});
    return false;
  }

 private:
  Ref callable_;
  std::shared_ptr<ProgressRaised> raised_;
};

std::shared_ptr<training::ProgressSink> bridge_of(PyObject* progress, std::shared_ptr<ProgressRaised> raised) {
  if (progress == nullptr || progress == Py_None) return nullptr;
  return std::make_shared<ProgressBridge>(Ref::borrow(progress), std::move(raised));
}

/// `by_model_rule` of a training run, where the error that ends a run the progress callable stopped gets
/// the callable's exception as its cause, and a KeyboardInterrupt or SystemExit it raised is the run's
/// outcome itself, so that it reaches the awaiting code and stops the program as it would have anywhere.
template <class T>
rt::Task<T> by_training_rule(rt::Task<T> body, std::shared_ptr<ProgressRaised> raised) {
  try {
    co_return co_await std::move(body);
  } catch (const ServiceError& error) {
    BindingError converted = model_error_to_binding(error);
    auto [cause, stops] = raised->taken();
    if (!cause) throw converted;
    if (stops) throw PythonError(*cause);
    throw BindingError(converted.kind(), converted.held_message(), std::move(cause));
  }
}

// ---- configurations ----

/// The run of an objective's config: its core, and its LoRA settings (none: a full fine-tune's
/// placeholder).
training::RunConfig core_config(const TrainCoreValue& core, const LoraConfigValue* lora) {
  training::RunConfig c = core.run;
  c.lora = lora != nullptr ? *lora : training::LoraSettings{1, 1.0F, 0.0F, {}};
  return c;
}

/// A copy of the configuration held by `object` (an instance of `type`), taken under a shared borrow.
template <class T>
T copied_config(PyObject* object, TypeSlot& type) {
  Instance<T>& instance = expect_instance<T>(object, type.get(), {nullptr, "config"});
  BorrowFlag::Guard reading(instance.borrow, false);
  return *instance.value;
}

template <class V>
auto dataset_of(PyObject* object, TypeSlot& type) {
  Instance<V>& instance = expect_instance<V>(object, type.get(), {nullptr, "dataset"});
  return instance.value->dataset;
}

// ---- running ----

Ref adapter_result(training::RunResult result) {
  return trained_adapter_to_py({std::move(result.output_dir), result.final_loss, result.steps});
}

Ref full_result(training::RunResult result) {
  return full_fine_tune_result_to_py({std::move(result.output_dir), result.final_loss, result.steps});
}

/// One training entry point: binds (config, dataset, progress=None), copies the config (a `Config` held
/// by an instance of `config_type`), takes the dataset (a `Dataset` instance of `dataset_type`) and
/// starts the run that `setup_of` makes of the config; the awaitable resolves to `result` of its outcome.
template <class Config, class Dataset>
Ref start_training(const Signature& signature, TypeSlot& config_type, TypeSlot& dataset_type,
                   training::TrainerSetup (*setup_of)(const Config&), Ref (*result)(training::RunResult),
                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(signature, args, nargs, kwnames);
  const Config config = copied_config<Config>(bound[0], config_type);
  auto dataset = dataset_of<Dataset>(bound[1], dataset_type);
  auto raised = std::make_shared<ProgressRaised>();
  auto bridge = bridge_of(bound[2], raised);
  auto cancel = std::make_shared<training::RunCancel>();
  Ref future = into_future(
      by_training_rule(training::run_training(setup_of(config), std::move(dataset), std::move(bridge), {}, cancel),
                       std::move(raised)),
      result);
  // The run is told at once when its future is cancelled, on the loop's thread before the awaiting code
  // resumes, so that it puts nothing more on disk from then on (the aborted task would tell it later).
  try {
    add_done_callback(future.get(), make_callback([cancel](PyObject* done) {
                        if (!future_cancelled(done)) return;
                        GilRelease unlocked;  // waits at most for a rename of the run's output
                        cancel->request();
                      }));
  } catch (...) {
    cancel->request();  // nobody gets the future: the run is given up
    throw;
  }
  return future;
}

training::TrainerSetup lora_setup(const TrainConfigValue& config) {
  training::TrainerSetup setup;
  setup.config = config.run;
  setup.objective.objective = training::Objective::Sft;
  return setup;
}

/// The setup of an objective's run: the config's core and LoRA settings, and its objective as it stands.
template <class Config>
training::TrainerSetup objective_setup(const Config& config) {
  training::TrainerSetup setup;
  if constexpr (requires { config.lora; }) {
    setup.config = core_config(config.core, &config.lora);
  } else {
    setup.config = core_config(config.core, nullptr);
  }
  setup.objective = config.objective;
  return setup;
}

constexpr Param kTrainParams[] = {{"config"}, {"dataset"}, {"progress", false}};

constexpr Signature kTrainLora("train_lora", kTrainParams);
constexpr Signature kFineTune("fine_tune", kTrainParams);
constexpr Signature kTrainDpo("train_dpo", kTrainParams);
constexpr Signature kTrainOrpo("train_orpo", kTrainParams);
constexpr Signature kTrainSimpo("train_simpo", kTrainParams);
constexpr Signature kTrainKto("train_kto", kTrainParams);

Ref train_lora(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return start_training<TrainConfigValue, JsonlDatasetValue>(kTrainLora, train_config_type, jsonl_dataset_type,
                                                             &lora_setup, &adapter_result, args, nargs, kwnames);
}

Ref fine_tune(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return start_training<FullFineTuneConfigValue, JsonlDatasetValue>(
      kFineTune, full_fine_tune_config_type, jsonl_dataset_type, &objective_setup, &full_result, args, nargs, kwnames);
}

Ref train_dpo(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return start_training<DpoConfigValue, PreferenceJsonlDatasetValue>(
      kTrainDpo, dpo_config_type, preference_jsonl_dataset_type, &objective_setup, &adapter_result, args, nargs,
      kwnames);
}

Ref train_orpo(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return start_training<OrpoConfigValue, PreferenceJsonlDatasetValue>(
      kTrainOrpo, orpo_config_type, preference_jsonl_dataset_type, &objective_setup, &adapter_result, args, nargs,
      kwnames);
}

Ref train_simpo(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return start_training<SimpoConfigValue, PreferenceJsonlDatasetValue>(
      kTrainSimpo, simpo_config_type, preference_jsonl_dataset_type, &objective_setup, &adapter_result, args, nargs,
      kwnames);
}

Ref train_kto(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return start_training<KtoConfigValue, RatedJsonlDatasetValue>(
      kTrainKto, kto_config_type, rated_jsonl_dataset_type, &objective_setup, &adapter_result, args, nargs, kwnames);
}

}  // namespace

std::vector<PyMethodDef> training_methods() {
  return {
      method<train_lora>("train_lora",
                         "train_lora($self, config, dataset, progress=None)\n--\n\n"
                         "Train a LoRA adapter end-to-end on the configured base model.\n\n"
                         "Args:\n"
                         "    config: a :class:`TrainConfig` (copied at the call).\n"
                         "    dataset: a :class:`JsonlDataset`.\n"
                         "    progress: an optional callable invoked with one :class:`TrainingEvent` per\n"
                         "        transition; raising from it stops the run.\n\n"
                         "Returns:\n"
                         "    A :class:`TrainedAdapter` describing the PEFT adapter written to ``output_dir``."),
      method<fine_tune>("fine_tune",
                        "fine_tune($self, config, dataset, progress=None)\n--\n\n"
                        "Fine-tune every parameter of the configured base model.\n\n"
                        "Args:\n"
                        "    config: a :class:`FullFineTuneConfig`.\n"
                        "    dataset: a :class:`JsonlDataset`.\n"
                        "    progress: an optional callable invoked with one :class:`TrainingEvent` per transition.\n\n"
                        "Returns:\n"
                        "    A :class:`FullFineTuneResult`; ``model.safetensors`` is in ``output_dir``."),
      method<train_dpo>("train_dpo",
                        "train_dpo($self, config, dataset, progress=None)\n--\n\n"
                        "Train a LoRA adapter via Direct Preference Optimization (DPO).\n\n"
                        "Args:\n"
                        "    config: a :class:`DpoConfig`.\n"
                        "    dataset: a :class:`PreferenceJsonlDataset` providing (prompt, chosen, rejected) triples.\n"
                        "    progress: an optional callable invoked with one :class:`TrainingEvent` per transition.\n\n"
                        "Returns:\n"
                        "    A :class:`TrainedAdapter` describing the on-disk PEFT adapter."),
      method<train_orpo>("train_orpo",
                         "train_orpo($self, config, dataset, progress=None)\n--\n\n"
                         "Train a LoRA adapter via Odds Ratio Preference Optimization\n"
                         "(ORPO).\n\n"
                         "Reference-free: combines an SFT loss on the chosen completions with an\n"
                         "odds-ratio preference term weighted by ``config.lambda_weight``."),
      method<train_simpo>("train_simpo",
                          "train_simpo($self, config, dataset, progress=None)\n--\n\n"
                          "Train a LoRA adapter via Simple Preference Optimization\n"
                          "(SimPO).\n\n"
                          "Reference-free and length-normalized."),
      method<train_kto>("train_kto",
                        "train_kto($self, config, dataset, progress=None)\n--\n\n"
                        "Train a LoRA adapter via Kahneman-Tversky Optimization (KTO).\n\n"
                        "The dataset provides (prompt, completion, desirable) triples."),
  };
}

stub::Records training_method_stubs() {
  using namespace stub;
  const Type progress = optional(callable({own("TrainingEvent")}, object()));
  auto run = [&](const char* name, const char* config, const char* dataset, const char* result) {
    return method(name, {{"config", own(config)}, {"dataset", own(dataset)}, {"progress", progress}},
                  awaitable(own(result)));
  };
  return {run("train_lora", "TrainConfig", "JsonlDataset", "TrainedAdapter"),
          run("fine_tune", "FullFineTuneConfig", "JsonlDataset", "FullFineTuneResult"),
          run("train_dpo", "DpoConfig", "PreferenceJsonlDataset", "TrainedAdapter"),
          run("train_orpo", "OrpoConfig", "PreferenceJsonlDataset", "TrainedAdapter"),
          run("train_simpo", "SimpoConfig", "PreferenceJsonlDataset", "TrainedAdapter"),
          run("train_kto", "KtoConfig", "RatedJsonlDataset", "TrainedAdapter")};
}

}  // namespace ploven::py
