#include "platform/runtime/fork.h"

#include <pthread.h>

#include <array>
#include <atomic>

namespace ploven::rt {
namespace {

constexpr std::size_t kMaxResets = 32;

struct ForkWatch {
  std::atomic<std::uint64_t> generation{0};
  // Written under the registration order of one-time initialisers; read in the child only.
  std::array<std::atomic<void (*)()>, kMaxResets> resets{};
  std::atomic<std::size_t> count{0};
};

ForkWatch& watch() noexcept;

void in_child() {
  ForkWatch& w = watch();
  w.generation.fetch_add(1, std::memory_order_relaxed);
  const std::size_t count = w.count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count && i < kMaxResets; ++i) {
    if (auto reset = w.resets[i].load(std::memory_order_acquire)) reset();
  }
}

ForkWatch& watch() noexcept {
  // Never destroyed; made with the handler, so no child runs before it exists.
  static ForkWatch* const instance = [] {
    auto* made = new ForkWatch();
    (void)::pthread_atfork(nullptr, nullptr, &in_child);
    return made;
  }();
  return *instance;
}

// Made as the module loads (fork.h).
[[maybe_unused]] const bool watch_made_at_load = (watch(), true);

}  // namespace

std::uint64_t fork_generation() noexcept { return watch().generation.load(std::memory_order_relaxed); }

void on_fork_child(void (*reset)()) noexcept {
  ForkWatch& w = watch();
  const std::size_t slot = w.count.fetch_add(1, std::memory_order_acq_rel);
  if (slot < kMaxResets) w.resets[slot].store(reset, std::memory_order_release);
}

}  // namespace ploven::rt
