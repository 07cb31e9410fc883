#pragma once
// What the SDK knows of one finished span, and of the process that made it: plain values handed from
// the thread that closed the span to the exporter's worker.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ploven::otel {

/// 16 random bytes shared by every span of one trace; all zero means none.
using TraceId = std::array<std::uint8_t, 16>;
/// 8 random bytes naming one span; all zero means none (a root span's parent).
using SpanId = std::array<std::uint8_t, 8>;

/// An attribute's value, as OTLP carries scalars.
using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;
using Attribute = std::pair<std::string, AttributeValue>;

enum class SpanKind : std::uint8_t { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode : std::uint8_t { Unset = 0, Ok = 1, Error = 2 };

/// One finished span. A plain value.
struct SpanData {
  TraceId trace_id{};
  SpanId span_id{};
  SpanId parent_span_id{};  // zero for a root span
  std::string name;
  SpanKind kind = SpanKind::Internal;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  StatusCode status = StatusCode::Unset;
  std::string status_message;
  std::shared_ptr<const std::string> scope;  // the instrumentation scope's name (shared by its tracer)
};

/// The entity that produced the spans: its attributes (`service.name` and nothing else, here). A plain
/// value.
struct Resource {
  std::vector<Attribute> attributes;
};

}  // namespace ploven::otel
