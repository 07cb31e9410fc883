#pragma once
// The batch span processor: finished spans go into a bounded queue from any thread, and a worker thread
// of its own sends them in batches, when a batch is full or the schedule delay has passed. A span that
// finds the queue full is dropped: closing a span never waits for the network.
//
// The queue's slots are recycled: a span is queued by exchanging it with a slot that an earlier export
// has spent, so that a caller that refills what it gets back reuses that slot's storage. In steady state
// closing a span then allocates nothing and the worker frees nothing (freeing another thread's memory
// contends for that thread's allocator lock). At most twice the queue size of slots are kept, and a slot
// keeps at most 4 KiB of storage: a larger one is emptied once its span is sent or dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "telemetry/otel/exporter.h"

namespace ploven::otel {

/// The processor's settings. A plain value.
struct BatchConfig {
  std::size_t max_queue_size = 2048;
  std::chrono::milliseconds schedule_delay{5000};
  std::size_t max_export_batch_size = 512;  // never more than the queue size
  std::chrono::milliseconds export_timeout{30000};

  /// The defaults, overridden by OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_SCHEDULE_DELAY,
  /// OTEL_BSP_MAX_EXPORT_BATCH_SIZE and OTEL_BSP_EXPORT_TIMEOUT where they hold whole numbers. Exports run
  /// one at a time (OTEL_BSP_MAX_CONCURRENT_EXPORTS is not read).
  static BatchConfig from_environment();
};

/// Owns its worker thread from construction until `shutdown` (or destruction, which shuts down). Thread-
/// safe: `on_end` from any thread; `force_flush` and `shutdown` from any thread but the worker.
class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, Resource resource, BatchConfig config);
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  /// Queues a finished span; never waits. Dropped (and counted) when the queue is full or shut down.
  void on_end(SpanData span) { on_end_exchange(span); }
  /// The same, exchanging `span` with a spent slot: `span` comes back holding storage for the caller to
  /// overwrite (an earlier span's, or its own when it was dropped), its contents unspecified.
  void on_end_exchange(SpanData& span);
  /// Sends everything queued before the call; true when that is done within `timeout`. Then reports (at
  /// warn level) the spans dropped since the last report, if any.
  bool force_flush(std::chrono::milliseconds timeout);
  /// Sends what is queued, then stops the worker and reports drops as `force_flush` does. Later calls do
  /// nothing.
  void shutdown();

  std::uint64_t dropped_spans() const;
  const Resource& resource() const noexcept { return resource_; }

 private:
  void run();
  // Logs the drops counted since the last report.
  void report_drops();
  // Sends queued spans in batches: all of them when `everything`, else while a full batch is waiting.
  void drain(std::unique_lock<std::mutex>& lock, bool everything);

  const std::unique_ptr<SpanExporter> exporter_;
  const Resource resource_;
  const BatchConfig config_;

  mutable std::mutex mutex_;
  std::condition_variable wake_worker_;
  std::condition_variable flushed_;
  // Slots [0, queued_) hold queued spans; the rest are spent slots kept for their storage.
  std::vector<SpanData> queue_;
  std::size_t queued_ = 0;
  std::vector<SpanData> spare_;  // the worker's: the slots of the last export, swapped in for `queue_`
  std::uint64_t flush_requested_ = 0;  // generations: a flush waits until `flush_done_` reaches its own
  std::uint64_t flush_done_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t reported_dropped_ = 0;  // the part of `dropped_` already logged
  bool stopping_ = false;
  std::thread worker_;
  // The process whose thread `worker_` is: a forked child has none, and neither waits for it nor joins it.
  const int worker_process_;
};

}  // namespace ploven::otel
