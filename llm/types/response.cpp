/*
 * Normalises the finish reasons of different providers and keeps running totals over several
 * responses. A reason is lower-cased and looked up in a table of spellings; the resulting kind
 * then indexes a table of names to give its text. ModelResponse's copy, move and destruction are
 * also defined here.
 */
#include "llm/types/response.h"

#include "platform/codec/text.h"

namespace ploven::llm {

ModelResponse::ModelResponse(const ModelResponse& other) = default;
ModelResponse::ModelResponse(ModelResponse&& other) noexcept = default;
ModelResponse& ModelResponse::operator=(const ModelResponse& other) = default;
ModelResponse& ModelResponse::operator=(ModelResponse&& other) noexcept = default;
ModelResponse::~ModelResponse() = default;

namespace {

// Indexed by the numeric value of FinishReason::Kind, so the order must follow the enumerators.
constexpr std::array<std::string_view, 10> kFinishReasonNames = {
    "stop", "length", "tool_calls", "content_filter", "safety", "end_turn", "stop_sequence", "max_tokens", "error", "other"};

struct Spelling {
  std::string_view text;
  FinishReason::Kind kind;
};

// Several spellings may share a kind, and the original spelling is then lost: "tool_use" becomes
// ToolCalls, whose value() is "tool_calls".
constexpr Spelling kSpellings[] = {
    {"stop", FinishReason::Kind::Stop},
    {"length", FinishReason::Kind::Length},
    {"tool_calls", FinishReason::Kind::ToolCalls},
    {"tool_use", FinishReason::Kind::ToolCalls},
    {"function_call", FinishReason::Kind::ToolCalls},
    {"content_filter", FinishReason::Kind::ContentFilter},
    {"safety", FinishReason::Kind::Safety},
    {"recitation", FinishReason::Kind::Safety},
    {"end_turn", FinishReason::Kind::EndTurn},
    {"stop_sequence", FinishReason::Kind::StopSequence},
    {"max_tokens", FinishReason::Kind::MaxTokens},
    {"error", FinishReason::Kind::Error},
};

}  // namespace

// Matching is exact after lower-casing: "STOP" gives Stop, while " stop" with its leading space
// becomes Other and keeps the space.
FinishReason FinishReason::from_provider_string(std::string_view text) {
  std::string lowered = codec::ascii_lower(text);
  for (const Spelling& spelling : kSpellings) {
    if (spelling.text == lowered) return {spelling.kind, {}};
  }
  return {Kind::Other, std::move(lowered)};
}

std::string_view FinishReason::kind_name() const noexcept { return kFinishReasonNames[static_cast<std::size_t>(kind)]; }

// For Other the view points into this object's own string, so it must not outlive the object.
std::string_view FinishReason::value() const noexcept { return kind == Kind::Other ? std::string_view(other) : kind_name(); }

void add_usage(std::optional<TokenUsage>& total_usage, std::optional<double>& total_cost, const ModelResponse& response) {
  if (response.usage) {
    if (total_usage) {
      *total_usage += *response.usage;
    } else {
      total_usage = *response.usage;
    }
  }
  // The total stays unset until some response reports a cost, which keeps "unknown" apart from
  // zero: no cost, then 0.25, then 0.5 gives unset, 0.25, 0.75.
  if (response.cost) total_cost = total_cost.value_or(0.0) + *response.cost;
}

}  // namespace ploven::llm
