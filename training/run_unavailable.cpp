/*
 * Refuses a training run with an unsupported error, touching none of its arguments.
 */
#include "training/run.h"

#include "platform/error/error.h"

namespace ploven::training {

rt::Task<RunResult> run_training(TrainerSetup /*setup*/, AnyDataset /*dataset*/,
                                 std::shared_ptr<ProgressSink> /*progress*/, HubAccess /*hub*/,
                                 std::shared_ptr<RunCancel> /*cancel*/) {
  throw ServiceError::unsupported("fine-tuning is not part of this build (llama.cpp's tree was not built; run "
                                  "scripts/install-deps)");
  // Never reached, but it makes the function a coroutine, so the error goes to the task's promise.
  co_return RunResult{};
}

}  // namespace ploven::training
