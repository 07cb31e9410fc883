#include "llm/content/stores/file_services.h"

#include <charconv>
#include <limits>

#include "llm/content/detect.h"
#include "llm/content/stores/remote.h"
#include "llm/content/stores/wire.h"
#include "llm/providers/hosted/http_errors.h"
#include "platform/codec/json_writer.h"
#include "platform/codec/record.h"
#include "platform/codec/text.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::content {

namespace {

using remote::to_bytes;
using remote::to_text;

bool is_success(std::uint16_t status) noexcept { return status >= 200 && status <= 299; }

/// The path's last component when it is a normal file name in valid UTF-8.
std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
  if (!path.has_filename()) return std::nullopt;
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !codec::is_valid_utf8(name)) return std::nullopt;
  return name;
}

/// Reads the reply as T; a failure is ServiceError::Serialization.
template <class T>
T read_reply(std::string_view body) {
  try {
    return codec::read_json_text<T>(body);
  } catch (const codec::JsonError& error) {
    throw remote::reply_error(error);
  }
}

std::string unsupported_provider(ProviderId provider) { return std::string(variant_name(provider)); }

/// A handle for an accepted provider file: no request is made.
ContentHandle provider_file_handle(std::string id, ContentHint hint) {
  return ContentHandle{std::move(id), hint.kind_hint.value_or(ContentKind::Other), std::move(hint.mime_type),
                       hint.byte_size, std::move(hint.display_name)};
}

std::string as_string(const std::vector<std::uint8_t>& bytes) { return to_text(bytes); }

// ---- wire records of the replies ----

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

struct GeminiFile {
  std::optional<std::string> name, uri, mime_type, size_bytes, display_name;
};
inline const auto& record_spec(std::type_identity<GeminiFile>) {
  using codec::Presence;
  static const auto spec = codec::record<GeminiFile>(
      "struct GeminiFile", codec::field("name", &GeminiFile::name, Presence::Defaulted),
      codec::field("uri", &GeminiFile::uri, Presence::Defaulted),
      codec::field("mimeType", &GeminiFile::mime_type, Presence::Defaulted),
      codec::field("sizeBytes", &GeminiFile::size_bytes, Presence::Defaulted),
      codec::field("displayName", &GeminiFile::display_name, Presence::Defaulted));
  return spec;
}
struct GeminiEnvelope {
  GeminiFile file;
};
inline const auto& record_spec(std::type_identity<GeminiEnvelope>) {
  static const auto spec =
      codec::record<GeminiEnvelope>("struct UploadEnvelope", codec::field("file", &GeminiEnvelope::file));
  return spec;
}

struct OpenAiFile {
  std::string id;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> filename;
};
inline const auto& record_spec(std::type_identity<OpenAiFile>) {
  using codec::Presence;
  static const auto spec = codec::record<OpenAiFile>(
      "struct OpenAiFileResponse", codec::field("id", &OpenAiFile::id),
      codec::field("bytes", &OpenAiFile::bytes, Presence::Defaulted),
      codec::field("filename", &OpenAiFile::filename, Presence::Defaulted));
  return spec;
}

struct AnthropicFile {
  std::string id;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size_bytes;
};
inline const auto& record_spec(std::type_identity<AnthropicFile>) {
  using codec::Presence;
  static const auto spec = codec::record<AnthropicFile>(
      "struct UploadResponse", codec::field("id", &AnthropicFile::id),
      codec::field("filename", &AnthropicFile::filename, Presence::Defaulted),
      codec::field("mime_type", &AnthropicFile::mime_type, Presence::Defaulted),
      codec::field("size_bytes", &AnthropicFile::size_bytes, Presence::Defaulted));
  return spec;
}

