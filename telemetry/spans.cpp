/*
 * Opens a tracing span for one model call and writes the call's results onto it as they become
 * known. Both factories go through the private constructor, which sets six fields and, with
 * capture on, the input messages; the record methods then add to that same span. The span closes
 * with its object, so they must be called while the object is alive.
 */
#include "telemetry/spans.h"

#include "platform/codec/json_writer.h"

namespace ploven::telemetry {

ModelCallSpan::ModelCallSpan(std::string_view name, std::string_view provider, std::string_view model,
                             bool capture_messages, const std::optional<std::string>& input_messages_json)
    : span_(PLOVEN_SPAN(tracing::Level::Info, kModelCallTarget, name, {"provider", provider}, {"model", model},
                        {"openinference.span.kind", "LLM"}, {"gen_ai.system", provider},
                        {"gen_ai.request.model", model}, {"llm.model_name", model})),
      capture_messages_(capture_messages) {
  // The value is JSON already and goes in verbatim. With nullopt the field stays absent rather
  // than empty.
  if (capture_messages_ && input_messages_json) span_.record("llm.input_messages", *input_messages_json);
}

ModelCallSpan ModelCallSpan::complete(std::string_view provider, std::string_view model, bool capture_messages,
                                      const std::optional<std::string>& input_messages_json) {
  return ModelCallSpan("llm.complete", provider, model, capture_messages, input_messages_json);
}

ModelCallSpan ModelCallSpan::stream(std::string_view provider, std::string_view model, bool capture_messages,
                                    const std::optional<std::string>& input_messages_json) {
  return ModelCallSpan("llm.stream", provider, model, capture_messages, input_messages_json);
}

void ModelCallSpan::record_duration(std::chrono::steady_clock::duration elapsed) const {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Clamped while still signed: cast directly, -5 would wrap to a number near 2^64. The conversion
  // above truncates, so 1.9 ms counts as 1.
  span_.record("duration_ms", static_cast<std::uint64_t>(millis < 0 ? 0 : millis));
}

void ModelCallSpan::record_completion(const CompletionOutcome& outcome) const {
  // Leaves before the content is escaped, so a disabled span costs no string building.
  if (span_.is_disabled()) return;
  if (const auto& usage = outcome.usage) {
    span_.record("prompt_tokens", usage->prompt_tokens);
    span_.record("completion_tokens", usage->completion_tokens);
    span_.record("total_tokens", usage->total_tokens);
    span_.record("gen_ai.usage.input_tokens", usage->prompt_tokens);
    span_.record("gen_ai.usage.output_tokens", usage->completion_tokens);
    span_.record("llm.token_count.prompt", usage->prompt_tokens);
    span_.record("llm.token_count.completion", usage->completion_tokens);
  }
  if (const auto& reason = outcome.finish_reason) {
    span_.record("finish_reason", *reason);
    span_.record("gen_ai.response.finish_reasons", *reason);
  }
  // Content is plain text, unlike the input messages, so it is quoted and escaped into a JSON
  // string first.
  if (capture_messages_ && outcome.content) {
    std::string literal;
    codec::write_json_string(literal, *outcome.content);
    span_.record("llm.output_messages", literal);
  }
}

}  // namespace ploven::telemetry
