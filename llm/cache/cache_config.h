#pragma once
// The response-cache configuration: which caching a cache wrapper applies, how long an entry lives and
// how many entries it keeps. Plain copyable values.

#include <cstdint>
#include <string_view>

namespace ploven::llm {

/// Which caching applies. `None` bypasses the cache; every other strategy caches.
enum class CacheStrategy : std::uint8_t { None, ContentHash, AnthropicEphemeral, Auto };

/// "None", "ContentHash", "AnthropicEphemeral", "Auto".
std::string_view cache_strategy_name(CacheStrategy strategy);

struct CacheConfig {
  CacheStrategy strategy = CacheStrategy::ContentHash;
  std::uint64_t ttl_seconds = 300;
  std::uint64_t max_entries = 1000;
  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

}  // namespace ploven::llm
