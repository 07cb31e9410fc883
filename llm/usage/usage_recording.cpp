/*
 * Times a model call, builds a usage event from what came back and awaits the emitter before
 * handing the result to the caller. Both wrappers follow one path: read the clock, await the inner
 * model, read the clock again, add the tokens and cost a response carries, emit. An exception from
 * the inner call leaves the coroutine before the emit, so it produces no event.
 */
#include "llm/usage/usage_recording.h"

#include <limits>

namespace ploven::llm {

namespace {

using Clock = std::chrono::steady_clock;

// Fills in a missing clock and emitter once, at construction, so the call paths use both without a
// null check. `cost` may stay empty, which is why cost_of tests it.
UsageRecording with_clock(UsageRecording recording) {
  if (!recording.clock) recording.clock = [] { return Clock::now(); };
  if (!recording.emitter) recording.emitter = std::make_shared<NoopUsageEmitter>();
  return recording;
}

// Reads the clock itself, so it must run after the awaited call. A negative difference cast to
// unsigned would become huge, hence the 0; otherwise the cast truncates: 1,999 µs gives 1.
std::uint64_t elapsed_ms(const UsageRecording& recording, Clock::time_point start) {
  const auto elapsed = recording.clock() - start;
  if (elapsed.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(ms);
}

telemetry::UsageEvent base_event(const UsageRecording& recording, std::string model, telemetry::Modality modality,
                                 std::uint64_t latency_ms) {
  telemetry::UsageEvent event;
  event.provider = recording.provider_label;
  event.model = std::move(model);
  event.modality = std::move(modality);
  event.latency_ms = latency_ms;
  event.run_id = recording.run_id;
  return event;
}

// A cost given by the response wins, even 0.0. Without token counts the lookup is skipped, so
// missing usage yields no cost rather than the price of zero tokens.
std::optional<double> cost_of(const UsageRecording& recording, std::optional<double> given, std::string_view model,
                              const std::optional<TokenUsage>& usage) {
  if (given) return given;
  if (recording.cost && usage) return recording.cost(model, *usage);
  return std::nullopt;
}

}  // namespace

UsageRecordingModel::UsageRecordingModel(CompletionModelPtr inner, UsageRecording recording)
    : ModelWrapper(std::move(inner)), recording_(with_clock(std::move(recording))) {}

rt::Task<ModelResponse> UsageRecordingModel::complete(ModelRequest request) {
  const auto start = recording_.clock();
  ModelResponse response = co_await inner_->complete(std::move(request));
  telemetry::UsageEvent event =
      base_event(recording_, inner_->model_id(), telemetry::Modality(), elapsed_ms(recording_, start));
  if (response.usage) event.tokens = *response.usage;
  // Reads event.model, so this has to come before the event is moved into emit.
  event.cost_usd = cost_of(recording_, response.cost, event.model, response.usage);
  co_await recording_.emitter->emit(std::move(event));
  co_return response;
}

rt::Task<ChunkStreamPtr> UsageRecordingModel::stream(ModelRequest request) {
  const auto start = recording_.clock();
  ChunkStreamPtr stream = co_await inner_->stream(std::move(request));
  co_await recording_.emitter->emit(
      base_event(recording_, inner_->model_id(), telemetry::Modality(), elapsed_ms(recording_, start)));
  co_return stream;
}

UsageRecordingEmbeddingModel::UsageRecordingEmbeddingModel(EmbeddingModelPtr inner, UsageRecording recording)
    : ModelWrapper(std::move(inner)), recording_(with_clock(std::move(recording))) {}

rt::Task<EmbeddingResponse> UsageRecordingEmbeddingModel::embed(std::vector<std::string> texts) {
  const auto start = recording_.clock();
  EmbeddingResponse response = co_await inner_->embed(std::move(texts));
  telemetry::UsageEvent event = base_event(recording_, inner_->model_id(),
                                           telemetry::Modality(telemetry::Modality::Kind::Embedding),
                                           elapsed_ms(recording_, start));
  if (response.usage) {
    event.tokens.prompt_tokens = response.usage->prompt_tokens;
    event.tokens.total_tokens = response.usage->total_tokens;
    event.tokens.cached_input_tokens = response.usage->cached_input_tokens;
  }
  event.cost_usd = cost_of(recording_, response.cost, event.model, response.usage);
  co_await recording_.emitter->emit(std::move(event));
  co_return response;
}

}  // namespace ploven::llm
