/*
 * Stamps and numbers history events and turns a whole history into JSON text and back. Writing is
 * done by hand, key by key, while reading goes through the record specs, so a field added to one
 * side must be added to the other. The event's kind is the exception on the reading side: it
 * passes through the Content matcher.
 */
#include "telemetry/history.h"

#include <utility>

#include "platform/codec/record.h"
#include "telemetry/history_content.h"

namespace ploven::telemetry {

namespace {

// The kind under "kind": taken whole, then matched; a refusal is placed at the end of the kind's value.
struct ReadKind {
  void operator()(codec::JsonReader& in, HistoryEventKind& out) const {
    const Content content = read_content(in);
    try {
      out = read_history_kind(content, Medium::JsonText);
    } catch (const HistoryReadError& e) {
      // Rethrown through the reader because HistoryReadError carries no position and callers
      // expect a JsonError with one.
      in.fail(e.what());
    }
  }
};

}  // namespace

inline const auto& record_spec(std::type_identity<HistoryEvent>) {
  static const auto spec = codec::record<HistoryEvent>(
      "struct HistoryEvent", codec::field("timestamp", &HistoryEvent::timestamp),
      codec::field("sequence", &HistoryEvent::sequence),
      codec::field("kind", &HistoryEvent::kind, codec::Presence::Required, ReadKind{}));
  return spec;
}

inline const auto& record_spec(std::type_identity<WorkflowHistory>) {
  static const auto spec = codec::record<WorkflowHistory>("struct WorkflowHistory",
                                                          codec::field("run_id", &WorkflowHistory::run_id),
                                                          codec::field("workflow_name", &WorkflowHistory::workflow_name),
                                                          codec::field("events", &WorkflowHistory::events));
  return spec;
}

void WorkflowHistory::push(HistoryEventKind kind) {
  // The number comes from the list's size, not from the last event's sequence: after reading a
  // history whose two events are numbered 5 and 6, the next one pushed gets 2.
  events.push_back(HistoryEvent{codec::UtcTime::now(), events.size(), std::move(kind)});
}

void write_history_event(codec::JsonWriter& out, const HistoryEvent& event) {
  out.begin_object();
  out.key("timestamp").value(event.timestamp.to_rfc3339_z());
  out.key("sequence").value(event.sequence);
  out.key("kind");
  // Writes the complete object, tag included, as the value of the key just written.
  write_history_kind(out, event.kind);
  out.end_object();
}

std::string history_to_json(const WorkflowHistory& history) {
  codec::JsonWriter out;
  out.begin_object();
  out.key("run_id").value(history.run_id.to_string());
  out.key("workflow_name").value(history.workflow_name);
  out.key("events").begin_array();
  for (const HistoryEvent& event : history.events) write_history_event(out, event);
  out.end_array();
  out.end_object();
  return std::move(out).take();
}

WorkflowHistory history_from_json(std::string_view text) { return codec::read_json_text<WorkflowHistory>(text); }

}  // namespace ploven::telemetry
