#include "telemetry/otel/bridge_layer.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/codec/text.h"
#include "platform/core/random.h"
#include "platform/core/thread_owned.h"

namespace ploven::otel {

namespace {

// What the layer keeps on each span it saw open.
struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  SpanId parent_span_id{};
};

// The extension key of the bridge (any bridge layer: a replaced one's spans stay parents of the next's).
constexpr char kExtensionKey = 0;

// Random ids (random::next: seeded from the system's random source, and anew in a forked child).
template <std::size_t N>
void fill_random(std::array<std::uint8_t, N>& bytes) {
  for (std::size_t i = 0; i < N; i += 8) {
    std::uint64_t word = 0;
    while (word == 0) word = random::next();  // an all-zero id means "none"
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, N - i));
  }
}

std::uint64_t unix_nanos(std::chrono::system_clock::time_point time) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// Sets `out` to the attribute form of `value`, reusing the storage of a string it holds.
void assign_attribute(AttributeValue& out, const tracing::FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          if (auto* text = std::get_if<std::string>(&out)) {
            text->assign(v);
          } else {
            out = v;
          }
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(v);
          } else {
            out = std::to_string(v);
          }
        } else {
          out = v;
        }
      },
      value);
}

// The text of a field: a string's own characters, else its rendering into `rendered`.
std::string_view text_of(const tracing::FieldValue& value, std::string& rendered) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  tracing::append_value(rendered, value);
  return rendered;
}

std::optional<SpanKind> kind_named(std::string_view name) {
  static constexpr std::pair<std::string_view, SpanKind> kKinds[] = {{"internal", SpanKind::Internal},
                                                                     {"server", SpanKind::Server},
                                                                     {"client", SpanKind::Client},
                                                                     {"producer", SpanKind::Producer},
                                                                     {"consumer", SpanKind::Consumer}};
  for (const auto& [text, kind] : kKinds) {
    if (codec::ascii_equals_ignoring_case(name, text)) return kind;
  }
  return std::nullopt;
}

// Applies one `otel.` field; false when the name is not one the bridge knows (it stays an attribute).
bool apply_special_field(const tracing::Field& field, SpanData& span) {
  std::string rendered;
  if (field.name == "otel.name") {
    span.name.assign(text_of(field.value, rendered));
  } else if (field.name == "otel.kind") {
    if (const auto kind = kind_named(text_of(field.value, rendered))) span.kind = *kind;
  } else if (field.name == "otel.status_code") {
    const std::string_view code = text_of(field.value, rendered);
    if (codec::ascii_equals_ignoring_case(code, "ok")) span.status = StatusCode::Ok;
    if (codec::ascii_equals_ignoring_case(code, "error")) span.status = StatusCode::Error;
  } else if (field.name == "otel.status_message") {
    span.status_message.assign(text_of(field.value, rendered));
  } else {
    return false;
  }
  return true;
}

// The closing thread's span buffer (see `on_close`), or nullptr once the thread's end has destroyed it:
// a span may still close then, and gets a buffer of its own.
constinit thread_local threads::ThreadOwned<SpanData> thread_buffer;
SpanData* closing_buffer() { return thread_buffer.ended() ? nullptr : &thread_buffer.get(); }

}  // namespace

void OpenTelemetryLayer::on_new_span(const tracing::SpanRecord& span) {
  auto context = std::make_shared<SpanContext>();
  if (const tracing::SpanRecord* parent = span.parent()) {
    if (const auto parent_context = parent->extension<SpanContext>(&kExtensionKey)) {
      context->trace_id = parent_context->trace_id;
      context->parent_span_id = parent_context->span_id;
    }
  }
  if (context->trace_id == TraceId{}) fill_random(context->trace_id);
  fill_random(context->span_id);
  span.set_extension(&kExtensionKey, std::move(context));
}

// The span is built in a buffer of the closing thread and exchanged with a spent slot of the queue, whose
// storage becomes the buffer: every member is overwritten here, reusing that storage.
void OpenTelemetryLayer::on_close(const tracing::SpanRecord& span) {
  const auto context = span.extension<SpanContext>(&kExtensionKey);
  if (!context) return;  // opened before this bridge was attached
  SpanData own;
  SpanData* buffer = closing_buffer();
  SpanData& data = buffer != nullptr ? *buffer : own;
  data.trace_id = context->trace_id;
  data.span_id = context->span_id;
  data.parent_span_id = context->parent_span_id;
  data.name.assign(span.metadata().name);
  data.kind = SpanKind::Internal;
  data.start_unix_nano = unix_nanos(span.start_time());
  data.end_unix_nano = unix_nanos(std::chrono::system_clock::now());
  data.status = StatusCode::Unset;
  data.status_message.clear();
  const std::optional<std::size_t> limit = tracer_.provider->limits().attribute_value_length;
  std::size_t count = 0;
  span.visit_fields([&](const tracing::Field& field) {
    if (field.name.starts_with("otel.") && apply_special_field(field, data)) return;
    if (count == data.attributes.size()) data.attributes.emplace_back();
    Attribute& attribute = data.attributes[count++];
    attribute.first.assign(field.name);
    assign_attribute(attribute.second, field.value);
    if (limit) {
      if (auto* text = std::get_if<std::string>(&attribute.second)) truncate_attribute_text(*text, *limit);
    }
  });
  data.attributes.erase(data.attributes.begin() + static_cast<std::ptrdiff_t>(count), data.attributes.end());
  if (data.scope != tracer_.scope) data.scope = tracer_.scope;
  tracer_.provider->processor().on_end_exchange(data);
}

}  // namespace ploven::otel
