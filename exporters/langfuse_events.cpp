/*
 * Turns the record of one closed span, with its times already formatted, into the JSON object that
 * the ingestion API takes. Recorded values enter a record's fields through collect_field; later
 * one of three builders reads them, picks a name by its own rule, assembles a body and wraps it in
 * an envelope with ingestion_event. Nothing is kept between calls, and the builders only read the
 * span. Missing ids and models become the text "unknown", so an incomplete span still yields an
 * event.
 */
#include "exporters/langfuse_events.h"

#include <array>
#include <cctype>

#include "platform/codec/uuid.h"

namespace ploven::telemetry {

namespace {

using codec::Json;

// Returns null both for a missing field and for one that isn't text, so callers treat the two
// alike. The pointer refers into `fields` and lasts only as long as that entry does.
const std::string* string_field(const codec::JsonObject& fields, std::string_view name) {
  const Json* value = fields.find(name);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

std::string own_id(const LangfuseSpanData& span) {
  const std::string* id = string_field(span.fields, "_langfuse_id");
  return id != nullptr ? *id : "unknown";
}

// The first field's value when the span has it (its own name when that is not text); otherwise the
// second field's text; otherwise the span's own name.
std::string name_by_rule(const LangfuseSpanData& span, std::string_view first, std::string_view second) {
  // A first field that is present ends the search even when it isn't text: workflow_name 5 beside
  // pipeline_name "p" gives the span's own name, not "p".
  if (const Json* value = span.fields.find(first)) return value->is_string() ? value->as_string() : span.name;
  if (const std::string* text = string_field(span.fields, second)) return *text;
  return span.name;
}

bool is_error_status(const codec::JsonObject& fields) {
  const std::string* code = string_field(fields, "otel.status_code");
  // The length test keeps the index below within the string and also turns away longer words such
  // as "ERRORS".
  if (code == nullptr || code->size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold.
    if (std::tolower(static_cast<unsigned char>((*code)[i])) != "error"[i]) return false;
  }
  return true;
}

Json ingestion_event(std::string_view type, Json body, const std::string& start) {
  // The envelope's id is new for each event and differs from the id inside the body, which is the
  // span's own and is what children refer to.
  return Json(codec::JsonObject{{"body", std::move(body)},
                                {"id", codec::Uuid::new_v4().to_string()},
                                {"timestamp", start},
                                {"type", std::string(type)}});
}

// The members a span and a generation share.
codec::JsonObject observation_body(const LangfuseSpanData& span, const std::string& start, const std::string& end,
                                   std::span<const std::string_view> excluded) {
  codec::JsonObject body{{"endTime", end},
                         {"id", own_id(span)},
                         {"metadata", collect_metadata(span.fields, excluded)},
                         {"startTime", start},
                         {"traceId", span.trace_id.value_or("unknown")}};
  // A span without a parent leaves the key out instead of sending null.
  if (span.parent_observation_id) body.insert_or_assign("parentObservationId", *span.parent_observation_id);
  return body;
}

}  // namespace

void collect_field(codec::JsonObject& fields, const tracing::Field& field) {
  std::visit([&](const auto& value) { fields.insert_or_assign(field.name, Json(value)); }, field.value);
}

std::string langfuse_timestamp(const codec::UtcTime& time) {
  const std::uint32_t millis = time.nanos() / 1000000;
  // Whole milliseconds go in so that the fraction is cut, not rounded: 123999999 ns gives 123,
  // then 123000000 ns, written ".123".
  std::string text = codec::UtcTime(time.seconds(), millis * 1000000).to_rfc3339_z();  // no fraction, or 3 digits
  // With zero milliseconds the text has no fraction, so ".000" goes in just before the final "Z"
  // to keep the width constant.
  if (millis % 1000 == 0) text.insert(text.size() - 1, ".000");
  return text;
}

Json collect_metadata(const codec::JsonObject& fields, std::span<const std::string_view> excluded) {
  codec::JsonObject metadata;
  for (const auto& [name, value] : fields) {
    // Keeps the exporter's own "_langfuse_id" out of what is sent as metadata.
    if (name.starts_with('_')) continue;
    bool skip = false;
    for (const std::string_view other : excluded) skip = skip || name == other;
    if (!skip) metadata.insert_or_assign(name, value);
  }
  return Json(std::move(metadata));
}

Json langfuse_trace_event(const LangfuseSpanData& span, const std::string& start) {
  Json body(codec::JsonObject{{"id", own_id(span)},
                              {"metadata", collect_metadata(span.fields, {})},
                              {"name", name_by_rule(span, "workflow_name", "pipeline_name")},
                              {"timestamp", start}});
  return ingestion_event("trace-create", std::move(body), start);
}

Json langfuse_span_event(const LangfuseSpanData& span, const std::string& start, const std::string& end) {
  codec::JsonObject body = observation_body(span, start, end, {});
  body.insert_or_assign("level", is_error_status(span.fields) ? "ERROR" : "DEFAULT");
  body.insert_or_assign("name", name_by_rule(span, "step_name", "stage_name"));
  return ingestion_event("span-create", Json(std::move(body)), start);
}

Json langfuse_generation_event(const LangfuseSpanData& span, const std::string& start, const std::string& end) {
  // These fields have places of their own in the body (usage, model and name), so the metadata
  // doesn't repeat them.
  static constexpr std::array<std::string_view, 5> kExcluded = {"prompt_tokens", "completion_tokens", "total_tokens",
                                                                "model", "provider"};
  codec::JsonObject body = observation_body(span, start, end, kExcluded);
  const std::string* model_field = string_field(span.fields, "model");
  const std::string model = model_field != nullptr ? *model_field : "unknown";
  const std::string* provider = string_field(span.fields, "provider");
  body.insert_or_assign("model", model);
  // Provider "openai" and model "gpt" give "openai/gpt"; without a provider the name is "gpt", and
  // without a model "openai/unknown".
  body.insert_or_assign("name", provider != nullptr ? *provider + "/" + model : model);
  codec::JsonObject usage;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kUsage = {
      {{"input", "prompt_tokens"}, {"output", "completion_tokens"}, {"total", "total_tokens"}}};
  for (const auto& [key, field] : kUsage) {
    // Only counters that were recorded are copied, and none is computed: prompt 3 and total 5 give
    // {"input":3,"total":5}.
    if (const Json* value = span.fields.find(field)) usage.insert_or_assign(std::string(key), *value);
  }
  if (!usage.empty()) body.insert_or_assign("usage", Json(std::move(usage)));
  return ingestion_event("generation-create", Json(std::move(body)), start);
}

}  // namespace ploven::telemetry
