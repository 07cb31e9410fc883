#pragma once
// The channel that carries a stream from its generation thread to the reader: at most `capacity` items
// wait unread; the generation's `blocking_send` blocks its (blocking-pool) thread while the channel is
// full and fails once the reader is gone or the generation's token is cancelled, which is how a dropped
// stream stops its generation.

#include <cstddef>
#include <optional>
#include <utility>

#include "local/llamacpp/chat.h"
#include "platform/runtime/bounded.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"

namespace ploven::llamacpp {

/// Sending end; copies are further senders, and the stream ends when the last one is gone.
using ChunkSender = rt::bounded::Sender<StreamItem>;

/// Receiving end: the items in order, then the end. Used by one task at a time; dropping it aborts the
/// task that feeds it and makes every sender's next send fail.
class ChunkReceiver {
 public:
  explicit ChunkReceiver(rt::bounded::Receiver<StreamItem> receiver) : receiver_(std::move(receiver)) {}
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&&) noexcept = default;

  /// Ties the task that feeds this stream to it: dropping the receiver aborts the task.
  void own_task(rt::AbortOnDrop task) noexcept { task_ = std::move(task); }

  /// The next item, or nullopt at the end.
  rt::Task<std::optional<StreamItem>> next() { return receiver_.recv(); }

 private:
  rt::bounded::Receiver<StreamItem> receiver_;
  rt::AbortOnDrop task_;  // declared last: the task is aborted before the channel learns the reader went
};

/// A new channel holding at most `capacity` unread items.
inline std::pair<ChunkSender, ChunkReceiver> chunk_channel(std::size_t capacity) {
  auto [sender, receiver] = rt::bounded::channel<StreamItem>(capacity);
  return {std::move(sender), ChunkReceiver(std::move(receiver))};
}

}  // namespace ploven::llamacpp
