#pragma once
// A whole training run as the model manager starts it: the device parsed, the base (and reference)
// model files fetched, then on the runtime's blocking pool the trainer built and loaded, the step loop,
// checkpoints and the output. Failures come out as the model layer's error (`into_manager_error`); a run
// whose work was cancelled ends as the runtime's cancellation.

#include <memory>

#include "platform/runtime/task.h"
#include "training/model_files.h"
#include "training/trainer.h"

namespace ploven::training {

/// Runs `setup` over `dataset`; `progress` (may be null) receives every event on the blocking thread.
/// Throws ServiceError, or rt::Cancelled when the run's blocking job was cancelled (its token cancelled,
/// or the job refused by the process's shut-down jobs). The run stops between steps, writing nothing
/// more, once `cancel` is requested; it is requested, at the latest, when the returned task's frame goes
/// before the run ended (the task aborted). A caller that learns of its cancellation sooner requests it
/// itself.
rt::Task<RunResult> run_training(TrainerSetup setup, AnyDataset dataset, std::shared_ptr<ProgressSink> progress,
                                 HubAccess hub = {}, std::shared_ptr<RunCancel> cancel = nullptr);

}  // namespace ploven::training
