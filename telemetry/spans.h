#pragma once
// The spans of traced model calls: "llm.complete" and "llm.stream" under the target
// "ploven_telemetry::spans", with the provider, model, usage, duration and finish reason recorded under
// this system's names and again under the OpenInference (`llm.`) and OpenTelemetry generative-AI
// (`gen_ai.`) conventions. Message text is recorded only with message capture.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/events/token_usage.h"
#include "platform/tracing/tracing.h"

namespace ploven::telemetry {

inline constexpr std::string_view kModelCallTarget = "ploven_telemetry::spans";

/// What a successful completion tells its span. A plain value.
struct CompletionOutcome {
  std::optional<engine::TokenUsage> usage;  // only prompt, completion and total are recorded
  std::optional<std::string> finish_reason;
  std::optional<std::string> content;  // recorded only with message capture
};

/// One call's span, from creation to close (when the object goes). Disabled, and free to record on, when
/// the tracing filter does not enable info level for the target. Not shared between calls.
class ModelCallSpan {
 public:
  /// Opens "llm.complete" with the fields known at creation; with message capture, records
  /// `llm.input_messages` from `input_messages_json` (the request's messages as a JSON array; nullopt
  /// when they could not be written, which records nothing).
  static ModelCallSpan complete(std::string_view provider, std::string_view model, bool capture_messages,
                                const std::optional<std::string>& input_messages_json);
  /// The same for "llm.stream", whose span ends once the stream is open.
  static ModelCallSpan stream(std::string_view provider, std::string_view model, bool capture_messages,
                              const std::optional<std::string>& input_messages_json);

  /// The span, to enter around each resumption of the inner call (see tracing::instrument).
  const tracing::Span& span() const noexcept { return span_; }

  /// Records `duration_ms`: whole milliseconds of `elapsed`, 0 for a negative time.
  void record_duration(std::chrono::steady_clock::duration elapsed) const;
  /// Records what a successful completion reports: usage (seven fields, when present), the finish reason
  /// (two fields, when present) and, with message capture, the content as a JSON string.
  void record_completion(const CompletionOutcome& outcome) const;

 private:
  ModelCallSpan(std::string_view name, std::string_view provider, std::string_view model, bool capture_messages,
                const std::optional<std::string>& input_messages_json);

  tracing::Span span_;
  bool capture_messages_;
};

}  // namespace ploven::telemetry
