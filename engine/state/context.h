#pragma once
// Context: what the steps of one run share — persistable state, metadata, the names of live objects in
// the run's session-reference registry, the events collected for snapshots — and the run's two outlets,
// its event queue and its event stream.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/channels.h"
#include "engine/events/events.h"
#include "engine/run/retry.h"
#include "engine/state/session_ref.h"
#include "engine/snapshot/snapshot.h"
#include "engine/state/state_value.h"
#include "engine/run/step_gate.h"
#include "engine/events/usage.h"
#include "platform/codec/json.h"
#include "platform/codec/uuid.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"

namespace ploven::engine {

/// One change to one key of the run state, applied together with others by `Context::edit_state`.
/// A plain value.
struct StateEdit {
  std::string key;
  /// Becomes the key's state value; when empty, `erase_value` says whether the key's value goes.
  std::optional<StateValue> value;
  bool erase_value = false;
  /// Registered (UntilContextDrop) and named by the key; when empty, `erase_object` says whether the
  /// key's live-object entry goes.
  SessionValue object;
  bool erase_object = false;
};

/// What the run state holds under one key: its state value and the registry key of the live object the
/// key names. A plain value.
struct StateEntry {
  std::optional<StateValue> value;
  std::optional<RegistryKey> object;
};

/// A cheap handle to one run's shared state: copies share it (the retry stack is copied per handle).
/// Safe to use from any task; state lives behind one asynchronous read-write lock that serves waiters
/// in arrival order, and no operation holds it while awaiting the registry's lock. Operations that touch
/// only the run's channels are synchronous and lock-free.
class Context {
 public:
  /// A context with a fresh registry that it owns. With `usage_totals`, every UsageEvent published on
  /// the stream through this context (or a copy) is added to them.
  Context(EventQueueSender event_queue, EventStreamSender event_stream,
          std::shared_ptr<UsageTotals> usage_totals = nullptr, std::shared_ptr<StepGate> step_gate = nullptr);
  /// A context that shares `registry` (it does not own it).
  static Context with_registry(EventQueueSender event_queue, EventStreamSender event_stream,
                               std::shared_ptr<SessionRefRegistry> registry,
                               std::shared_ptr<UsageTotals> usage_totals = nullptr,
                               std::shared_ptr<StepGate> step_gate = nullptr);

  /// The retry scopes this handle carries; copying the context copies them.
  RetryStack& retry_stack() noexcept { return retry_stack_; }
  const RetryStack& retry_stack() const noexcept { return retry_stack_; }

  // ---- persistable state ----
  rt::Task<void> set(std::string key, codec::Json value) const;
  rt::Task<void> set_state_value(std::string key, StateValue value) const;
  rt::Task<std::optional<StateValue>> get_state_value(std::string key) const;
  rt::Task<void> set_bytes(std::string key, std::vector<std::uint8_t> bytes) const;
  /// The bytes stored under `key` only when they are of the bytes kind.
  rt::Task<std::optional<std::vector<std::uint8_t>>> get_bytes(std::string key) const;

  // ---- several keys as one step ----
  /// Applies `edits` in order as one step: readers see all of them or none. New live objects are
  /// registered first, so a full registry refuses the whole step before anything changed (WorkflowError
  /// (Context) "session ref registry capacity exceeded in set_object"); the entries of live objects that
  /// the edits displace leave the registry after the state lock is released.
  rt::Task<void> edit_state(std::vector<StateEdit> edits) const;
  /// `edit_state` done at once, without waiting: only when the state lock is free and no edit registers
  /// or displaces a live object. Returns false, leaving `edits` untouched, otherwise; on true the edits
  /// were consumed. Never waits, so it is safe on threads that must not block.
  bool try_edit_state(std::vector<StateEdit>& edits) const;
  /// The common store, done at once without waiting and without allocating for a key already present:
  /// `value` becomes the state value of `key` and the state values under `also_erase` go, when the state
  /// lock is free and `key` names no live object (dropping one needs the registry). Returns false, with
  /// `value` untouched, otherwise.
  bool try_replace_value(std::string_view key, StateValue& value, std::span<const std::string_view> also_erase) const;
  /// What each of `keys` holds, read under one hold of the read lock.
  rt::Task<std::vector<StateEntry>> read_state(std::vector<std::string> keys) const;
  /// `read_state` into `out` (same length as `keys`) done at once when the lock is free; false, with
  /// `out` untouched, when it is not. Never waits.
  bool try_read_state(std::span<const std::string_view> keys, std::span<StateEntry> out) const;