/// "sizeBytes": an optional "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> read_size_bytes(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// The kind and MIME type of uploaded bytes: the hint's, detection filling in only when no kind is hinted.
std::pair<ContentKind, std::optional<std::string>> hinted_kind_and_mime(const std::vector<std::uint8_t>& data,
                                                                        const ContentHint& hint) {
  if (hint.kind_hint) return {*hint.kind_hint, hint.mime_type};
  detect::Detected detected =
      detect::detect_kind_and_mime(std::span<const std::uint8_t>(data), hint.mime_type, hint.display_name);
  return {detected.kind, hint.mime_type ? hint.mime_type : std::move(detected.mime)};
}

/// The content of a Bytes, LocalPath or Stream body. A local file is read off the runtime's workers and
/// its name fills an absent display name.
rt::Task<std::vector<std::uint8_t>> content_of(ContentBody body, std::optional<std::string>* display_name,
                                               std::string store) {
  switch (body.kind()) {
    case ContentBody::Kind::Bytes:
      co_return std::move(std::get<ContentBody::Bytes>(body.value).data);
    case ContentBody::Kind::LocalPath: {
      std::filesystem::path path = std::move(std::get<ContentBody::LocalPath>(body.value).path);
      std::vector<std::uint8_t> data = co_await remote::read_local_file(path, store, "failed to read");
      if (!*display_name) *display_name = utf8_file_name(path);
      co_return data;
    }
    case ContentBody::Kind::Stream: {
      auto& stream = std::get<ContentBody::Stream>(body.value);
      co_return co_await collect(std::move(stream.stream), stream.size_hint);
    }
    default:
      throw ServiceError::unsupported(store + ": unexpected body");
  }
}

}  // namespace

FileServiceStore::FileServiceStore(std::string api_key, std::optional<std::string> base_url,
                                   std::string_view default_base_url, std::shared_ptr<http::HttpClient> client)
    : api_key_(std::move(api_key)),
      base_url_(base_url ? std::move(*base_url) : std::string(default_base_url)),
      client_(std::move(client)) {}

std::string FileServiceStore::endpoint(std::string_view path) const {
  return std::string(wire::trim_trailing_slashes(base_url_)) + std::string(path);
}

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
      co_return provider_file_handle(std::move(file.id), std::move(hint));
    }
    default:
      break;
  }
  std::vector<std::uint8_t> data = co_await content_of(std::move(body), &hint.display_name, std::string(rules.store));
  co_return co_await upload(std::move(data), std::move(hint));
}

// =====================================================================================================
// fal storage

namespace {
constexpr std::string_view kFalTarget = "ploven_llm::content::stores::fal_storage";

ServiceError fal_error(std::string message) { return ServiceError::provider("fal", std::move(message)); }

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
  require_http_url(target.upload_url, "upload URL");
  http::HttpRequest put{http::HttpMethod::Put, target.upload_url, {{"Content-Type", content_type}}, as_string(data)};
  http::HttpResponse stored = co_await client_->send(std::move(put));
  if (!is_success(stored.status)) {
    throw fal_error("FalStorageStore: byte upload failed (status " + std::to_string(stored.status) +
                    "): " + providers::reply_text_for_error(stored.body));
  }
  co_return std::move(target.file_url);
}

rt::Task<ContentHandle> FalStorageStore::put_bytes(std::vector<std::uint8_t> data, ContentHint hint,
                                                   std::optional<std::string> name) {
  const std::optional<std::string>& detect_name = name ? name : hint.display_name;
  detect::Detected detected =
      detect::detect_kind_and_mime(std::span<const std::uint8_t>(data), hint.mime_type, detect_name);
  const ContentKind kind = hint.kind_hint.value_or(detected.kind);
  std::optional<std::string> mime = hint.mime_type ? hint.mime_type : detected.mime;
  std::string file_name = name ? *name : hint.display_name.value_or("upload.bin");
  const std::uint64_t size = data.size();
  std::string url = co_await upload_file(file_name, mime.value_or("application/octet-stream"), std::move(data));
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
      std::optional<std::string> name = hint.display_name ? hint.display_name : utf8_file_name(path);
      co_return co_await put_bytes(std::move(data), std::move(hint), name.value_or("upload.bin"));
    }
    case ContentBody::Kind::Url: {
      std::string url = std::move(std::get<ContentBody::Url>(body.value).url);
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
      co_return provider_file_handle(std::move(file.id), std::move(hint));
    }
    case ContentBody::Kind::Stream: {
      auto& stream = std::get<ContentBody::Stream>(body.value);
      std::vector<std::uint8_t> data = co_await collect(std::move(stream.stream), stream.size_hint);
      co_return co_await put_bytes(std::move(data), std::move(hint), std::nullopt);
    }
  }
  throw ServiceError::unsupported("FalStorageStore: unknown body");
}

