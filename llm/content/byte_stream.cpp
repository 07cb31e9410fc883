/*
 * Pulls chunks from a source until it reports its end, whether that source is one buffer in memory
 * or a channel filled by a producer. next and try_next both record the end and drop the source, so
 * later pulls return without touching it. collect drains such a stream into a single buffer.
 */
#include "llm/content/byte_stream.h"

#include <algorithm>

namespace ploven::llm::content {

rt::Task<std::optional<StreamItem>> ByteStream::next() {
  if (ended_ || !source_) co_return std::nullopt;
  std::optional<StreamItem> item = co_await source_->next();
  if (!item) {
    ended_ = true;
    source_.reset();  // releases what the stream read from as soon as it ended
  }
  co_return item;
}

ByteStream::Polled ByteStream::try_next() {
  // With waits false, an unset item means the end; a default Polled would send the caller to next
  // instead.
  if (ended_ || !source_) return {false, std::nullopt};
  Polled polled = source_->try_next();
  // When waits is true the missing item is not the end, so the source must be kept for next.
  if (!polled.waits && !polled.item) {
    ended_ = true;
    source_.reset();
  }
  return polled;
}

namespace {

class SingleChunk final : public ByteStream::Source {
 public:
  explicit SingleChunk(std::vector<std::uint8_t> bytes) : chunk_(Chunk(std::move(bytes))) {}
  rt::Task<std::optional<StreamItem>> next() override {
    if (!chunk_) co_return std::nullopt;
    StreamItem item = std::move(*chunk_);
    // Moving from the value leaves the optional engaged, so without the reset the next pull would
    // yield a second chunk.
    chunk_.reset();
    co_return item;
  }
  std::optional<std::uint64_t> size_hint() const override {
    return chunk_ ? std::optional<std::uint64_t>(chunk_->size()) : std::nullopt;
  }

 private:
  std::optional<Chunk> chunk_;
};

class ReceiverSource final : public ByteStream::Source {
 public:
  ReceiverSource(StreamReceiver receiver, std::optional<std::uint64_t> size_hint)
      : receiver_(std::move(receiver)), size_hint_(size_hint) {}
  rt::Task<std::optional<StreamItem>> next() override { return receiver_.recv(); }
  std::optional<std::uint64_t> size_hint() const override { return size_hint_; }

 private:
  StreamReceiver receiver_;
  std::optional<std::uint64_t> size_hint_;
};

}  // namespace

ByteStream single_chunk_stream(std::vector<std::uint8_t> bytes) {
  return ByteStream(std::make_unique<SingleChunk>(std::move(bytes)));
}

rt::Task<std::vector<std::uint8_t>> collect(ByteStream stream, std::optional<std::uint64_t> size_hint) {
  std::vector<std::uint8_t> out;
  // A hint of 1 GiB reserves 64 MiB, and no hint reserves nothing.
  out.reserve(static_cast<std::size_t>(std::min(size_hint.value_or(0), kMaxReserve)));
  for (;;) {
    std::optional<StreamItem> item = co_await stream.next();
    if (!item) break;
    // The bytes gathered so far are discarded with the throw.
    if (auto* error = std::get_if<ServiceError>(&*item)) throw *error;
    const Chunk& chunk = std::get<Chunk>(*item);
    out.insert(out.end(), chunk.data(), chunk.data() + chunk.size());
  }
  co_return out;
}

rt::Task<bool> StreamSender::send(StreamItem item) { co_return co_await sender_.send(std::move(item)); }

std::pair<StreamSender, StreamReceiver> stream_channel() {
  auto [tx, rx] = rt::bounded::channel<StreamItem>(kStreamChannelCapacity);
  return {StreamSender(std::move(tx)), StreamReceiver(std::move(rx))};
}

ByteStream receiver_stream(StreamReceiver receiver, std::optional<std::uint64_t> size_hint) {
  // The hint is passed on as given and does not limit what the channel delivers.
  return ByteStream(std::make_unique<ReceiverSource>(std::move(receiver), size_hint));
}

}  // namespace ploven::llm::content
