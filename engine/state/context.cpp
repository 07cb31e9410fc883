#include "engine/state/context.h"

#include <functional>
#include <unordered_map>

#include "engine/core/error.h"

namespace ploven::engine {

using codec::Json;

namespace {

/// Hashes and compares interned names by their address: one text per name.
struct InternedHash {
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<const void*>{}(name.data()); }
};
struct InternedEqual {
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return a.data() == b.data() && a.size() == b.size();
  }
};

/// The run state behind the context's lock.
struct ContextInner {
  std::map<std::string, StateValue, std::less<>> state;
  // Keyed by interned type name; the loop appends one event per routed event, so this is hot.
  std::unordered_map<std::string_view, std::vector<EventPtr>, InternedHash, InternedEqual> collected_events;
  std::map<std::string, Json, std::less<>> metadata;
  std::map<std::string, RegistryKey, std::less<>> objects;
  SessionPausePolicy session_pause_policy = SessionPausePolicy::PickleOrError;
};

}  // namespace

/// The channels and the registry never change after construction, so they live outside the lock and
/// publishing an event costs no lock at all.
struct Context::Shared {
  Shared(EventQueueSender queue, EventStreamSender stream, std::shared_ptr<SessionRefRegistry> registry, bool owns,
         std::shared_ptr<UsageTotals> totals, std::shared_ptr<StepGate> gate)
      : event_queue(std::move(queue)),
        event_stream(std::move(stream)),
        session_refs(std::move(registry)),
        owns_registry(owns),
        usage_totals(std::move(totals)),
        step_gate(gate ? std::move(gate) : std::make_shared<StepGate>()) {}

  mutable EventQueueSender event_queue;  // sending is thread-safe
  mutable EventStreamSender event_stream;
  const std::shared_ptr<SessionRefRegistry> session_refs;
  const bool owns_registry;
  const std::shared_ptr<UsageTotals> usage_totals;  // counted at publication, so none is ever missed
  const std::shared_ptr<StepGate> step_gate;
  rt::RwLock<ContextInner> inner{ContextInner{}};
};

Context::Context(EventQueueSender event_queue, EventStreamSender event_stream, std::shared_ptr<UsageTotals> usage_totals,
                 std::shared_ptr<StepGate> step_gate)
    : shared_(std::make_shared<Shared>(std::move(event_queue), std::move(event_stream),
                                       std::make_shared<SessionRefRegistry>(), true, std::move(usage_totals),
                                       std::move(step_gate))) {}

Context Context::with_registry(EventQueueSender event_queue, EventStreamSender event_stream,
                               std::shared_ptr<SessionRefRegistry> registry, std::shared_ptr<UsageTotals> usage_totals,
                               std::shared_ptr<StepGate> step_gate) {
  return Context(std::make_shared<Shared>(std::move(event_queue), std::move(event_stream), std::move(registry), false,
                                          std::move(usage_totals), std::move(step_gate)));
}

