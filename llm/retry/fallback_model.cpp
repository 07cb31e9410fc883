/*
 * Offers a request to a list of models in order until one answers. Completing and opening a stream
 * share one coroutine and differ only in the lambda that calls the model.
 */
#include "llm/retry/fallback_model.h"

#include <string>

#include "platform/tracing/tracing.h"

namespace ploven::llm {

namespace {

constexpr std::string_view kTarget = "ploven_llm::fallback";

void log_moving_on(const CompletionModel& failed, const CompletionModel& next) {
  PLOVEN_EVENT(tracing::Level::Info, kTarget,
               "fallback: provider " + failed.model_id() + " failed, trying " + next.model_id());
}

/// The walk shared by complete and stream opening: `call(model, request)` returns the model's task.
template <class T, class Call>
rt::Task<T> walk(std::vector<CompletionModelPtr> models, ModelRequest request, Call call) {
  for (std::size_t i = 0;; ++i) {
    try {
      // The co_await must stay inside the try: the model's failure surfaces there, and a task
      // returned without awaiting would carry it past the catch.
      co_return co_await call(*models[i], ModelRequest(request));
    } catch (const ServiceError& failure) {
      // With two models, a failure at i = 1 is rethrown because i + 1 equals the size. That test
      // also keeps models[i + 1] below in range.
      if (!failure.is_retryable() || i + 1 == models.size()) throw;
    }
    log_moving_on(*models[i], *models[i + 1]);
  }
}

}  // namespace

FallbackModel::FallbackModel(std::vector<CompletionModelPtr> models) : models_(std::move(models)) {
  if (models_.empty()) throw ServiceError::validation("with_fallback requires at least one model");
}

// The walk takes the list by value, so its coroutine owns the model pointers while it runs.
rt::Task<ModelResponse> FallbackModel::complete(ModelRequest request) {
  return walk<ModelResponse>(models_, std::move(request),
                             [](CompletionModel& model, ModelRequest copy) { return model.complete(std::move(copy)); });
}

rt::Task<ChunkStreamPtr> FallbackModel::stream(ModelRequest request) {
  return walk<ChunkStreamPtr>(models_, std::move(request),
                              [](CompletionModel& model, ModelRequest copy) { return model.stream(std::move(copy)); });
}

}  // namespace ploven::llm
