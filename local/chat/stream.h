#pragma once
// The stream of one generation, from the work that makes its items to the reader: a bounded channel
// whose receiving end owns the work. Dropping the receiver cancels the work's token (a generation polls
// it, and its blocking sends fail on it) and aborts the task that feeds the channel, so a dropped stream
// stops its generation and frees the engine.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/bounded.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"

namespace ploven::local::chat {

/// Receiving end: the items in order, then the end (nullopt once every sender is gone). Used by one
/// task at a time.
template <class Item>
class StreamReceiver {
 public:
  StreamReceiver(rt::bounded::Receiver<Item> receiver, rt::CancelToken cancel)
      : receiver_(std::move(receiver)), cancel_(std::move(cancel)) {}
  StreamReceiver(StreamReceiver&&) noexcept = default;
  /// Drops the stream this receiver held (as its destruction would), then takes over `other`'s.
  StreamReceiver& operator=(StreamReceiver&& other) noexcept {
    if (this == &other) return *this;
    std::destroy_at(this);
    return *std::construct_at(this, std::move(other));
  }
  // Members go in reverse order after this: the task is aborted before the channel learns the reader went.
  ~StreamReceiver() { drop(); }

  /// Ties the task that feeds this stream to it: dropping the receiver aborts the task.
  void own_task(rt::AbortOnDrop task) noexcept { task_ = std::move(task); }

  /// The feeding work's token, cancelled when the receiver goes.
  const rt::CancelToken& cancel_token() const noexcept { return cancel_; }

  /// The next item, or nullopt at the end.
  rt::Task<std::optional<Item>> next() { return receiver_.recv(); }

 private:
  void drop() noexcept {
    // A moved-from receiver has no channel, and its token belongs to the one it went to.
    if (receiver_.valid()) cancel_.cancel();
  }

  rt::bounded::Receiver<Item> receiver_;
  rt::CancelToken cancel_;
  rt::AbortOnDrop task_;  // declared last: aborted first
};

/// A new stream holding at most `capacity` unread items, under a fresh token. Copies of the sender are
/// further senders; the stream ends when the last one is gone.
template <class Item>
std::pair<rt::bounded::Sender<Item>, StreamReceiver<Item>> stream_channel(std::size_t capacity) {
  auto [sender, receiver] = rt::bounded::channel<Item>(capacity);
  return {std::move(sender), StreamReceiver<Item>(std::move(receiver), rt::CancelToken())};
}

}  // namespace ploven::local::chat
