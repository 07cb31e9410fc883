#include "engine/snapshot/snapshot_builder.h"

#include <exception>
#include <unordered_set>
#include <utility>

#include "engine/core/debug_text.h"
#include "engine/core/error.h"
#include "engine/core/trace.h"
#include "platform/runtime/runtime.h"

namespace ploven::engine {

using codec::Json;

namespace {

constexpr std::string_view DROPPED_KEY = "__ploven_dropped_session_refs";
constexpr std::string_view SERIALIZED_KEY = "__ploven_serialized_session_refs";

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out;
  append_debug_text_list(out, texts);
  return out;
}

std::vector<std::string> key_texts(const std::vector<RegistryKey>& keys) {
  return key_texts_not_in(keys, {});
}

/// Removes every UntilSnapshot entry: such objects are meant to live only until the next snapshot.
rt::Task<void> purge_until_snapshot(SessionRefRegistry& registry) {
  const std::vector<RegistryKey> keys = co_await registry.keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const RegistryKey& key = keys[i];
    // Uncontended lock waits complete at once; builds without tail calls would nest each on the stack.
    if (i % 256 == 255) co_await rt::yield_now();
    if (co_await registry.lifetime_of(key) != RefLifetime::UntilSnapshot) continue;
    co_await registry.remove(key);
    PLOVEN_EVENT(trace::Level::Debug, trace::TARGET, "purged UntilSnapshot session ref before snapshot walk",
                 {"key", key.to_string()});
  }
}

/// Lists `dropped` under the dropped key with the policy's warning; nothing when the list is empty.
void record_dropped(std::map<std::string, Json>& metadata, std::vector<std::string> dropped, std::string_view warning) {
  if (dropped.empty()) return;
  PLOVEN_EVENT(trace::Level::Warn, trace::TARGET, warning, {"count", static_cast<std::uint64_t>(dropped.size())},
               {"keys", debug_list(dropped)});
  metadata.insert_or_assign(std::string(DROPPED_KEY), texts_to_json_array(dropped));
}

/// The snapshot record of one serializable entry: {"data": [bytes], "type_tag": tag}.
Json serialized_record(std::string type_tag, const std::vector<std::uint8_t>& payload) {
  Json::Object record;
  record.insert_or_assign("data", bytes_to_json(BytesWrapper(payload)));
  record.insert_or_assign("type_tag", std::move(type_tag));
  return Json(std::move(record));
}

/// PickleOrSerialize: carries every entry that can serialize itself, lists the others as dropped.
rt::Task<void> serialize_live_refs(SessionRefRegistry& registry, std::map<std::string, Json>& metadata) {
  const std::vector<RegistryKey> live = co_await registry.keys();
  // Collected under the registry's read lock; no handle is called while it is held.
  const auto entries = co_await registry.serializable_entries();
  Json::Object records;
  std::unordered_set<std::string> carried;
  carried.reserve(entries.size());
  for (const auto& [key, handle] : entries) {
    std::string key_text = key.to_string();
    std::string type_tag = handle->ploven_type_tag();
    try {
      std::vector<std::uint8_t> payload = handle->ploven_serialize();
      records.insert_or_assign(key_text, serialized_record(std::move(type_tag), payload));
      carried.insert(std::move(key_text));
    } catch (const std::exception& error) {
      PLOVEN_EVENT(trace::Level::Warn, trace::TARGET, "session ref serialization failed; dropping entry from snapshot",
                   {"key", key_text}, {"type_tag", type_tag}, {"error", std::string(error.what())});
    }
  }
  if (!records.empty()) metadata.insert_or_assign(std::string(SERIALIZED_KEY), Json(std::move(records)));
  record_dropped(metadata, key_texts_not_in(live, carried),
                 "dropping live session refs from snapshot (PickleOrSerialize policy, entries did not implement "
                 "SessionRefSerializable)");
}

/// The warning of a policy that drops every live entry.
std::string_view drop_warning(SessionPausePolicy policy) {
  return policy == SessionPausePolicy::WarnDrop
             ? "dropping live session refs from snapshot (WarnDrop policy)"
             : "dropping live session refs from snapshot (PickleOrError policy, no pickler registered)";
}

/// Applies `policy` to the live entries left after the purge; adds its keys to `metadata`.
rt::Task<void> apply_pause_policy(SessionPausePolicy policy, SessionRefRegistry& registry,
                                  std::map<std::string, Json>& metadata) {
  if (policy == SessionPausePolicy::PickleOrSerialize) {
    co_await serialize_live_refs(registry, metadata);
    co_return;
  }
  const std::vector<RegistryKey> live = co_await registry.keys();
  if (policy == SessionPausePolicy::HardError) throw WorkflowError::session_refs_not_serializable(key_texts(live));
  record_dropped(metadata, key_texts(live), drop_warning(policy));
}

}  // namespace

rt::Task<WorkflowSnapshot> snapshot_with_session_policy(Context context, std::string workflow_name,
                                                        codec::Uuid run_id,
                                                        std::vector<SerializedEvent> pending_events) {
  WorkflowSnapshot snapshot;
  snapshot.context_state = co_await context.state_snapshot();
  snapshot.collected_events = co_await context.collected_events_snapshot();
  snapshot.metadata = co_await context.metadata_snapshot();
  const SessionPausePolicy policy = co_await context.session_pause_policy();
  const std::shared_ptr<SessionRefRegistry> registry = context.session_refs();

  co_await purge_until_snapshot(*registry);
  if (!co_await registry->is_empty()) co_await apply_pause_policy(policy, *registry, snapshot.metadata);

  snapshot.version = SNAPSHOT_VERSION;
  snapshot.workflow_name = std::move(workflow_name);
  snapshot.run_id = run_id;
  snapshot.timestamp = codec::UtcTime::now();
  snapshot.pending_events = std::move(pending_events);
  co_return snapshot;
}

}  // namespace ploven::engine
