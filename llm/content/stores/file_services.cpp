/*
 * Holds the logic shared by the file-service stores and the complete fal storage store. A body
 * entering `put_uploaded` is refused, adopted as a handle without a request, or read fully into
 * memory and passed to the concrete store's `upload`. The fal store has its own `put`, whose
 * uploads go through `put_bytes` and then the two requests of `upload_file`. Handles of its
 * uploads carry the file's URL as their id, so resolving and fetching work from the handle alone.
 */
#include "llm/content/stores/file_services.h"

#include "llm/content/detect.h"
#include "llm/content/stores/file_service_support.h"
#include "llm/content/stores/remote.h"
#include "llm/content/stores/wire.h"
#include "llm/providers/hosted/http_errors.h"
#include "platform/codec/json_writer.h"
#include "platform/codec/record.h"
#include "platform/codec/text.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::content {

namespace file_service {

// "/tmp/a.png" gives "a.png"; "/tmp/" has no last component and gives nothing. "." and ".." count
// as filenames for `std::filesystem`, so they are excluded by hand.
std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
  if (!path.has_filename()) return std::nullopt;
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !codec::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string unsupported_provider(ProviderId provider) { return std::string(variant_name(provider)); }

// Without a kind hint the kind is Other: there are no bytes here to detect it from.
ContentHandle provider_file_handle(std::string id, ContentHint hint) {
  return ContentHandle{std::move(id), hint.kind_hint.value_or(ContentKind::Other), std::move(hint.mime_type),
                       hint.byte_size, std::move(hint.display_name)};
}

std::string as_string(const std::vector<std::uint8_t>& bytes) { return to_text(bytes); }

std::pair<ContentKind, std::optional<std::string>> hinted_kind_and_mime(const std::vector<std::uint8_t>& data,
                                                                        const ContentHint& hint) {
  // A kind hint skips detection altogether, so without a MIME hint the MIME type stays empty and
  // the uploader has to choose a default.
  if (hint.kind_hint) return {*hint.kind_hint, hint.mime_type};
  detect::Detected detected =
      detect::detect_kind_and_mime(std::span<const std::uint8_t>(data), hint.mime_type, hint.display_name);
  // Detection receives the MIME hint as input, but the caller's own text is still what is returned
  // when there is one.
  return {detected.kind, hint.mime_type ? hint.mime_type : std::move(detected.mime)};
}

}  // namespace file_service

using namespace file_service;

namespace {

struct FalInitiate {
  std::string upload_url;
  std::string file_url;
};
inline const auto& record_spec(std::type_identity<FalInitiate>) {
  static const auto spec = codec::record<FalInitiate>("struct InitiateResponse",
                                                       codec::field("upload_url", &FalInitiate::upload_url),
                                                       codec::field("file_url", &FalInitiate::file_url));
  return spec;
}

/// The content of a Bytes, LocalPath or Stream body. A local file is read off the runtime's workers and
/// its name fills an absent display name.
rt::Task<std::vector<std::uint8_t>> content_of(ContentBody body, std::optional<std::string>* display_name,
                                               std::string store) {
  // `display_name` points into the caller's hint, so the caller must keep that hint alive and in
  // place until this task has finished.
  switch (body.kind()) {
    case ContentBody::Kind::Bytes:
      co_return std::move(std::get<ContentBody::Bytes>(body.value).data);
    case ContentBody::Kind::LocalPath: {
      std::filesystem::path path = std::move(std::get<ContentBody::LocalPath>(body.value).path);
      std::vector<std::uint8_t> data = co_await remote::read_local_file(path, store, "failed to read");
      // Set after the read succeeded, and only when the caller gave no name; a path without a
      // usable file name leaves it empty.
      if (!*display_name) *display_name = utf8_file_name(path);
      co_return data;
    }
    case ContentBody::Kind::Stream: {
      auto& stream = std::get<ContentBody::Stream>(body.value);
      co_return co_await collect(std::move(stream.stream), stream.size_hint);
    }
    default:
      // Url and ProviderFile bodies carry no content to read; `put_uploaded` deals with both
      // before calling here.
      throw ServiceError::unsupported(store + ": unexpected body");
  }
}

}  // namespace

