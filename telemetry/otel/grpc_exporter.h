#pragma once
// The OTLP trace exporter over gRPC: each batch is one call of
// "/opentelemetry.proto.collector.trace.v1.TraceService/Export" on a cleartext HTTP/2 channel.

#include <memory>
#include <string_view>

#include "telemetry/otel/exporter.h"

namespace ploven::otel {

/// An exporter to the collector at `endpoint` ("http://host:port"). The channel is made without waiting
/// for a connection, so an unreachable collector fails exports, not this call. Throws OtelError for an
/// endpoint that is not a URI or whose scheme is not http (https included: the transport is cleartext).
std::unique_ptr<SpanExporter> make_grpc_exporter(std::string_view endpoint);

}  // namespace ploven::otel
