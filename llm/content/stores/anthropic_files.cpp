// The Anthropic Files API store (AnthropicFilesStore).

#include "llm/content/stores/file_services.h"

#include "llm/content/detect.h"
#include "llm/content/stores/file_service_support.h"
#include "llm/content/stores/remote.h"
#include "llm/content/stores/wire.h"
#include "llm/providers/hosted/http_errors.h"
#include "platform/codec/record.h"
#include "platform/codec/text.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm::content {

using namespace file_service;

namespace {

struct AnthropicFile {
  std::string id;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size_bytes;
};
// The function-local static is built once, on the first call, and later calls return a reference
// to that same object. Only `id` is listed without `Presence::Defaulted`; the other three are
// optionals that the handle can fill from elsewhere.
inline const auto& record_spec(std::type_identity<AnthropicFile>) {
  using codec::Presence;
  static const auto spec = codec::record<AnthropicFile>(
      "struct UploadResponse", codec::field("id", &AnthropicFile::id),
      codec::field("filename", &AnthropicFile::filename, Presence::Defaulted),
      codec::field("mime_type", &AnthropicFile::mime_type, Presence::Defaulted),
      codec::field("size_bytes", &AnthropicFile::size_bytes, Presence::Defaulted));
  return spec;
}

}  // namespace

// Defined here rather than in the header because it holds AnthropicFile, which lives in this
// unnamed namespace.
struct AnthropicFilesStore::Uploaded {
  AnthropicFile file;
};

AnthropicFilesStore::AnthropicFilesStore(std::string api_key, std::optional<std::string> base_url,
                                         std::shared_ptr<http::HttpClient> client)
    : FileServiceStore(std::move(api_key), std::move(base_url), kDefaultBaseUrl, std::move(client)) {}

std::string AnthropicFilesStore::debug() const {
  return "AnthropicFilesStore { base_url: " + codec::debug_quoted(base_url_) +
         ", beta_header: " + codec::debug_quoted(beta_header_) + ", api_key: \"<redacted>\", .. }";
}

