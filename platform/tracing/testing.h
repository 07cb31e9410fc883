#pragma once
// Capture of what code traces, for tests: install `capture->layer()` in the reload slot (or a
// subscriber of a test's own) and read the records back.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tracing/filter.h"
#include "platform/tracing/layer.h"
#include "platform/tracing/subscriber.h"
#include "platform/tracing/tracing.h"

namespace ploven::tracing {

/// Keeps every event (level, target, message, fields and the innermost span's name) and every
/// span opened and closed. Thread-safe.
class Capture : public std::enable_shared_from_this<Capture> {
 public:
  struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::string span;  // name of the innermost span, or empty
  };
  struct SpanEvent {
    std::string name;
    std::vector<Field> fields;  // as they were at that moment
  };

  static std::shared_ptr<Capture> make() { return std::shared_ptr<Capture>(new Capture()); }

  /// A layer that feeds this capture.
  std::unique_ptr<Layer> layer() { return std::make_unique<Feed>(shared_from_this()); }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<SpanEvent> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<SpanEvent> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  /// The events whose message is `message`, each as the "name=value" texts of its fields.
  std::vector<std::vector<std::string>> fields_of(std::string_view message) const {
    std::vector<std::vector<std::string>> out;
    for (const Event& event : events()) {
      if (event.message != message) continue;
      std::vector<std::string> texts;
      for (const Field& field : event.fields) {
        std::string text(field.name);
        text += '=';
        append_value(text, field.value);
        texts.push_back(std::move(text));
      }
      out.push_back(std::move(texts));
    }
    return out;
  }
  /// Forgets everything kept so far.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    opened_.clear();
    closed_.clear();
  }

 private:
  Capture() = default;

  class Feed final : public Layer {
   public:
    explicit Feed(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}
    void on_event(const EventRecord& e) override {
      std::lock_guard lock(capture_->mutex_);
      capture_->events_.push_back({e.metadata.level, std::string(e.metadata.target), std::string(e.message),
                                   std::vector<Field>(e.fields.begin(), e.fields.end()),
                                   e.parent ? std::string(e.parent->metadata().name) : std::string()});
    }
    void on_new_span(const SpanRecord& s) override {
      std::lock_guard lock(capture_->mutex_);
      capture_->opened_.push_back({std::string(s.metadata().name), s.fields()});
    }
    void on_close(const SpanRecord& s) override {
      std::lock_guard lock(capture_->mutex_);
      capture_->closed_.push_back({std::string(s.metadata().name), s.fields()});
    }

   private:
    std::shared_ptr<Capture> capture_;
  };

  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<SpanEvent> opened_;
  std::vector<SpanEvent> closed_;
};

/// A capture fed by a new global subscriber that admits what `directives` admit (for example
/// "ploven_core::event_loop=debug"): for a test binary that installs it once, before its tests run.
inline std::shared_ptr<Capture> install_global_capture(std::string_view directives) {
  auto capture = Capture::make();
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(capture->layer());
  set_global_default(std::make_unique<Subscriber>(*EnvFilter::parse(directives), std::move(layers)));
  return capture;
}

}  // namespace ploven::tracing
