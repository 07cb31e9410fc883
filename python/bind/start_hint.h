#pragma once
// Where the operations of one source start when they are called on an asyncio loop's thread (see
// `into_future_started` in asyncio.h).

#include <atomic>

namespace ploven::py {

/// Where the operations of one source (a model, say) start when called on an asyncio loop's own thread:
/// there, while they are seen to finish without waiting, else on the runtime. Operations that wait on
/// I/O gain little from starting on the loop's thread and, many at once, would make it do all their
/// first steps alone; one that waited is enough to tell. Thread-safe.
class StartHint {
 public:
  bool starts_here() const noexcept { return !waits_.load(std::memory_order_relaxed); }
  void saw_a_wait() noexcept { waits_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> waits_{false};
};

}  // namespace ploven::py
