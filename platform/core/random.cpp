/*
 * Draws numbers in layers: below() scales what next() returns, and next() steps a thread-local
 * state that fill_from_system() seeds. Stepping needs no lock, as no other thread touches that
 * state.
 */
#include "platform/core/random.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <mutex>

#include "platform/core/error.h"

namespace ploven::random {

namespace {

struct Generator {
  std::uint64_t state = 0;
  bool seeded = false;
};

thread_local Generator generator;

// In a child made by fork() only the thread that forked remains, and this runs on it.
void forget_inherited_state() { generator.seeded = false; }

}  // namespace

void fill_from_system(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // A call may return fewer bytes than asked, so each pass requests the rest from where the last
    // one ended.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal("the operating system's random source failed");
    }
    filled += static_cast<std::size_t>(got);
  }
}

std::uint64_t next() noexcept {
  Generator& own = generator;
  if (!own.seeded) {
    static std::once_flag fork_watch;
    // Registered before this thread counts as seeded, so a later fork() finds the handler.
    std::call_once(fork_watch, [] { (void)::pthread_atfork(nullptr, nullptr, &forget_inherited_state); });
    std::uint8_t seed[8];
    fill_from_system(seed);
    own.state = 0;
    for (const std::uint8_t byte : seed) own.state = own.state << 8 | byte;
    own.seeded = true;
  }
  std::uint64_t z = (own.state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint64_t below(std::uint64_t bound) noexcept {
  if (bound == 0) return 0;
  // Lemire's multiply-and-reject: uniform, without the bias of a plain modulo.
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
    const auto low = static_cast<std::uint64_t>(product);
    // Rejects the lowest 2^64 mod bound values of `low`: for bound 6 that is 0 to 3. The first
    // test spares the division, since the remainder is below `bound`.
    if (low >= bound || low >= (0 - bound) % bound) return static_cast<std::uint64_t>(product >> 64);
  }
}

}  // namespace ploven::random
