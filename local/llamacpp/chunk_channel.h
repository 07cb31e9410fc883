#pragma once
// The channel that carries a stream from its generation thread to the reader: at most `capacity` items
// wait unread; the generation's send blocks its (blocking-pool) thread while the channel is full and
// fails once the reader is gone, which is how a dropped stream stops its generation.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "local/llamacpp/chat.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"

namespace ploven::llamacpp {

namespace detail {

/// How many items wait unread, and whether the reader is gone. Thread-safe.
struct Credits {
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t unread = 0;
  bool reader_gone = false;
};

}  // namespace detail

/// Sending end; copies are further senders, and the stream ends when the last one is gone.
/// Thread-safe.
class ChunkSender {
 public:
  ChunkSender(rt::mpsc::Sender<StreamItem> sender, std::shared_ptr<detail::Credits> credits, std::size_t capacity)
      : sender_(std::move(sender)), credits_(std::move(credits)), capacity_(capacity) {}

  /// Queues `item`, blocking the calling thread while `capacity` items wait; false once the reader
  /// is gone or `cancel` is cancelled. Never on a runtime worker.
  bool send_blocking(StreamItem item, const rt::CancelToken& cancel = {}) const {
    {
      std::unique_lock lock(credits_->mutex);
      const auto ready = [&] { return credits_->reader_gone || credits_->unread < capacity_ || cancel.is_cancelled(); };
      if (!ready()) {
        // Wakes the wait below when the token is cancelled (under the lock, so the wake-up is not lost).
        // The registration is made and dropped without the lock: a cancellation holds the token's lock
        // while it takes this one.
        lock.unlock();
        std::optional<rt::CancelToken::Registration> wake(cancel.on_cancel([credits = credits_] {
          std::lock_guard held(credits->mutex);
          credits->freed.notify_all();
        }));
        lock.lock();
        credits_->freed.wait(lock, ready);
        lock.unlock();
        wake.reset();
        lock.lock();
      }
      if (credits_->reader_gone || cancel.is_cancelled()) return false;
      ++credits_->unread;
    }
    return sender_.send(std::move(item));
  }

  /// Queues `item` without waiting (for the one item of a failed start).
  bool send_now(StreamItem item) const {
    {
      std::lock_guard lock(credits_->mutex);
      if (credits_->reader_gone) return false;
      ++credits_->unread;
    }
    return sender_.send(std::move(item));
  }

 private:
  rt::mpsc::Sender<StreamItem> sender_;
  std::shared_ptr<detail::Credits> credits_;
  std::size_t capacity_;
};

/// Receiving end: the items in order, then the end. Used by one task at a time; dropping it makes
/// every sender's next send fail.
class ChunkReceiver {
 public:
  ChunkReceiver(rt::mpsc::Receiver<StreamItem> receiver, std::shared_ptr<detail::Credits> credits)
      : receiver_(std::move(receiver)), credits_(std::move(credits)) {}
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&&) noexcept = default;
  ~ChunkReceiver() {
    task_ = rt::AbortOnDrop();  // aborts the task that feeds this stream, if it has one
    if (!credits_) return;
    std::lock_guard lock(credits_->mutex);
    credits_->reader_gone = true;
    credits_->freed.notify_all();
  }

  /// Ties the task that feeds this stream to it: dropping the receiver aborts the task.
  void own_task(rt::AbortOnDrop task) noexcept { task_ = std::move(task); }

  /// The next item, or nullopt at the end.
  rt::Task<std::optional<StreamItem>> next() {
    std::optional<StreamItem> item = co_await receiver_.recv();
    if (item) {
      std::lock_guard lock(credits_->mutex);
      --credits_->unread;
      credits_->freed.notify_one();
    }
    co_return item;
  }

 private:
  rt::mpsc::Receiver<StreamItem> receiver_;
  std::shared_ptr<detail::Credits> credits_;
  rt::AbortOnDrop task_;
};

/// A new channel holding at most `capacity` unread items.
inline std::pair<ChunkSender, ChunkReceiver> chunk_channel(std::size_t capacity) {
  auto [sender, receiver] = rt::mpsc::unbounded<StreamItem>();
  auto credits = std::make_shared<detail::Credits>();
  return {ChunkSender(std::move(sender), credits, capacity), ChunkReceiver(std::move(receiver), credits)};
}

}  // namespace ploven::llamacpp
