/*
 * Builds lifecycle notices and renders them as a JSON record or debug text. The constructor copies
 * the step name and error but keeps the kind and routed type as views. Both renderings leave out
 * absent fields, and neither changes the notice.
 */
#include "engine/events/lifecycle_event.h"

#include "engine/core/debug_text.h"

namespace ploven::engine {

using codec::Json;

LifecycleEvent::LifecycleEvent(std::string_view kind, std::optional<std::string_view> step_name,
                               std::optional<std::string_view> event_type, std::optional<std::uint64_t> duration_ms,
                               std::optional<std::string_view> error)
    : kind(kind), routed_type(event_type), duration_ms(duration_ms) {
  // `this->` is needed because the parameters hide the members.
  if (step_name) this->step_name.emplace(*step_name);
  if (error) this->error.emplace(*error);
}

Json LifecycleEvent::to_json() const {
  // Added in ascending key order, so the object is built without searching.
  codec::JsonObjectBuilder record;
  record.reserve(5);
  // A new key must go in at its sorted place, and the reserve above covers today's five. A
  // "step_completed" notice with 12 ms and step "load" yields duration_ms, kind, step_name.
  if (duration_ms) record.add("duration_ms", *duration_ms);
  if (error) record.add("error", *error);
  if (routed_type) record.add("event_type", *routed_type);
  record.add("kind", kind);
  if (step_name) record.add("step_name", *step_name);
  return Json(std::move(record).finish());
}

void LifecycleEvent::debug(std::string& out, bool alternate) const {
  DebugStruct s(out, "LifecycleEvent", alternate);
  append_debug_quoted(s.field("kind"), kind);
  if (step_name) append_debug_quoted(s.field("step_name"), *step_name);
  if (routed_type) append_debug_quoted(s.field("event_type"), *routed_type);
  if (duration_ms) s.field("duration_ms") += std::to_string(*duration_ms);
  if (error) append_debug_quoted(s.field("error"), *error);
  s.finish();
}

}  // namespace ploven::engine
