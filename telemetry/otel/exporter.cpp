#include "telemetry/otel/exporter.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/tracing/tracing.h"

namespace ploven::otel {

std::chrono::milliseconds env_millis(const char* name, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view value(text);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || value.empty()) return fallback;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(number));
}

std::chrono::milliseconds otlp_export_timeout() {
  using std::chrono::milliseconds;
  return env_millis("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", env_millis("OTEL_EXPORTER_OTLP_TIMEOUT", milliseconds(10000)));
}

void report_export_failure(std::string_view transport, std::string_view reason) {
  PLOVEN_EVENT(tracing::Level::Warn, "ploven_telemetry::exporters::otlp", "OTLP trace export failed",
               {"transport", transport}, {"error", reason});
}

}  // namespace ploven::otel
