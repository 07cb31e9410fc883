#pragma once
// The tracer provider (a resource and a batch processor over one exporter), the tracers it hands out,
// and the process-wide registration of one provider.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "telemetry/otel/batch_processor.h"

namespace ploven::otel {

/// The limits put on each span's attributes. A plain value.
struct SpanLimits {
  /// The most characters (code points) a text attribute keeps; a longer one is cut to that many.
  std::optional<std::size_t> attribute_value_length;

  /// OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT, else OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT, where it holds a whole
  /// non-negative number; no limit otherwise. An empty value counts as unset; another value that is not
  /// such a number is ignored, and reported at warn level (target "ploven_telemetry::exporters::otlp",
  /// fields `variable` and `value`) the first time the process reads it.
  static SpanLimits from_environment();
};

/// `text` cut to at most `limit` characters, on a character boundary (a byte that does not continue a
/// UTF-8 sequence starts a character).
void truncate_attribute_text(std::string& text, std::size_t limit);

/// Spans of one process, batched and exported. Dropping the last reference shuts the processor down,
/// which sends what is queued and joins its worker. Thread-safe.
class TracerProvider {
 public:
  TracerProvider(Resource resource, std::unique_ptr<SpanExporter> exporter, BatchConfig config, SpanLimits limits = {})
      : limits_(limits), processor_(std::move(exporter), std::move(resource), config) {}

  BatchSpanProcessor& processor() noexcept { return processor_; }
  const SpanLimits& limits() const noexcept { return limits_; }
  bool force_flush(std::chrono::milliseconds timeout) { return processor_.force_flush(timeout); }

 private:
  const SpanLimits limits_;
  BatchSpanProcessor processor_;
};

/// What a bridge layer hands finished spans to: a provider and an instrumentation scope. A plain value.
struct Tracer {
  std::shared_ptr<TracerProvider> provider;
  std::shared_ptr<const std::string> scope;
};

/// A tracer of `provider` under the scope `name`.
Tracer make_tracer(std::shared_ptr<TracerProvider> provider, std::string name);

/// Registers `provider` as the process-wide one; the one registered before is released (and shut down
/// once nothing else holds it) on the calling thread. Thread-safe.
void set_global_tracer_provider(std::shared_ptr<TracerProvider> provider);
/// The registered provider, or nullptr.
std::shared_ptr<TracerProvider> global_tracer_provider();

}  // namespace ploven::otel
