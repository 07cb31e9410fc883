#pragma once
// A workflow history: the run's id, the workflow's name and the events appended to it, each stamped
// with the wall clock and numbered; and its compact JSON text form. Filled only by its owner (the
// Python class); no engine code appends to one while a run goes on.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/json_writer.h"
#include "platform/codec/time.h"
#include "platform/codec/uuid.h"
#include "telemetry/history_kind.h"

namespace ploven::telemetry {

/// One timestamped, numbered payload. A plain value.
struct HistoryEvent {
  codec::UtcTime timestamp;
  std::uint64_t sequence = 0;
  HistoryEventKind kind;
};

/// An append-only list of events of one run. A plain value; not thread-safe.
struct WorkflowHistory {
  codec::Uuid run_id;
  std::string workflow_name;
  std::vector<HistoryEvent> events;

  /// Appends `kind`, numbered by the count of events before it and stamped with the current UTC time.
  void push(HistoryEventKind kind);
};

/// {"timestamp":"...Z","sequence":N,"kind":{...}}: the timestamp with 0, 3, 6 or 9 fraction digits.
void write_history_event(codec::JsonWriter& out, const HistoryEvent& event);
/// {"run_id":"...","workflow_name":"...","events":[...]}, compact.
std::string history_to_json(const WorkflowHistory& history);

/// Reads the JSON text of a history (object or positional form, events likewise). Throws
/// codec::JsonError with the position where reading stopped.
WorkflowHistory history_from_json(std::string_view text);

}  // namespace ploven::telemetry
