#include "engine/events/event_registry.h"

#include "engine/events/events.h"

#include "engine/core/process_static.h"
#include "engine/core/sharded_map.h"
#include "platform/runtime/fork.h"

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>

namespace ploven::engine {

namespace {

constexpr std::size_t SHARD_COUNT = 16;

std::size_t shard_of(std::string_view name) { return std::hash<std::string_view>{}(name) % SHARD_COUNT; }

/// One shard of the interning table. The stored views point into never-freed copies, so they serve as
/// both key and interned text.
struct InternShard {
  std::shared_mutex lock;
  std::unordered_set<std::string_view> names;
};

using InternShards = std::array<InternShard, SHARD_COUNT>;

InternShards& intern_shards() {
  static ProcessStatic<InternShards> shards;
  return shards.get();
}

ShardedMap<EventDeserializer>& deserializers() {
  static ProcessStatic<ShardedMap<EventDeserializer>> map;
  return map.get();
}

void lock_shards(void* shards) {
  for (InternShard& shard : *static_cast<InternShards*>(shards)) shard.lock.lock();
}
void unlock_shards(void* shards) {
  auto& all = *static_cast<InternShards*>(shards);
  for (auto it = all.rbegin(); it != all.rend(); ++it) it->lock.unlock();
}
void renew_shard_locks(void* shards) {
  for (InternShard& shard : *static_cast<InternShards*>(shards)) {
    ::new (static_cast<void*>(&shard.lock)) std::shared_mutex();
  }
}

// Both are made as the module loads, and held across each fork (platform/runtime/fork.h): the
// runtime's threads intern names and read the deserializers as runs go.
[[maybe_unused]] const bool made_at_load = [] {
  rt::hold_across_fork(&intern_shards(), &lock_shards, &unlock_shards, &renew_shard_locks);
  deserializers().hold_across_fork();
  return true;
}();

std::atomic<NativeSerializer> installed_hook{nullptr};

}  // namespace

std::string_view intern_event_type(std::string_view name) {
  InternShard& shard = intern_shards()[shard_of(name)];
  {
    std::shared_lock read(shard.lock);
    if (auto it = shard.names.find(name); it != shard.names.end()) return *it;
  }
  // Copy outside the lock; a racing caller that inserted first wins and this copy is released.
  auto copy = std::make_unique<char[]>(name.size() + 1);
  std::memcpy(copy.get(), name.data(), name.size());
  std::unique_lock write(shard.lock);
  auto [it, inserted] = shard.names.insert(std::string_view(copy.get(), name.size()));
  if (inserted) copy.release();  // never freed: interned names live for the process
  return *it;
}

void register_event_deserializer_entry(std::string_view name, EventDeserializer deserializer) {
  deserializers().insert_or_assign(name, deserializer);
}

EventPtr try_deserialize_with_registry(std::string_view name, const codec::Json& data) {
  // The lookup copies the function out, so no lock is held while it runs (it may register in turn).
  std::optional<EventDeserializer> deserializer = deserializers().find(name);
  return deserializer ? (*deserializer)(data) : nullptr;
}

void register_native_serializer(NativeSerializer hook) {
  NativeSerializer expected = nullptr;
  installed_hook.compare_exchange_strong(expected, hook, std::memory_order_acq_rel);
}

NativeSerializer native_serializer() noexcept { return installed_hook.load(std::memory_order_acquire); }

}  // namespace ploven::engine
