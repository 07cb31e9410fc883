#pragma once
// Batch completion: many independent requests to one model at once, under an optional bound on how
// many are in flight, with one outcome per request in request order and the totals of the successes.

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "llm/types/model.h"
#include "platform/runtime/semaphore.h"

namespace ploven::llm::batch {

/// A request's response or its failure.
using Outcome = std::variant<ModelResponse, ServiceError>;

/// The outcome of a batch: one entry per request in request order, and the usage and cost summed over
/// the successful responses that report them (absent when none does).
struct BatchOutcome {
  std::optional<double> total_cost;
  std::vector<Outcome> results;
  std::optional<TokenUsage> total_usage;
};

/// One request: holds one permit of `semaphore` (when there is one) exactly while the model runs.
rt::Task<Outcome> complete_one(CompletionModelPtr model, ModelRequest request, rt::Semaphore* semaphore);

/// Runs every request together inside the calling task (0 = no bound). A failing request never stops
/// the others. A bound above the semaphore's capacity is refused with a validation error before any
/// request starts; with no requests nothing is examined.
rt::Task<BatchOutcome> complete_batch(CompletionModelPtr model, std::vector<ModelRequest> requests,
                                      std::size_t concurrency);

}  // namespace ploven::llm::batch
