#pragma once
// Random numbers: bytes from the system's source, and a fast per-thread generator for what needs only
// numbers that differ (temporary names, span ids, a retry's jitter).
//
// The generator's state is 8 bytes a thread. A thread-local variable of this module costs every thread
// that touches any of them its share of the module's whole block, which the C library allocates at that
// first touch and, where it cannot, ends the process for; so the block is kept small.

#include <cstdint>
#include <span>

namespace ploven::random {

/// Fills `bytes` from the system's random source (getrandom); ends the process where the source fails.
void fill_from_system(std::span<std::uint8_t> bytes);

/// A random number from this thread's generator (splitmix64), seeded from the system's source at the
/// thread's first call and again in a child made by fork(), so that the child does not repeat its
/// parent's numbers.
std::uint64_t next() noexcept;

/// A random number in [0, bound) (0 when `bound` is 0).
std::uint64_t below(std::uint64_t bound) noexcept;

}  // namespace ploven::random
