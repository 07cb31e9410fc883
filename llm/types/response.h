#pragma once
// The result records of model calls: token usage, timing, reasoning traces, citations, the model and
// embedding responses, normalised finish reasons and streamed chunks. Plain values; their record forms
// (read from Python values and JSON; citations, reasoning traces, usage and stream chunks also written)
// are in response_codec.h.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/events/token_usage.h"
#include "llm/types/artifact.h"
#include "llm/types/media.h"
#include "llm/types/tool.h"

namespace ploven::llm {

/// Seven token counters; adding saturates (the engine's own record, shared with runs and pipelines).
using TokenUsage = engine::TokenUsage;

/// Queue, execution and total time of one request, in whole milliseconds.
struct RequestTiming {
  std::optional<std::uint64_t> queue_ms;
  std::optional<std::uint64_t> execution_ms;
  std::optional<std::uint64_t> total_ms;
  friend bool operator==(const RequestTiming&, const RequestTiming&) = default;
};

/// The reasoning trace of models that expose one.
struct ReasoningTrace {
  std::string text;
  std::optional<std::string> signature;
  bool redacted = false;
  std::optional<std::string> effort;
  friend bool operator==(const ReasoningTrace&, const ReasoningTrace&) = default;
};

/// A web or document citation backing a statement; offsets are bytes of the response text.
struct Citation {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> snippet;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
  std::optional<std::string> document_id;
  codec::Json metadata;
  friend bool operator==(const Citation&, const Citation&) = default;
};

/// The result of one completion. Only `model` is required. A plain value whose copy, move and destruction
/// are compiled once, in response.cpp: build it empty and set its fields.
struct ModelResponse {
  std::optional<std::string> content{};
  std::vector<ToolCall> tool_calls{};
  std::optional<ReasoningTrace> reasoning{};
  std::vector<Citation> citations{};
  std::vector<Artifact> artifacts{};
  std::optional<TokenUsage> usage{};
  std::string model{};
  /// The provider's own text; `FinishReason::from_provider_string` normalises it.
  std::optional<std::string> finish_reason{};
  std::optional<double> cost{};
  std::optional<RequestTiming> timing{};
  std::vector<GeneratedImage> images{};
  std::vector<GeneratedAudio> audio{};
  std::vector<GeneratedVideo> videos{};
  codec::Json metadata{};

  ModelResponse() = default;
  ModelResponse(const ModelResponse& other);
  ModelResponse(ModelResponse&& other) noexcept;
  ModelResponse& operator=(const ModelResponse& other);
  ModelResponse& operator=(ModelResponse&& other) noexcept;
  ~ModelResponse();
  friend bool operator==(const ModelResponse&, const ModelResponse&) = default;
};

/// The result of one embedding call: one vector per input text, in input order.
struct EmbeddingResponse {
  std::vector<std::vector<float>> embeddings;
  std::string model;
  std::optional<TokenUsage> usage;
  std::optional<double> cost;
  std::optional<RequestTiming> timing;
  codec::Json metadata;
  friend bool operator==(const EmbeddingResponse&, const EmbeddingResponse&) = default;
};

/// One streamed increment of a completion.
struct StreamChunk {
  std::optional<std::string> delta;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<std::string> reasoning_delta;
  std::vector<Citation> citations;
  std::vector<Artifact> artifacts;
  friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

/// A provider's finish reason, normalised. `other` holds the lower-cased text of an unknown reason.
struct FinishReason {
  enum class Kind : std::uint8_t {
    Stop, Length, ToolCalls, ContentFilter, Safety, EndTurn, StopSequence, MaxTokens, Error, Other,
  };
  Kind kind = Kind::Other;
  std::string other;

  /// Lower-cases the ASCII letters and maps the known spellings; anything else, the empty text
  /// included, is `Other` holding the lower-cased text. Never fails.
  static FinishReason from_provider_string(std::string_view text);
  /// "stop", ..., "error", "other".
  std::string_view kind_name() const noexcept;
  /// The kind name, or for `Other` the held text.
  std::string_view value() const noexcept;
  friend bool operator==(const FinishReason&, const FinishReason&) = default;
};

/// Adds a response's usage and cost to running sums: the first usage reported starts the usage sum, later
/// ones add counter by counter (saturating); the first cost starts the cost sum at 0.0 plus that cost.
void add_usage(std::optional<TokenUsage>& total_usage, std::optional<double>& total_cost, const ModelResponse& response);

}  // namespace ploven::llm
