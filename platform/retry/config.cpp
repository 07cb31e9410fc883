/*
 * Computes the exponential retry delay, clamped to 64 bits.
 */
#include "platform/retry/config.h"

#include <limits>

namespace ploven::retry {

std::uint64_t exponential_backoff_ms(const RetryConfig& config, std::uint32_t attempt) {
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t factor = attempt < 64 ? (std::uint64_t{1} << attempt) : kU64Max;
  // The 128-bit product cannot wrap before the clamp: 1000 ms at attempt 3 gives 8000, and a zero
  // initial delay stays zero.
  const unsigned __int128 product = static_cast<unsigned __int128>(config.initial_delay_ms) * factor;
  return product > kU64Max ? kU64Max : static_cast<std::uint64_t>(product);
}

}  // namespace ploven::retry