// Only an absent `base_url` selects the default; an empty string counts as given and is kept. The
// default is copied, so the view need not outlive the constructor.
FileServiceStore::FileServiceStore(std::string api_key, std::optional<std::string> base_url,
                                   std::string_view default_base_url, std::shared_ptr<http::HttpClient> client)
    : api_key_(std::move(api_key)),
      base_url_(base_url ? std::move(*base_url) : std::string(default_base_url)),
      client_(std::move(client)) {}

// Trailing slashes are cut from the base, so `path` must start with one: "host/v1/" and "/files"
// give "host/v1/files".
std::string FileServiceStore::endpoint(std::string_view path) const {
  return std::string(wire::trim_trailing_slashes(base_url_)) + std::string(path);
}

// `rules` is held by reference across suspensions, so it must live until the task has finished. It
// supplies the store's name for messages, the provider whose files are accepted and the wording of
// the refusals.
rt::Task<ContentHandle> FileServiceStore::put_uploaded(ContentBody body, ContentHint hint, const UploadRules& rules) {
  switch (body.kind()) {
    case ContentBody::Kind::Url:
      throw ServiceError::unsupported(std::string(rules.store) + ": " + std::string(rules.url_refusal));
    case ContentBody::Kind::ProviderFile: {
      auto& file = std::get<ContentBody::ProviderFile>(body.value);
      if (file.provider != rules.own) {
        throw ServiceError::unsupported(std::string(rules.store) + ": ProviderFile from '" +
                                       unsupported_provider(file.provider) + "' is not supported by this store " +
                                       std::string(rules.foreign_refusal));
      }
      // The provider's file id itself becomes the handle's id, with no index entry in between.
      co_return provider_file_handle(std::move(file.id), std::move(hint));
    }
    default:
      break;
  }
  // This may fill `hint.display_name` from a local file's name, so it must be complete before the
  // hint is moved into `upload` below.
  std::vector<std::uint8_t> data = co_await content_of(std::move(body), &hint.display_name, std::string(rules.store));
  co_return co_await upload(std::move(data), std::move(hint));
}

// =====================================================================================================
// fal storage

namespace {
constexpr std::string_view kFalTarget = "ploven_llm::content::stores::fal_storage";

ServiceError fal_error(std::string message) { return ServiceError::provider("fal", std::move(message)); }

// `what` names the offending value in the message. Callers run this before the request that would
// use the URL.
void require_http_url(std::string_view url, std::string_view what) {
  if (!remote::is_http_url(url)) {
    throw ServiceError::validation("FalStorageStore: " + std::string(what) + " " + codec::debug_quoted(url) +
                                  " is not an http(s) URL");
  }
}
}  // namespace

FalStorageStore::FalStorageStore(std::string api_key, std::optional<std::string> base_url,
                                 std::shared_ptr<http::HttpClient> client)
    : FileServiceStore(std::move(api_key), std::move(base_url), kDefaultBaseUrl, std::move(client)) {}

std::string FalStorageStore::debug() const {
  return "FalStorageStore { client: " + client_->debug() + ", api_key: \"<redacted>\", base_url: " +
         codec::debug_quoted(base_url_) + " }";
}

