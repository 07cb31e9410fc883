#pragma once
// Structured tracing: leveled events and spans with typed fields, under targets such as
// "ploven_core::event_loop". Everything here is a no-op until a global subscriber is installed
// (see subscriber.h); a disabled event or span costs one or two atomic loads.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ploven::tracing {

/// Severity of an event or span, from the most verbose to the most severe.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

/// A threshold: records at this level or more severe pass; `Off` passes nothing.
enum class LevelFilter : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

constexpr bool admits(LevelFilter filter, Level level) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}
/// The more verbose of two thresholds.
constexpr LevelFilter most_verbose(LevelFilter a, LevelFilter b) { return a < b ? a : b; }
/// The stricter of two thresholds.
constexpr LevelFilter least_verbose(LevelFilter a, LevelFilter b) { return a < b ? b : a; }

/// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level);

/// A field's value. Value type.
using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

/// One named value attached to an event or a span. Value type.
struct Field {
  std::string name;
  FieldValue value;

  Field(std::string_view field_name, FieldValue field_value)
      : name(field_name), value(std::move(field_value)) {}
  Field(std::string_view field_name, std::string text) : name(field_name), value(std::move(text)) {}
  Field(std::string_view field_name, std::string_view text) : name(field_name), value(std::string(text)) {}
  Field(std::string_view field_name, const char* text) : name(field_name), value(std::string(text)) {}
  Field(std::string_view field_name, bool flag) : name(field_name), value(flag) {}
  Field(std::string_view field_name, double number) : name(field_name), value(number) {}
  Field(std::string_view field_name, float number) : name(field_name), value(static_cast<double>(number)) {}
  template <class Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool> && !std::is_same_v<Int, char>)
  Field(std::string_view field_name, Int number)
      : name(field_name),
        value(std::is_signed_v<Int> ? FieldValue(static_cast<std::int64_t>(number))
                                    : FieldValue(static_cast<std::uint64_t>(number))) {}

  bool operator==(const Field&) const = default;
};

/// Renders a value the way log lines show it: strings in the debug quoted form, floats in shortest
/// round-trip form, the rest plainly.
void append_value(std::string& out, const FieldValue& value);

/// What a subscriber decides on: the kind of record, its level, target and name.
struct Metadata {
  Level level;
  std::string_view target;
  std::string_view name;  // the span name, or "event"
  bool is_span;
};

/// The state of one open span, shared by every handle to it and shown to layers. Thread-safe:
/// fields may be recorded from several threads; the rest never changes.
class SpanRecord {
 public:
  SpanRecord(std::uint64_t id, std::shared_ptr<const SpanRecord> parent, Level level, std::string_view target,
             std::string_view name, std::vector<Field> fields);
  ~SpanRecord();
  SpanRecord(const SpanRecord&) = delete;
  SpanRecord& operator=(const SpanRecord&) = delete;

  std::uint64_t id() const { return id_; }
  const SpanRecord* parent() const { return parent_.get(); }
  Metadata metadata() const { return {level_, target_, name_, true}; }
  std::chrono::system_clock::time_point start_time() const { return start_time_; }
  std::chrono::steady_clock::time_point start_instant() const { return start_instant_; }
  /// A copy of the current fields, in the order they were first recorded.
  std::vector<Field> fields() const;
  /// Calls `visit(const Field&)` for each current field in that order, without copying them. The span's
  /// lock is held meanwhile: `visit` must not touch this span.
  template <class Visit>
  void visit_fields(Visit&& visit) const {
    std::lock_guard lock(mutex_);
    for (const Field& field : fields_) visit(field);
  }
  /// The fields as "a=1 b=\"x\"", kept up to date for the formatting layer.
  std::string formatted_fields() const;

  /// Sets a field, replacing an earlier value of the same name. Used by `Span::record`.
  void set_field(Field field);

