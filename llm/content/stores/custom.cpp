/*
 * Checks the required callbacks once in `build`, so `put`, `resolve` and `fetch_bytes` can call
 * theirs unconditionally, while `fetch_stream` and `remove` test for an empty callback and fall
 * back.
 */
#include "llm/content/stores/custom.h"

#include "platform/codec/text.h"

namespace ploven::llm::content {

std::shared_ptr<CustomContentStore> CustomContentStore::Builder::build() {
  if (!put_) throw ServiceError::request("CustomContentStore::builder: missing `put` callback");
  if (!resolve_) throw ServiceError::request("CustomContentStore::builder: missing `resolve` callback");
  if (!fetch_bytes_) throw ServiceError::request("CustomContentStore::builder: missing `fetch_bytes` callback");
  // The callbacks are moved out, so a builder makes one store and must be filled again before
  // another `build`.
  return std::make_shared<CustomContentStore>(Key{}, std::move(*this));
}

std::string CustomContentStore::debug() const {
  std::string out = "CustomContentStore { name: ";
  codec::append_debug_quoted(out, callbacks_.name_);
  out += ", .. }";
  return out;
}

rt::Task<ContentHandle> CustomContentStore::put(ContentBody body, ContentHint hint) {
  // Not a coroutine: the callback runs during this call, and what it throws directly arrives
  // before any task exists.
  return callbacks_.put_(std::move(body), std::move(hint));
}

rt::Task<ImageSource> CustomContentStore::resolve(ContentHandle handle) { return callbacks_.resolve_(std::move(handle)); }

rt::Task<std::vector<std::uint8_t>> CustomContentStore::fetch_bytes(ContentHandle handle) {
  return callbacks_.fetch_bytes_(std::move(handle));
}

rt::Task<ByteStream> CustomContentStore::fetch_stream(ContentHandle handle) {
  if (callbacks_.fetch_stream_) return callbacks_.fetch_stream_(std::move(handle));
  return ContentStore::fetch_stream(std::move(handle));
}

rt::Task<void> CustomContentStore::remove(ContentHandle handle) {
  if (callbacks_.delete_) return callbacks_.delete_(std::move(handle));
  // The handle is a parameter, not a capture, because the temporary lambda is gone before the
  // coroutine ends.
  return [](ContentHandle) -> rt::Task<void> { co_return; }(std::move(handle));
}

}  // namespace ploven::llm::content
