#pragma once
// The retry loop of child-run steps: up to max_retries + 1 attempts, a WARN record per failed attempt,
// and the backoff delay between attempts. The attempt body (start a child run, wait, map its result)
// belongs to the executor that uses it.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/error.h"
#include "engine/run/retry.h"
#include "engine/core/trace.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace ploven::engine {

/// Runs `attempt()` (a callable returning rt::Task<T>) until it succeeds or `policy`'s attempts are used
/// up; then rethrows the last attempt's WorkflowError unchanged. Every error is retried alike. `kind` is
/// "sub-workflow" or "sub-pipeline" and names the WARN record ("<kind> attempt failed"). Attempts never
/// overlap; dropping the returned Task stops the loop where it is.
template <class Attempt>
auto run_with_retry(RetryConfigRef policy, Attempt attempt, std::string step_name, std::string_view kind)
    -> decltype(attempt()) {
  const std::string message = std::string(kind) + " attempt failed";
  const std::uint32_t max_attempts =
      policy->max_retries == UINT32_MAX ? UINT32_MAX : policy->max_retries + 1;  // as reported, saturating
  std::optional<WorkflowError> last_error;
  for (std::uint32_t k = 0;; ++k) {
    try {
      co_return co_await attempt();
    } catch (...) {
      last_error = current_exception_as_workflow_error();
    }
    PLOVEN_EVENT(trace::Level::Warn, trace::TARGET, message, {"step", step_name}, {"attempt", k + 1},
                 {"max_attempts", max_attempts}, {"error", std::string(last_error->what())});
    if (k >= policy->max_retries) throw std::move(*last_error);
    co_await rt::sleep(backoff_delay(*policy, k));
  }
}

}  // namespace ploven::engine
