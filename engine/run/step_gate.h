#pragma once
// The switch that stops a run from starting further steps.

#include <atomic>

namespace ploven::engine {

/// Whether a run may still start steps. Closed for good the moment the run is given up (aborted, or its
/// last handle dropped), before its loop hears of it: a step whose turn comes after that does not start,
/// and what a step still running delivers is dropped. Thread-safe.
class StepGate {
 public:
  void close() noexcept { closed_.store(true, std::memory_order_release); }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace ploven::engine
