#pragma once
// The records of fine-tuning runs as Python sees them: the configuration classes (mutable, checked
// only by their constructors), the progress event and the two result classes (built by the engine
// only), and the enumerations `SchedulerKind` and `MixedPrecision`. The trainer (training/) takes them
// through the training methods of `ModelManager` (training_runs.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/types/record.h"
#include "training/run_config.h"

namespace ploven::py {

// The configuration classes hold the trainer's own settings: a run starts from a copy of them as they
// stand, with nothing to translate.
using SchedulerKind = training::SchedulerKind;
using MixedPrecision = training::MixedPrecision;
using LoraConfigValue = training::LoraSettings;
using OptimConfigValue = training::OptimSettings;
using SchedulerConfigValue = training::SchedulerSettings;

/// The trainer's run configuration with the defaults of a Python class: bf16, and the batch shape given.
inline training::RunConfig run_defaults(std::uint64_t batch_size, std::uint64_t gradient_accumulation_steps,
                                        std::uint64_t max_seq_len) {
  training::RunConfig run;
  run.batch_size = batch_size;
  run.gradient_accumulation_steps = gradient_accumulation_steps;
  run.max_seq_len = max_seq_len;
  run.mixed_precision = MixedPrecision::Bf16;
  return run;
}

/// `TrainCoreConfig`, the fields the objectives share; `run.lora` is not one of them (the objective's
/// own `lora`, or a full fine-tune's placeholder, fills it when a run starts).
struct TrainCoreValue {
  training::RunConfig run = run_defaults(1, 8, 1024);
};

/// `TrainConfig`, a supervised LoRA run; `run.base_model_revision` is not one of its fields.
struct TrainConfigValue {
  training::RunConfig run = run_defaults(4, 1, 2048);
};

/// The trainer's settings of `objective`, with the defaults of its Python class.
inline training::ObjectiveSettings objective_defaults(training::Objective objective) {
  training::ObjectiveSettings settings;
  settings.objective = objective;
  if (objective == training::Objective::Simpo) settings.beta = 2.0F;
  return settings;
}

/// The configuration of a LoRA objective (`DpoConfig`, `KtoConfig`, `OrpoConfig`, `SimpoConfig`): its
/// class shows only the fields of `objective` that O reads.
template <training::Objective O>
struct AdapterObjectiveValue {
  TrainCoreValue core;
  LoraConfigValue lora;
  training::ObjectiveSettings objective = objective_defaults(O);
};

using DpoConfigValue = AdapterObjectiveValue<training::Objective::Dpo>;
using KtoConfigValue = AdapterObjectiveValue<training::Objective::Kto>;
using OrpoConfigValue = AdapterObjectiveValue<training::Objective::Orpo>;
using SimpoConfigValue = AdapterObjectiveValue<training::Objective::Simpo>;

/// `FullFineTuneConfig`: of `objective`, only `gradient_checkpointing` is a field.
struct FullFineTuneConfigValue {
  TrainCoreValue core;
  training::ObjectiveSettings objective = objective_defaults(training::Objective::FullFineTune);
};

struct DistributedConfigValue {
  std::uint64_t rank = 0;
  std::uint64_t world_size = 0;
  std::vector<std::string> peers;
  std::string master_addr;
  std::uint16_t master_port = 0;
};

/// One event of a training run: `kind` names the variant, the fields it does not fill are absent.
struct TrainingEventValue {
  std::string kind;
  std::optional<std::uint64_t> step;
  std::optional<float> loss;
  std::optional<double> learning_rate;
  std::optional<double> elapsed_ms;
  std::optional<std::uint64_t> total_steps;
  std::optional<float> eval_loss;
  std::optional<std::string> checkpoint_path;
  std::optional<std::string> adapter_dir;
  std::optional<float> final_loss;
};

struct TrainedAdapterValue {
  std::string adapter_dir;
  float final_loss = 0.0F;
  std::uint64_t total_steps = 0;
};

struct FullFineTuneResultValue {
  std::string output_dir;
  float final_loss = 0.0F;
  std::uint64_t steps_completed = 0;
};

/// New Python objects of the engine's results (the only way they are made).
Ref training_event_to_py(TrainingEventValue event);
Ref trained_adapter_to_py(TrainedAdapterValue result);
Ref full_fine_tune_result_to_py(FullFineTuneResultValue result);

/// Adds the training classes, in the module's order.
void add_training_classes(PyObject* module);

}  // namespace ploven::py
