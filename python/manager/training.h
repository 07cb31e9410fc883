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

namespace ploven::py {

enum class SchedulerKind : std::uint8_t { Constant = 0, Linear = 1, Cosine = 2 };
enum class MixedPrecision : std::uint8_t { None = 0, Bf16 = 1 };

struct LoraConfigValue {
  std::uint64_t rank = 16;
  float alpha = 32.0F;
  float dropout = 0.0F;
  std::vector<std::string> target_modules{"q_proj", "k_proj", "v_proj", "o_proj"};
};

struct OptimConfigValue {
  double learning_rate = 2e-4;
  double beta1 = 0.9;
  double beta2 = 0.999;
  double epsilon = 1e-8;
  double weight_decay = 0.0;
  std::optional<float> gradient_clip = 1.0F;  // leaving the keyword out gives 1.0; None gives no clipping
};

struct SchedulerConfigValue {
  SchedulerKind kind = SchedulerKind::Cosine;
  std::uint64_t warmup_steps = 0;
};

/// The fields both `TrainConfig` and `TrainCoreConfig` hold; their defaults differ (see the classes).
struct TrainCoreValue {
  std::string base_model_repo;
  std::string output_dir;
  std::optional<std::string> base_model_revision;
  std::uint64_t max_steps = 1000;
  std::uint64_t batch_size = 1;
  std::uint64_t gradient_accumulation_steps = 8;
  std::uint64_t max_seq_len = 1024;
  std::optional<std::uint64_t> eval_steps;
  std::optional<std::uint64_t> save_steps;
  std::uint64_t seed = 42;
  MixedPrecision mixed_precision = MixedPrecision::Bf16;
  std::optional<std::string> device;
  OptimConfigValue optim;
  SchedulerConfigValue scheduler;
};

struct TrainConfigValue {
  std::string base_model_repo;
  std::string output_dir;
  LoraConfigValue lora;
  OptimConfigValue optim;
  SchedulerConfigValue scheduler;
  std::uint64_t max_steps = 1000;
  std::uint64_t batch_size = 4;
  std::uint64_t gradient_accumulation_steps = 1;
  std::uint64_t max_seq_len = 2048;
  std::optional<std::uint64_t> eval_steps;
  std::optional<std::uint64_t> save_steps;
  std::uint64_t seed = 42;
  MixedPrecision mixed_precision = MixedPrecision::Bf16;
  std::optional<std::string> device;
};

struct DpoConfigValue {
  TrainCoreValue core;
  LoraConfigValue lora;
  float beta = 0.1F;
  float label_smoothing = 0.0F;
  std::optional<std::string> reference_model_repo;
  std::optional<std::string> reference_model_revision;
};

struct KtoConfigValue {
  TrainCoreValue core;
  LoraConfigValue lora;
  float beta = 0.1F;
  float lambda_d = 1.0F;
  float lambda_u = 1.0F;
  std::optional<std::string> reference_model_repo;
  std::optional<std::string> reference_model_revision;
};

struct OrpoConfigValue {
  TrainCoreValue core;
  LoraConfigValue lora;
  float lambda_weight = 0.1F;
};

struct SimpoConfigValue {
  TrainCoreValue core;
  LoraConfigValue lora;
  float beta = 2.0F;
  float gamma = 1.0F;
};

struct FullFineTuneConfigValue {
  TrainCoreValue core;
  bool gradient_checkpointing = false;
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
