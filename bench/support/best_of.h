#pragma once
// What the plain-main runtime benchmarks share: nanoseconds per item, the best of a few runs, and the
// check that a run which sent the values 0 … items − 1 received every one exactly once.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

namespace ploven::bench {

using Clock = std::chrono::steady_clock;

/// How many runs `best_of` makes.
inline constexpr int kRepeats = 5;

inline double nanos_per_item(Clock::duration elapsed, int items) {
  return std::chrono::duration<double, std::nano>(elapsed).count() / items;
}

/// The best of several runs: the figure least disturbed by the rest of the machine.
inline double best_of(const std::function<double()>& run) {
  double best = run();  // the first run also warms up threads and allocators
  for (int i = 1; i < kRepeats; ++i) best = std::min(best, run());
  return best;
}

/// Nanoseconds per item since `start` for a run whose receiver added up what it got in `sum`; aborts
/// when the sum shows a value lost or received twice. The time is taken before the check.
inline double nanos_per_received_item(Clock::time_point start, long sum, int items) {
  const double result = nanos_per_item(Clock::now() - start, items);
  if (sum != static_cast<long>(items) * (items - 1) / 2) std::abort();
  return result;
}

}  // namespace ploven::bench
