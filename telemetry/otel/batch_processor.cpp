/*
 * Spans finished on other threads are swapped into a queue under one mutex, and one worker thread
 * swaps the whole queue out and exports it with the mutex released. The worker wakes when a batch
 * fills, the deadline passes, a flush is requested or shutdown begins. Flushes are tracked by
 * generation numbers that the worker marks done after draining. Dropped spans are only counted
 * when they occur; flush and shutdown log them.
 */
#include "telemetry/otel/batch_processor.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/tracing/tracing.h"

namespace ploven::otel {

namespace {

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view value(text);
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // The whole text must parse, so "512ms", an overflowing number or an empty value gives the
  // fallback. Zero does too: a batch size of 0 would keep the loop in `drain` from advancing.
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || number == 0) return fallback;
  return number;
}

}  // namespace

BatchConfig BatchConfig::from_environment() {
  BatchConfig config;
  config.max_queue_size = env_count("OTEL_BSP_MAX_QUEUE_SIZE", config.max_queue_size);
  config.schedule_delay = env_millis("OTEL_BSP_SCHEDULE_DELAY", config.schedule_delay);
  config.max_export_batch_size = env_count("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", config.max_export_batch_size);
  config.export_timeout = env_millis("OTEL_BSP_EXPORT_TIMEOUT", config.export_timeout);
  // With a queue of 100 and a batch of 512, the queue could never hold a full batch and only the
  // deadline or a flush would send; the batch becomes 100.
  config.max_export_batch_size = std::min(config.max_export_batch_size, config.max_queue_size);
  return config;
}

namespace {

// A spent slot whose storage outgrew this many bytes is emptied rather than kept: one large span must
// not pin its memory in a slot for the rest of the process.
constexpr std::size_t kKeptSlotBytes = 4096;

// Capacity rather than length, because a reused slot retains its whole allocation.
std::size_t value_bytes(const AttributeValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr ? text->capacity() : 0;
}

std::size_t slot_bytes(const SpanData& span) {
  std::size_t bytes = span.name.capacity() + span.status_message.capacity() + span.attributes.capacity() * sizeof(Attribute);
  for (const Attribute& attribute : span.attributes) bytes += attribute.first.capacity() + value_bytes(attribute.second);
  return bytes;
}

}  // namespace

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, Resource resource, BatchConfig config)
    : exporter_(std::move(exporter)), resource_(std::move(resource)), config_(config), worker_process_(::getpid()) {
  queue_.reserve(config_.max_export_batch_size);
  spare_.reserve(config_.max_export_batch_size);
  // Started last, since `run` uses the other members at once.
  worker_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { shutdown(); }

void BatchSpanProcessor::on_end_exchange(SpanData& span) {
  std::unique_lock lock(mutex_);
  if (stopping_ || queued_ >= config_.max_queue_size) {
    ++dropped_;
    lock.unlock();
    if (slot_bytes(span) > kKeptSlotBytes) span = SpanData{};
    return;
  }
  // A spent slot is available, so the caller gets its storage back. Otherwise the queue grows by
  // one slot, which the check above bounds by the queue size.
  if (queued_ < queue_.size()) {
    std::swap(queue_[queued_], span);
  } else {
    queue_.push_back(std::move(span));
  }
  // Only the span that completes the batch notifies. Later ones need not: the worker tests its
  // condition before it sleeps.
  const bool batch_ready = ++queued_ == config_.max_export_batch_size;
  lock.unlock();
  if (batch_ready) wake_worker_.notify_one();
}

bool BatchSpanProcessor::force_flush(std::chrono::milliseconds timeout) {
  bool done = true;
  {
    std::unique_lock lock(mutex_);
    if (!worker_.joinable()) return true;
    if (::getpid() != worker_process_) return false;  // a forked child: no thread to flush the spans
    const std::uint64_t generation = ++flush_requested_;
    wake_worker_.notify_one();
    done = flushed_.wait_for(lock, timeout, [&] { return flush_done_ >= generation; });
  }
  // The interpreter's exit flushes and never shuts down: drops are reported here as well.
  report_drops();
  return done;
}

void BatchSpanProcessor::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_worker_.notify_one();
  if (worker_.joinable()) {
    if (::getpid() == worker_process_) {
      worker_.join();
    } else {
      // Joining would wait for a thread this process lacks, and destroying a joinable
      // `std::thread` terminates the program.
      worker_.detach();  // the thread stayed with the parent
    }
  }
  report_drops();
}

void BatchSpanProcessor::report_drops() {
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    // With 7 dropped and 5 already reported, this yields 2 and records 7, so no drop is logged
    // twice.
    dropped = dropped_ - std::exchange(reported_dropped_, dropped_);
  }
  if (dropped > 0) {
    PLOVEN_EVENT(tracing::Level::Warn, "ploven_telemetry::exporters::otlp",
                 "OpenTelemetry spans were dropped: the batch queue was full", {"dropped", dropped});
  }
}

std::uint64_t BatchSpanProcessor::dropped_spans() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// The queued slots are taken at once (the queue's storage exchanged for the spent slots of the previous
// export) and sent in batches of at most the batch size; they stay the worker's, as spent slots, until
// the next exchange.
void BatchSpanProcessor::drain(std::unique_lock<std::mutex>& lock, bool everything) {
  while (queued_ > 0 && (everything || queued_ >= config_.max_export_batch_size)) {
    std::swap(spare_, queue_);
    const std::size_t count = std::exchange(queued_, 0);
    // Exporting happens unlocked, so threads ending spans can fill the swapped-in slots meanwhile;
    // the loop then rechecks the count.
    lock.unlock();
    const std::span<const SpanData> all(spare_.data(), count);
    // 1200 spans at a batch size of 512 go out as 512, 512 and 176.
    for (std::size_t at = 0; at < all.size(); at += config_.max_export_batch_size) {
      exporter_->export_batch(ExportBatch{resource_, all.subspan(at, std::min(config_.max_export_batch_size, all.size() - at))},
                              config_.export_timeout);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (slot_bytes(spare_[i]) > kKeptSlotBytes) spare_[i] = SpanData{};
    }
    lock.lock();
  }
}

void BatchSpanProcessor::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + config_.schedule_delay;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_worker_.wait_until(lock, deadline, [&] {
      return stopping_ || flush_requested_ > flush_done_ || queued_ >= config_.max_export_batch_size;
    });
    // Read before draining: a flush requested during an export gets a higher generation and waits
    // for the next round.
    const std::uint64_t flush_generation = flush_requested_;
    const bool due = Clock::now() >= deadline;
    const bool everything = due || stopping_ || flush_generation > flush_done_;
    drain(lock, everything);
    // Full batches and flushes leave the deadline where it was.
    if (due) deadline = Clock::now() + config_.schedule_delay;
    if (flush_generation > flush_done_) {
      flush_done_ = flush_generation;
      flushed_.notify_all();
    }
    if (stopping_ && queued_ == 0) {
      flush_done_ = flush_requested_;
      flushed_.notify_all();
      return;
    }
  }
}

}  // namespace ploven::otel
