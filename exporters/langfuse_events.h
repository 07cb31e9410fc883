#pragma once
// What the Langfuse exporter keeps of each span (`LangfuseSpanData`), how recorded values become JSON
// (`FieldCollector`), and the ingestion events built from a closed span: "trace-create" for run spans,
// "span-create" for steps and stages, "generation-create" for model calls. Every JSON object is written
// with its keys in ascending byte order.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/codec/json.h"
#include "platform/codec/time.h"
#include "platform/tracing/tracing.h"

namespace ploven::telemetry {

/// One span as the exporter sees it. `fields` holds the recorded values and the span's own id under
/// "_langfuse_id". A plain value.
struct LangfuseSpanData {
  std::string name;
  std::optional<std::string> trace_id;
  std::optional<std::string> parent_observation_id;
  codec::JsonObject fields;
  codec::UtcTime start;
};

/// A recorded value as JSON: numbers and booleans as they are (NaN and infinities as null), text as a
/// string. A later value of a name replaces the earlier one.
void collect_field(codec::JsonObject& fields, const tracing::Field& field);

/// "YYYY-MM-DDTHH:MM:SS.mmmZ": UTC, milliseconds truncated.
std::string langfuse_timestamp(const codec::UtcTime& time);

/// The span's fields whose names neither begin with "_" nor are `excluded`.
codec::Json collect_metadata(const codec::JsonObject& fields, std::span<const std::string_view> excluded);

/// {"body": {...}, "id": <new UUID>, "timestamp": start, "type": "trace-create"}.
codec::Json langfuse_trace_event(const LangfuseSpanData& span, const std::string& start);
/// A "span-create" event (steps and stages).
codec::Json langfuse_span_event(const LangfuseSpanData& span, const std::string& start, const std::string& end);
/// A "generation-create" event (model calls).
codec::Json langfuse_generation_event(const LangfuseSpanData& span, const std::string& start, const std::string& end);

}  // namespace ploven::telemetry
