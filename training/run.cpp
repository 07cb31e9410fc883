#include "training/run.h"

#include "local/torch/backend.h"
#include "platform/runtime/backend_frame.h"
#include "platform/runtime/runtime.h"
#include "training/devices.h"
#include "training/manager_error.h"

namespace ploven::training {

namespace {

bool needs_reference(Objective objective) { return objective == Objective::Dpo || objective == Objective::Kto; }

/// What a failure of the run's blocking job that is no TrainError becomes; a cancellation of the job
/// passes as it is.
constexpr rt::Failures<TrainError> kJobFailures{&TrainError::tensorkit, ""};

TrainError as_train_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TrainError& e) {
    return e;
  } catch (const std::exception& e) {
    return TrainError::tensorkit(e.what());
  }
}

/// Asks the run to stop when the awaiting frame goes, however it goes: after the run ended this changes
/// nothing, and when the frame is destroyed at its await (the task aborted) the blocking loop stops at
/// its next step.
class CancelOnExit {
 public:
  explicit CancelOnExit(std::shared_ptr<RunCancel> cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_->request(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  std::shared_ptr<RunCancel> cancel_;
};

}  // namespace

rt::Task<RunResult> run_training(TrainerSetup setup, AnyDataset dataset, std::shared_ptr<ProgressSink> progress,
                                 HubAccess hub, std::shared_ptr<RunCancel> cancel) {
  if (!cancel) cancel = std::make_shared<RunCancel>();
  CancelOnExit cancel_on_exit(cancel);
  setup.device = parse_training_device(setup.config.device.value_or("cpu"));
  std::exception_ptr failure;
  try {
    check_setup(setup);
    // Every argument of a co_await is named first (coroutine rules, DEVELOPERS.md).
    ModelSource base_source{setup.config.base_model_repo, setup.config.base_model_revision};
    rt::Task<ModelFiles> base_fetch = fetch_model_files(std::move(base_source), ModelRole::Base, hub);
    ModelFiles base = co_await std::move(base_fetch);
    std::optional<ModelFiles> reference;
    if (needs_reference(setup.objective.objective)) {
      ModelSource source{setup.objective.reference_model_repo.value_or(setup.config.base_model_repo),
                         setup.objective.reference_model_repo ? setup.objective.reference_model_revision
                                                              : setup.config.base_model_revision};
      rt::Task<ModelFiles> reference_fetch = fetch_model_files(std::move(source), ModelRole::Reference, hub);
      reference = co_await std::move(reference_fetch);
    }
    if (cancel->requested()) throw TrainError::cancelled();
    // A native job: the process's exit cancels it (the loop stops before its next step) and waits for it
    // before libtorch's static state goes. Giving up the run cancels the job's token as well, so that
    // the job ends as the cancelled one it is; either way the token asks the run to stop, under the lock
    // that every output of the run is put in place under.
    auto job = [setup, dataset, progress, cancel, base = std::move(base),
                reference = std::move(reference)](const rt::CancelToken& token) {
      const auto stop_at_exit = token.on_cancel([cancel] { cancel->request(); });
      std::unique_ptr<TrainerBackend> trainer = create_trainer(setup);
      // libtorch's and OpenBLAS's OpenMP teams take their size from the thread that starts them: this
      // blocking thread gets the backend's default count, or it would run one thread per core.
      local::torch::set_threads(0);
      trainer->load(base, reference);
      return run_job_loop(*trainer, setup, dataset, progress.get(), cancel.get(), token);
    };
    const rt::CancelToken job_token;
    co_return co_await rt::on_blocking_pool_as(kJobFailures, job_token, std::move(job));
  } catch (const rt::Cancelled&) {
    throw;  // the run given up: a cancellation, not a failure of training
  } catch (...) {
    failure = std::current_exception();
  }
  throw into_manager_error(as_train_error(failure));
}

}  // namespace ploven::training
