/*
 * Fans spans and events out to a list of layers behind one filter, and installs that arrangement
 * as the process-wide default with a slot whose layer can be swapped later. Installing puts the
 * slot and the formatting layer into a subscriber, makes it global, then publishes a weak handle
 * to the slot's state and a flag. Adding an exporter needs that flag: it follows the handle to the
 * state, swaps the layer and has the cached level recomputed.
 */
#include "platform/tracing/subscriber.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/tracing/dispatch.h"
#include "platform/tracing/format.h"

namespace ploven::tracing {

Subscriber::Subscriber(EnvFilter filter, std::vector<std::unique_ptr<Layer>> layers)
    : filter_(std::move(filter)), layers_(std::move(layers)) {}

bool Subscriber::enabled(const Metadata& metadata) const {
  if (!filter_.enabled(metadata.level, metadata.target)) return false;
  for (const auto& layer : layers_) {
    if (!layer->enabled(metadata)) return false;
  }
  return true;
}

// An upper bound for early rejection: a filter at Debug and a layer hinting Warn give Warn.
LevelFilter Subscriber::max_level() const {
  LevelFilter level = filter_.max_level();
  for (const auto& layer : layers_) level = least_verbose(level, layer->max_level_hint());
  return level;
}

void Subscriber::new_span(const SpanRecord& span) const {
  for (const auto& layer : layers_) layer->on_new_span(span);
}
void Subscriber::record(const SpanRecord& span, const Field& field) const {
  for (const auto& layer : layers_) layer->on_record(span, field);
}
void Subscriber::enter(const SpanRecord& span) const {
  for (const auto& layer : layers_) layer->on_enter(span);
}
void Subscriber::exit(const SpanRecord& span) const {
  for (const auto& layer : layers_) layer->on_exit(span);
}
void Subscriber::close(const SpanRecord& span) const {
  for (const auto& layer : layers_) layer->on_close(span);
}
void Subscriber::event(const EventRecord& event) const {
  for (const auto& layer : layers_) layer->on_event(event);
}

bool set_global_default(std::unique_ptr<Subscriber> subscriber) { return detail::set_global(std::move(subscriber)); }

void rebuild_interest() { detail::refresh_max_level(); }

void ReloadState::replace(std::unique_ptr<Layer> layer) {
  // Read before the next statement moves the layer away. A null layer stores 0, which makes later
  // dispatches return without loading the pointer.
  wanted_.store(layer != nullptr ? layer->callbacks() : 0, std::memory_order_release);
  // After the exchange new dispatches cannot reach the old layer, so its count only falls. Calling
  // replace from a callback of that same layer would wait for ever on the reference its own
  // dispatch holds.
  std::shared_ptr<Layer> previous = layer_.exchange(std::shared_ptr<Layer>(std::move(layer)));
  // Dispatches that loaded the old layer still hold it; let them leave so that it is dropped here,
  // on the swapping thread (its destructor may flush or join exporter threads), never under a callback.
  while (previous && previous.use_count() > 1) std::this_thread::yield();
}

bool ReloadState::enabled(const Metadata& metadata) const {
  // An empty slot must say yes, since one refusal disables the record for the other layers too.
  if (wanted_.load(std::memory_order_acquire) == 0) return true;
  const std::shared_ptr<Layer> layer = layer_.load(std::memory_order_acquire);
  return layer == nullptr || layer->enabled(metadata);
}

// An empty slot gives Trace, which leaves the filter and the other layers to set the limit.
LevelFilter ReloadState::max_level_hint() const {
  const std::shared_ptr<Layer> layer = layer_.load(std::memory_order_acquire);
  return layer ? layer->max_level_hint() : LevelFilter::Trace;
}

TelemetryError TelemetryError::already_installed() {
  return {Kind::AlreadyInstalled, "a global tracing subscriber is already installed"};
}
TelemetryError TelemetryError::reload_handle_not_installed() {
  return {Kind::ReloadHandleNotInstalled,
          "ploven-telemetry's reload handle is not installed; call install_global_subscriber first"};
}
TelemetryError TelemetryError::reload(std::string_view reason) {
  return {Kind::Reload, "reload handle error: " + std::string(reason)};
}
TelemetryError TelemetryError::langfuse(std::string_view message) {
  return {Kind::Langfuse, "langfuse error: " + std::string(message)};
}

namespace {

// Filled once by the first successful install (under `install_mutex`); never emptied.
std::weak_ptr<ReloadState>& reload_handle() {
  static std::weak_ptr<ReloadState> handle;
  return handle;
}
std::atomic<bool> reload_handle_filled{false};
std::mutex install_mutex;

}  // namespace

SubscriberSettings settings_from_environment() {
  SubscriberSettings settings;
  if (const char* directives = std::getenv("PLOVEN_LOG")) {
    if (auto filter = EnvFilter::parse(directives)) settings.filter = std::move(*filter);
  }
  // Colour codes only for a reader that shows them: a file or a pipe gets plain text.
  const char* no_colour = std::getenv("NO_COLOR");
  settings.ansi_colour = (no_colour == nullptr || *no_colour == '\0') && ::isatty(STDERR_FILENO) == 1;
  return settings;
}

std::optional<TelemetryError> install_global_subscriber() {
  if (subscriber_installed()) return std::nullopt;
  SubscriberSettings settings = settings_from_environment();
  // Copied out first because the order in which the call's arguments are evaluated is unspecified
  // and one of them moves the settings.
  const bool colour = settings.ansi_colour;
  return install_global_subscriber(std::move(settings), std::make_unique<FmtLayer>(colour));
}

std::optional<TelemetryError> install_global_subscriber(SubscriberSettings settings,
                                                        std::unique_ptr<Layer> formatting_layer) {
  // Serialises concurrent installs so that exactly one composes and sets the subscriber.
  std::lock_guard lock(install_mutex);
  // Checked under the lock as well: another thread may have finished installing while this one
  // waited.
  if (subscriber_installed()) return std::nullopt;
  auto slot = std::make_unique<ReloadSlot>();
  // Taken while the slot is still owned here; the lines below move it into the subscriber.
  std::weak_ptr<ReloadState> handle = slot->handle();
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(std::move(slot));
  layers.push_back(std::move(formatting_layer));
  if (!set_global_default(std::make_unique<Subscriber>(std::move(settings.filter), std::move(layers)))) {
    return TelemetryError::already_installed();
  }
  // The handle is written before the flag's release store, so a thread that sees the flag set can
  // read the handle without the mutex.
  reload_handle() = std::move(handle);
  reload_handle_filled.store(true, std::memory_order_release);
  return std::nullopt;
}

bool subscriber_installed() { return reload_handle_filled.load(std::memory_order_acquire); }

std::optional<TelemetryError> install_tracing_layer(std::unique_ptr<Layer> layer) {
  if (!subscriber_installed()) return TelemetryError::reload_handle_not_installed();
  std::shared_ptr<ReloadState> state = reload_handle().lock();
  if (!state) return TelemetryError::reload("subscriber no longer exists");
  state->replace(std::move(layer));
  // Must follow the swap: under a Debug filter, replacing a layer that hinted Warn with one
  // hinting Trace moves the limit from Warn to Debug, if no other layer is stricter.
  rebuild_interest();
  return std::nullopt;
}

}  // namespace ploven::tracing
