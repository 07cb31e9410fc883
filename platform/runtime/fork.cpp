#include "platform/runtime/fork.h"

#include <pthread.h>

#include <array>
#include <atomic>

#include "platform/core/error.h"

namespace ploven::rt {
namespace {

constexpr std::size_t kMaxResets = 32;
constexpr std::size_t kMaxHolds = 32;

struct Hold {
  void* part = nullptr;
  void (*take)(void*) = nullptr;
  void (*release)(void*) = nullptr;
  void (*renew)(void*) = nullptr;
};

struct ForkWatch {
  std::atomic<std::uint64_t> generation{0};
  // Written under the registration order of one-time initialisers; read in the child only.
  std::array<std::atomic<void (*)()>, kMaxResets> resets{};
  std::atomic<std::size_t> count{0};
  // A slot is filled before it is published in `holds_ready`, one after another.
  std::array<Hold, kMaxHolds> holds{};
  std::atomic<std::size_t> holds_claimed{0};
  std::atomic<std::size_t> holds_ready{0};
  // How many holds the forking thread took: what the parent releases and the child renews.
  std::size_t held = 0;
};

ForkWatch& watch() noexcept;

void before_fork() {
  ForkWatch& w = watch();
  const std::size_t ready = w.holds_ready.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < ready; ++i) w.holds[i].take(w.holds[i].part);
  w.held = ready;
}

void in_parent() {
  ForkWatch& w = watch();
  for (std::size_t i = w.held; i-- > 0;) w.holds[i].release(w.holds[i].part);
  w.held = 0;
}

void in_child() {
  ForkWatch& w = watch();
  w.generation.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < w.held; ++i) w.holds[i].renew(w.holds[i].part);
  w.held = 0;
  const std::size_t count = w.count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count && i < kMaxResets; ++i) {
    if (auto reset = w.resets[i].load(std::memory_order_acquire)) reset();
  }
}

ForkWatch& watch() noexcept {
  // Never destroyed; made with the handler, so no child runs before it exists.
  static ForkWatch* const instance = [] {
    auto* made = new ForkWatch();
    (void)::pthread_atfork(&before_fork, &in_parent, &in_child);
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

void hold_across_fork(void* part, void (*take)(void*), void (*release)(void*), void (*renew)(void*)) noexcept {
  ForkWatch& w = watch();
  const std::size_t slot = w.holds_claimed.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= kMaxHolds) fatal("more parts held across forks than the fork watch has room for");
  w.holds[slot] = Hold{part, take, release, renew};
  // Published in slot order, so that a fork never meets a slot half written.
  std::size_t expected = slot;
  while (!w.holds_ready.compare_exchange_weak(expected, slot + 1, std::memory_order_acq_rel)) expected = slot;
}

}  // namespace ploven::rt
