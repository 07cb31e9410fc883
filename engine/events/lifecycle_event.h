#pragma once
// LifecycleEvent: the "ploven::lifecycle" notices a run publishes on its stream (event_routed,
// step_started, step_completed, step_failed). Its JSON form is the notice's record, built only when
// someone asks for it, so publishing one costs a single allocation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/events/events.h"

namespace ploven::engine {

/// One lifecycle notice. Immutable once built.
class LifecycleEvent final : public EngineEvent {
 public:
  /// `kind` and `event_type` must live for the process (a literal; an interned name).
  LifecycleEvent(std::string_view kind, std::optional<std::string_view> step_name,
                 std::optional<std::string_view> event_type, std::optional<std::uint64_t> duration_ms,
                 std::optional<std::string_view> error);

  void debug(std::string& out, bool alternate) const override;
  std::string_view event_type() const override { return event_names::lifecycle(); }
  EventPtr clone_boxed() const override { return std::make_unique<LifecycleEvent>(*this); }
  /// {"kind", and "step_name", "event_type", "duration_ms", "error" when present}.
  codec::Json to_json() const override;

  std::string_view kind;
  std::optional<std::string> step_name;
  std::optional<std::string_view> routed_type;  // the record's "event_type"
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> error;
};

}  // namespace ploven::engine
