#pragma once
// The bridge from the tracing framework to OpenTelemetry: every span that reaches the layer becomes an
// OTLP span of its tracer. A child shares its parent's trace; a span without a bridged parent starts a
// trace of its own. Fields become attributes, except the `otel.` ones, which set the span's name
// (`otel.name`), kind (`otel.kind`) and status (`otel.status_code` "OK" or "ERROR", `otel.status_message`).
// Text attributes are cut to the provider's length limit.

#include "platform/tracing/layer.h"
#include "telemetry/otel/provider.h"

namespace ploven::otel {

/// Thread-safe: its callbacks run on whatever thread opens or closes a span, and only queue work.
class OpenTelemetryLayer final : public tracing::Layer {
 public:
  explicit OpenTelemetryLayer(Tracer tracer) : tracer_(std::move(tracer)) {}

  unsigned callbacks() const override { return NewSpan | Close; }
  void on_new_span(const tracing::SpanRecord& span) override;
  void on_close(const tracing::SpanRecord& span) override;

 private:
  Tracer tracer_;
};

}  // namespace ploven::otel
