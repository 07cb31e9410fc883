#pragma once
// The cancellation of one training run. Whoever stops waiting for the run asks for it (the run's task
// aborted, the caller's future cancelled); the step loop acknowledges it between steps and stops. Every
// output of the run is put in place (a checkpoint folder renamed in, an adapter or model file renamed
// over its name) under the same lock as the request, so once `request` has returned nothing more of the
// run appears on disk; a save under way when it comes is finished first (a rename, not the writing).
//
// Today the request is an atomic flag that the run's awaiting frame sets when it goes; a general
// cancellation token of the runtime can take its place by calling `request` from its callback.

#include <atomic>
#include <mutex>

namespace ploven::training {

class RunCancel {
 public:
  /// Asks the run to stop. Thread-safe; waits only for a rename under way.
  void request() noexcept {
    std::lock_guard hold(lock_);
    requested_.store(true, std::memory_order_release);
  }

  bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }

  /// Runs `commit` unless the run was asked to stop; whether it ran.
  template <class F>
  bool commit_unless_requested(F&& commit) {
    std::lock_guard hold(lock_);
    if (requested_.load(std::memory_order_acquire)) return false;
    commit();
    return true;
  }

 private:
  std::mutex lock_;
  std::atomic<bool> requested_{false};
};

}  // namespace ploven::training
