/*
 * Turns each kind of content body into a Record under a fresh id and answers later calls from a
 * map of those records. `put` fills in what the hint leaves open, stores the record as its last
 * step and returns a handle with the same id, so a stream that fails midway leaves nothing behind.
 * `resolve` works on a copy taken by `lookup`, while `fetch_bytes` and `metadata` read the record
 * in place. `lock_` guards the map, and no method awaits while holding it.
 */
#include "llm/content/stores/in_memory.h"

#include "llm/content/detect.h"
#include "platform/codec/base64.h"
#include "platform/codec/text.h"

namespace ploven::llm::content {

namespace {

// Shared by the Bytes and Stream bodies. It moves the MIME type out of `hint` but leaves the
// display name there, because `put` still takes that for every kind of body.
InMemoryContentStore::Record from_bytes(std::vector<std::uint8_t> data, ContentHint& hint) {
  InMemoryContentStore::Record record;
  std::optional<std::string> detected_mime;
  ContentKind kind = ContentKind::Other;
  // With a kind hint no detection runs, so the MIME type then stays empty unless the hint gives
  // one.
  if (!hint.kind_hint) {
    detect::Detected detected =
        detect::detect_kind_and_mime(std::span<const std::uint8_t>(data), hint.mime_type, hint.display_name);
    kind = detected.kind;
    detected_mime = std::move(detected.mime);
  }
  record.kind = hint.kind_hint.value_or(kind);
  record.mime_type = hint.mime_type ? std::move(hint.mime_type) : std::move(detected_mime);
  // Must come before the next line, which moves `data` away and would leave a size of 0. The real
  // count is used even when the hint gives another size.
  record.byte_size = data.size();
  record.body = InMemoryContentStore::Inline{std::move(data)};
  return record;
}

}  // namespace

// Gives only the number of records, so no content or ids appear in the text.
std::string InMemoryContentStore::debug() const {
  std::lock_guard guard(lock_);
  return "InMemoryContentStore { inner: Mutex { data: {" + std::to_string(records_.size()) + " records} } }";
}

rt::Task<ContentHandle> InMemoryContentStore::put(ContentBody body, ContentHint hint) {
  std::string id = new_content_id();
  Record record;
  switch (body.kind()) {
    case ContentBody::Kind::Bytes:
      record = from_bytes(std::move(std::get<ContentBody::Bytes>(body.value).data), hint);
      break;
    case ContentBody::Kind::Stream: {
      auto& stream = std::get<ContentBody::Stream>(body.value);
      // The stream is read to its end here, before the lock is taken, so a slow source does not
      // hold up other calls.
      record = from_bytes(co_await collect(std::move(stream.stream), stream.size_hint), hint);
      break;
    }
    case ContentBody::Kind::Url: {
      auto& url = std::get<ContentBody::Url>(body.value);
      // There are no bytes to look at, so the kind is judged from the MIME hint and the URL's
      // text, passed in place of a file name. A detected MIME type is not kept: the record has one
      // only if the hint did.
      record.kind = hint.kind_hint ? *hint.kind_hint
                                   : detect::detect_kind_and_mime(std::nullopt, hint.mime_type, url.url).kind;
      record.mime_type = std::move(hint.mime_type);
      record.byte_size = hint.byte_size;
      record.body = source::Url{std::move(url.url)};
      break;
    }
    case ContentBody::Kind::LocalPath: {
      auto& local = std::get<ContentBody::LocalPath>(body.value);
      std::optional<std::string> name;
      const std::string file_name = local.path.filename().native();
      // The file name serves detection only, and only when it is valid UTF-8; it does not become
      // the display name, which comes from the hint alone.
      if (!file_name.empty() && codec::is_valid_utf8(file_name)) name = file_name;
      detect::Detected detected = detect::detect_kind_and_mime(std::nullopt, hint.mime_type, name);
      record.kind = hint.kind_hint.value_or(detected.kind);
      record.mime_type = hint.mime_type ? std::move(hint.mime_type) : std::move(detected.mime);
      // The file is not opened or measured, so the size is whatever the hint says, or empty.
      record.byte_size = hint.byte_size;
      record.body = source::File{local.path.native()};
      break;
    }
    case ContentBody::Kind::ProviderFile: {
      auto& file = std::get<ContentBody::ProviderFile>(body.value);
      record.kind = hint.kind_hint.value_or(ContentKind::Other);
      record.mime_type = std::move(hint.mime_type);
      record.byte_size = hint.byte_size;
      record.body = source::ProviderFile{file.provider, std::move(file.id)};
      break;
    }
  }
  record.display_name = std::move(hint.display_name);
  // Copies the fields, since the record itself is moved into the map just below.
  ContentHandle handle{id, record.kind, record.mime_type, record.byte_size, record.display_name};
  {
    std::lock_guard guard(lock_);
    records_.insert_or_assign(std::move(id), std::move(record));
  }
  co_return handle;
}

// Returns a copy, so the caller can use it after the lock is released, even if the entry is
// removed meanwhile. An unknown id throws.
InMemoryContentStore::Record InMemoryContentStore::lookup(const std::string& id) const {
  std::lock_guard guard(lock_);
  auto found = records_.find(id);
  if (found == records_.end()) throw internal_error("InMemoryContentStore: handle '" + id + "' not found");
  return found->second;
}

rt::Task<ImageSource> InMemoryContentStore::resolve(ContentHandle handle) {
  Record record = lookup(handle.id);
  // Takes the alternatives by non-const reference to move their strings out. That is harmless to
  // the store because `record` is this call's own copy.
  struct ToSource {
    ImageSource operator()(Inline& inline_bytes) const {
      // Base64 gives 4 characters for each 3 bytes, padded at the end: 4 bytes become 8
      // characters.
      return ImageSource::base64(codec::base64_encode(std::span<const std::uint8_t>(inline_bytes.bytes)));
    }
    ImageSource operator()(source::Url& url) const { return {std::move(url)}; }
    ImageSource operator()(source::File& file) const { return {std::move(file)}; }
    ImageSource operator()(source::ProviderFile& file) const { return {std::move(file)}; }
  };
  co_return std::visit(ToSource{}, record.body);
}

rt::Task<std::vector<std::uint8_t>> InMemoryContentStore::fetch_bytes(ContentHandle handle) {
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard guard(lock_);
    auto found = records_.find(handle.id);
    if (found == records_.end()) throw internal_error("InMemoryContentStore: handle '" + handle.id + "' not found");
    // Checked in place and not through `lookup`, so only the bytes are copied, and nothing at all
    // when the record is a mere reference. The copy is made under the lock because `remove` could
    // otherwise free the bytes during it.
    const auto* inline_bytes = std::get_if<Inline>(&found->second.body);
    if (inline_bytes == nullptr) {
      throw ServiceError::unsupported(
          "InMemoryContentStore::fetch_bytes only supports inline-bytes records; use a store that knows how to "
          "materialize URL / file / provider-file refs");
    }
    bytes = inline_bytes->bytes;
  }
  co_return bytes;
}

rt::Task<ContentMetadata> InMemoryContentStore::metadata(ContentHandle handle) {
  std::lock_guard guard(lock_);
  auto found = records_.find(handle.id);
  if (found == records_.end()) throw internal_error("InMemoryContentStore: handle '" + handle.id + "' not found");
  const Record& record = found->second;
  co_return ContentMetadata{record.kind, record.mime_type, record.byte_size, record.display_name};
}

rt::Task<void> InMemoryContentStore::remove(ContentHandle handle) {
  std::lock_guard guard(lock_);
  // Erasing an unknown id does nothing, so a second removal succeeds.
  records_.erase(handle.id);
  co_return;
}

}  // namespace ploven::llm::content
