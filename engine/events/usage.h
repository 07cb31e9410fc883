#pragma once
// The usage event a run handler counts (one per model call), and a run's usage totals.

#include <mutex>
#include <optional>

#include "engine/events/events.h"
#include "engine/events/token_usage.h"

namespace ploven::engine {

/// The engine's usage event, type name "ploven::UsageEvent": the usage and optional cost of one model
/// call, published on a run's event stream. Immutable once built.
class UsageEvent final : public EngineEvent {
 public:
  explicit UsageEvent(TokenUsage usage, std::optional<double> cost_usd = std::nullopt)
      : usage(usage), cost_usd(cost_usd) {}

  void debug(std::string& out, bool alternate) const override;
  std::string_view event_type() const override { return type_name(); }
  /// "ploven::UsageEvent", interned.
  static std::string_view type_name();
  EventPtr clone_boxed() const override { return std::make_unique<UsageEvent>(*this); }
  /// The seven counters by name, and "cost_usd" (null when absent).
  codec::Json to_json() const override;

  TokenUsage usage;
  std::optional<double> cost_usd;
};

/// The running totals of one run's usage events: token counters (saturating) and cost in USD.
/// Thread-safe; shared by the run's context, which counts each usage event as it is published, and the
/// run's handler, which reads them.
class UsageTotals {
 public:
  void add(const UsageEvent& event);
  TokenUsage usage() const;
  double cost_usd() const;

 private:
  mutable std::mutex lock_;
  TokenUsage usage_;
  double cost_usd_ = 0.0;
};

}  // namespace ploven::engine
