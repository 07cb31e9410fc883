#pragma once
// OTLP trace export set up from a configuration: the exporter for the chosen transport, then the
// pipeline (resource, batch processor, provider, bridge layer) attached to the tracing install's
// exporter slot.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/otel/exporter.h"

namespace ploven::telemetry {

/// How spans travel to the collector.
enum class OtlpProtocol : std::uint8_t { Grpc = 0, HttpProto = 1 };

/// "Grpc" or "HttpProto".
std::string_view otlp_protocol_name(OtlpProtocol protocol) noexcept;

/// An owned copy of the Python configuration. `headers` may carry credentials: nothing prints them.
struct OtlpConfig {
  std::string endpoint;
  std::string service_name;
  OtlpProtocol protocol = OtlpProtocol::HttpProto;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
};

/// Builds the exporter of `config` and installs its pipeline. Returns the cause when the exporter cannot
/// be built (then nothing is installed and no thread started).
std::optional<std::string> build_otlp_exporter(OtlpConfig config);

/// Resource with `service.name` alone, batch processor (its worker thread starts here), attribute limits
/// of the environment, provider
/// registered process-wide, tracer "ploven" and bridge layer, put into the exporter slot (or, when the
/// install never completed, into a subscriber of its own). Reports nothing.
void install_otlp_pipeline(std::unique_ptr<otel::SpanExporter> exporter, std::string service_name);

/// Sends what the process-wide provider has queued, waiting at most `timeout`. For the interpreter's exit.
void flush_otlp(std::chrono::milliseconds timeout);

}  // namespace ploven::telemetry
