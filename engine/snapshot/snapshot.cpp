/*
 * Gives the session pause policies their fixed names and turns a stored byte back into a policy.
 */
#include "engine/snapshot/snapshot.h"

namespace ploven::engine {

std::string_view session_pause_policy_name(SessionPausePolicy policy) noexcept {
  switch (policy) {
    case SessionPausePolicy::PickleOrError: return "PickleOrError";
    case SessionPausePolicy::PickleOrSerialize: return "PickleOrSerialize";
    case SessionPausePolicy::WarnDrop: return "WarnDrop";
    case SessionPausePolicy::HardError: return "HardError";
  }
  return "PickleOrError";
}

std::optional<SessionPausePolicy> session_pause_policy_from_value(std::uint8_t value) noexcept {
  // HardError has the highest value, so 3 is accepted and 4 gives nullopt; a policy numbered above
  // it needs this bound moved.
  if (value > static_cast<std::uint8_t>(SessionPausePolicy::HardError)) return std::nullopt;
  return static_cast<SessionPausePolicy>(value);
}

}  // namespace ploven::engine
