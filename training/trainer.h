#pragma once
// The trainer of one run, as the engine sees it: built for an objective (supervised LoRA, DPO, KTO, ORPO,
// SimPO or full fine-tuning), it loads its models, takes one batch per step and hands out its trainable
// variables for checkpoints and output. The implementation lives in the libtorch backend library
// ("training.trainer"); `run_training` drives a whole run: steps, progress events, checkpoints and the
// adapter or full-model output.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/cancel.h"
#include "training/arch.h"
#include "training/cancel.h"
#include "training/checkpoint.h"
#include "training/dataset.h"
#include "training/run_config.h"
#include "training/schedule.h"
#include "training/error.h"

namespace ploven::training {

/// Everything a trainer is built from.
struct TrainerSetup {
  RunConfig config;
  ObjectiveSettings objective;
  Device device;
};

/// One trainer in the backend library.
class TrainerBackend {
 public:
  virtual ~TrainerBackend() = default;
  /// Builds the trained model from `base` (with LoRA layers, or every weight trainable for a full
  /// fine-tune) and, for DPO and KTO, the frozen reference model from `reference`.
  virtual void load(const ModelFiles& base, const std::optional<ModelFiles>& reference) = 0;
  virtual bool loaded() const = 0;
  /// One micro-step of the trainer's objective; returns the batch's loss. Throws TrainError.
  virtual float step_sft(const SftBatch& batch) = 0;
  virtual float step_preference(const PreferenceBatch& batch) = 0;
  virtual float step_rated(const RatedBatch& batch) = 0;
  /// The trainable variables as bytes (valid until the next step).
  virtual std::vector<VariableView> variables() = 0;
  virtual std::uint64_t global_step() const = 0;
};

class TrainerFactory {
 public:
  virtual ~TrainerFactory() = default;
  virtual std::unique_ptr<TrainerBackend> create(const TrainerSetup& setup) const = 0;
};

/// The construction checks every trainer runs first: gradient checkpointing (full fine-tune), the LoRA
/// rank (a full fine-tune carries a placeholder rank of 1), max_steps. Throws TrainError.
void check_setup(const TrainerSetup& setup);

/// The trainer of the backend library; throws TrainError (unsupported, with the reason) when the
/// library does not open.
std::unique_ptr<TrainerBackend> create_trainer(const TrainerSetup& setup);

/// The text a run fails with when libtorch is missing.
std::string engine_unavailable_text(const std::string& reason);

/// One event of a run.
struct TrainingEvent {
  enum class Kind : std::uint8_t { Started, StepCompleted, Evaluating, EvalCompleted, CheckpointSaved, Finished };
  Kind kind = Kind::Started;
  std::uint64_t step = 0;
  float loss = 0;
  double learning_rate = 0;
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t total_steps = 0;
  float eval_loss = 0;
  std::filesystem::path path;  // checkpoint directory, or the output directory of Finished
  float final_loss = 0;
};

/// Receives a run's events on the run's thread; returning false cancels the run.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual bool on_event(const TrainingEvent& event) = 0;
};

using AnyDataset = std::variant<std::shared_ptr<const JsonlDataset>, std::shared_ptr<const RatedJsonlDataset>,
                                std::shared_ptr<const PreferenceJsonlDataset>>;

struct RunResult {
  std::string output_dir;
  std::uint64_t steps = 0;
  float final_loss = 0;
};

/// The loop of a loaded trainer: "started", per step a batch, the step, "step_completed" and every
/// save_steps steps a checkpoint with "checkpoint_saved"; then the adapter export (or the full model)
/// and "finished". Throws TrainError (the cancellation when `progress` answers false, or when `cancel`
/// was requested: it is looked at before every step, and no output is put in place once it was).
/// `token`, when given, is the run's job token: every step is counted on it (`step`), and its
/// cancellation stops the loop before the next step as well.
RunResult run_loop(TrainerBackend& trainer, const TrainerSetup& setup, const AnyDataset& dataset, ProgressSink* progress,
                   RunCancel* cancel = nullptr, const rt::CancelToken* token = nullptr);

/// `run_loop` as the run's blocking job runs it, under the job's `token`: a loop that stopped because the
/// token was cancelled (the process's jobs shut down) or `cancel` was requested (the run given up) ends
/// as the job's cancellation, rt::Cancelled, with the token cancelled; every other outcome is the loop's
/// own.
RunResult run_job_loop(TrainerBackend& trainer, const TrainerSetup& setup, const AnyDataset& dataset,
                       ProgressSink* progress, RunCancel* cancel, const rt::CancelToken& token);

}  // namespace ploven::training