rt::Task<ImageSource> FalStorageStore::resolve(ContentHandle handle) { co_return ImageSource::url(handle.id); }

rt::Task<std::vector<std::uint8_t>> FalStorageStore::fetch_bytes(ContentHandle handle) {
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
  if (!is_success(reply.status)) {
    throw fal_error("FalStorageStore: fetch_stream failed for '" + handle.id + "' (status " +
                    std::to_string(reply.status) + ")");
  }
  co_return remote::body_stream(std::move(reply), [](const ServiceError& error) {
    return ServiceError::request(std::string("FalStorageStore: stream read error: ") + error.what());
  });
}

rt::Task<void> FalStorageStore::remove(ContentHandle) {
  PLOVEN_EVENT(tracing::Level::Warn, kFalTarget,
               "FalStorageStore: delete is a no-op; fal storage exposes no delete endpoint in its public API, so "
               "the file stays stored");
  co_return;
}

// =====================================================================================================
// Gemini files

namespace {
constexpr std::string_view kGeminiNoDownload =
    "GeminiFilesStore::fetch_bytes is not supported \u2014 the Gemini Files API does not expose a "
    "content-download endpoint. Files are referenced by URI for inference only. Keep a parallel copy in "
    "InMemoryContentStore (or similar) if your tools need the raw bytes back.";
}  // namespace

GeminiFilesStore::GeminiFilesStore(std::string api_key, std::optional<std::string> base_url,
                                   std::shared_ptr<http::HttpClient> client)
    : FileServiceStore(std::move(api_key), std::move(base_url), kDefaultBaseUrl, std::move(client)) {}

std::string GeminiFilesStore::debug() const {
  return "GeminiFilesStore { base_url: " + codec::debug_quoted(base_url_) + ", api_key: \"<redacted>\", .. }";
}

ServiceError GeminiFilesStore::status_error(const http::HttpResponse& response, const std::string& url) const {
  if (response.status == 401 || response.status == 403) {
    return ServiceError::auth("GeminiFilesStore: authentication failed");
  }
  if (response.status == 429) return ServiceError::rate_limited(providers::parse_retry_after(response.headers));
  return providers::provider_http_error("gemini_files", url, response.status, response.headers, response.body);
}