// Uploads in two steps: a JSON request announces name and type and is answered with two URLs, then
// the bytes are PUT to the first. The second, where the file can be read afterwards, is returned
// and becomes the handle's id.
rt::Task<std::string> FalStorageStore::upload_file(std::string file_name, std::string content_type,
                                              std::vector<std::uint8_t> data) {
  codec::JsonWriter json;
  json.begin_object();
  json.key("file_name");
  json.value(file_name);
  json.key("content_type");
  json.value(content_type);
  json.end_object();
  http::HttpRequest initiate{http::HttpMethod::Post, base_url_ + "/storage/upload/initiate",
                       {{"Authorization", "Key " + api_key_}, {"Content-Type", "application/json"}},
                       std::move(json).take()};
  http::HttpResponse reply = co_await client_->send(std::move(initiate));
  if (!is_success(reply.status)) {
    throw fal_error("FalStorageStore: initiate upload failed (status " + std::to_string(reply.status) +
                    "): " + providers::reply_text_for_error(reply.body));
  }
  FalInitiate target = read_reply<FalInitiate>(reply.body);
  // The address comes from the reply, so it is checked before any content is sent to it.
  require_http_url(target.upload_url, "upload URL");
  // The upload URL gets no Authorization header; the key goes to the initiate endpoint only. The
  // content type repeats the one announced there.
  http::HttpRequest put{http::HttpMethod::Put, target.upload_url, {{"Content-Type", content_type}}, as_string(data)};
  http::HttpResponse stored = co_await client_->send(std::move(put));
  if (!is_success(stored.status)) {
    throw fal_error("FalStorageStore: byte upload failed (status " + std::to_string(stored.status) +
                    "): " + providers::reply_text_for_error(stored.body));
  }
  // The explicit move avoids a copy, since a member of a local object is not moved implicitly on
  // return.
  co_return std::move(target.file_url);
}

// `name` is set for local files and takes precedence over the hint's display name for detection,
// for the upload and in the handle. The other callers pass none.
rt::Task<ContentHandle> FalStorageStore::put_bytes(std::vector<std::uint8_t> data, ContentHint hint,
                                                   std::optional<std::string> name) {
  // Both alternatives are lvalues of the same type, so this binds to one of them without a copy;
  // `hint` and `name` must stay unmoved until detection is done.
  const std::optional<std::string>& detect_name = name ? name : hint.display_name;
  // Detection runs even when a kind is hinted, so a missing MIME type can still be filled in from
  // the bytes or the name.
  detect::Detected detected =
      detect::detect_kind_and_mime(std::span<const std::uint8_t>(data), hint.mime_type, detect_name);
  const ContentKind kind = hint.kind_hint.value_or(detected.kind);
  std::optional<std::string> mime = hint.mime_type ? hint.mime_type : detected.mime;
  std::string file_name = name ? *name : hint.display_name.value_or("upload.bin");
  // Taken before `data` is moved away. The handle reports this real length, and `hint.byte_size`
  // is not consulted.
  const std::uint64_t size = data.size();
  std::string url = co_await upload_file(file_name, mime.value_or("application/octet-stream"), std::move(data));
  // If neither name was given, the file was uploaded as "upload.bin" but the handle's display name
  // stays empty.
  co_return ContentHandle{std::move(url), kind, std::move(mime), size, name ? name : std::move(hint.display_name)};
}

rt::Task<ContentHandle> FalStorageStore::upload(std::vector<std::uint8_t> data, ContentHint hint) {
  return put_bytes(std::move(data), std::move(hint), std::nullopt);
}

