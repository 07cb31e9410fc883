#include "telemetry/otel/otlp_encode.h"

namespace ploven::otel {

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;

void encode_attribute(const Attribute& attribute, common::KeyValue& out) {
  out.set_key(attribute.first);
  common::AnyValue& value = *out.mutable_value();
  std::visit(
      [&value](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          value.set_string_value(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          value.set_bool_value(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          value.set_int_value(v);
        } else {
          value.set_double_value(v);
        }
      },
      attribute.second);
}

template <class Bytes>
std::string bytes_of(const Bytes& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

void encode_span(const SpanData& span, trace::Span& out) {
  out.set_trace_id(bytes_of(span.trace_id));
  out.set_span_id(bytes_of(span.span_id));
  if (span.parent_span_id != SpanId{}) out.set_parent_span_id(bytes_of(span.parent_span_id));
  out.set_flags(1);  // sampled
  out.set_name(span.name);
  out.set_kind(static_cast<trace::Span::SpanKind>(span.kind));
  out.set_start_time_unix_nano(span.start_unix_nano);
  out.set_end_time_unix_nano(span.end_unix_nano);
  out.mutable_attributes()->Reserve(static_cast<int>(span.attributes.size()));
  for (const Attribute& attribute : span.attributes) encode_attribute(attribute, *out.add_attributes());
  if (span.status != StatusCode::Unset || !span.status_message.empty()) {
    trace::Status& status = *out.mutable_status();
    status.set_code(static_cast<trace::Status::StatusCode>(span.status));
    status.set_message(span.status_message);
  }
}

}  // namespace

opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& encode_export_request(
    const ExportBatch& batch, google::protobuf::Arena& arena) {
  auto& request =
      *google::protobuf::Arena::CreateMessage<opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest>(&arena);
  trace::ResourceSpans& resource_spans = *request.add_resource_spans();
  for (const Attribute& attribute : batch.resource.attributes) {
    encode_attribute(attribute, *resource_spans.mutable_resource()->add_attributes());
  }
  trace::ScopeSpans* scope_spans = nullptr;
  const std::string* scope = nullptr;
  for (const SpanData& span : batch.spans) {
    if (scope_spans == nullptr || span.scope.get() != scope) {
      scope = span.scope.get();
      scope_spans = resource_spans.add_scope_spans();
      if (scope != nullptr) scope_spans->mutable_scope()->set_name(*scope);
    }
    encode_span(span, *scope_spans->add_spans());
  }
  return request;
}

}  // namespace ploven::otel