// Every asynchronous operation below is a free coroutine that holds its own share of the run state, so a
// Task outlives the Context handle it was made from safely.
namespace {

using SharedRef = std::shared_ptr<Context::Shared>;

rt::Task<void> store_state(SharedRef shared, std::string key, StateValue value) {
  auto inner = co_await shared->inner.write();
  inner->state.insert_or_assign(std::move(key), std::move(value));
}

rt::Task<std::optional<StateValue>> load_state(SharedRef shared, std::string key) {
  auto inner = co_await shared->inner.read();
  auto it = inner->state.find(key);
  co_return it == inner->state.end() ? std::nullopt : std::optional<StateValue>(it->second);
}

rt::Task<std::optional<std::vector<std::uint8_t>>> load_bytes(SharedRef shared, std::string key) {
  auto inner = co_await shared->inner.read();
  auto it = inner->state.find(key);
  if (it == inner->state.end() || !it->second.is_bytes()) co_return std::nullopt;
  co_return it->second.as_bytes()->bytes();
}

rt::Task<void> store_object(SharedRef shared, std::string key, SessionValue value) {
  std::optional<RegistryKey> previous;
  {
    auto inner = co_await shared->inner.write();
    if (auto node = inner->objects.extract(key)) previous = node.mapped();
  }
  if (previous) co_await shared->session_refs->remove(*previous);
  RegistryKey registered;
  try {
    registered = co_await shared->session_refs->insert(std::move(value), RefLifetime::UntilContextDrop);
  } catch (const SessionRefError&) {
    throw WorkflowError::context("session ref registry capacity exceeded in set_object");
  }
  auto inner = co_await shared->inner.write();
  inner->objects.insert_or_assign(std::move(key), registered);
}

rt::Task<SessionValue> load_object(SharedRef shared, std::string key) {
  std::optional<RegistryKey> registered;
  {
    auto inner = co_await shared->inner.read();
    auto it = inner->objects.find(key);
    if (it == inner->objects.end()) co_return SessionValue();
    registered = it->second;
  }
  co_return co_await shared->session_refs->get(*registered);
}

rt::Task<void> drop_object(SharedRef shared, std::string key) {
  std::optional<RegistryKey> registered;
  {
    auto inner = co_await shared->inner.write();
    if (auto node = inner->objects.extract(key)) registered = node.mapped();
  }
  if (registered) co_await shared->session_refs->remove(*registered);
}

rt::Task<bool> has_object(SharedRef shared, std::string key) {
  auto inner = co_await shared->inner.read();
  co_return inner->objects.contains(key);
}

// One edit under the write lock; a live-object entry it replaces or drops goes to `displaced`.
void apply_edit(ContextInner& inner, StateEdit& edit, const std::optional<RegistryKey>& registered,
                std::vector<RegistryKey>& displaced) {
  if (edit.value) {
    auto it = inner.state.find(edit.key);
    if (it != inner.state.end()) {
      it->second = std::move(*edit.value);
    } else {
      inner.state.emplace(edit.key, std::move(*edit.value));
    }
  } else if (edit.erase_value) {
    auto it = inner.state.find(edit.key);
    if (it != inner.state.end()) inner.state.erase(it);
  }
  if (registered) {
    auto [it, inserted] = inner.objects.try_emplace(edit.key, *registered);
    if (!inserted) displaced.push_back(std::exchange(it->second, *registered));
  } else if (edit.erase_object) {
    auto it = inner.objects.find(edit.key);
    if (it != inner.objects.end()) {
      displaced.push_back(it->second);
      inner.objects.erase(it);
    }
  }
}

rt::Task<void> apply_edits(SharedRef shared, std::vector<StateEdit> edits) {
  SessionRefRegistry& registry = *shared->session_refs;
  std::vector<std::optional<RegistryKey>> registered(edits.size());
  bool full = false;
  for (std::size_t i = 0; i < edits.size() && !full; ++i) {
    if (!edits[i].object) continue;
    try {
      registered[i] = co_await registry.insert(std::move(edits[i].object), RefLifetime::UntilContextDrop);
    } catch (const SessionRefError&) {
      full = true;
    }
  }
  if (full) {
    for (const auto& key : registered) {
      if (key) co_await registry.remove(*key);
    }
    throw WorkflowError::context("session ref registry capacity exceeded in set_object");
  }
  std::vector<RegistryKey> displaced;
  {
    auto inner = co_await shared->inner.write();
    for (std::size_t i = 0; i < edits.size(); ++i) apply_edit(*inner, edits[i], registered[i], displaced);
  }
  for (const RegistryKey& key : displaced) co_await registry.remove(key);
}

StateEntry entry_of(const ContextInner& inner, std::string_view key) {
  StateEntry entry;
  if (auto it = inner.state.find(key); it != inner.state.end()) entry.value = it->second;
  if (auto it = inner.objects.find(key); it != inner.objects.end()) entry.object = it->second;
  return entry;
}

rt::Task<std::vector<StateEntry>> read_entries(SharedRef shared, std::vector<std::string> keys) {
  std::vector<StateEntry> entries;
  entries.reserve(keys.size());
  auto inner = co_await shared->inner.read();
  for (const std::string& key : keys) entries.push_back(entry_of(*inner, key));
  co_return entries;
}

rt::Task<void> append_collected(SharedRef shared, EventPtr event) {
  const std::string_view type = event->event_type();
  auto inner = co_await shared->inner.write();
  auto it = inner->collected_events.find(type);
  if (it == inner->collected_events.end()) {
    // A first event of its type, or a foreign event whose name is not the interned text.
    it = inner->collected_events.try_emplace(intern_event_type(type)).first;
  }
  it->second.push_back(std::move(event));
}

rt::Task<void> store_metadata(SharedRef shared, std::string key, Json value) {
  auto inner = co_await shared->inner.write();
  inner->metadata.insert_or_assign(std::move(key), std::move(value));
}

rt::Task<codec::Uuid> read_run_id(SharedRef shared) {
  std::string text;
  {
    auto inner = co_await shared->inner.read();
    auto it = inner->metadata.find("run_id");
    if (it != inner->metadata.end() && it->second.is_string()) text = it->second.as_string();
  }
  try {
    if (!text.empty()) co_return codec::Uuid::parse(text);
  } catch (const std::exception&) {
  }
  throw WorkflowError::context("run_id must be set in workflow metadata");
}

rt::Task<SessionPausePolicy> read_policy(SharedRef shared) {
  auto inner = co_await shared->inner.read();
  co_return inner->session_pause_policy;
}

rt::Task<void> store_policy(SharedRef shared, SessionPausePolicy policy) {
  auto inner = co_await shared->inner.write();
  inner->session_pause_policy = policy;
}

rt::Task<std::map<std::string, StateValue>> copy_state(SharedRef shared) {
  auto inner = co_await shared->inner.read();
  co_return std::map<std::string, StateValue>(inner->state.begin(), inner->state.end());
}

rt::Task<std::map<std::string, Json>> copy_metadata(SharedRef shared) {
  auto inner = co_await shared->inner.read();
  co_return std::map<std::string, Json>(inner->metadata.begin(), inner->metadata.end());
}

rt::Task<std::map<std::string, std::vector<Json>>> copy_collected(SharedRef shared) {
  std::map<std::string, std::vector<Json>> copy;
  auto inner = co_await shared->inner.read();
  for (const auto& [type, events] : inner->collected_events) {
    auto& forms = copy[std::string(type)];
    forms.reserve(events.size());
    for (const EventPtr& event : events) forms.push_back(event->to_json());
  }
  co_return copy;
}

rt::Task<void> replace_state(SharedRef shared, std::map<std::string, StateValue> state) {
  auto inner = co_await shared->inner.write();
  inner->state = decltype(inner->state)(std::make_move_iterator(state.begin()), std::make_move_iterator(state.end()));
}

rt::Task<void> replace_metadata(SharedRef shared, std::map<std::string, Json> metadata) {
  auto inner = co_await shared->inner.write();
  inner->metadata =
      decltype(inner->metadata)(std::make_move_iterator(metadata.begin()), std::make_move_iterator(metadata.end()));
}

rt::Task<void> replace_collected(SharedRef shared, std::map<std::string, std::vector<EventPtr>> events) {
  auto inner = co_await shared->inner.write();
  inner->collected_events.clear();
  for (auto& [type, list] : events) inner->collected_events[intern_event_type(type)] = std::move(list);
}

}  // namespace

