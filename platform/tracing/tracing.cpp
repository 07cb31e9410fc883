/*
 * Holds the process-wide subscriber and each thread's current span, and carries events and spans
 * from callers to that subscriber. A record passes the cached threshold, then the subscriber's own
 * check, and only then is built and dispatched. Its parent is the thread's entered span or,
 * failing that, the running task's. Handles, guards and children share a span's record, and
 * releasing the last share reports the close. Nothing passes before set_global has stored a
 * subscriber and refreshed the threshold.
 */
#include "platform/tracing/tracing.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <utility>

#include "platform/codec/text.h"
#include "platform/core/thread_owned.h"
#include "platform/tracing/dispatch.h"
#include "platform/tracing/instrument.h"

namespace ploven::tracing {
namespace detail {

const rt::TaskLocal<std::shared_ptr<SpanRecord>> task_span;

namespace {

// Deliberately never freed: threads may still log while the process exits.
std::atomic<Subscriber*> global_subscriber{nullptr};
// The early-reject threshold; Off until a subscriber is set.
std::atomic<LevelFilter> cached_max_level{LevelFilter::Off};

}  // namespace

Subscriber* global() { return global_subscriber.load(std::memory_order_acquire); }

bool set_global(std::unique_ptr<Subscriber> subscriber) {
  Subscriber* expected = nullptr;
  // The release half publishes the finished subscriber to readers that load it with acquire. If
  // one is already set, the refused one is destroyed as the parameter goes.
  if (!global_subscriber.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel)) {
    return false;
  }
  subscriber.release();  // owned by `global_subscriber` for the rest of the process
  refresh_max_level();
  return true;
}

// Has to run after a change of the subscriber's max_level. With Warn still cached while the
// subscriber now admits Debug, Debug records would be rejected before it is asked.
void refresh_max_level() {
  if (Subscriber* subscriber = global()) cached_max_level.store(subscriber->max_level(), std::memory_order_release);
}

}  // namespace detail

namespace {

// Starts at 1 because Span::id() returns 0 for a disabled span.
std::atomic<std::uint64_t> next_span_id{1};

// The span entered on this thread; replaced and restored by `Span::Entered`.
constinit thread_local threads::ThreadOwned<std::shared_ptr<SpanRecord>> current_span;
constinit const std::shared_ptr<SpanRecord> no_span;

// The parent of a new span or event: the thread's entered span, else the running task's.
const std::shared_ptr<SpanRecord>& contextual_span() {
  // The slot may not exist yet, or be empty once the outermost guard has gone; both fall through
  // to the task. The reference is good only until the current span changes, so open copies it.
  if (const std::shared_ptr<SpanRecord>* entered = current_span.if_made(); entered != nullptr && *entered) {
    return *entered;
  }
  if (const std::shared_ptr<SpanRecord>* task = detail::task_span.get()) return *task;
  return no_span;
}

void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "inf" : "-inf");
    return;
  }
  // The shortest round-trip form takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the conversion cannot run out of room.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  out.append(text);
  // 100 becomes 100.0 so that it still reads as a float; 1e+16 already does.
  if (text.find_first_of(".en") == std::string_view::npos) out.append(".0");
}

void format_fields(std::string& out, const std::vector<Field>& fields) {
  for (const Field& field : fields) {
    if (!out.empty()) out.push_back(' ');
    out.append(field.name);
    out.push_back('=');
    append_value(out, field.value);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

void append_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          codec::append_debug_quoted(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, double>) {
          append_double(out, v);
        } else {
          out.append(std::to_string(v));
        }
      },
      value);
}

// target and name are copied, so the caller's views may go. The wall clock says when the span
// began; the steady clock suits durations, as clock adjustments do not move it.
SpanRecord::SpanRecord(std::uint64_t id, std::shared_ptr<const SpanRecord> parent, Level level,
                       std::string_view target, std::string_view name, std::vector<Field> fields)
    : id_(id),
      parent_(std::move(parent)),
      level_(level),
      target_(target),
      name_(name),
      start_time_(std::chrono::system_clock::now()),
      start_instant_(std::chrono::steady_clock::now()),
      fields_(std::move(fields)) {}