// Returned by value, so `upload_file` can append its Content-Type without affecting other
// requests.
http::HttpHeaders AnthropicFilesStore::headers() const {
  return {{"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}, {"anthropic-beta", beta_header_}};
}

// The result is a copy made while the lock is held, so it stays valid when another task replaces
// or erases the entry. An unknown id throws, which every caller but `remove` passes on.
std::string AnthropicFilesStore::lookup(const std::string& id) const {
  std::lock_guard guard(lock_);
  auto found = index_.find(id);
  if (found == index_.end()) throw internal_error("AnthropicFilesStore: handle '" + id + "' not found");
  return found->second;
}

// Maps a handle id to the provider's file id; an id already present gets the new file id.
void AnthropicFilesStore::insert(std::string id, std::string file_id) {
  std::lock_guard guard(lock_);
  index_.insert_or_assign(std::move(id), std::move(file_id));
}

// The plain URL is what `remove` deletes; both fetches append "/content" to it.
std::string AnthropicFilesStore::file_url(const std::string& file_id) const {
  return endpoint("/files/" + wire::path_segment(file_id));
}

// Builds the multipart body in memory, posts it and parses the reply. It does not touch the index:
// callers must `insert` the returned file id under a handle id themselves, or the file cannot be
// reached through this store.
rt::Task<AnthropicFilesStore::Uploaded> AnthropicFilesStore::upload_file(std::vector<std::uint8_t> data,
                                                                         std::string file_name,
                                                                         std::optional<std::string> mime) {
  // The same boundary must separate the parts in the body and appear in the Content-Type header,
  // since the receiver splits the body by the header's value.
  const std::string boundary = wire::anthropic_multipart_boundary();
  std::vector<std::uint8_t> body = wire::anthropic_multipart_body(
      boundary, "file", file_name, mime.value_or("application/octet-stream"), data);
  data = {};
  const std::string url = endpoint("/files");
  http::HttpHeaders all = headers();
  all.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  http::HttpRequest request{http::HttpMethod::Post, url, std::move(all), as_string(body)};
  body = {};
  http::HttpResponse reply = co_await client_->send(std::move(request));
  // Checked before parsing, so an error reply is reported with its status and body instead of as a
  // malformed upload reply.
  if (!is_success(reply.status)) {
    throw providers::provider_http_error("anthropic_files", url, reply.status, reply.headers, reply.body);
  }
  co_return Uploaded{read_reply<AnthropicFile>(reply.body)};
}

rt::Task<ContentHandle> AnthropicFilesStore::upload(std::vector<std::uint8_t> data, ContentHint hint) {
  // Has to run before `data` is moved into the upload, because detection looks at the bytes.
  auto [kind, mime] = hinted_kind_and_mime(data, hint);
  Uploaded uploaded = co_await upload_file(std::move(data), hint.display_name.value_or("upload.bin"), mime);
  // The handle id is made and indexed after the upload succeeded, so a failed upload leaves no
  // entry behind.
  std::string id = new_content_id();
  insert(id, uploaded.file.id);
  // The service's MIME type and size win over the local ones, but the caller's display name wins
  // over the service's filename. With a hinted size of 10 and a reported size of 12 the handle
  // says 12. The kind is not revised when the reported MIME type differs.
  co_return ContentHandle{std::move(id), kind, uploaded.file.mime_type ? uploaded.file.mime_type : mime,
                          uploaded.file.size_bytes ? uploaded.file.size_bytes : hint.byte_size,
                          hint.display_name ? hint.display_name : uploaded.file.filename};
}

// Bytes and Stream bodies end in `upload`. A LocalPath body calls `upload_file` directly because
// its type is detected from the path, and a ProviderFile body is only indexed, without a request.
rt::Task<ContentHandle> AnthropicFilesStore::put(ContentBody body, ContentHint hint) {
  switch (body.kind()) {
    case ContentBody::Kind::Bytes:
      co_return co_await upload(std::move(std::get<ContentBody::Bytes>(body.value).data), std::move(hint));
    case ContentBody::Kind::LocalPath: {
      std::filesystem::path path = std::move(std::get<ContentBody::LocalPath>(body.value).path);
      std::vector<std::uint8_t> data =
          co_await remote::read_local_file(path, "AnthropicFilesStore", "failed to read");
      // Detection from a path is run as a blocking job. The lambda copies `path`, which is needed
      // again below for the display name.
      auto job = rt::spawn_blocking([path] { return detect::detect_from_path(path); });
      detect::Detected detected = co_await job;
      // Each hint overrides its own detected value independently. With a kind hint and no MIME
      // hint the detected MIME type is still used here, whereas `hinted_kind_and_mime` would leave
      // it empty.
      const ContentKind kind = hint.kind_hint.value_or(detected.kind);
      std::optional<std::string> mime = hint.mime_type ? hint.mime_type : detected.mime;
      std::optional<std::string> display_name = wire::display_name_or_file_name(hint.display_name, path);
      Uploaded uploaded = co_await upload_file(std::move(data), display_name.value_or("upload.bin"), mime);
      std::string id = new_content_id();
      insert(id, uploaded.file.id);
      co_return ContentHandle{std::move(id), kind, uploaded.file.mime_type ? uploaded.file.mime_type : mime,
                              uploaded.file.size_bytes ? uploaded.file.size_bytes : hint.byte_size,
                              display_name ? display_name : uploaded.file.filename};
    }
    case ContentBody::Kind::Url:
      throw ServiceError::unsupported(
          "AnthropicFilesStore: URL bodies are not supported. Fetch the bytes first and call "
          "put(ContentBody::Bytes(..)) instead.");
    case ContentBody::Kind::ProviderFile: {
      auto& file = std::get<ContentBody::ProviderFile>(body.value);
      // `resolve` labels every indexed id as an Anthropic file, so an id of another provider must
      // not get into the index.
      if (file.provider != ProviderId::Anthropic) {
        throw ServiceError::unsupported("AnthropicFilesStore: ProviderFile body must reference ProviderId::Anthropic, got " +
                                       unsupported_provider(file.provider) +
                                       ". Re-upload via the matching provider's store, or fetch the bytes and pass "
                                       "them directly.");
      }
      // The existing file gets a handle id of its own, so fetching and resolving treat it like an
      // uploaded one. That includes `remove`, which deletes the file at the provider.
      std::string id = new_content_id();
      insert(id, std::move(file.id));
      co_return provider_file_handle(std::move(id), std::move(hint));
    }
    case ContentBody::Kind::Stream: {
      auto& stream = std::get<ContentBody::Stream>(body.value);
      // The stream is gathered into memory in full first, since the multipart body is built from
      // complete bytes.
      std::vector<std::uint8_t> data = co_await collect(std::move(stream.stream), stream.size_hint);
      co_return co_await upload(std::move(data), std::move(hint));
    }
  }
  // Reached when the kind matches no case, for instance when the variant is valueless: its index
  // is then `std::variant_npos`, which narrows to 255.
  throw ServiceError::unsupported("AnthropicFilesStore: unknown body");
}

// Answers from the index without a request; the source carries the provider's file id, not the
// handle's id.
rt::Task<ImageSource> AnthropicFilesStore::resolve(ContentHandle handle) {
  co_return ImageSource{source::ProviderFile{ProviderId::Anthropic, lookup(handle.id)}};
}

rt::Task<std::vector<std::uint8_t>> AnthropicFilesStore::fetch_bytes(ContentHandle handle) {
  const std::string url = file_url(lookup(handle.id)) + "/content";
  http::HttpResponse reply = co_await client_->send(remote::file_bytes_request(url, headers()));
  if (!is_success(reply.status)) {
    throw providers::provider_http_error("anthropic_files", url, reply.status, reply.headers, reply.body);
  }
  co_return to_bytes(reply.body);
}

// The status is checked before the stream is handed out, and an error at that point is built from
// status and headers without the body. Failures while reading later go through the lambda and
// surface as completion stream errors.
rt::Task<ByteStream> AnthropicFilesStore::fetch_stream(ContentHandle handle) {
  const std::string url = file_url(lookup(handle.id)) + "/content";
  http::HttpStreamingResponse reply = co_await client_->send_streaming(http::HttpRequest{http::HttpMethod::Get, url, headers()});
  if (!is_success(reply.status)) {
    throw providers::provider_status_error("anthropic_files", url, reply.status, reply.headers);
  }
  co_return remote::body_stream(std::move(reply), [](const ServiceError& error) {
    return ServiceError::completion(CompletionErrorKind::stream(error.what()));
  });
}

// The index entry is erased last, so when the DELETE fails the handle still works and the removal
// can be repeated.
rt::Task<void> AnthropicFilesStore::remove(ContentHandle handle) {
  std::string file_id;
  try {
    file_id = lookup(handle.id);
  } catch (const ServiceError&) {
    co_return;  // an unknown handle: nothing to delete
  }
  const std::string url = file_url(file_id);
  http::HttpResponse reply = co_await client_->send(http::HttpRequest{http::HttpMethod::Delete, url, headers()});
  // A 404 means the file is already gone, so it counts as success and the stale entry is dropped
  // too.
  if (!is_success(reply.status) && reply.status != 404) {
    throw providers::provider_http_error("anthropic_files", url, reply.status, reply.headers, reply.body);
  }
  // Locked only after the request has finished, so the mutex is not held across a `co_await`. If a
  // concurrent removal got here first, the erase finds nothing and does nothing.
  std::lock_guard guard(lock_);
  index_.erase(handle.id);
}

}  // namespace ploven::llm::content
