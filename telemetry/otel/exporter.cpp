/*
 * Holds what the OTLP exporters share: time-out settings, failure reports and the splitting of
 * batches too large for one request. A batch is encoded whole first; if it is over the limit it is
 * halved recursively, and a lone span that is still too large has its texts cut before it is sent.
 */
#include "telemetry/otel/exporter.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "platform/codec/cut_to_fit.h"
#include "platform/tracing/tracing.h"
#include "telemetry/otel/otlp_encode.h"

#ifndef PLOVEN_VERSION_TEXT
#error "PLOVEN_VERSION_TEXT is set by the build"
#endif

namespace ploven::otel {

std::chrono::milliseconds env_millis(const char* name, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view value(text);
  std::uint64_t number = 0;
  // An unsigned parse takes no sign or leading space, so "-1", " 5" and "5s" all give the
  // fallback, while "0" is a valid zero.
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || value.empty()) return fallback;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(number));
}

std::chrono::milliseconds otlp_export_timeout() {
  using std::chrono::milliseconds;
  // The general variable is the fallback of the specific one, so a malformed traces value still
  // yields to it before the 10 s default.
  return env_millis("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", env_millis("OTEL_EXPORTER_OTLP_TIMEOUT", milliseconds(10000)));
}

void report_export_failure(std::string_view transport, std::string_view reason) {
  PLOVEN_EVENT(tracing::Level::Warn, "ploven_telemetry::exporters::otlp", "OTLP trace export failed",
               {"transport", transport}, {"error", reason});
}

void report_partial_success(std::string_view transport, std::string_view response) {
  if (response.empty()) return;
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse answer;
  if (!answer.ParseFromArray(response.data(), static_cast<int>(response.size())) || !answer.has_partial_success()) {
    return;
  }
  const auto& partial = answer.partial_success();
  // A message with zero rejected spans is a warning and is still reported; only when both are at
  // their defaults is there nothing to say.
  if (partial.rejected_spans() == 0 && partial.error_message().empty()) return;
  PLOVEN_EVENT(tracing::Level::Warn, "ploven_telemetry::exporters::otlp", "OTLP collector accepted the export in part",
               {"transport", transport}, {"rejected_spans", partial.rejected_spans()},
               {"message", std::string_view(partial.error_message())});
}

std::string_view otlp_user_agent() noexcept { return "OTel-OTLP-Exporter-Ploven/" PLOVEN_VERSION_TEXT; }

namespace {

// The request of one span too large for the collector, with the span's longest text attributes cut to
// fit; the request as it is when nothing it can cut makes it fit.
std::string cut_lone_span(const Resource& resource, const SpanData& span, std::size_t limit, std::string request) {
  // Cutting works on a copy, since the batch only views its spans. The pointers in `texts` point
  // into this copy, so its attributes must not be added to or removed.
  SpanData cut = span;
  std::vector<std::string*> texts;
  for (Attribute& attribute : cut.attributes) {
    if (auto* text = std::get_if<std::string>(&attribute.second)) texts.push_back(text);
  }
  std::string encoded;
  // Each measurement encodes the request afresh and leaves it in `encoded`, which is what goes out
  // on success.
  const auto measure = [&] {
    encoded = encode_export_request(ExportBatch{resource, std::span<const SpanData>(&cut, 1)});
    return encoded.size();
  };
  const std::size_t size = request.size();
  return codec::cut_longest_texts(texts, limit, measure, size) ? std::move(encoded) : std::move(request);
}

}  // namespace

bool export_in_parts(const ExportBatch& batch, std::size_t limit, const std::function<bool(const std::string&)>& send) {
  if (batch.spans.empty()) return true;
  {
    // This scope frees the oversized request before the recursion, so encodings do not pile up
    // level by level.
    std::string request = encode_export_request(batch);
    if (request.size() <= limit) return send(request);
    if (batch.spans.size() == 1) return send(cut_lone_span(batch.resource, batch.spans[0], limit, std::move(request)));
  }
  // At least two spans remain here, so both halves are non-empty and the recursion ends: 5 splits
  // into 2 and 3.
  const std::size_t half = batch.spans.size() / 2;
  // Both results are taken before they are combined, so a failed first half does not stop the
  // second from being sent.
  const bool first = export_in_parts(ExportBatch{batch.resource, batch.spans.first(half)}, limit, send);
  const bool second = export_in_parts(ExportBatch{batch.resource, batch.spans.subspan(half)}, limit, send);
  return first && second;
}

}  // namespace ploven::otel