rt::Task<ContentHandle> GeminiFilesStore::upload(std::vector<std::uint8_t> data, ContentHint hint) {
  ContentKind kind;
  std::optional<std::string> detected_mime;
  if (hint.kind_hint) {
    kind = *hint.kind_hint;
  } else {
    detect::Detected detected =
        detect::detect_kind_and_mime(std::span<const std::uint8_t>(data), hint.mime_type, hint.display_name);
    kind = detected.kind;
    detected_mime = std::move(detected.mime);
  }
  const std::string mime =
      hint.mime_type ? *hint.mime_type : detected_mime.value_or("application/octet-stream");
  const std::string display_name = hint.display_name.value_or("upload.bin");
  const std::string url = endpoint("/upload/v1beta/files?uploadType=multipart");
  const std::string boundary = wire::gemini_multipart_boundary();
  std::vector<std::uint8_t> body = wire::gemini_multipart_body(boundary, display_name, mime, data);
  http::HttpRequest request{http::HttpMethod::Post, url,
                      {{"x-goog-api-key", api_key_}, {"Content-Type", "multipart/related; boundary=" + boundary}},
                      as_string(body)};
  body = {};
  http::HttpResponse reply = co_await client_->send(std::move(request));
  if (!is_success(reply.status)) throw status_error(reply, url);
  GeminiFile file = read_reply<GeminiEnvelope>(reply.body).file;
  if (!file.uri) throw ServiceError::request("GeminiFilesStore: Files API response missing required `file.uri` field");
  std::optional<std::uint64_t> size = file.size_bytes ? read_size_bytes(*file.size_bytes) : std::nullopt;
  if (!size) size = hint.byte_size ? *hint.byte_size : static_cast<std::uint64_t>(data.size());
  std::optional<std::string> name = hint.display_name ? hint.display_name : file.display_name;
  co_return ContentHandle{std::move(*file.uri), kind, file.mime_type ? std::move(file.mime_type) : mime, size,
                          name.value_or(display_name)};
}

rt::Task<ContentHandle> GeminiFilesStore::put(ContentBody body, ContentHint hint) {
  static constexpr UploadRules rules{
      "GeminiFilesStore", ProviderId::Gemini,
      "URL ContentBody not supported; fetch the bytes first and re-call put(ContentBody::Bytes(..))",
      "(only ProviderId::Gemini is accepted). Re-upload via the matching provider's store, or fetch the bytes and "
      "pass them directly."};
  return put_uploaded(std::move(body), std::move(hint), rules);
}

rt::Task<ImageSource> GeminiFilesStore::resolve(ContentHandle handle) {
  co_return ImageSource{source::ProviderFile{ProviderId::Gemini, handle.id}};
}

rt::Task<std::vector<std::uint8_t>> GeminiFilesStore::fetch_bytes(ContentHandle) {
  throw ServiceError::unsupported(std::string(kGeminiNoDownload));
  co_return {};
}

rt::Task<void> GeminiFilesStore::remove(ContentHandle handle) {
  // The resource name "files/<id>": after "/files/" in a URI, or the id itself when it starts so.
  std::string_view id = handle.id;
  std::string_view rest;
  if (const std::size_t at = id.find("/files/"); at != std::string_view::npos) {
    rest = id.substr(at + 7);
  } else if (id.starts_with("files/")) {
    rest = id.substr(6);
  } else {
    co_return;
  }
  const std::string url = endpoint("/v1beta/files/" + wire::path_segment(rest));
  http::HttpHeaders key;
  key.emplace_back("x-goog-api-key", api_key_);
  http::HttpRequest request{http::HttpMethod::Delete, url, std::move(key)};
  http::HttpResponse reply = co_await client_->send(std::move(request));
  if (is_success(reply.status) || reply.status == 404) co_return;
  throw status_error(reply, url);
}

// =====================================================================================================
// OpenAI files

namespace {
ServiceError openai_status_error(std::uint16_t status, const http::HttpHeaders& headers, const std::string& url,
                                const std::optional<std::string>& body) {
  if (status == 401) return ServiceError::auth("OpenAiFilesStore: authentication failed");
  if (status == 429) return ServiceError::rate_limited(providers::parse_retry_after(headers));
  if (body) return providers::provider_http_error("openai", url, status, headers, *body);
  return providers::provider_status_error("openai", url, status, headers);
}
}  // namespace

OpenAiFilesStore::OpenAiFilesStore(std::string api_key, std::optional<std::string> base_url,
                                   std::shared_ptr<http::HttpClient> client)
    : FileServiceStore(std::move(api_key), std::move(base_url), kDefaultBaseUrl, std::move(client)) {}

