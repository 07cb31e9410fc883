#pragma once
// The exporter interface of the SDK and its error: an exporter sends one batch at a time from the batch
// processor's worker thread and reports only whether it worked.

#include <chrono>
#include <cstddef>
#include <functional>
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

/// Reads the collector's answer to an export (the bytes of an ExportTraceServiceResponse) and reports a
/// partial success it holds, spans rejected or a warning, at warn level with the count as the field
/// `rejected_spans` and the collector's text as `message`. An empty or unreadable answer reports nothing.
void report_partial_success(std::string_view transport, std::string_view response);

/// The User-Agent the OTLP exporters send, in the form the OpenTelemetry exporters use:
/// "OTel-OTLP-Exporter-Ploven/<version>" (the exporter, whose implementation it is, and its version).
std::string_view otlp_user_agent() noexcept;

/// The largest export request a collector accepts over gRPC with the usual settings (gRPC's default
/// receive limit).
inline constexpr std::size_t kGrpcRequestLimit = std::size_t{4} << 20;

/// Encodes `batch` and hands the request to `send`; when the request would be larger than `limit` bytes,
/// sends the two halves of the batch instead, and so on, down to a request of one span. A span too large
/// on its own goes with its longest text attributes cut to fit (see `cut_longest_texts`), the rest of it
/// whole; one that cutting cannot make fit (too many or too large other parts) goes as it is, and fails
/// alone, not with the batch around it. True when every `send` did.
bool export_in_parts(const ExportBatch& batch, std::size_t limit, const std::function<bool(const std::string&)>& send);

}  // namespace ploven::otel
