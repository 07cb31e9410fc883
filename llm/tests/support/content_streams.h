#pragma once
// Test helpers for content stores: byte streams over fixed items, draining a stream, a blocking put, a PNG
// header to store (and, from service_error.h, the error an operation throws).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/content/byte_stream.h"
#include "llm/content/store.h"
#include "llm/tests/support/service_error.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm::testing {

/// A stream over the given items.
class ItemsSource final : public content::ByteStream::Source {
 public:
  explicit ItemsSource(std::vector<content::StreamItem> items) : items_(std::move(items)) {}
  rt::Task<std::optional<content::StreamItem>> next() override {
    if (next_ == items_.size()) co_return std::nullopt;
    co_return items_[next_++];
  }

 private:
  std::vector<content::StreamItem> items_;
  std::size_t next_ = 0;
};

inline content::ByteStream stream_of(std::vector<content::StreamItem> items) {
  return content::ByteStream(std::make_unique<ItemsSource>(std::move(items)));
}

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

/// The start of a PNG file: what the stores sniff as an image.
inline const Bytes kPng = bytes_of(std::string_view("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16));

/// The chunks of a stream; an error item is thrown.
inline std::vector<Bytes> drain_chunks(content::ByteStream stream) {
  return rt::block_on([](content::ByteStream s) -> rt::Task<std::vector<Bytes>> {
    std::vector<Bytes> out;
    while (auto item = co_await s.next()) {
      if (auto* error = std::get_if<ServiceError>(&*item)) throw *error;
      const content::Chunk& c = std::get<content::Chunk>(*item);
      out.emplace_back(c.data(), c.data() + c.size());
    }
    co_return out;
  }(std::move(stream)));
}

/// The bytes of a stream, joined; an error item is thrown.
inline Bytes drain(content::ByteStream stream) {
  Bytes out;
  for (const Bytes& chunk : drain_chunks(std::move(stream))) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

inline ContentHandle put(content::ContentStore& store, content::ContentBody body,
                         content::ContentHint hint = {}) {
  return rt::block_on(store.put(std::move(body), std::move(hint)));
}

}  // namespace ploven::llm::testing