std::string OpenAiFilesStore::debug() const {
  return "OpenAiFilesStore { base_url: " + codec::debug_quoted(base_url_) +
         ", purpose: " + codec::debug_quoted(purpose_) + ", .. }";
}

http::HttpHeaders OpenAiFilesStore::auth() const { return {{"Authorization", "Bearer " + api_key_}}; }

std::string OpenAiFilesStore::file_url(const std::string& id) const { return endpoint("/files/" + wire::path_segment(id)); }

rt::Task<ContentHandle> OpenAiFilesStore::upload(std::vector<std::uint8_t> data, ContentHint hint) {
  auto [kind, mime] = hinted_kind_and_mime(data, hint);
  const std::string file_name = hint.display_name.value_or("upload");
  const std::string boundary = wire::openai_multipart_boundary();
  std::vector<std::uint8_t> body = wire::openai_multipart_body(
      boundary, data, file_name, mime.value_or("application/octet-stream"), purpose_);
  const std::string url = endpoint("/files");
  http::HttpHeaders headers = auth();
  headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  http::HttpRequest request{http::HttpMethod::Post, url, std::move(headers), as_string(body)};
  body = {};
  http::HttpResponse reply = co_await client_->send(std::move(request));
  if (!is_success(reply.status)) throw openai_status_error(reply.status, reply.headers, url, reply.body);
  OpenAiFile file = read_reply<OpenAiFile>(reply.body);
  const std::uint64_t size = file.bytes.value_or(data.size());
  std::string name = file.filename ? *file.filename : hint.display_name.value_or("upload");
  co_return ContentHandle{std::move(file.id), kind, std::move(mime), size, std::move(name)};
}

rt::Task<ContentHandle> OpenAiFilesStore::put(ContentBody body, ContentHint hint) {
  static constexpr UploadRules rules{"OpenAiFilesStore", ProviderId::OpenAi,
                                     "URL ContentBody not supported; fetch first or use InMemoryContentStore",
                                     "(only ProviderId::OpenAi is accepted)"};
  return put_uploaded(std::move(body), std::move(hint), rules);
}

rt::Task<ImageSource> OpenAiFilesStore::resolve(ContentHandle handle) {
  co_return ImageSource{source::ProviderFile{ProviderId::OpenAi, handle.id}};
}

rt::Task<std::vector<std::uint8_t>> OpenAiFilesStore::fetch_bytes(ContentHandle handle) {
  const std::string url = file_url(handle.id) + "/content";
  http::HttpResponse reply = co_await client_->send(remote::file_bytes_request(url, auth()));
  if (!is_success(reply.status)) throw openai_status_error(reply.status, reply.headers, url, reply.body);
  co_return to_bytes(reply.body);
}

rt::Task<ByteStream> OpenAiFilesStore::fetch_stream(ContentHandle handle) {
  const std::string url = file_url(handle.id) + "/content";
  http::HttpStreamingResponse reply = co_await client_->send_streaming(http::HttpRequest{http::HttpMethod::Get, url, auth()});
  if (!is_success(reply.status)) throw openai_status_error(reply.status, reply.headers, url, std::nullopt);
  co_return remote::body_stream(std::move(reply),
                                [](const ServiceError& error) { return ServiceError::request(error.what()); });
}

rt::Task<void> OpenAiFilesStore::remove(ContentHandle handle) {
  const std::string url = file_url(handle.id);
  http::HttpResponse reply = co_await client_->send(http::HttpRequest{http::HttpMethod::Delete, url, auth()});
  if (is_success(reply.status) || reply.status == 404) co_return;
  throw openai_status_error(reply.status, reply.headers, url, reply.body);
}

// =====================================================================================================
// Anthropic files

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

