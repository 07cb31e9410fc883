#pragma once
// Byte streams: the chunk (an immutable, cheaply shared byte buffer or a slice of one), the owned
// asynchronous `ByteStream` whose items are chunks or errors, the bounded channel that decouples a
// producer task from a consumer, and the helpers every store shares. A ByteStream is used by one task at
// a time and may move between threads; dropping it releases what it reads from.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "platform/runtime/bounded.h"
#include "platform/runtime/task.h"

namespace ploven::llm::content {

/// An immutable byte buffer shared by reference: copies are cheap and share the bytes.
class Chunk {
 public:
  Chunk() = default;
  explicit Chunk(std::vector<std::uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = owner->data();
    size_ = owner->size();
    owner_ = std::move(owner);
  }
  /// `size` bytes of `owner` from `offset`.
  Chunk(std::shared_ptr<const std::vector<std::uint8_t>> owner, std::size_t offset, std::size_t size)
      : data_(owner->data() + offset), size_(size), owner_(std::move(owner)) {}
  /// `bytes` that `owner` keeps alive and unchanged for as long as it lives (a buffer of any kind,
  /// for instance one another layer made, which it can recognise again through `owner()`).
  Chunk(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : data_(bytes.data()), size_(bytes.size()), owner_(std::move(owner)) {}

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  /// What keeps the bytes alive.
  const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const void> owner_;
};

/// One item of a stream: a chunk, or the error that ends it.
using StreamItem = std::variant<Chunk, ServiceError>;

/// An owned asynchronous stream of chunks and errors; its end is the content's end. Move-only; one task
/// pulls at a time.
class ByteStream {
 public:
  /// What `try_next` gave: the next item (unset at the end) when it was at hand, else `waits`, and then
  /// `next` gets it.
  struct Polled {
    bool waits = true;
    std::optional<StreamItem> item;
  };

  /// What a stream reads from. Neither `next` nor `try_next` is called again after one gave the end.
  class Source {
   public:
    virtual ~Source() = default;
    /// The next item, or nullopt at the end.
    virtual rt::Task<std::optional<StreamItem>> next() = 0;
    /// The next item if it is at hand without waiting, for a reader that would rather not start a task
    /// for it. By default it never is.
    virtual Polled try_next() { return {}; }
    virtual std::optional<std::uint64_t> size_hint() const { return std::nullopt; }
  };

  /// A stream that ends at once.
  ByteStream() = default;
  explicit ByteStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}
  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;

  /// The next item, or nullopt at the end (and on every pull after it).
  rt::Task<std::optional<StreamItem>> next();
  /// The next item (or the end) if the source has it at hand without waiting; else `waits`.
  Polled try_next();
  std::optional<std::uint64_t> size_hint() const { return source_ ? source_->size_hint() : std::nullopt; }

 private:
  std::unique_ptr<Source> source_;
  bool ended_ = false;
};

/// A stream of one chunk holding `bytes` (an empty one included), then the end.
ByteStream single_chunk_stream(std::vector<std::uint8_t> bytes);

/// The most that is reserved up front from a size someone announced; a buffer grows past it as bytes
/// actually arrive.
inline constexpr std::uint64_t kMaxReserve = 64ull << 20;

/// Collects a stream into one buffer, reserving min(size_hint, kMaxReserve) first. The first error item
/// is thrown unchanged.
rt::Task<std::vector<std::uint8_t>> collect(ByteStream stream, std::optional<std::uint64_t> size_hint);

// ---- the bounded stream channel ----

/// How many items wait in a stream channel at most.
inline constexpr std::size_t kStreamChannelCapacity = 4;

/// The producing end of a bounded stream channel. Dropping it ends the stream after the queued items.
class StreamSender {
 public:
  explicit StreamSender(rt::bounded::Sender<StreamItem> sender) : sender_(std::move(sender)) {}
  /// Waits while the channel is full; false when the receiving end is gone (the item is dropped).
  rt::Task<bool> send(StreamItem item);
  /// Whether a send would not wait now (room, or the receiving end is gone).
  bool has_room() const { return room() > 0 || sender_.is_closed(); }
  /// How many items the channel has room for now.
  std::size_t room() const { return sender_.room(); }
  /// `room()` for any thread and any time, also after this end is gone.
  std::function<std::size_t()> room_probe() const { return sender_.room_probe(); }

 private:
  rt::bounded::Sender<StreamItem> sender_;
};

/// The consuming end. Dropping it makes the producer's next send fail.
class StreamReceiver {
 public:
  explicit StreamReceiver(rt::bounded::Receiver<StreamItem> receiver) : receiver_(std::move(receiver)) {}
  /// The next item, or nullopt once the sender is gone and the queue is empty.
  rt::Task<std::optional<StreamItem>> recv() { return receiver_.recv(); }
  /// The next item if one is queued now.
  std::optional<StreamItem> try_recv() { return receiver_.try_recv(); }
  /// True when nothing more can arrive and nothing is queued.
  bool is_finished() const { return receiver_.is_closed() && receiver_.size() == 0; }

 private:
  rt::bounded::Receiver<StreamItem> receiver_;
};

/// A new bounded channel of capacity kStreamChannelCapacity.
std::pair<StreamSender, StreamReceiver> stream_channel();

/// A stream over the channel's items, ending when the channel reports its end.
ByteStream receiver_stream(StreamReceiver receiver, std::optional<std::uint64_t> size_hint = std::nullopt);

}  // namespace ploven::llm::content
