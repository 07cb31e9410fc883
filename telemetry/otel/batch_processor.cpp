#include "telemetry/otel/batch_processor.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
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
  config.max_export_batch_size = std::min(config.max_export_batch_size, config.max_queue_size);
  return config;
}

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, Resource resource, BatchConfig config)
    : exporter_(std::move(exporter)), resource_(std::move(resource)), config_(config) {
  queue_.reserve(config_.max_export_batch_size);
  worker_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { shutdown(); }

void BatchSpanProcessor::on_end(SpanData span) {
  std::unique_lock lock(mutex_);
  if (stopping_ || queue_.size() >= config_.max_queue_size) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  const bool batch_ready = queue_.size() == config_.max_export_batch_size;
  lock.unlock();
  if (batch_ready) wake_worker_.notify_one();
}

bool BatchSpanProcessor::force_flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!worker_.joinable()) return true;
  const std::uint64_t generation = ++flush_requested_;
  wake_worker_.notify_one();
  return flushed_.wait_for(lock, timeout, [&] { return flush_done_ >= generation; });
}

void BatchSpanProcessor::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_worker_.notify_one();
  if (worker_.joinable()) worker_.join();
  if (const std::uint64_t dropped = dropped_spans(); dropped > 0) {
    PLOVEN_EVENT(tracing::Level::Warn, "ploven_telemetry::exporters::otlp",
                 "OpenTelemetry spans were dropped: the batch queue was full", {"dropped", dropped});
  }
}

std::uint64_t BatchSpanProcessor::dropped_spans() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// The whole queue is taken at once (its storage replaced by a fresh reservation made here, on the worker)
// and sent in batches of at most the batch size.
void BatchSpanProcessor::drain(std::unique_lock<std::mutex>& lock, bool everything) {
  while (!queue_.empty() && (everything || queue_.size() >= config_.max_export_batch_size)) {
    std::vector<SpanData> taken;
    taken.reserve(config_.max_export_batch_size);
    std::swap(taken, queue_);
    lock.unlock();
    const std::span<const SpanData> all(taken);
    for (std::size_t at = 0; at < all.size(); at += config_.max_export_batch_size) {
      exporter_->export_batch(ExportBatch{resource_, all.subspan(at, std::min(config_.max_export_batch_size, all.size() - at))},
                              config_.export_timeout);
    }
    taken.clear();  // freed here, not under the lock
    lock.lock();
  }
}

void BatchSpanProcessor::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + config_.schedule_delay;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_worker_.wait_until(lock, deadline, [&] {
      return stopping_ || flush_requested_ > flush_done_ || queue_.size() >= config_.max_export_batch_size;
    });
    const std::uint64_t flush_generation = flush_requested_;
    const bool due = Clock::now() >= deadline;
    const bool everything = due || stopping_ || flush_generation > flush_done_;
    drain(lock, everything);
    if (due) deadline = Clock::now() + config_.schedule_delay;
    if (flush_generation > flush_done_) {
      flush_done_ = flush_generation;
      flushed_.notify_all();
    }
    if (stopping_ && queue_.empty()) {
      flush_done_ = flush_requested_;
      flushed_.notify_all();
      return;
    }
  }
}

}  // namespace ploven::otel
