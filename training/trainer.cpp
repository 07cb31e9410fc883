/*
 * Runs a fine-tuning job over an abstract trainer: it makes a batch per step, reports progress,
 * saves checkpoints and writes the final adapter or model. The trainer's global step is the only
 * position the loop keeps, and it selects the batch, the learning rate and the checkpoint folder.
 * Stops arrive from the sink, the run's cancel object or the job token, and all three leave
 * `run_loop` as the same `TrainError`, which `run_job_loop` then sorts out.
 */
#include "training/trainer.h"

#include "local/torch/backend.h"
#include "platform/core/file_write.h"
#include "platform/runtime/runtime.h"

namespace ploven::training {

namespace {

void deliver(ProgressSink* progress, const TrainingEvent& event) {
  if (progress != nullptr && !progress->on_event(event)) throw TrainError::cancelled();
}

/// One step on the batch at `index`: the batch is made first, and only the step itself is timed.
float step_with(TrainerBackend& trainer, const AnyDataset& dataset, std::uint64_t batch_size, std::uint64_t index,
                std::chrono::nanoseconds& elapsed) {
  return std::visit(
      [&](const auto& data) -> float {
        auto batch = data->batch(batch_size, index);
        using Batch = decltype(batch);
        const auto begin = std::chrono::steady_clock::now();
        float loss = 0;
        // The batch type picks the trainer's method at compile time; the last branch takes the
        // preference batches.
        if constexpr (std::is_same_v<Batch, SftBatch>) {
          loss = trainer.step_sft(batch);
        } else if constexpr (std::is_same_v<Batch, RatedBatch>) {
          loss = trainer.step_rated(batch);
        } else {
          loss = trainer.step_preference(batch);
        }
        const auto end = std::chrono::steady_clock::now();
        elapsed = end > begin ? std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin) : std::chrono::nanoseconds(0);
        return loss;
      },
      dataset);
}

}  // namespace

std::string engine_unavailable_text(const std::string& reason) {
  return "the fine-tuning engine is unavailable: libtorch could not be opened (" + reason + ")";
}

std::unique_ptr<TrainerBackend> create_trainer(const TrainerSetup& setup) {
  // Runs before the library is opened, so a bad configuration is reported as such even where
  // libtorch is missing.
  check_setup(setup);
  try {
    const auto& factory = local::torch::entry_as<TrainerFactory>("training.trainer");
    return factory.create(setup);
  } catch (const local::torch::TorchUnavailable& error) {
    throw TrainError::unsupported(engine_unavailable_text(error.what()));
  }
}

RunResult run_loop(TrainerBackend& trainer, const TrainerSetup& setup, const AnyDataset& dataset, ProgressSink* progress,
                   RunCancel* cancel, const rt::CancelToken* token) {
  auto stop_if_asked = [cancel] {
    if (cancel != nullptr && cancel->requested()) throw TrainError::cancelled();
  };
  const RunConfig& config = setup.config;
  // The temporaries of an earlier run killed while it saved (weights, a step folder) go first.
  files::remove_stale_temporaries(config.output_dir);
  const LrSchedule schedule = LrSchedule::from_config(config.scheduler, config.max_steps, config.optim.learning_rate);
  stop_if_asked();
  TrainingEvent started;
  started.kind = TrainingEvent::Kind::Started;
  started.total_steps = config.max_steps;
  deliver(progress, started);

  float last_loss = 0.0F;
  // Ends only because each step raises the trainer's counter. A trainer already at `max_steps`
  // goes straight to the output, with a final loss of 0.
  while (trainer.global_step() < config.max_steps) {
    // `step` both counts the step and answers whether the job may go on, so it is called once per
    // iteration.
    if (token != nullptr && !token->step()) throw TrainError::cancelled();
    stop_if_asked();
    // Read before the step, which raises the counter: the first step has index 0 here and `done`
    // equal to 1 below.
    const std::uint64_t index = trainer.global_step();
    std::chrono::nanoseconds elapsed{0};
    last_loss = step_with(trainer, dataset, config.batch_size, index, elapsed);
    TrainingEvent step;
    step.kind = TrainingEvent::Kind::StepCompleted;
    step.step = index;
    step.loss = last_loss;
    step.learning_rate = schedule.lr_at(index);
    step.elapsed = elapsed;
    deliver(progress, step);
    const std::uint64_t done = trainer.global_step();
    // The zero test must precede the remainder. With an interval of 2, checkpoints follow steps 2,
    // 4 and so on.
    if (config.save_steps && *config.save_steps != 0 && done % *config.save_steps == 0) {
      const std::vector<VariableView> variables = trainer.variables();
      save_checkpoint(config.output_dir, done, variables, config, cancel);
      TrainingEvent saved;
      saved.kind = TrainingEvent::Kind::CheckpointSaved;
      saved.step = done;
      saved.path = std::filesystem::path(config.output_dir) / ("step_" + std::to_string(done));
      // Sent once the checkpoint is written, so a refusal here cancels the run but leaves the
      // folder.
      deliver(progress, saved);
    }
  }

  // Catches a request made during the last step, before any final output is started.
  stop_if_asked();
  // Fetched again because views are valid only until the next step.
  const std::vector<VariableView> variables = trainer.variables();
  if (setup.objective.objective == Objective::FullFineTune) {
    save_full_model(variables, config.output_dir, std::nullopt, cancel);
  } else {
    export_peft_adapter(variables, config.output_dir, config.lora, config.base_model_repo, cancel);
  }
  TrainingEvent finished;
  finished.kind = TrainingEvent::Kind::Finished;
  finished.total_steps = trainer.global_step();
  finished.final_loss = last_loss;
  finished.path = config.output_dir;
  // The output is already in place, so a refusal here throws without removing it.
  deliver(progress, finished);
  return RunResult{config.output_dir, trainer.global_step(), last_loss};
}

RunResult run_job_loop(TrainerBackend& trainer, const TrainerSetup& setup, const AnyDataset& dataset,
                       ProgressSink* progress, RunCancel* cancel, const rt::CancelToken& token) {
  try {
    return run_loop(trainer, setup, dataset, progress, cancel, &token);
  } catch (const TrainError& error) {
    if (error.kind() != TrainError::Kind::Cancelled) throw;
    // A run given up by its caller is its job's cancellation as well, whichever of the two reached the
    // loop first (the request comes at once, the token's cancellation once the awaiting task is gone).
    if (cancel != nullptr && cancel->requested()) token.cancel();
    // A refusal by the sink sets neither the token nor `cancel`, so it passes this test and stays
    // a `TrainError`.
    if (token.is_cancelled()) throw rt::Cancelled();
    throw;
  }
}

}  // namespace ploven::training
