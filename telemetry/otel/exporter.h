#pragma once
// The exporter interface of the SDK and its error: an exporter sends one batch at a time from the batch
// processor's worker thread and reports only whether it worked.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "telemetry/otel/span_data.h"

namespace ploven::otel {

/// An exporter that cannot be built (a bad endpoint, an unsupported scheme). `what()` never holds a
/// header value.
class OtelError : public Error {
 public:
  using Error::Error;
};

/// One export: the spans and the resource that made them.
struct ExportBatch {
  const Resource& resource;
  std::span<const SpanData> spans;
};

/// Sends batches somewhere. Called from one thread at a time (the processor's worker).
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  /// Sends `batch`, waiting at most `timeout`; false when it failed (the exporter has reported why).
  virtual bool export_batch(const ExportBatch& batch, std::chrono::milliseconds timeout) = 0;
};

/// A duration from environment variable `name` in milliseconds, or `fallback` when it is unset or not a
/// whole non-negative number.
std::chrono::milliseconds env_millis(const char* name, std::chrono::milliseconds fallback);
/// The export time-out of the OTLP trace exporters: OTEL_EXPORTER_OTLP_TRACES_TIMEOUT, else
/// OTEL_EXPORTER_OTLP_TIMEOUT, else 10 s.
std::chrono::milliseconds otlp_export_timeout();

/// Reports a failed export through the tracing framework (warn level, target
/// "ploven_telemetry::exporters::otlp"), with `reason` as the field `error`.
void report_export_failure(std::string_view transport, std::string_view reason);

}  // namespace ploven::otel