// Runs on whichever thread drops the last share. Fields, extensions and parent are still intact
// here, so layers can read them while closing.
SpanRecord::~SpanRecord() {
  if (Subscriber* subscriber = detail::global()) subscriber->close(*this);
}

std::vector<Field> SpanRecord::fields() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

std::string SpanRecord::formatted_fields() const {
  std::string out;
  std::lock_guard lock(mutex_);
  format_fields(out, fields_);
  return out;
}

// An update keeps its place: a=1 b=2 with a set to 3 gives a=3 b=2.
void SpanRecord::set_field(Field field) {
  std::lock_guard lock(mutex_);
  for (Field& existing : fields_) {
    if (existing.name == field.name) {
      existing.value = std::move(field.value);
      return;
    }
  }
  fields_.push_back(std::move(field));
}

void SpanRecord::set_extension(const void* key, std::shared_ptr<void> value) const {
  std::lock_guard lock(mutex_);
  for (auto& [existing, stored] : extensions_) {
    if (existing == key) {
      // The old value is released under the lock, so its destructor must not touch this span.
      stored = std::move(value);
      return;
    }
  }
  extensions_.emplace_back(key, std::move(value));
}

std::shared_ptr<void> SpanRecord::extension(const void* key) const {
  std::lock_guard lock(mutex_);
  for (const auto& [existing, stored] : extensions_) {
    if (existing == key) return stored;
  }
  return nullptr;
}

bool enabled(Level level, std::string_view target) {
  if (!admits(detail::cached_max_level.load(std::memory_order_relaxed), level)) return false;
  Subscriber* subscriber = detail::global();
  return subscriber != nullptr && subscriber->enabled({level, target, "event", false});
}

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (!enabled(level, target)) return;
  const EventRecord record{{level, target, "event", false},
                           message,
                           fields,
                           contextual_span().get(),
                           std::chrono::system_clock::now()};
  // Not null: enabled saw a subscriber, and once set it is never cleared.
  detail::global()->event(record);
}

Span Span::open(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  if (!admits(detail::cached_max_level.load(std::memory_order_relaxed), level)) return Span();
  Subscriber* subscriber = detail::global();
  if (subscriber == nullptr || !subscriber->enabled({level, target, name, true})) return Span();
  // The child holds a share of its parent, so a parent cannot close before its children.
  auto record = std::make_shared<SpanRecord>(next_span_id.fetch_add(1, std::memory_order_relaxed), contextual_span(),
                                             level, target, name, std::move(fields));
  subscriber->new_span(*record);
  return Span(std::move(record));
}

Span Span::current() { return Span(contextual_span()); }

void Span::record(Field field) const {
  if (!record_) return;
  record_->set_field(field);
  if (Subscriber* subscriber = detail::global()) subscriber->record(*record_, field);
}

Span::Entered Span::enter() const { return Entered(record_); }

// Entering a disabled span leaves the current span as it is.
Span::Entered::Entered(std::shared_ptr<SpanRecord> span) : span_(std::move(span)) {
  if (!span_) return;
  if (Subscriber* subscriber = detail::global()) subscriber->enter(*span_);
  // The guard's own share keeps the span open even if the handles go. With step entered inside
  // run, previous_ is run.
  previous_ = std::exchange(current_span.get(), span_);
}

Span::Entered::Entered(Entered&& other) noexcept
    : span_(std::move(other.span_)), previous_(std::move(other.previous_)), active_(other.active_) {
  other.active_ = false;
}

// Guards must end in reverse order on the thread that made them, since each puts back what it
// replaced in that thread's slot.
Span::Entered::~Entered() {
  if (!active_ || !span_) return;
  current_span.get() = std::move(previous_);
  if (Subscriber* subscriber = detail::global()) subscriber->exit(*span_);
}

}  // namespace ploven::tracing