rt::Task<void> Context::set(std::string key, Json value) const {
  return store_state(shared_, std::move(key), StateValue::json(std::move(value)));
}
rt::Task<void> Context::set_state_value(std::string key, StateValue value) const {
  return store_state(shared_, std::move(key), std::move(value));
}
rt::Task<std::optional<StateValue>> Context::get_state_value(std::string key) const {
  return load_state(shared_, std::move(key));
}
rt::Task<void> Context::set_bytes(std::string key, std::vector<std::uint8_t> bytes) const {
  return store_state(shared_, std::move(key), StateValue::bytes(BytesWrapper(std::move(bytes))));
}
rt::Task<std::optional<std::vector<std::uint8_t>>> Context::get_bytes(std::string key) const {
  return load_bytes(shared_, std::move(key));
}
rt::Task<void> Context::edit_state(std::vector<StateEdit> edits) const {
  return apply_edits(shared_, std::move(edits));
}
bool Context::try_edit_state(std::vector<StateEdit>& edits) const {
  for (const StateEdit& edit : edits) {
    if (edit.object) return false;
  }
  auto inner = shared_->inner.try_write();
  if (!inner) return false;
  for (const StateEdit& edit : edits) {
    if (edit.erase_object && (*inner)->objects.contains(edit.key)) return false;
  }
  std::vector<RegistryKey> displaced;  // stays empty: nothing named a live object
  for (StateEdit& edit : edits) apply_edit(**inner, edit, std::nullopt, displaced);
  return true;
}
bool Context::try_replace_value(std::string_view key, StateValue& value,
                                std::span<const std::string_view> also_erase) const {
  auto inner = shared_->inner.try_write();
  if (!inner || (*inner)->objects.contains(key)) return false;
  auto& state = (*inner)->state;
  if (auto it = state.find(key); it != state.end()) {
    it->second = std::move(value);
  } else {
    state.emplace(std::string(key), std::move(value));
  }
  for (std::string_view erased : also_erase) {
    if (auto it = state.find(erased); it != state.end()) state.erase(it);
  }
  return true;
}
rt::Task<std::vector<StateEntry>> Context::read_state(std::vector<std::string> keys) const {
  return read_entries(shared_, std::move(keys));
}
bool Context::try_read_state(std::span<const std::string_view> keys, std::span<StateEntry> out) const {
  auto inner = shared_->inner.try_read();
  if (!inner) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) out[i] = entry_of(**inner, keys[i]);
  return true;
}
rt::Task<void> Context::set_session_value(std::string key, SessionValue value) const {
  return store_object(shared_, std::move(key), std::move(value));
}
rt::Task<SessionValue> Context::get_session_value(std::string key) const { return load_object(shared_, std::move(key)); }
rt::Task<void> Context::remove_object(std::string key) const { return drop_object(shared_, std::move(key)); }
rt::Task<bool> Context::contains_object(std::string key) const { return has_object(shared_, std::move(key)); }
const std::shared_ptr<SessionRefRegistry>& Context::session_refs() const noexcept { return shared_->session_refs; }
bool Context::owns_registry() const noexcept { return shared_->owns_registry; }
bool Context::steps_stopped() const noexcept { return shared_->step_gate->closed(); }

