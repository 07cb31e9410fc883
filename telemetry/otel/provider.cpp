#include "telemetry/otel/provider.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/codec/text.h"
#include "platform/runtime/fork.h"
#include "platform/tracing/tracing.h"

namespace ploven::otel {

namespace {

// Never destroyed: threads may still close spans while the process exits.
struct GlobalProvider {
  std::mutex mutex;
  std::shared_ptr<TracerProvider> provider;
};
GlobalProvider& global() {
  static auto* slot = new GlobalProvider();
  return *slot;
}

// Made as the module loads, its lock held across each fork (platform/runtime/fork.h): spans read the
// provider on the runtime's threads.
[[maybe_unused]] const bool global_made_at_load = (rt::hold_lock_across_fork(global().mutex), true);

}  // namespace

namespace {

// Set once the variable's invalid value has been reported: a process hears of it once, however many
// pipelines read it.
std::atomic<bool> span_limit_reported{false};
std::atomic<bool> general_limit_reported{false};

// An empty value counts as unset; any other that is not a whole non-negative number is ignored, with a
// warning the first time.
std::optional<std::size_t> env_limit(const char* name, std::atomic<bool>& reported) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view value(text);
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error == std::errc() && end == value.data() + value.size()) return number;
  if (!reported.exchange(true)) {
    PLOVEN_EVENT(tracing::Level::Warn, "ploven_telemetry::exporters::otlp",
                 "ignoring an attribute length limit that is not a whole non-negative number", {"variable", name},
                 {"value", codec::excerpt(codec::utf8_lossy(value))});
  }
  return std::nullopt;
}

}  // namespace

SpanLimits SpanLimits::from_environment() {
  SpanLimits limits;
  limits.attribute_value_length = env_limit("OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", span_limit_reported);
  if (!limits.attribute_value_length) {
    limits.attribute_value_length = env_limit("OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT", general_limit_reported);
  }
  return limits;
}

void truncate_attribute_text(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;  // never more characters than bytes
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (characters++ == limit) {
      text.resize(at);
      return;
    }
  }
}

Tracer make_tracer(std::shared_ptr<TracerProvider> provider, std::string name) {
  return Tracer{std::move(provider), std::make_shared<const std::string>(std::move(name))};
}

void set_global_tracer_provider(std::shared_ptr<TracerProvider> provider) {
  std::shared_ptr<TracerProvider> previous;
  {
    std::lock_guard lock(global().mutex);
    previous = std::exchange(global().provider, std::move(provider));
  }
  // `previous` goes here, outside the lock: its shutdown may wait for an export.
}

std::shared_ptr<TracerProvider> global_tracer_provider() {
  std::lock_guard lock(global().mutex);
  return global().provider;
}

}  // namespace ploven::otel