  /// Per-span storage for layers: a layer keeps what it works out when a span opens (an exporter's ids,
  /// for example) under a key of its own (the address of one of its statics) and reads it back when
  /// the span's children open or the span closes. Discarded with the span.
  void set_extension(const void* key, std::shared_ptr<void> value) const;
  /// The value stored under `key`, or nullptr.
  std::shared_ptr<void> extension(const void* key) const;
  template <class T>
  std::shared_ptr<T> extension(const void* key) const {
    return std::static_pointer_cast<T>(extension(key));
  }

 private:
  std::uint64_t id_;
  std::shared_ptr<const SpanRecord> parent_;
  Level level_;
  std::string target_;
  std::string name_;
  std::chrono::system_clock::time_point start_time_;
  std::chrono::steady_clock::time_point start_instant_;
  mutable std::mutex mutex_;
  std::vector<Field> fields_;
  mutable std::vector<std::pair<const void*, std::shared_ptr<void>>> extensions_;  // few: one per layer that asks
};

/// One event as layers see it; valid for the duration of the dispatch only.
struct EventRecord {
  Metadata metadata;
  std::string_view message;
  std::span<const Field> fields;
  const SpanRecord* parent;  // the current span when the event was made, or nullptr
  std::chrono::system_clock::time_point time;
};

/// Whether a record at `level` under `target` would reach any layer. Cheap: one atomic load and
/// a compare for the common case.
bool enabled(Level level, std::string_view target);

/// Emits one event under the current span. Does nothing when `enabled` says no.
void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

/// A handle to an open span: copies share the span, which closes when the last handle goes.
/// A disabled span (filtered out at open) records nothing and costs nothing. Thread-safe to copy
/// and record on; `enter` is per thread.
class Span {
 public:
  /// The disabled span.
  Span() = default;

  /// Opens a span under the current span; disabled when the subscriber filters it out.
  static Span open(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  /// The span entered on this thread, else the span of the running task (see instrument.h), else a
  /// disabled span.
  static Span current();

  bool is_disabled() const { return record_ == nullptr; }
  std::uint64_t id() const { return record_ ? record_->id() : 0; }
  const SpanRecord* record() const { return record_.get(); }
  const std::shared_ptr<SpanRecord>& shared_record() const { return record_; }

  /// Sets a field on the span (free on a disabled span).
  void record(Field field) const;
  template <class T>
  void record(std::string_view name, T&& value) const {
    if (record_) record(Field(name, std::forward<T>(value)));
  }

  /// Makes this span the current one on the calling thread until the guard goes. For synchronous
  /// scopes only: a guard must not be held across a suspension point of a coroutine.
  class Entered {
   public:
    Entered(Entered&& other) noexcept;
    Entered& operator=(Entered&&) = delete;
    Entered(const Entered&) = delete;
    ~Entered();

   private:
    friend class Span;
    explicit Entered(std::shared_ptr<SpanRecord> span);
    std::shared_ptr<SpanRecord> span_;
    std::shared_ptr<SpanRecord> previous_;
    bool active_ = true;
  };
  [[nodiscard]] Entered enter() const;

 private:
  explicit Span(std::shared_ptr<SpanRecord> record) : record_(std::move(record)) {}
  std::shared_ptr<SpanRecord> record_;
};

}  // namespace ploven::tracing

/// Emits an event when its level and target are enabled; the fields are built only then.
///   PLOVEN_EVENT(ploven::tracing::Level::Warn, "ploven_core::event_loop", "no handler", {"event_type", name});
#define PLOVEN_EVENT(level, target, message, ...)                                           \
  do {                                                                                      \
    if (::ploven::tracing::enabled((level), (target))) {                                    \
      ::ploven::tracing::event((level), (target), (message), {__VA_ARGS__});                \
    }                                                                                       \
  } while (false)

/// Opens a span when its level and target are enabled, and a disabled span otherwise; the fields
/// are built only when enabled.
#define PLOVEN_SPAN(level, target, name, ...)                                               \
  (::ploven::tracing::enabled((level), (target))                                            \
       ? ::ploven::tracing::Span::open((level), (target), (name), {__VA_ARGS__})            \
       : ::ploven::tracing::Span())
