/*
 * Keeps stage outputs in a flat vector searched linearly by name, so overwriting a known stage
 * leaves its position unchanged, and sums usage and cost as they arrive.
 */
#include "pipeline/state.h"

namespace ploven::pipeline {

using codec::Json;

PipelineState::PipelineState(Json input, Json shared_store)
    : input_(std::move(input)), shared_store_(std::move(shared_store)) {}

const Json* PipelineState::get(std::string_view key) const noexcept {
  if (!shared_store_.is_object()) return nullptr;
  return shared_store_.as_object().find(key);
}

const Json* PipelineState::stage_result(std::string_view name) const noexcept {
  for (const auto& [stage, output] : outputs_) {
    // The pointer leads into `outputs_`; appending a new stage may reallocate the vector and leave
    // it dangling, so it must not be kept across `set_stage_output`.
    if (stage == name) return &output;
  }
  return nullptr;
}

const Json& PipelineState::last_result() const noexcept { return outputs_.empty() ? input_ : outputs_.back().second; }

void PipelineState::set_stage_output(std::string name, Json output) {
  for (auto& [stage, value] : outputs_) {
    if (stage == name) {
      value = std::move(output);
      return;
    }
  }
  outputs_.emplace_back(std::move(name), std::move(output));
}

void PipelineState::add_usage(const engine::TokenUsage& usage, double cost_usd) noexcept {
  usage_ += usage;
  cost_usd_ += cost_usd;
}

}  // namespace ploven::pipeline
