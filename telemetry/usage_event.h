#pragma once
// The usage and cost of one provider call (provider, model, kind of call, token and media counters,
// cost, latency, run id). Built by the usage-recording model decorators after each successful call and
// handed to a usage emitter; Python holds the same record by value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/events/token_usage.h"
#include "platform/codec/uuid.h"

namespace ploven::telemetry {

/// The kind of provider call: eight fixed alternatives and `Custom`, which carries a free-form label
/// (the empty label included). A plain value.
class Modality {
 public:
  enum class Kind : std::uint8_t { Llm, Embedding, ImageGen, AudioTts, AudioStt, Video, ThreeD, BackgroundRemoval, Custom };

  /// `Llm`.
  Modality() noexcept = default;
  /// A fixed alternative; `Custom` needs `custom(label)`, and is given the empty label here.
  explicit Modality(Kind kind) noexcept : kind_(kind) {}
  static Modality custom(std::string label);

  Kind kind() const noexcept { return kind_; }
  bool is_custom() const noexcept { return kind_ == Kind::Custom; }
  /// The label of a `Custom` modality; empty for the others.
  const std::string& custom_label() const noexcept { return label_; }
  /// "Llm", "Embedding", ..., "Custom".
  std::string_view name() const noexcept;

  /// Same fixed alternative, or both `Custom` with byte-wise equal labels.
  friend bool operator==(const Modality&, const Modality&) = default;

 private:
  Kind kind_ = Kind::Llm;
  std::string label_;
};

/// One provider call's usage. Counters are stored as given; nothing checks them against each other.
/// A plain value.
struct UsageEvent {
  std::string provider;
  std::string model;
  Modality modality;
  engine::TokenUsage tokens;  // the seven token counters, as a response's usage holds them
  std::uint32_t image_count = 0;
  double audio_seconds = 0.0;
  double video_seconds = 0.0;
  std::optional<double> cost_usd;  // US dollars; absent when the call's cost is not known
  std::uint64_t latency_ms = 0;    // the call's wall time
  codec::Uuid run_id;
};

}  // namespace ploven::telemetry
