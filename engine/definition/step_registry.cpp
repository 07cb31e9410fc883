#include "engine/definition/step_registry.h"

#include "engine/core/process_static.h"
#include "engine/core/sharded_map.h"

namespace ploven::engine {

namespace {

ShardedMap<StepBuilder>& builders() {
  static ProcessStatic<ShardedMap<StepBuilder>> map;
  return map.get();
}

// Made as the module loads and held across each fork (platform/runtime/fork.h): runs look builders up.
[[maybe_unused]] const bool made_at_load = (builders().hold_across_fork(), true);

}  // namespace

void register_step_builder(std::string_view step_id, StepBuilder builder) {
  builders().insert_or_assign(step_id, builder);
}

std::optional<StepRegistration> lookup_step_builder(std::string_view step_id) {
  // The builder runs outside the registry's locks: it may itself use the registry.
  std::optional<StepBuilder> builder = builders().find(step_id);
  if (!builder) return std::nullopt;
  return (*builder)();
}

std::vector<std::string_view> registered_step_ids() { return builders().keys(); }

}  // namespace ploven::engine
