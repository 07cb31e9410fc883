// The Gemini Files API store (GeminiFilesStore).

#include "llm/content/stores/file_services.h"

#include <charconv>

#include "llm/content/detect.h"
#include "llm/content/stores/file_service_support.h"
#include "llm/content/stores/remote.h"
#include "llm/content/stores/wire.h"
#include "llm/providers/gemini/gemini_file.h"
#include "llm/providers/hosted/http_errors.h"
#include "platform/codec/record.h"
#include "platform/codec/text.h"

namespace ploven::llm::content {

using namespace file_service;

namespace {

using providers::GeminiFile;

// The upload reply wraps the file's fields in an outer object under "file". `upload` decodes this
// type and keeps only the inner GeminiFile.
struct GeminiEnvelope {
  GeminiFile file;
};
// The std::type_identity argument picks this overload by type alone, with no GeminiEnvelope object
// needed. The spec is a function-local static, so it is built once, on first use, and handed out
// by reference.
inline const auto& record_spec(std::type_identity<GeminiEnvelope>) {
  static const auto spec =
      codec::record<GeminiEnvelope>("struct UploadEnvelope", codec::field("file", &GeminiEnvelope::file));
  return spec;
}

/// "sizeBytes": an optional "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> read_size_bytes(std::string_view text) {
  // std::from_chars takes no plus sign, so one is dropped here: "+12" gives 12, while "++12" still
  // fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed. A number past 64 bits, such as "18446744073709551616", sets `error`;
  // trailing text, as in "12a", parses 12 without an error but leaves `end` before the end of the
  // text.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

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

// Builds the error without throwing it; `upload` and `remove` throw what it returns. 401 and 403
// give a fixed text that quotes nothing from the reply, and 429 carries the wait time read from
// the reply's headers.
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
  // A kind hint skips detection altogether, so with a kind hint and no MIME hint the upload goes
  // out as "application/octet-stream", whatever the bytes are. Without a kind hint, detection sees
  // the bytes together with the MIME type and name hints.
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
  // The key goes in a header and not in the query, so `url`, which is handed to `status_error` on
  // failure, does not carry it. The boundary in the Content-Type must be the one the body was
  // built with.
  http::HttpRequest request{http::HttpMethod::Post, url,
                      {{"x-goog-api-key", api_key_}, {"Content-Type", "multipart/related; boundary=" + boundary}},
                      as_string(body)};
  body = {};
  http::HttpResponse reply = co_await client_->send(std::move(request));
  if (!is_success(reply.status)) throw status_error(reply, url);
  GeminiFile file = read_reply<GeminiEnvelope>(reply.body).file;
  // The URI becomes the handle's id, which `resolve` and `remove` depend on, so a reply without it
  // fails even though the status was a success.
  if (!file.uri) throw ServiceError::request("GeminiFilesStore: Files API response missing required `file.uri` field");
  std::optional<std::uint64_t> size = file.size_bytes ? read_size_bytes(*file.size_bytes) : std::nullopt;
  // The size the service reports comes first, then the hint's, then the count of bytes sent. An
  // unreadable size string counts as absent and does not fail an upload that has already
  // succeeded.
  if (!size) size = hint.byte_size ? *hint.byte_size : static_cast<std::uint64_t>(data.size());
  // The caller's name wins over the service's; with neither, the handle gets the "upload.bin" that
  // was sent. For the MIME type the order is reversed: the service's answer replaces the one sent.
  std::optional<std::string> name = hint.display_name ? hint.display_name : file.display_name;
  co_return ContentHandle{std::move(*file.uri), kind, file.mime_type ? std::move(file.mime_type) : mime, size,
                          name.value_or(display_name)};
}

rt::Task<ContentHandle> GeminiFilesStore::put(ContentBody body, ContentHint hint) {
  // Static because `put_uploaded` takes the rules by reference and its task may still read them
  // after this function, which is not itself a coroutine, has returned.
  static constexpr UploadRules rules{
      "GeminiFilesStore", ProviderId::Gemini,
      "URL ContentBody not supported; fetch the bytes first and re-call put(ContentBody::Bytes(..))",
      "(only ProviderId::Gemini is accepted). Re-upload via the matching provider's store, or fetch the bytes and "
      "pass them directly."};
  return put_uploaded(std::move(body), std::move(hint), rules);
}

rt::Task<ImageSource> GeminiFilesStore::resolve(ContentHandle handle) {
  // Makes no request and does not check the id: a handle whose file is already deleted still
  // resolves.
  co_return ImageSource{source::ProviderFile{ProviderId::Gemini, handle.id}};
}

rt::Task<std::vector<std::uint8_t>> GeminiFilesStore::fetch_bytes(ContentHandle) {
  throw ServiceError::unsupported(std::string(kGeminiNoDownload));
  // Never reached, but it makes the function a coroutine, so the refusal arrives through the task;
  // without it the throw would leave the call itself.
  co_return {};
}

rt::Task<void> GeminiFilesStore::remove(ContentHandle handle) {
  // The resource name "files/<id>": after "/files/" in a URI, or the id itself when it starts so.
  std::string_view id = handle.id;
  std::string_view rest;
  if (const std::size_t at = id.find("/files/"); at != std::string_view::npos) {
    // 7 is the length of "/files/": an id ending in "/v1beta/files/abc" leaves "abc". Below, 6 is
    // the length of "files/", so "files/abc" gives the same.
    rest = id.substr(at + 7);
  } else if (id.starts_with("files/")) {
    rest = id.substr(6);
  } else {
    // An id in neither form names no file resource, so the call succeeds without a request.
    co_return;
  }
  const std::string url = endpoint("/v1beta/files/" + wire::path_segment(rest));
  http::HttpHeaders key;
  key.emplace_back("x-goog-api-key", api_key_);
  http::HttpRequest request{http::HttpMethod::Delete, url, std::move(key)};
  http::HttpResponse reply = co_await client_->send(std::move(request));
  // A 404 means the file is already gone, which is the result asked for, so removing twice
  // succeeds.
  if (is_success(reply.status) || reply.status == 404) co_return;
  throw status_error(reply, url);
}

}  // namespace ploven::llm::content
