#pragma once
// The one road of heavy native work (a model load, a generation, a transcription, a synthesis): the
// runtime's blocking pool, under a cancel token that the work polls between its steps.
//
// `on_blocking_pool(token, work)` runs `work` on the blocking pool and yields its result. When the
// awaiting task is aborted (or its frame otherwise goes before the work ends) the token is cancelled, so
// work nobody waits for stops at its next step instead of running to its end. Every job runs inside the
// process's `NativeJobs` registry, which the process's exit stops: it refuses new jobs, cancels the
// running ones and waits for them, so that no thread is inside a native library when that library's
// static state is destroyed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/runtime/cancel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace ploven::rt {

/// The native jobs running in a process. Thread-safe.
class NativeJobs {
 public:
  NativeJobs() = default;
  NativeJobs(const NativeJobs&) = delete;
  NativeJobs& operator=(const NativeJobs&) = delete;

  /// The process's registry (never destroyed): the one `on_blocking_pool` uses and exit stops.
  static NativeJobs& process() noexcept;

  /// A running job: admitted when made (throws Cancelled once the registry is shut down), gone with it.
  class Scope {
   public:
    Scope(NativeJobs& jobs, CancelToken token);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    NativeJobs& jobs_;
    CancelToken token_;
  };

  /// Refuses new jobs from now on, cancels the running ones and waits until they have ended, at most
  /// until `limit` after the first call (later calls share that deadline). True when none is left.
  bool shutdown(std::chrono::milliseconds limit);

  std::size_t running() const;
  /// The step checks (`CancelToken::step`) the running jobs have made on their tokens so far.
  std::uint64_t running_steps() const;
  /// The jobs admitted so far.
  std::uint64_t admitted() const;
  bool is_shut_down() const;

  /// What the ended jobs whose token was cancelled while they ran showed of its step checks
  /// (`CancelToken::step`): how many there were, how many of those made checks at all, and the most
  /// checks one of them made after its cancellation (1 for loops that stop at the first refusal).
  struct CancelledSteps {
    std::uint64_t jobs = 0;
    std::uint64_t stepping_jobs = 0;
    std::uint64_t most_after_cancel = 0;
  };
  CancelledSteps cancelled_steps() const;

  /// For tests: while held, a job that starts is admitted (it counts among the running ones) and then
  /// waits until the hold is lifted or the registry shuts down, so that a test can ask about work that
  /// surely runs.
  void hold_starts(bool held);

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<CancelToken> running_;  // one entry per running job
  CancelledSteps cancelled_steps_;
  std::uint64_t admitted_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // set by the first shutdown
  bool held_ = false;  // hold_starts
  std::condition_variable released_;
};

/// How long the process's exit waits for its native jobs to stop.
inline constexpr std::chrono::seconds kNativeExitLimit{30};

/// Registers an exit handler that shuts the process's native jobs down (`kNativeExitLimit`) and, if some
/// still run at the end of that wait, ends the process at once with the exit status (stdio flushed)
/// rather than let the static destructors that follow run under them. A handler runs before the static
/// destructors of everything constructed before it was registered, so a library's users call this after
/// the library's static state exists; `on_blocking_pool` does so after the first job of each kind.
void stop_native_jobs_at_exit();

namespace detail {

template <class F>
decltype(auto) call_native(F& work, const CancelToken& token) {
  if constexpr (std::is_invocable_v<F&, const CancelToken&>) {
    return work(token);
  } else {
    return work();
  }
}

template <class F>
using NativeResult = std::remove_cvref_t<decltype(call_native(std::declval<F&>(), std::declval<const CancelToken&>()))>;

/// The body of a job on its blocking thread. `work` (and all it captured) is destroyed before the job
/// leaves the registry, and so is a result that nobody will take (the token cancelled meanwhile).
template <class F>
NativeResult<F> run_native(NativeJobs& jobs, const CancelToken& token, std::optional<F>& work) {
  using R = NativeResult<F>;
  const NativeJobs::Scope scope(jobs, token);
  struct Release {
    std::optional<F>& work;
    ~Release() { work.reset(); }
  } release{work};
  if (token.is_cancelled()) throw Cancelled();
  // The first job of each kind has built whatever static state its library makes on first use; an exit
  // handler registered now runs before that state is destroyed.
  static std::once_flag exit_handler;
  if constexpr (std::is_void_v<R>) {
    call_native(*work, token);
    std::call_once(exit_handler, &stop_native_jobs_at_exit);
    if (token.is_cancelled()) throw Cancelled();
  } else {
    R result = call_native(*work, token);
    std::call_once(exit_handler, &stop_native_jobs_at_exit);
    if (token.is_cancelled()) throw Cancelled();
    return result;
  }
}

}  // namespace detail

/// Runs `work` (called with the token when it takes one) on the blocking pool, as a job of `jobs`, and
/// yields its result or rethrows its exception. Throws Cancelled when the token was cancelled before
/// the work began or before its result was handed over, or when `jobs` is shut down. Aborting the
/// awaiting task cancels the token; the work should poll it between its steps.
///
/// (Callers name the job before the co_await: coroutine rules, DEVELOPERS.md.)
template <class F>
Task<detail::NativeResult<F>> on_blocking_pool(CancelToken token, F work, NativeJobs& jobs = NativeJobs::process()) {
  using R = detail::NativeResult<F>;
  CancelOnDrop cancel_on_drop(token);
  auto body = [&jobs, token, work = std::optional<F>(std::move(work))]() mutable -> R {
    return detail::run_native(jobs, token, work);
  };
  auto handle = spawn_blocking(std::move(body));
  if constexpr (std::is_void_v<R>) {
    try {
      co_await handle;
    } catch (...) {
      cancel_on_drop.disarm();
      throw;
    }
    cancel_on_drop.disarm();
  } else {
    std::optional<R> result;
    try {
      result.emplace(co_await handle);
    } catch (...) {
      cancel_on_drop.disarm();
      throw;
    }
    cancel_on_drop.disarm();
    co_return std::move(*result);
  }
}

/// Runs `work` on the blocking pool as a job of the process's registry and hands back its handle, for
/// callers that keep the handle themselves: the job is waited for at exit, refused once the registry is
/// shut down (Cancelled), and `work` may take `token` (cancelled at exit) to poll it. Dropping the
/// handle detaches the job, as with `spawn_blocking`.
template <class F>
JoinHandle<detail::NativeResult<F>> spawn_native(F work, CancelToken token = {}) {
  auto body = [token, work = std::optional<F>(std::move(work))]() mutable {
    return detail::run_native(NativeJobs::process(), token, work);
  };
  return spawn_blocking(std::move(body));
}

}  // namespace ploven::rt
