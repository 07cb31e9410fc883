/*
 * Builds a span exporter for the configured transport and then installs the tracing pipeline
 * around it. The two steps are separate, so a failure to build returns its text before a provider,
 * worker or layer exists. The provider is also registered process-wide, which is how the flush
 * finds it later without a handle from the caller.
 */
#include "exporters/otlp.h"

#include "platform/tracing/format.h"
#include "platform/tracing/subscriber.h"
#include "exporters/http_poster.h"
#include "exporters/otlp_http.h"
#include "telemetry/otel/bridge_layer.h"
#include "telemetry/otel/grpc_exporter.h"

namespace ploven::telemetry {

namespace {

constexpr std::string_view kTarget = "ploven_telemetry::exporters::otlp";

// The subscriber used when the process-wide install never completed: the log filter with "info" (not
// "warn") when unset or invalid, console output, and the bridge.
void install_fallback_subscriber(std::unique_ptr<tracing::Layer> bridge) {
  // The environment's settings are the base; their filter survives only when PLOVEN_LOG is set and
  // parses, since the check below replaces it otherwise.
  tracing::SubscriberSettings settings = tracing::settings_from_environment();
  const char* directives = std::getenv("PLOVEN_LOG");
  if (directives == nullptr || !tracing::EnvFilter::parse(directives)) {
    settings.filter = tracing::EnvFilter::at(tracing::LevelFilter::Info);
  }
  std::vector<std::unique_ptr<tracing::Layer>> layers;
  layers.push_back(std::make_unique<tracing::FmtLayer>(settings.ansi_colour));
  layers.push_back(std::move(bridge));
  tracing::set_global_default(std::make_unique<tracing::Subscriber>(std::move(settings.filter), std::move(layers)));
}

}  // namespace

std::string_view otlp_protocol_name(OtlpProtocol protocol) noexcept {
  return protocol == OtlpProtocol::Grpc ? "Grpc" : "HttpProto";
}

std::optional<std::string> build_otlp_exporter(OtlpConfig config) {
  std::unique_ptr<otel::SpanExporter> exporter;
  try {
    if (config.protocol == OtlpProtocol::Grpc) {
      // Headers on the gRPC transport only cause a warning; the exporter is still built without
      // them.
      if (config.headers && !config.headers->empty()) {
        PLOVEN_EVENT(tracing::Level::Warn, kTarget,
                     "OtlpConfig.headers is set but Ploven's gRPC exporter does not forward headers; use "
                     "OtlpProtocol::HttpProto for header-based auth");
      }
      exporter = otel::make_grpc_exporter(config.endpoint);
    } else {
      exporter = make_otlp_http_exporter(make_http_poster(), config.endpoint,
                                         otlp_http_headers(config.headers.value_or(HeaderPairs{})));
    }
  } catch (const otel::OtelError& e) {
    // Only OtelError becomes a returned text; other exceptions pass through to the caller.
    return std::string(e.what());
  }
  install_otlp_pipeline(std::move(exporter), std::move(config.service_name));
  return std::nullopt;
}

void install_otlp_pipeline(std::unique_ptr<otel::SpanExporter> exporter, std::string service_name) {
  otel::Resource resource{{{"service.name", std::move(service_name)}}};
  auto provider = std::make_shared<otel::TracerProvider>(std::move(resource), std::move(exporter),
                                                         otel::BatchConfig::from_environment(),
                                                         otel::SpanLimits::from_environment());
  // Registration takes a copy of the pointer and has to come before the next statement, which
  // moves `provider` away.
  otel::set_global_tracer_provider(provider);
  auto layer = std::make_unique<otel::OpenTelemetryLayer>(otel::make_tracer(std::move(provider), "ploven"));
  // The exporter slot belongs to an installed subscriber, so without one the layer needs a
  // subscriber to carry it.
  if (tracing::subscriber_installed()) {
    (void)tracing::install_tracing_layer(std::move(layer));
  } else {
    install_fallback_subscriber(std::move(layer));
  }
}

void flush_otlp(std::chrono::milliseconds timeout) {
  // Does nothing when no provider has been registered.
  if (const auto provider = otel::global_tracer_provider()) provider->force_flush(timeout);
}

}  // namespace ploven::telemetry
