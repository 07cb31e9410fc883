#pragma once
// The receiving end of a producer's stream over a channel with a fixed number of places: the producer
// takes a place for each item it sends, and each item taken here gives one back. Dropping the stream
// closes the places, which ends the producer at its next send. An item is a value, or the error that
// ends the stream.

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "audio/backend.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/semaphore.h"

namespace ploven::audio {

template <class T, class Error>
class PlacedStream : public AsyncStream<T> {
 public:
  using Item = std::variant<T, Error>;

  PlacedStream(rt::mpsc::Receiver<Item> receiver, std::shared_ptr<rt::Semaphore> places)
      : receiver_(std::move(receiver)), places_(std::move(places)) {}
  ~PlacedStream() override { places_->close(); }

  rt::Task<std::optional<T>> next() override {
    if (ended_) co_return std::nullopt;
    std::optional<Item> item = co_await receiver_.recv();
    if (!item) {
      ended_ = true;
      co_return std::nullopt;
    }
    places_->add_permits(1);
    if (auto* error = std::get_if<Error>(&*item)) {
      ended_ = true;
      throw *error;
    }
    co_return std::get<T>(std::move(*item));
  }

 private:
  rt::mpsc::Receiver<Item> receiver_;
  std::shared_ptr<rt::Semaphore> places_;
  bool ended_ = false;
};

}  // namespace ploven::audio
