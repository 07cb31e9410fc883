#pragma once
// The channel that carries a stream from its generation thread to the reader: at most `capacity` items
// wait unread; the generation's `blocking_send` blocks its (blocking-pool) thread while the channel is
// full and fails once the reader is gone or the generation's token is cancelled, which is how a dropped
// stream stops its generation.

#include <cstddef>
#include <utility>

#include "local/chat/stream.h"
#include "local/llamacpp/chat.h"
#include "platform/runtime/bounded.h"

namespace ploven::local::llamacpp {

/// Sending end; copies are further senders, and the stream ends when the last one is gone.
using ChunkSender = rt::bounded::Sender<StreamItem>;

/// Receiving end: the items in order, then the end. Dropping it aborts the task that feeds it (see
/// `own_task`) and makes every sender's next send fail.
using ChunkReceiver = local::chat::StreamReceiver<StreamItem>;

/// A new channel holding at most `capacity` unread items.
inline std::pair<ChunkSender, ChunkReceiver> chunk_channel(std::size_t capacity) {
  return local::chat::stream_channel<StreamItem>(capacity);
}

}  // namespace ploven::local::llamacpp
