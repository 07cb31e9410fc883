#pragma once
// A fixed set of worker threads that split one loop between them and the caller (the ONNX interpreter's
// operators, the libtorch models' independent pieces). One loop runs at a time per pool (callers
// serialise on the pool's lock).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ploven::pool {

class ThreadPool {
 public:
  /// `threads` counts the caller: 1 runs every loop on the caller alone.
  explicit ThreadPool(unsigned threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned threads() const noexcept { return static_cast<unsigned>(workers_.size()) + 1; }
  /// The threads the loops run on now (configure), the caller counted.
  unsigned active() const noexcept { return active_.load(std::memory_order_relaxed); }

  /// How the loops from now on run: on at most `threads` of the pool's threads (the caller counted;
  /// kept within [1, threads()]), and with each worker spinning for up to `spin_microseconds` for the
  /// next loop before it sleeps (0: it sleeps at once). Safe to call while loops run.
  void configure(unsigned threads, unsigned spin_microseconds) noexcept;

  /// The ranges a loop is cut into, per thread it runs on (fewer where `grain` leaves fewer).
  static constexpr std::size_t kRangesPerThread = 4;

  /// Calls `body(begin, end)` on disjoint ranges covering [0, count), at least `grain` long each (but
  /// for a loop shorter than that), in parallel when there are two ranges or more. Returns when every range is done; the first exception is rethrown.
  /// The ranges depend only on `count`, `grain` and the thread count; which thread runs which does
  /// not matter: each is taken by the first thread free, the caller included, so that a worker the
  /// machine runs late holds up no share of the loop, and the loop never waits for it to wake.
  void parallel_for(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

 private:
  /// One worker's bell: the worker sleeps on `bell` once it has spun out, saying so in `sleeping`,
  /// and a loop that wants it rings it.
  struct alignas(64) Worker {
    std::atomic<std::uint32_t> bell{0};
    std::atomic<bool> sleeping{false};
  };

  void work(std::size_t index);
  /// Ends and joins the workers made.
  void stop_workers() noexcept;
  /// Runs ranges of the loop of generation `generation` while any is left untaken.
  void take_ranges(std::uint32_t generation);
  void finish_range();

  // The current loop's ticket: its generation (high 32 bits), its range count (the next 16) and the
  // next range to take (the low 16). A thread takes a range by moving the ticket on with one
  // compare-and-swap, which fails for a loop that has ended or a generation that has moved on, so a
  // worker that comes late finds nothing to take and touches nothing of the loop.
  static constexpr std::uint64_t pack(std::uint32_t generation, std::size_t parts, std::size_t next) noexcept {
    return (std::uint64_t{generation} << 32) | (std::uint64_t{parts} << 16) | std::uint64_t{next};
  }
  alignas(64) std::atomic<std::uint64_t> ticket_{0};
  alignas(64) std::atomic<std::uint32_t> finished_{0};  // ranges of the current loop done
  std::atomic<bool> caller_sleeping_{false};
  // Written by the caller before it publishes the loop's ticket; read by the threads that took one of
  // its ranges, which the caller waits for before it writes them again.
  const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> helpers_{0};  // the workers the current loop may take (those of index below)
  std::atomic<unsigned> active_;
  std::atomic<unsigned> spin_microseconds_{0};
  std::atomic<bool> stop_{false};
  std::mutex failure_lock_;
  std::exception_ptr failure_;
  std::mutex run_lock_;  // one loop at a time
  std::unique_ptr<Worker[]> bells_;
  std::vector<std::thread> workers_;
};

}  // namespace ploven::pool
