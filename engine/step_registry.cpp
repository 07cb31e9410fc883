/*
 * Keeps a process-wide table from step ids to builder functions, split into shards that each have
 * their own reader-writer lock. The hash of an id picks the shard, so registration and lookup of
 * one id meet at the same lock. A lookup copies the builder out under the shared lock and builds
 * the registration after releasing it.
 */
#include "engine/step_registry.h"

#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "engine/process_static.h"

namespace ploven::engine {

namespace {

constexpr std::size_t SHARD_COUNT = 16;

struct Shard {
  std::shared_mutex lock;
  std::unordered_map<std::string_view, StepBuilder> builders;
};

std::array<Shard, SHARD_COUNT>& shards() {
  static ProcessStatic<std::array<Shard, SHARD_COUNT>> table;
  return table.get();
}

Shard& shard_of(std::string_view step_id) { return shards()[std::hash<std::string_view>{}(step_id) % SHARD_COUNT]; }

}  // namespace

void register_step_builder(std::string_view step_id, StepBuilder builder) {
  Shard& shard = shard_of(step_id);
  std::unique_lock write(shard.lock);
  // The map stores the view, not its characters, so the text behind `step_id` must outlive the
  // entry. Registering an id again replaces its builder.
  shard.builders.insert_or_assign(step_id, builder);
}

std::optional<StepRegistration> lookup_step_builder(std::string_view step_id) {
  StepBuilder builder = nullptr;
  {
    Shard& shard = shard_of(step_id);
    std::shared_lock read(shard.lock);
    auto it = shard.builders.find(step_id);
    if (it == shard.builders.end()) return std::nullopt;
    builder = it->second;
  }
  return builder();  // outside the lock: a builder may itself use the registry
}

std::vector<std::string_view> registered_step_ids() {
  std::vector<std::string_view> ids;
  // Locks are taken one shard at a time, so ids registered meanwhile may or may not appear, and
  // the order is unspecified.
  for (Shard& shard : shards()) {
    std::shared_lock read(shard.lock);
    for (const auto& [id, builder] : shard.builders) ids.push_back(id);
  }
  return ids;
}

}  // namespace ploven::engine
