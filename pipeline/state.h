#pragma once
// PipelineState: the working state of one pipeline run — the stage outputs in finishing order, the
// shared key/value store, the input and the usage and cost so far — lent read-only to stage callbacks.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/events/token_usage.h"
#include "platform/codec/json.h"

namespace ploven::pipeline {

/// Owned by a run's stage driver, which alone changes it, between stages; callbacks read it during
/// their call only. Not thread-safe for writes; concurrent reads are fine.
class PipelineState {
 public:
  PipelineState(codec::Json input, codec::Json shared_store);

  const codec::Json& input() const noexcept { return input_; }
  /// The shared key/value store (normally a JSON object).
  const codec::Json& shared_store() const noexcept { return shared_store_; }
  /// The value under `key` in the shared store; nullptr when absent or when the store is not an object.
  const codec::Json* get(std::string_view key) const noexcept;
  /// The stage outputs, in the order the stages first finished.
  const std::vector<std::pair<std::string, codec::Json>>& stage_outputs() const noexcept { return outputs_; }
  /// The output of the stage named `name`, or nullptr.
  const codec::Json* stage_result(std::string_view name) const noexcept;
  /// The output of the stage that finished last, or the input when none has.
  const codec::Json& last_result() const noexcept;
  const engine::TokenUsage& usage() const noexcept { return usage_; }
  double cost_usd() const noexcept { return cost_usd_; }

  /// Records a stage's output; a later stage of the same name replaces the value in place.
  void set_stage_output(std::string name, codec::Json output);
  /// Adds usage (each counter saturating) and cost.
  void add_usage(const engine::TokenUsage& usage, double cost_usd) noexcept;

 private:
  codec::Json input_;
  codec::Json shared_store_;
  std::vector<std::pair<std::string, codec::Json>> outputs_;
  engine::TokenUsage usage_;
  double cost_usd_ = 0.0;
};

}  // namespace ploven::pipeline