http::HttpHeaders AnthropicFilesStore::headers() const {
  return {{"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}, {"anthropic-beta", beta_header_}};
}

std::string AnthropicFilesStore::lookup(const std::string& id) const {
  std::lock_guard guard(lock_);
  auto found = index_.find(id);
  if (found == index_.end()) throw internal_error("AnthropicFilesStore: handle '" + id + "' not found");
  return found->second;
}

void AnthropicFilesStore::insert(std::string id, std::string file_id) {
  std::lock_guard guard(lock_);
  index_.insert_or_assign(std::move(id), std::move(file_id));
}

std::string AnthropicFilesStore::file_url(const std::string& file_id) const {
  return endpoint("/files/" + wire::path_segment(file_id));
}

rt::Task<AnthropicFilesStore::Uploaded> AnthropicFilesStore::upload_file(std::vector<std::uint8_t> data,
                                                                         std::string file_name,
                                                                         std::optional<std::string> mime) {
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
  if (!is_success(reply.status)) {
    throw providers::provider_http_error("anthropic_files", url, reply.status, reply.headers, reply.body);
  }
  co_return Uploaded{read_reply<AnthropicFile>(reply.body)};
}

rt::Task<ContentHandle> AnthropicFilesStore::upload(std::vector<std::uint8_t> data, ContentHint hint) {
  auto [kind, mime] = hinted_kind_and_mime(data, hint);
  Uploaded uploaded = co_await upload_file(std::move(data), hint.display_name.value_or("upload.bin"), mime);
  std::string id = new_content_id();
  insert(id, uploaded.file.id);
  co_return ContentHandle{std::move(id), kind, uploaded.file.mime_type ? uploaded.file.mime_type : mime,
                          uploaded.file.size_bytes ? uploaded.file.size_bytes : hint.byte_size,
                          hint.display_name ? hint.display_name : uploaded.file.filename};
}

rt::Task<ContentHandle> AnthropicFilesStore::put(ContentBody body, ContentHint hint) {
  switch (body.kind()) {
    case ContentBody::Kind::Bytes:
      co_return co_await upload(std::move(std::get<ContentBody::Bytes>(body.value).data), std::move(hint));
    case ContentBody::Kind::LocalPath: {
      std::filesystem::path path = std::move(std::get<ContentBody::LocalPath>(body.value).path);
      std::vector<std::uint8_t> data =
          co_await remote::read_local_file(path, "AnthropicFilesStore", "failed to read");
      auto job = rt::spawn_blocking([path] { return detect::detect_from_path(path); });
      detect::Detected detected = co_await job;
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
      if (file.provider != ProviderId::Anthropic) {
        throw ServiceError::unsupported("AnthropicFilesStore: ProviderFile body must reference ProviderId::Anthropic, got " +
                                       unsupported_provider(file.provider) +
                                       ". Re-upload via the matching provider's store, or fetch the bytes and pass "
                                       "them directly.");
      }
      std::string id = new_content_id();
      insert(id, std::move(file.id));
      co_return provider_file_handle(std::move(id), std::move(hint));
    }
    case ContentBody::Kind::Stream: {
      auto& stream = std::get<ContentBody::Stream>(body.value);
      std::vector<std::uint8_t> data = co_await collect(std::move(stream.stream), stream.size_hint);
      co_return co_await upload(std::move(data), std::move(hint));
    }
  }
  throw ServiceError::unsupported("AnthropicFilesStore: unknown body");
}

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

rt::Task<void> AnthropicFilesStore::remove(ContentHandle handle) {
  std::string file_id;
  try {
    file_id = lookup(handle.id);
  } catch (const ServiceError&) {
    co_return;  // an unknown handle: nothing to delete
  }
  const std::string url = file_url(file_id);
  http::HttpResponse reply = co_await client_->send(http::HttpRequest{http::HttpMethod::Delete, url, headers()});
  if (!is_success(reply.status) && reply.status != 404) {
    throw providers::provider_http_error("anthropic_files", url, reply.status, reply.headers, reply.body);
  }
  std::lock_guard guard(lock_);
  index_.erase(handle.id);
}

}  // namespace ploven::llm::content
