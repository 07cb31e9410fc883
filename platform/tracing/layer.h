#pragma once
// The extension point of the tracing framework: a layer observes spans and events that the
// subscriber's filter admitted (the formatting layer, exporters, test capture).

#include <optional>

#include "platform/tracing/tracing.h"

namespace ploven::tracing {

/// Receives the spans and events that pass the subscriber's filter. Called concurrently from any
/// thread: implementations must be thread-safe.
class Layer {
 public:
  virtual ~Layer() = default;

  /// Whether this layer wants a record; declining disables it for every layer of the subscriber.
  virtual bool enabled(const Metadata&) const { return true; }
  /// The most verbose level this layer can want; `Trace` means no limit of its own.
  virtual LevelFilter max_level_hint() const { return LevelFilter::Trace; }

  /// The callbacks below that a layer implements, as a set of `Callback` bits; a reload slot skips the
  /// others (entering and leaving spans happens at every resumption of a task: worth not dispatching).
  enum Callback : unsigned { NewSpan = 1, Record = 2, Enter = 4, Exit = 8, Close = 16, Event = 32, All = 63 };
  virtual unsigned callbacks() const { return All; }

  virtual void on_new_span(const SpanRecord&) {}
  virtual void on_record(const SpanRecord&, const Field&) {}
  virtual void on_enter(const SpanRecord&) {}
  virtual void on_exit(const SpanRecord&) {}
  virtual void on_close(const SpanRecord&) {}
  virtual void on_event(const EventRecord&) {}
};

}  // namespace ploven::tracing