void Context::send_event(EventPtr event) const {
  shared_->event_queue.send(EventEnvelope::wrap(std::move(event)));
}
void Context::write_event_to_stream(SharedEvent event) const {
  // The type name (an interned pointer) rules out nearly every event before the type identity test.
  if (shared_->usage_totals && event->event_type().data() == UsageEvent::type_name().data()) {
    if (const auto* usage = event_cast<UsageEvent>(*event)) shared_->usage_totals->add(*usage);
  }
  shared_->event_stream.send(std::move(event));
}
// The end marker is held on top of the events the stream keeps, so that it never pushes out one a reader
// has yet to read: a reader behind, or one on the writer's loop that has not had its turn since the
// step's last write, still gets every event kept.
void Context::signal_stream_end() const { shared_->event_stream.send_last(make_stream_end_event()); }
rt::Task<void> Context::collect_event(EventPtr event) const { return append_collected(shared_, std::move(event)); }
const EventQueueSender& Context::event_queue() const noexcept { return shared_->event_queue; }
const EventStreamSender& Context::event_stream() const noexcept { return shared_->event_stream; }

rt::Task<void> Context::set_metadata(std::string key, Json value) const {
  return store_metadata(shared_, std::move(key), std::move(value));
}
rt::Task<codec::Uuid> Context::run_id() const { return read_run_id(shared_); }
rt::Task<SessionPausePolicy> Context::session_pause_policy() const { return read_policy(shared_); }
rt::Task<void> Context::set_session_pause_policy(SessionPausePolicy policy) const {
  return store_policy(shared_, policy);
}

rt::Task<std::map<std::string, StateValue>> Context::state_snapshot() const { return copy_state(shared_); }
rt::Task<std::map<std::string, Json>> Context::metadata_snapshot() const { return copy_metadata(shared_); }
rt::Task<std::map<std::string, std::vector<Json>>> Context::collected_events_snapshot() const {
  return copy_collected(shared_);
}
rt::Task<void> Context::restore_state(std::map<std::string, StateValue> state) const {
  return replace_state(shared_, std::move(state));
}
rt::Task<void> Context::restore_metadata(std::map<std::string, Json> metadata) const {
  return replace_metadata(shared_, std::move(metadata));
}
rt::Task<void> Context::restore_collected_events(std::map<std::string, std::vector<EventPtr>> events) const {
  return replace_collected(shared_, std::move(events));
}

std::map<std::string, Json> decode_state_texts(const std::map<std::string, std::string>& texts) {
  std::map<std::string, Json> decoded;
  for (const auto& [key, text] : texts) decoded.emplace(key, codec::parse_json(text));
  return decoded;
}

}  // namespace ploven::engine
