#pragma once
// Spans as the OTLP trace export request: one resource, the spans in order, each run of spans of one
// instrumentation scope under that scope.

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "telemetry/otel/exporter.h"

namespace ploven::otel {

opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest encode_export_request(const ExportBatch& batch);

}  // namespace ploven::otel
