#pragma once
// Test helpers for content stores: byte streams over fixed items, draining a stream, and the display text
// of the ServiceError an operation throws.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/content/byte_stream.h"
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

/// The display text of the ServiceError `op` throws, or "(no error)".
template <class Op>
std::string error_text(Op op) {
  try {
    op();
  } catch (const ServiceError& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace ploven::llm::testing
