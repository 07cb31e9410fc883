#pragma once
// Spans as the OTLP trace export request: one resource, the spans in order, each run of spans of one
// instrumentation scope under that scope.

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "telemetry/otel/exporter.h"

namespace ploven::otel {

/// The request, its parts allocated in `arena` (one block for a whole batch instead of a heap allocation
/// per string and attribute); it lives as long as the arena.
opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& encode_export_request(
    const ExportBatch& batch, google::protobuf::Arena& arena);

}  // namespace ploven::otel