  // ---- live objects, kept by reference in the registry ----
  /// Keeps `value` in the registry (UntilContextDrop) under `key`, replacing the previous object.
  /// Throws WorkflowError (Context) "session ref registry capacity exceeded in set_object" when full.
  rt::Task<void> set_session_value(std::string key, SessionValue value) const;
  template <class T>
  rt::Task<void> set_object(std::string key, T value) const {
    return set_session_value(std::move(key), SessionValue::of(std::make_shared<T>(std::move(value))));
  }
  rt::Task<SessionValue> get_session_value(std::string key) const;
  /// A copy of the object under `key` when it has exactly type T.
  template <class T>
  rt::Task<std::optional<T>> get_object(std::string key) const {
    SessionValue value = co_await get_session_value(std::move(key));
    if (auto typed = value.get<T>()) co_return std::optional<T>(*typed);
    co_return std::nullopt;
  }
  rt::Task<void> remove_object(std::string key) const;
  /// Whether the name is recorded (the registry is not consulted).
  rt::Task<bool> contains_object(std::string key) const;
  const std::shared_ptr<SessionRefRegistry>& session_refs() const noexcept;
  bool owns_registry() const noexcept;
  /// Whether the run has been given up, so that no further step may start (see StepGate).
  bool steps_stopped() const noexcept;

  // ---- events ----
  /// Queues `event` for the event loop (no source step, fresh id and time); dropped once the loop is gone.
  void send_event(EventPtr event) const;
  /// Publishes `event` on the run's stream (dropped when nobody subscribes); a UsageEvent is counted in
  /// the run's usage totals first.
  void write_event_to_stream(SharedEvent event) const;
  /// Publishes the "ploven::StreamEnd" marker.
  void signal_stream_end() const;
  /// Appends `event` (an owned copy) to the collected events under its type name.
  rt::Task<void> collect_event(EventPtr event) const;
  /// The run's event queue and stream.
  const EventQueueSender& event_queue() const noexcept;
  const EventStreamSender& event_stream() const noexcept;

  // ---- metadata ----
  rt::Task<void> set_metadata(std::string key, codec::Json value) const;
  /// Parses "run_id" from the metadata; throws WorkflowError (Context) "run_id must be set in workflow
  /// metadata" when it is missing, not a string, or not a UUID.
  rt::Task<codec::Uuid> run_id() const;
  rt::Task<SessionPausePolicy> session_pause_policy() const;
  rt::Task<void> set_session_pause_policy(SessionPausePolicy policy) const;

  // ---- snapshot and resume support ----
  rt::Task<std::map<std::string, StateValue>> state_snapshot() const;
  rt::Task<std::map<std::string, codec::Json>> metadata_snapshot() const;
  /// Each type name's collected events as JSON, in collection order.
  rt::Task<std::map<std::string, std::vector<codec::Json>>> collected_events_snapshot() const;
  rt::Task<void> restore_state(std::map<std::string, StateValue> state) const;
  rt::Task<void> restore_metadata(std::map<std::string, codec::Json> metadata) const;
  rt::Task<void> restore_collected_events(std::map<std::string, std::vector<EventPtr>> events) const;

  struct Shared;

 private:
  explicit Context(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  RetryStack retry_stack_;
};

/// Parses each text of a key → JSON-text map as one complete JSON document. Throws codec::JsonError for
/// the first text that does not parse.
std::map<std::string, codec::Json> decode_state_texts(const std::map<std::string, std::string>& texts);

}  // namespace ploven::engine
