#pragma once
// ShardedMap: a process-wide map from names (text that lives for the process) to small values, split
// into shards that each have their own reader-writer lock, so lookups from many threads rarely meet.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/runtime/fork.h"

namespace ploven::engine {

/// Thread-safe; every operation locks one shard at a time and never calls out while holding a lock.
/// Keys are stored without copying: callers pass text that lives for the process.
template <class V>
class ShardedMap {
 public:
  /// Stores `value` under `key`; an existing entry keeps its key text and takes the new value.
  void insert_or_assign(std::string_view key, V value) {
    Shard& shard = shard_of(key);
    std::unique_lock write(shard.lock);
    shard.entries.insert_or_assign(key, std::move(value));
  }

  /// A copy of the value under `key`, or nullopt.
  std::optional<V> find(std::string_view key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock read(shard.lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    return it->second;
  }

  /// Holds the map's locks across each fork of the process (rt::hold_across_fork), for a map that lives
  /// for the process: a child never finds a shard locked by a thread it does not have, nor half changed.
  void hold_across_fork() noexcept { rt::hold_across_fork(this, &lock_all, &unlock_all, &renew_locks); }

  /// Every key, shard by shard; entries added meanwhile to shards already visited are missed.
  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> keys;
    for (const Shard& shard : shards_) {
      std::shared_lock read(shard.lock);
      for (const auto& [key, value] : shard.entries) keys.push_back(key);
    }
    return keys;
  }

 private:
  static constexpr std::size_t SHARD_COUNT = 16;
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<std::string_view, V> entries;
  };
  Shard& shard_of(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % SHARD_COUNT]; }
  const Shard& shard_of(std::string_view key) const {
    return shards_[std::hash<std::string_view>{}(key) % SHARD_COUNT];
  }

  static void lock_all(void* map) {
    for (Shard& shard : static_cast<ShardedMap*>(map)->shards_) shard.lock.lock();
  }
  static void unlock_all(void* map) {
    auto& shards = static_cast<ShardedMap*>(map)->shards_;
    for (auto it = shards.rbegin(); it != shards.rend(); ++it) it->lock.unlock();
  }
  static void renew_locks(void* map) {
    for (Shard& shard : static_cast<ShardedMap*>(map)->shards_) {
      ::new (static_cast<void*>(&shard.lock)) std::shared_mutex();
    }
  }

  std::array<Shard, SHARD_COUNT> shards_;
};

}  // namespace ploven::engine