rt::Task<ContentHandle> FalStorageStore::put(ContentBody body, ContentHint hint) {
  switch (body.kind()) {
    case ContentBody::Kind::Bytes:
      co_return co_await put_bytes(std::move(std::get<ContentBody::Bytes>(body.value).data), std::move(hint),
                                   std::nullopt);
    case ContentBody::Kind::LocalPath: {
      std::filesystem::path path = std::move(std::get<ContentBody::LocalPath>(body.value).path);
      std::vector<std::uint8_t> data =
          co_await remote::read_local_file(path, "FalStorageStore", "failed to read local file");
      // The hint's name comes first, then the path's, then "upload.bin", so a handle made from a
      // local file has a display name in every case.
      std::optional<std::string> name = hint.display_name ? hint.display_name : utf8_file_name(path);
      co_return co_await put_bytes(std::move(data), std::move(hint), name.value_or("upload.bin"));
    }
    case ContentBody::Kind::Url: {
      std::string url = std::move(std::get<ContentBody::Url>(body.value).url);
      // Nothing is fetched: the kind is judged from the MIME hint and the URL's text, passed in
      // place of a file name. Only the detected kind is used, so the handle has a MIME type only
      // if the caller hinted one. This must precede the move of `url` below.
      const ContentKind kind = hint.kind_hint.value_or(detect::detect_kind_and_mime(std::nullopt, hint.mime_type, url).kind);
      co_return ContentHandle{std::move(url), kind, std::move(hint.mime_type), hint.byte_size,
                              std::move(hint.display_name)};
    }
    case ContentBody::Kind::ProviderFile: {
      auto& file = std::get<ContentBody::ProviderFile>(body.value);
      if (file.provider != ProviderId::Fal) {
        throw ServiceError::validation("FalStorageStore: cannot accept ProviderFile for provider " +
                                      unsupported_provider(file.provider) +
                                      "; only ProviderId::Fal is supported");
      }
      // The id is adopted as given, without a check that it is a URL; `resolve` will present it as
      // one.
      co_return provider_file_handle(std::move(file.id), std::move(hint));
    }
    case ContentBody::Kind::Stream: {
      auto& stream = std::get<ContentBody::Stream>(body.value);
      // The total size is known only once the stream has been drained, and `put_bytes` needs the
      // complete bytes for detection and for the PUT.
      std::vector<std::uint8_t> data = co_await collect(std::move(stream.stream), stream.size_hint);
      co_return co_await put_bytes(std::move(data), std::move(hint), std::nullopt);
    }
  }
  throw ServiceError::unsupported("FalStorageStore: unknown body");
}

// Makes no request and no check, so a handle for a deleted or mistyped URL resolves as well; the
// problem shows when the URL is used.
rt::Task<ImageSource> FalStorageStore::resolve(ContentHandle handle) { co_return ImageSource::url(handle.id); }

rt::Task<std::vector<std::uint8_t>> FalStorageStore::fetch_bytes(ContentHandle handle) {
  // An adopted provider file or a caller's URL body can put any text into the id, so it is checked
  // here before it is requested.
  require_http_url(handle.id, "handle");
  http::HttpResponse reply = co_await client_->send(remote::file_bytes_request(handle.id));
  if (!is_success(reply.status)) {
    throw fal_error("FalStorageStore: fetch_bytes failed for '" + handle.id + "' (status " +
                    std::to_string(reply.status) + "): " + providers::reply_text_for_error(reply.body));
  }
  co_return to_bytes(reply.body);
}

rt::Task<ByteStream> FalStorageStore::fetch_stream(ContentHandle handle) {
  require_http_url(handle.id, "handle");
  http::HttpStreamingResponse reply = co_await client_->send_streaming(http::HttpRequest{http::HttpMethod::Get, handle.id});
  // The body is still an unread stream at this point, so the error gives the status alone, unlike
  // the one in `fetch_bytes`.
  if (!is_success(reply.status)) {
    throw fal_error("FalStorageStore: fetch_stream failed for '" + handle.id + "' (status " +
                    std::to_string(reply.status) + ")");
  }
  // Read failures after this point reach the consumer of the stream, rewritten as request errors
  // with the store's name in front.
  co_return remote::body_stream(std::move(reply), [](const ServiceError& error) {
    return ServiceError::request(std::string("FalStorageStore: stream read error: ") + error.what());
  });
}

// Succeeds without using the handle, so callers see no error; the warning is the only sign that
// the file remains, and the handle keeps resolving.
rt::Task<void> FalStorageStore::remove(ContentHandle) {
  PLOVEN_EVENT(tracing::Level::Warn, kFalTarget,
               "FalStorageStore: delete is a no-op; fal storage exposes no delete endpoint in its public API, so "
               "the file stays stored");
  co_return;
}

}  // namespace ploven::llm::content
