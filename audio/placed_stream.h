#pragma once
// The receiving end of a producer's stream over a bounded channel with a fixed number of places: the
// producer's send waits for a free place, and each item taken here frees one. Dropping the stream fails
// the producer's waiting and later sends, which ends it. An item is a value, or the error that ends the
// stream.

#include <optional>
#include <utility>
#include <variant>

#include "audio/backend.h"
#include "platform/runtime/bounded.h"

namespace ploven::audio {

template <class T, class Error>
class PlacedStream : public AsyncStream<T> {
 public:
  using Item = std::variant<T, Error>;

  explicit PlacedStream(rt::bounded::Receiver<Item> receiver) : receiver_(std::move(receiver)) {}

  rt::Task<std::optional<T>> next() override {
    if (ended_) co_return std::nullopt;
    std::optional<Item> item = co_await receiver_.recv();
    if (!item) {
      ended_ = true;
      co_return std::nullopt;
    }
    if (auto* error = std::get_if<Error>(&*item)) {
      ended_ = true;
      throw *error;
    }
    co_return std::get<T>(std::move(*item));
  }

 private:
  rt::bounded::Receiver<Item> receiver_;
  bool ended_ = false;
};

}  // namespace ploven::audio
