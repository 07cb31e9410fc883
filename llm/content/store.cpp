/*
 * Supplies the base class's fallback `metadata` and `fetch_stream`, built on the concrete store's
 * `resolve` and `fetch_bytes`, plus helpers for new ids and internal errors.
 */
#include "llm/content/store.h"

#include "platform/codec/uuid.h"

namespace ploven::llm::content {

rt::Task<ContentMetadata> ContentStore::metadata(ContentHandle handle) {
  // The source is dropped: awaiting it makes a handle that `resolve` rejects throw here.
  co_await resolve(handle);
  co_return ContentMetadata{handle.kind, std::move(handle.mime_type), handle.byte_size, std::move(handle.display_name)};
}

rt::Task<ByteStream> ContentStore::fetch_stream(ContentHandle handle) {
  std::vector<std::uint8_t> bytes = co_await fetch_bytes(std::move(handle));
  co_return single_chunk_stream(std::move(bytes));
}

std::string new_content_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  const codec::Uuid uuid = codec::Uuid::new_v4();
  std::string id = "ploven_";
  // High digit first: byte 0xA7 appends "a7".
  for (std::size_t i = 0; i < 8; ++i) {
    id.push_back(kHex[uuid.bytes()[i] >> 4]);
    id.push_back(kHex[uuid.bytes()[i] & 0x0F]);
  }
  return id;
}

ServiceError internal_error(std::string_view text) { return ServiceError::request("internal: " + std::string(text)); }

}  // namespace ploven::llm::content
