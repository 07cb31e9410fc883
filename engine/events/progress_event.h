#pragma once
// ProgressEvent: how far a pipeline, workflow, sub-workflow or stage has come. Published on a run's
// event stream after each successful step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/events/events.h"

namespace ploven::engine {

/// What a progress event counts; stored in one byte.
enum class ProgressKind : std::uint8_t { Pipeline = 0, Workflow = 1, SubWorkflow = 2, Stage = 3 };

/// "Pipeline", "Workflow", "SubWorkflow" or "Stage".
std::string_view progress_kind_name(ProgressKind kind) noexcept;

/// Type name "ploven::ProgressEvent". Immutable once built.
class ProgressEvent final : public EngineEvent {
 public:
  ProgressEvent(ProgressKind kind, std::uint32_t current, std::optional<std::uint32_t> total,
                std::optional<float> percent, std::string label, codec::Uuid run_id)
      : kind(kind), current(current), total(total), percent(percent), label(std::move(label)), run_id(run_id) {}

  void debug(std::string& out, bool alternate) const override;
  std::string_view event_type() const override { return event_names::progress(); }
  EventPtr clone_boxed() const override { return std::make_unique<ProgressEvent>(*this); }
  /// {"current", "kind", "label", "percent"?, "run_id", "total"?}; `percent` widened to double, null
  /// when not finite; absent optionals leave their key out.
  codec::Json to_json() const override;

  ProgressKind kind;
  std::uint32_t current;
  std::optional<std::uint32_t> total;
  std::optional<float> percent;
  std::string label;
  codec::Uuid run_id;
};

}  // namespace ploven::engine
