#pragma once
// The process-wide step registry: step identifiers mapped to builders of plain step registrations, so a
// peer can rebuild a workflow from step identifiers alone. Created on first use, never torn down; every
// operation may be called from any thread and locks one shard at a time.

#include <optional>
#include <string_view>
#include <vector>

#include "engine/definition/step.h"

namespace ploven::engine {

/// Builds a new registration each time it is called.
using StepBuilder = StepRegistration (*)();

/// Registers `builder` under `step_id` (text that lives for the process); the last registration wins.
void register_step_builder(std::string_view step_id, StepBuilder builder);

/// The registration the builder of `step_id` makes now, or nullopt for an unknown identifier.
std::optional<StepRegistration> lookup_step_builder(std::string_view step_id);

/// Every registered identifier, shard by shard; registrations made meanwhile on visited shards are missed.
std::vector<std::string_view> registered_step_ids();

}  // namespace ploven::engine
