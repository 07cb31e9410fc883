/*
 * Answers emptiness from a backend's own count and compares band lists position by position, so
 * {a, b} and {b, a} share nothing.
 */
#include "memory/backend.h"

#include <algorithm>

namespace ploven::memory {

rt::Task<bool> MemoryBackend::is_empty() { co_return co_await len() == 0; }

bool shares_band(const std::vector<std::string>& entry_bands, const std::vector<std::string>& query_bands) {
  const std::size_t common = std::min(entry_bands.size(), query_bands.size());
  for (std::size_t k = 0; k < common; ++k) {
    if (entry_bands[k] == query_bands[k]) return true;
  }
  return false;
}

}  // namespace ploven::memory
