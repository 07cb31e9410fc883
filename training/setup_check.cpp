/*
 * Throws a TrainError for the first bad setting it meets and returns quietly when it finds none.
 */
#include "training/trainer.h"

namespace ploven::training {

void check_setup(const TrainerSetup& setup) {
  const bool full = setup.objective.objective == Objective::FullFineTune;
  if (full && setup.objective.gradient_checkpointing) {
    throw TrainError::unsupported(
        "gradient checkpointing not implemented: the tensor library in use has no activation-checkpointing "
        "primitive; run without it until a later release");
  }
  // A full fine-tune skips this test, so its rank may be 0; the other objectives need at least 1.
  if (!full && setup.config.lora.rank == 0) throw TrainError::invalid_config("lora.rank must be > 0");
  if (setup.config.max_steps == 0) throw TrainError::invalid_config("max_steps must be > 0");
}

}  // namespace ploven::training
