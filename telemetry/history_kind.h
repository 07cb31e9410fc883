#pragma once
// The payloads of a workflow history: fifteen kinds of what happened in a run, tagged by "type" when
// written. Each kind states its fields once (`fields()`), and every writer and reader walks that list,
// so the JSON text, the Python dict and the positional form all keep the declared order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/codec/json.h"
#include "platform/codec/json_writer.h"

namespace ploven::telemetry {

/// Why a workflow paused.
enum class PauseReason : std::uint8_t { Manual = 0, InputRequired = 1 };

/// "Manual" or "InputRequired".
std::string_view pause_reason_name(PauseReason reason) noexcept;

/// One field of a kind: its name, its member and, for integers, the type name the readers report.
template <class Kind, class Member>
struct KindField {
  /// Only an optional field may be absent.
  static constexpr bool kOptional = std::is_same_v<Member, std::optional<std::string>>;
  std::string_view name;
  Member Kind::*member;
  std::string_view integer_name = {};
};

template <class Kind, class Member>
constexpr KindField<Kind, Member> kind_field(std::string_view name, Member Kind::*member,
                                             std::string_view integer_name = {}) {
  return {name, member, integer_name};
}

namespace history {

struct WorkflowStarted {
  codec::Json input;
  static constexpr std::string_view kName = "WorkflowStarted";
  static constexpr auto fields() { return std::make_tuple(kind_field("input", &WorkflowStarted::input)); }
};
struct EventReceived {
  std::string event_type;
  std::optional<std::string> source_step;
  static constexpr std::string_view kName = "EventReceived";
  static constexpr auto fields() {
    return std::make_tuple(kind_field("event_type", &EventReceived::event_type),
                           kind_field("source_step", &EventReceived::source_step));
  }
};
struct StepDispatched {
  std::string step_name;
  std::string event_type;
  static constexpr std::string_view kName = "StepDispatched";
  static constexpr auto fields() {
    return std::make_tuple(kind_field("step_name", &StepDispatched::step_name),
                           kind_field("event_type", &StepDispatched::event_type));
  }
};
struct StepCompleted {
  std::string step_name;
  std::uint64_t duration_ms = 0;
  std::string output_type;
  static constexpr std::string_view kName = "StepCompleted";
  static constexpr auto fields() {
    return std::make_tuple(kind_field("step_name", &StepCompleted::step_name),
                           kind_field("duration_ms", &StepCompleted::duration_ms, "u64"),
                           kind_field("output_type", &StepCompleted::output_type));
  }
};
struct StepFailed {
  std::string step_name;
  std::string error;
  std::uint64_t duration_ms = 0;
  static constexpr std::string_view kName = "StepFailed";
  static constexpr auto fields() {
    return std::make_tuple(kind_field("step_name", &StepFailed::step_name), kind_field("error", &StepFailed::error),
                           kind_field("duration_ms", &StepFailed::duration_ms, "u64"));
  }
};
struct LlmCallStarted {
  std::string provider;
  std::string model;
  static constexpr std::string_view kName = "LlmCallStarted";
  static constexpr auto fields() {
    return std::make_tuple(kind_field("provider", &LlmCallStarted::provider),
                           kind_field("model", &LlmCallStarted::model));
  }
};
struct LlmCallCompleted {
  std::string provider;
  std::string model;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint64_t duration_ms = 0;
  static constexpr std::string_view kName = "LlmCallCompleted";
  static constexpr auto fields() {
    return std::make_tuple(kind_field("provider", &LlmCallCompleted::provider),
                           kind_field("model", &LlmCallCompleted::model),
                           kind_field("prompt_tokens", &LlmCallCompleted::prompt_tokens, "u32"),
                           kind_field("completion_tokens", &LlmCallCompleted::completion_tokens, "u32"),
                           kind_field("total_tokens", &LlmCallCompleted::total_tokens, "u32"),
                           kind_field("duration_ms", &LlmCallCompleted::duration_ms, "u64"));
  }
};
struct LlmCallFailed {
  std::string provider;
  std::string model;
  std::string error;
  std::uint64_t duration_ms = 0;
  static constexpr std::string_view kName = "LlmCallFailed";
  static constexpr auto fields() {
    return std::make_tuple(kind_field("provider", &LlmCallFailed::provider), kind_field("model", &LlmCallFailed::model),
                           kind_field("error", &LlmCallFailed::error),
                           kind_field("duration_ms", &LlmCallFailed::duration_ms, "u64"));
  }
};
struct WorkflowPaused {
  PauseReason reason = PauseReason::Manual;
  std::uint64_t pending_count = 0;  // a size: its readers call it "usize"
  static constexpr std::string_view kName = "WorkflowPaused";
  static constexpr auto fields() {
    return std::make_tuple(kind_field("reason", &WorkflowPaused::reason),
                           kind_field("pending_count", &WorkflowPaused::pending_count, "usize"));
  }
};
struct WorkflowResumed {
  static constexpr std::string_view kName = "WorkflowResumed";
  static constexpr auto fields() { return std::tuple<>(); }
};
struct InputRequested {
  std::string request_id;
  std::string prompt;
  static constexpr std::string_view kName = "InputRequested";
  static constexpr auto fields() {
    return std::make_tuple(kind_field("request_id", &InputRequested::request_id),
                           kind_field("prompt", &InputRequested::prompt));
  }
};
struct InputReceived {
  std::string request_id;
  static constexpr std::string_view kName = "InputReceived";
  static constexpr auto fields() { return std::make_tuple(kind_field("request_id", &InputReceived::request_id)); }
};
struct WorkflowCompleted {
  std::uint64_t duration_ms = 0;
  static constexpr std::string_view kName = "WorkflowCompleted";
  static constexpr auto fields() {
    return std::make_tuple(kind_field("duration_ms", &WorkflowCompleted::duration_ms, "u64"));
  }
};
struct WorkflowFailed {
  std::string error;
  std::uint64_t duration_ms = 0;
  static constexpr std::string_view kName = "WorkflowFailed";
  static constexpr auto fields() {
    return std::make_tuple(kind_field("error", &WorkflowFailed::error),
                           kind_field("duration_ms", &WorkflowFailed::duration_ms, "u64"));
  }
};
struct WorkflowTimedOut {
  std::uint64_t elapsed_ms = 0;
  static constexpr std::string_view kName = "WorkflowTimedOut";
  static constexpr auto fields() {
    return std::make_tuple(kind_field("elapsed_ms", &WorkflowTimedOut::elapsed_ms, "u64"));
  }
};

}  // namespace history

/// One history payload: the alternatives in their fixed order (the order of the unknown-variant
/// message and of the positional form). A plain value.
using HistoryEventKind =
    std::variant<history::WorkflowStarted, history::EventReceived, history::StepDispatched, history::StepCompleted,
                 history::StepFailed, history::LlmCallStarted, history::LlmCallCompleted, history::LlmCallFailed,
                 history::WorkflowPaused, history::WorkflowResumed, history::InputRequested,
                 history::InputReceived, history::WorkflowCompleted, history::WorkflowFailed,
                 history::WorkflowTimedOut>;

inline constexpr std::size_t kHistoryKindCount = std::variant_size_v<HistoryEventKind>;

/// The fifteen variant names in their fixed order.
std::span<const std::string_view> history_kind_names() noexcept;

/// The variant name of `kind` ("StepCompleted").
std::string_view history_kind_name(const HistoryEventKind& kind) noexcept;

/// Calls `visit(name, value, field)` for each field of `variant` in declared order.
template <class Variant, class Visit>
void for_each_kind_field(const Variant& variant, Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field.name, variant.*(field.member), field), ...); },
             Variant::fields());
}

/// Writes `kind` as one compact object: "type" first, then every field in declared order (an absent
/// `source_step` as null). Cannot fail.
void write_history_kind(codec::JsonWriter& out, const HistoryEventKind& kind);

}  // namespace ploven::telemetry
