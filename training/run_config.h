#pragma once
// The configuration of one training run as the trainer holds it: the fields of the Python `TrainConfig`
// (and of the objectives' `core` and `lora`), copied whole when a run starts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "training/arch.h"

namespace ploven::training {

enum class SchedulerKind : std::uint8_t { Constant = 0, Linear = 1, Cosine = 2 };
enum class MixedPrecision : std::uint8_t { None = 0, Bf16 = 1 };

struct OptimSettings {
  double learning_rate = 2e-4;
  double beta1 = 0.9;
  double beta2 = 0.999;
  double epsilon = 1e-8;
  double weight_decay = 0.0;
  std::optional<float> gradient_clip = 1.0F;
};

struct SchedulerSettings {
  SchedulerKind kind = SchedulerKind::Cosine;
  std::uint64_t warmup_steps = 0;
};

struct RunConfig {
  std::string base_model_repo;
  std::optional<std::string> base_model_revision;
  std::string output_dir;
  LoraSettings lora;
  OptimSettings optim;
  SchedulerSettings scheduler;
  std::uint64_t max_steps = 1000;
  std::uint64_t batch_size = 4;
  std::uint64_t gradient_accumulation_steps = 1;
  std::uint64_t max_seq_len = 2048;
  std::optional<std::uint64_t> eval_steps;
  std::optional<std::uint64_t> save_steps;
  std::uint64_t seed = 42;
  MixedPrecision mixed_precision = MixedPrecision::None;
  std::optional<std::string> device;
};

/// What a run trains for, with the objective's own settings.
enum class Objective : std::uint8_t { Sft, Dpo, Kto, Orpo, Simpo, FullFineTune };

struct ObjectiveSettings {
  Objective objective = Objective::Sft;
  float beta = 0.1F;             // DPO, KTO, SimPO
  float label_smoothing = 0.0F;  // DPO (takes no part in the loss)
  float lambda_d = 1.0F;         // KTO
  float lambda_u = 1.0F;         // KTO
  float lambda_weight = 0.1F;    // ORPO
  float gamma = 1.0F;            // SimPO
  std::optional<std::string> reference_model_repo;      // DPO, KTO
  std::optional<std::string> reference_model_revision;  // DPO, KTO
  bool gradient_checkpointing = false;                  // full fine-tune (refused)
};

}  // namespace ploven::training

namespace ploven::training {

/// Where tensors of a run live. This build's libtorch computes on the processor only; the other kinds
/// are parsed so that asking for them gives a clear refusal.
struct Device {
  enum class Kind : std::uint8_t { Cpu, Cuda, Metal };
  Kind kind = Kind::Cpu;
  std::uint32_t index = 0;
  friend bool operator==(const Device&, const Device&) = default;
};

}  // namespace ploven::training
