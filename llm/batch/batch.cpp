/*
 * Fans a list of requests out to one model and gathers what comes back. complete_batch builds one
 * complete_one task per request, joins them, then adds the successful responses to the totals. The
 * tasks borrow a raw pointer to a semaphore owned by complete_batch, which has to stay suspended
 * on the join while they use it.
 */
#include "llm/batch/batch.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/core/error.h"
#include "platform/runtime/join.h"

namespace ploven::llm::batch {

rt::Task<Outcome> complete_one(CompletionModelPtr model, ModelRequest request, rt::Semaphore* semaphore) {
  // Declared outside the try block, so the permit is still held while a ServiceError is turned
  // into a result.
  std::optional<rt::Permit> permit;
  if (semaphore != nullptr) {
    permit = co_await semaphore->acquire();
    if (!permit) fatal("semaphore closed");
  }
  try {
    co_return co_await model->complete(std::move(request));
  } catch (const ServiceError& error) {
    co_return error;
  }
}

rt::Task<BatchOutcome> complete_batch(CompletionModelPtr model, std::vector<ModelRequest> requests,
                                      std::size_t concurrency) {
  BatchOutcome outcome;
  if (requests.empty()) co_return outcome;
  if (concurrency > rt::Semaphore::kMaxPermits) {
    throw ServiceError::validation("concurrency " + std::to_string(concurrency) +
                                  " is above the largest permit count " + std::to_string(rt::Semaphore::kMaxPermits));
  }
  std::unique_ptr<rt::Semaphore> semaphore;
  // With a concurrency of 0 the pointer stays null, and complete_one then skips the permit.
  if (concurrency > 0) semaphore = std::make_unique<rt::Semaphore>(concurrency);
  std::vector<rt::Task<Outcome>> steps;
  steps.reserve(requests.size());
  for (ModelRequest& request : requests) steps.push_back(complete_one(model, std::move(request), semaphore.get()));
  requests.clear();
  outcome.results = co_await rt::join_all(std::move(steps));

  for (const Outcome& result : outcome.results) {
    // Failures add nothing: of three requests with the second failing, results has three entries
    // and the totals cover the first and third.
    if (const auto* response = std::get_if<ModelResponse>(&result)) add_usage(outcome.total_usage, outcome.total_cost, *response);
  }
  co_return outcome;
}

}  // namespace ploven::llm::batch
