/*
 * Names a cache strategy by indexing an array with the enum's value, so both orders must match.
 */
#include "llm/cache/cache_config.h"

#include <array>

namespace ploven::llm {

std::string_view cache_strategy_name(CacheStrategy strategy) {
  static constexpr std::array<std::string_view, 4> kNames = {"None", "ContentHash", "AnthropicEphemeral", "Auto"};
  return kNames[static_cast<std::size_t>(strategy)];
}

}  // namespace ploven::llm
