/*
 * Renders progress events as debug text and JSON, both using the same kind names. Debug text shows
 * absent optionals as None, while JSON drops their keys.
 */
#include "engine/events/progress_event.h"

#include <cmath>

#include "engine/core/debug_text.h"

namespace ploven::engine {

using codec::Json;

std::string_view progress_kind_name(ProgressKind kind) noexcept {
  switch (kind) {
    case ProgressKind::Pipeline: return "Pipeline";
    case ProgressKind::Workflow: return "Workflow";
    case ProgressKind::SubWorkflow: return "SubWorkflow";
    case ProgressKind::Stage: return "Stage";
  }
  // Reached when the value is none of the four enumerators, which a cast from an integer can
  // produce.
  return "Workflow";
}

void ProgressEvent::debug(std::string& out, bool alternate) const {
  DebugStruct s(out, "ProgressEvent", alternate);
  s.field("kind") += progress_kind_name(kind);
  s.field("current") += std::to_string(current);
  std::string& total_text = s.field("total");
  // A total of 8 prints as Some(8).
  total_text += total ? "Some(" + std::to_string(*total) + ")" : "None";
  std::string& percent_text = s.field("percent");
  if (percent) {
    percent_text += "Some(";
    // Goes through Json so the number is formatted like other JSON numbers in debug text.
    percent_text += Json(static_cast<double>(*percent)).debug();
    percent_text += ")";
  } else {
    percent_text += "None";
  }
  append_debug_quoted(s.field("label"), label);
  s.field("run_id") += run_id.to_string();
  s.finish();
}

Json ProgressEvent::to_json() const {
  Json::Object object;
  object.insert_or_assign("kind", std::string(progress_kind_name(kind)));
  object.insert_or_assign("current", current);
  if (total) object.insert_or_assign("total", *total);
  if (percent) {
    const double widened = static_cast<double>(*percent);
    // JSON has no NaN or infinity, so these become null. The key stays, which keeps a non-finite
    // percent distinct from an absent one.
    object.insert_or_assign("percent", std::isfinite(widened) ? Json(widened) : Json());
  }
  object.insert_or_assign("label", label);
  object.insert_or_assign("run_id", run_id.to_string());
  return Json(std::move(object));
}

}  // namespace ploven::engine
