#pragma once
// The process-wide subscriber: one filter that decides for everyone, then layers called in order;
// and the install that composes it from the environment with a reloadable slot for an exporter.

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/error.h"
#include "platform/tracing/filter.h"
#include "platform/tracing/layer.h"

namespace ploven::tracing {

/// A filter and an ordered list of layers. Immutable after construction (the layers themselves
/// may change inside, as the reload slot does); thread-safe.
class Subscriber {
 public:
  Subscriber(EnvFilter filter, std::vector<std::unique_ptr<Layer>> layers);

  /// The filter admits it and no layer declines it.
  bool enabled(const Metadata& metadata) const;
  /// The stricter of the filter's level and every layer's hint.
  LevelFilter max_level() const;

  void new_span(const SpanRecord& span) const;
  void record(const SpanRecord& span, const Field& field) const;
  void enter(const SpanRecord& span) const;
  void exit(const SpanRecord& span) const;
  void close(const SpanRecord& span) const;
  void event(const EventRecord& event) const;

 private:
  EnvFilter filter_;
  std::vector<std::unique_ptr<Layer>> layers_;
};

/// Makes `subscriber` the process-wide default for the rest of the process. False (and the
/// subscriber is dropped) when a default is set already. Thread-safe.
bool set_global_default(std::unique_ptr<Subscriber> subscriber);

/// Re-reads the level hints of the global subscriber's layers; call after swapping a layer so
/// that records it wants are no longer skipped early. Thread-safe.
void rebuild_interest();

/// The shared state of a reload slot: nothing or one layer. Thread-safe. A dispatch holds its own
/// reference to the layer for the length of one callback, so a swap never waits for a lock that a
/// stream of readers keeps taken, and a callback may itself trace.
class ReloadState {
 public:
  /// Stores `layer`, then drops the one held before once no callback runs in it any more.
  void replace(std::unique_ptr<Layer> layer);

  bool enabled(const Metadata& metadata) const;
  LevelFilter max_level_hint() const;
  /// Calls `call(layer)` when the layer held wants `callback` (a `Layer::Callback` bit).
  template <class Call>
  void dispatch(unsigned callback, Call&& call) const {
    if ((wanted_.load(std::memory_order_acquire) & callback) == 0) return;
    if (const std::shared_ptr<Layer> layer = layer_.load(std::memory_order_acquire)) call(*layer);
  }

 private:
  std::atomic<std::shared_ptr<Layer>> layer_;
  // The callbacks the held layer wants (none when empty): lets every other call skip the shared pointer.
  std::atomic<unsigned> wanted_{0};
};

/// A layer whose content can be replaced at run time through a `ReloadHandle`.
class ReloadSlot final : public Layer {
 public:
  ReloadSlot() : state_(std::make_shared<ReloadState>()) {}

  /// A weak handle to this slot's state.
  std::weak_ptr<ReloadState> handle() const { return state_; }

  bool enabled(const Metadata& metadata) const override { return state_->enabled(metadata); }
  LevelFilter max_level_hint() const override { return state_->max_level_hint(); }
  void on_new_span(const SpanRecord& s) override {
    state_->dispatch(NewSpan, [&](Layer& l) { l.on_new_span(s); });
  }
  void on_record(const SpanRecord& s, const Field& f) override {
    state_->dispatch(Record, [&](Layer& l) { l.on_record(s, f); });
  }
  void on_enter(const SpanRecord& s) override { state_->dispatch(Enter, [&](Layer& l) { l.on_enter(s); }); }
  void on_exit(const SpanRecord& s) override { state_->dispatch(Exit, [&](Layer& l) { l.on_exit(s); }); }
  void on_close(const SpanRecord& s) override { state_->dispatch(Close, [&](Layer& l) { l.on_close(s); }); }
  void on_event(const EventRecord& e) override { state_->dispatch(Event, [&](Layer& l) { l.on_event(e); }); }

 private:
  std::shared_ptr<ReloadState> state_;
};

/// The failures of the install and of exporter set-up.
class TelemetryError : public Error {
 public:
  enum class Kind { AlreadyInstalled, ReloadHandleNotInstalled, Reload, Langfuse };

  static TelemetryError already_installed();
  static TelemetryError reload_handle_not_installed();
  /// "reload handle error: " and the reason.
  static TelemetryError reload(std::string_view reason);
  /// "langfuse error: " and the message.
  static TelemetryError langfuse(std::string_view message);

  Kind kind() const { return kind_; }

 private:
  TelemetryError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

/// What the install reads from the environment.
struct SubscriberSettings {
  EnvFilter filter = EnvFilter::at(LevelFilter::Warn);
  bool ansi_colour = true;
};

/// `PLOVEN_LOG` as filter directives ("warn" when unset, empty or invalid, silently), and colour
/// when standard error is a terminal, unless `NO_COLOR` holds a non-empty value.
SubscriberSettings settings_from_environment();

/// Installs, once per process, the subscriber: the environment filter, the reloadable exporter
/// slot, then the formatting layer on standard error. Later calls succeed and change nothing.
/// Fails only with `AlreadyInstalled` when another subscriber is the global default already.
std::optional<TelemetryError> install_global_subscriber();
/// The same with explicit settings and output (for tests and embedding).
std::optional<TelemetryError> install_global_subscriber(SubscriberSettings settings,
                                                        std::unique_ptr<Layer> formatting_layer);

/// Whether `install_global_subscriber` has succeeded in this process.
bool subscriber_installed();

/// Puts `layer` into the reloadable slot, dropping the previous one, and rebuilds interest. On
/// failure the layer is dropped before the call returns. Thread-safe.
std::optional<TelemetryError> install_tracing_layer(std::unique_ptr<Layer> layer);

}  // namespace ploven::tracing
