// The OpenAI Files API store (OpenAiFilesStore).

#include "llm/content/stores/file_services.h"

#include "llm/content/detect.h"
#include "llm/content/stores/file_service_support.h"
#include "llm/content/stores/remote.h"
#include "llm/content/stores/wire.h"
#include "llm/providers/hosted/http_errors.h"
#include "platform/codec/record.h"
#include "platform/codec/text.h"

namespace ploven::llm::content {

using namespace file_service;

namespace {

// The parts of a file reply that upload turns into a ContentHandle.
struct OpenAiFile {
  std::string id;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> filename;
};
// The spec is built once, on the first call. `bytes` and `filename` are marked Defaulted because
// upload has its own values to put in their place; `id` has no substitute, since later requests
// are addressed by it.
inline const auto& record_spec(std::type_identity<OpenAiFile>) {
  using codec::Presence;
  static const auto spec = codec::record<OpenAiFile>(
      "struct OpenAiFileResponse", codec::field("id", &OpenAiFile::id),
      codec::field("bytes", &OpenAiFile::bytes, Presence::Defaulted),
      codec::field("filename", &OpenAiFile::filename, Presence::Defaulted));
  return spec;
}

}  // namespace

namespace {
// Picks the error for a failed reply. 401 and 429 are decided by status alone, before the body is
// looked at, so they keep their own error kinds. `body` is nullopt when it was not read, as in
// fetch_stream; an empty string still counts as a body and takes the provider_http_error path.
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

// The API key is left out of the text; ".." stands for the fields not shown.
std::string OpenAiFilesStore::debug() const {
  return "OpenAiFilesStore { base_url: " + codec::debug_quoted(base_url_) +
         ", purpose: " + codec::debug_quoted(purpose_) + ", .. }";
}

http::HttpHeaders OpenAiFilesStore::auth() const { return {{"Authorization", "Bearer " + api_key_}}; }

// Throws a validation error for an id that path_segment refuses, so such a call fails before a
// request is sent. The fetch methods add "/content" to this address; remove uses it as it is.
std::string OpenAiFilesStore::file_url(const std::string& id) const { return endpoint("/files/" + wire::path_segment(id)); }

// Sends the data as one multipart POST and builds the handle from the reply, falling back on the
// hint and the data where the reply is silent.
rt::Task<ContentHandle> OpenAiFilesStore::upload(std::vector<std::uint8_t> data, ContentHint hint) {
  auto [kind, mime] = hinted_kind_and_mime(data, hint);
  const std::string file_name = hint.display_name.value_or("upload");
  const std::string boundary = wire::openai_multipart_boundary();
  // The octet-stream fallback goes only into the part's header; the handle returned below still
  // has no MIME type when none was found.
  std::vector<std::uint8_t> body = wire::openai_multipart_body(
      boundary, data, file_name, mime.value_or("application/octet-stream"), purpose_);
  const std::string url = endpoint("/files");
  http::HttpHeaders headers = auth();
  // This must name the same boundary the body was built with, or the server can't find the parts.
  headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  http::HttpRequest request{http::HttpMethod::Post, url, std::move(headers), as_string(body)};
  body = {};
  http::HttpResponse reply = co_await client_->send(std::move(request));
  // Checked before parsing, because an error body doesn't have the shape of OpenAiFile.
  if (!is_success(reply.status)) throw openai_status_error(reply.status, reply.headers, url, reply.body);
  OpenAiFile file = read_reply<OpenAiFile>(reply.body);
  // Only an absent count falls back: a reply without `bytes` for 1000 bytes sent gives 1000, while
  // a reported 0 stays 0.
  const std::uint64_t size = file.bytes.value_or(data.size());
  std::string name = file.filename ? *file.filename : hint.display_name.value_or("upload");
  co_return ContentHandle{std::move(file.id), kind, std::move(mime), size, std::move(name)};
}

rt::Task<ContentHandle> OpenAiFilesStore::put(ContentBody body, ContentHint hint) {
  // put is a plain function that hands on the task of put_uploaded, not a coroutine. `rules` is
  // static, so it still exists if that task refers to it after put has returned.
  static constexpr UploadRules rules{"OpenAiFilesStore", ProviderId::OpenAi,
                                     "URL ContentBody not supported; fetch first or use InMemoryContentStore",
                                     "(only ProviderId::OpenAi is accepted)"};
  return put_uploaded(std::move(body), std::move(hint), rules);
}

// Sends no request: the id is wrapped as a provider file reference, so a file that has been
// deleted is not noticed here.
rt::Task<ImageSource> OpenAiFilesStore::resolve(ContentHandle handle) {
  co_return ImageSource{source::ProviderFile{ProviderId::OpenAi, handle.id}};
}

rt::Task<std::vector<std::uint8_t>> OpenAiFilesStore::fetch_bytes(ContentHandle handle) {
  const std::string url = file_url(handle.id) + "/content";
  // file_bytes_request raises the body cap, which a plain GET would leave at the transport's
  // default.
  http::HttpResponse reply = co_await client_->send(remote::file_bytes_request(url, auth()));
  if (!is_success(reply.status)) throw openai_status_error(reply.status, reply.headers, url, reply.body);
  co_return to_bytes(reply.body);
}

rt::Task<ByteStream> OpenAiFilesStore::fetch_stream(ContentHandle handle) {
  const std::string url = file_url(handle.id) + "/content";
  http::HttpStreamingResponse reply = co_await client_->send_streaming(http::HttpRequest{http::HttpMethod::Get, url, auth()});
  // The body is still an unread stream at this point, so the error is made from the status and
  // headers alone.
  if (!is_success(reply.status)) throw openai_status_error(reply.status, reply.headers, url, std::nullopt);
  // A transport failure in mid-stream keeps its text but becomes a request error, whatever kind it
  // was before.
  co_return remote::body_stream(std::move(reply),
                                [](const ServiceError& error) { return ServiceError::request(error.what()); });
}

rt::Task<void> OpenAiFilesStore::remove(ContentHandle handle) {
  const std::string url = file_url(handle.id);
  http::HttpResponse reply = co_await client_->send(http::HttpRequest{http::HttpMethod::Delete, url, auth()});
  // A 404 means the file is already gone, so removing it twice succeeds. The fetch methods treat
  // the same status as an error.
  if (is_success(reply.status) || reply.status == 404) co_return;
  throw openai_status_error(reply.status, reply.headers, url, reply.body);
}

}  // namespace ploven::llm::content
