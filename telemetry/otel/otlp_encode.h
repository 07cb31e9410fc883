#pragma once
// Spans as the OTLP trace export request (opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest)
// in the protobuf binary form: one resource, the spans in order, each run of spans of one instrumentation
// scope under that scope. Written straight from the span values, without building the message objects.

#include <string>

#include "telemetry/otel/exporter.h"

namespace ploven::otel {

/// The request's bytes, as the message classes generated from the OTLP protos would serialise it (fields in
/// number order; a proto3 field at its default left out, except the one set in a oneof).
std::string encode_export_request(const ExportBatch& batch);

}  // namespace ploven::otel
