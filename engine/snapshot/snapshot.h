#pragma once
// The plain records of a snapshotted workflow run. Their MessagePack and JSON encodings live with the
// snapshot codec; the engine builds these records when a run is snapshotted and reads them on resume.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/state/state_value.h"
#include "platform/codec/json.h"
#include "platform/codec/time.h"
#include "platform/codec/uuid.h"

namespace ploven::engine {

/// The snapshot format version every snapshot this build makes carries.
inline constexpr std::uint32_t SNAPSHOT_VERSION = 1;

/// What a snapshot does with live session references (stored as one byte, values as listed).
enum class SessionPausePolicy : std::uint8_t {
  PickleOrError = 0,  // the default: warn and list the live keys as dropped
  PickleOrSerialize = 1,
  WarnDrop = 2,
  HardError = 3,
};

/// "PickleOrError", "PickleOrSerialize", "WarnDrop" or "HardError".
std::string_view session_pause_policy_name(SessionPausePolicy policy) noexcept;
/// The policy with the given stored value, or nullopt for a value above 3.
std::optional<SessionPausePolicy> session_pause_policy_from_value(std::uint8_t value) noexcept;

/// One queued event inside a snapshot. A plain value.
struct SerializedEvent {
  std::string event_type;
  codec::Json data;
  std::optional<std::string> source_step;

  friend bool operator==(const SerializedEvent&, const SerializedEvent&) = default;
};

/// The record of a snapshotted run, fields in format order. A plain value.
struct WorkflowSnapshot {
  std::uint32_t version = SNAPSHOT_VERSION;
  std::string workflow_name;
  codec::Uuid run_id;
  codec::UtcTime timestamp;
  std::map<std::string, StateValue> context_state;
  std::map<std::string, std::vector<codec::Json>> collected_events;
  std::vector<SerializedEvent> pending_events;
  std::map<std::string, codec::Json> metadata;
};

}  // namespace ploven::engine
