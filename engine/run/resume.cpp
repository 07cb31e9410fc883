// Resume: a snapshot back into a running run — a fresh run opened the way run start opens one, its
// context loaded from the snapshot, the serialized session objects rebuilt into its registry, and the
// snapshot's pending events queued ahead of anything else.

#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/run/run_start.h"
#include "engine/state/session_ref.h"
#include "engine/definition/workflow.h"

namespace ploven::engine {

using codec::Json;

namespace {

/// The event a snapshot's JSON form stands for: the registered type's own event, else a DynamicEvent.
EventPtr rebuild_event(const std::string& event_type, const Json& data) {
  if (EventPtr event = try_deserialize_with_registry(event_type, data)) return event;
  return std::make_unique<DynamicEvent>(event_type, data);
}

std::map<std::string, std::vector<EventPtr>> rebuild_collected(const std::map<std::string, std::vector<Json>>& collected) {
  std::map<std::string, std::vector<EventPtr>> events;
  for (const auto& [event_type, forms] : collected) {
    std::vector<EventPtr>& list = events[event_type];
    list.reserve(forms.size());
    for (const Json& form : forms) list.push_back(rebuild_event(event_type, form));
  }
  return events;
}

/// A record that passed its checks: the object to restore under its key.
struct RestorableRef {
  RegistryKey key;
  std::string name;  // as written in the snapshot
  SerializableRef object;
};

/// Checks one record of "__ploven_serialized_session_refs" and rebuilds its object; throws the message
/// of the first check that fails.
RestorableRef rebuild_record(const std::string& name, const Json& record, const SessionRefDeserializers& deserializers) {
  RegistryKey key;
  try {
    key.uuid = codec::Uuid::parse(name);
  } catch (const std::exception&) {
    throw std::runtime_error("invalid RegistryKey '" + name + "'");
  }
  if (!record.is_object()) throw std::runtime_error("record for key " + name + " is not an object");
  const Json* tag = record.as_object().find("type_tag");
  if (tag == nullptr || !tag->is_string()) throw std::runtime_error("record for key " + name + " missing type_tag");
  const Json* data = record.as_object().find("data");
  if (data == nullptr) throw std::runtime_error("record for key " + name + " missing data");
  std::vector<std::uint8_t> bytes;
  try {
    bytes = bytes_from_json(*data).bytes();
  } catch (const StateValueError& error) {
    throw std::runtime_error("failed to decode data bytes for " + name + ": " + error.what());
  }
  const std::string& type_tag = tag->as_string();
  auto deserializer = deserializers.find(type_tag);
  if (deserializer == deserializers.end()) {
    throw std::runtime_error("no registered deserializer for type_tag '" + type_tag + "' (key " + name + ")");
  }
  try {
    return RestorableRef{key, name, deserializer->second(bytes)};
  } catch (const std::exception& error) {
    throw std::runtime_error("deserializer for type_tag '" + type_tag + "' failed on key " + name + ": " + error.what());
  }
}

/// Rebuilds every record of `records` into `registry`, in member-name order; the messages of the
/// records that could not be restored (every record is tried).
rt::Task<std::vector<std::string>> restore_serialized_refs(const Json& records, const SessionRefDeserializers& deserializers,
                                                           SessionRefRegistry& registry) {
  std::vector<std::string> failures;
  if (!records.is_object()) {
    failures.emplace_back("__ploven_serialized_session_refs metadata is not a JSON object");
    co_return failures;
  }
  std::size_t visited = 0;
  for (const auto& [name, record] : records.as_object()) {
    // Uncontended lock waits complete at once; builds without tail calls would nest each on the stack.
    if (++visited % 256 == 0) co_await rt::yield_now();
    std::optional<RestorableRef> restorable;
    try {
      restorable = rebuild_record(name, record, deserializers);
    } catch (const std::exception& error) {
      failures.emplace_back(error.what());
      continue;
    }
    try {
      co_await registry.restore_serializable(restorable->key, std::move(restorable->object));
    } catch (const std::exception& error) {
      failures.push_back("registry insert failed for " + name + ": " + error.what());
    }
  }
  co_return failures;
}

}  // namespace

rt::Task<WorkflowHandler> Workflow::resume_from_snapshot(WorkflowSnapshot snapshot, std::vector<StepRegistration> steps,
                                                         std::optional<std::chrono::nanoseconds> timeout,
                                                         SessionRefDeserializers deserializers) {
  std::vector<StepKind> kinds(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
  auto routing = std::make_shared<const RoutingTable>(std::move(kinds));
  RunChannels channels = RunChannels::open();
  // Nobody else sees the context before the loop starts, so its locks are free throughout.
  Context context = channels.new_context();
  co_await context.restore_state(std::move(snapshot.context_state));
  std::map<std::string, std::vector<EventPtr>> collected = rebuild_collected(snapshot.collected_events);
  co_await context.restore_collected_events(std::move(collected));
  co_await context.restore_metadata(std::move(snapshot.metadata));
  std::shared_ptr<SessionRefRegistry> registry = context.session_refs();

  const std::map<std::string, Json> metadata = co_await context.metadata_snapshot();
  const auto serialized = metadata.find("__ploven_serialized_session_refs");
  if (serialized != metadata.end() && !deserializers.empty()) {
    std::vector<std::string> failures = co_await restore_serialized_refs(serialized->second, deserializers, *registry);
    if (!failures.empty()) throw WorkflowError::session_refs_not_serializable(std::move(failures));
  }

  for (SerializedEvent& pending : snapshot.pending_events) {
    EventPtr event = rebuild_event(pending.event_type, pending.data);
    if (!channels.queue_sender.send(EventEnvelope::wrap(std::move(event), std::move(pending.source_step)))) {
      throw WorkflowError::channel_closed();
    }
  }

  RunSettings settings{std::move(snapshot.workflow_name), timeout, std::move(routing), snapshot.run_id, nullptr,
                       false};
  co_return launch_run(std::move(channels), std::move(context), std::move(settings));
}

}  // namespace ploven::engine
