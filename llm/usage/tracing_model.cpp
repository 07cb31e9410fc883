#include "llm/usage/tracing_model.h"

#include <chrono>

#include "llm/types/message_codec.h"
#include "platform/codec/record_write.h"
#include "platform/tracing/instrument.h"
#include "telemetry/spans.h"

namespace ploven::llm {

namespace {

using Clock = std::chrono::steady_clock;

/// The request's messages as one compact JSON array, when message capture is on.
std::optional<std::string> input_messages(bool capture, const ModelRequest& request) {
  if (!capture) return std::nullopt;
  try {
    return codec::to_json_text(request.messages);
  } catch (const std::exception&) {
    return std::nullopt;  // recorded as nothing; the call goes on
  }
}

/// Runs `inner` with the call's span as its current span and records how long it took, whether it
/// succeeded or failed (a call abandoned while it waits records nothing).
template <class T>
rt::Task<T> timed(const telemetry::ModelCallSpan& call, rt::Task<T> inner) {
  const auto start = Clock::now();
  try {
    T result = co_await tracing::instrument(call.span(), std::move(inner));
    call.record_duration(Clock::now() - start);
    co_return result;
  } catch (...) {
    call.record_duration(Clock::now() - start);
    throw;
  }
}

}  // namespace

TracingCompletionModel::TracingCompletionModel(CompletionModelPtr inner, std::string provider, bool capture_messages)
    : ModelWrapper(std::move(inner)), provider_(std::move(provider)), capture_messages_(capture_messages) {}

rt::Task<ModelResponse> TracingCompletionModel::complete(ModelRequest request) {
  const std::string model = inner_->model_id();
  const auto call = telemetry::ModelCallSpan::complete(provider_, model, capture_messages_,
                                                       input_messages(capture_messages_, request));
  ModelResponse response = co_await timed(call, inner_->complete(std::move(request)));
  if (!call.span().is_disabled()) {
    call.record_completion({response.usage, response.finish_reason,
                            capture_messages_ ? response.content : std::nullopt});  // text only when captured
  }
  co_return response;
}

rt::Task<ChunkStreamPtr> TracingCompletionModel::stream(ModelRequest request) {
  const std::string model = inner_->model_id();
  const auto call = telemetry::ModelCallSpan::stream(provider_, model, capture_messages_,
                                                     input_messages(capture_messages_, request));
  co_return co_await timed(call, inner_->stream(std::move(request)));
}

}  // namespace ploven::llm
