// The file-service content stores (fal storage, Gemini, OpenAI and Anthropic files) against the mock
// provider server's file routes: each store's own rules and error mapping (what all seven stores share is
// in content_store_suite_test.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm/content/stores/file_services.h"
#include "platform/testing/remote/mock_provider.h"
#include "llm/tests/support/content_streams.h"
#include "llm/tests/support/service_error.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/temp_dir.h"

namespace ploven::llm::content {
namespace {

using testing::error_of;
using testing::error_text;
using ploven::testing::LoggedRequest;
using ploven::testing::MockSession;
using testing::Bytes;
using testing::bytes_of;
using testing::drain;
using testing::kPng;
using testing::put;



// Gives "(none)" for an absent header, so a test can assert absence with the same EXPECT_EQ it
// uses for values.
std::string header(const LoggedRequest& request, std::string_view name) {
  auto value = http::find_header(request.headers, name);
  return value ? std::string(*value) : "(none)";
}
std::string boundary_of(const LoggedRequest& request) {
  const std::string type = header(request, "content-type");
  // Skips the 9 characters of "boundary=" and takes all the rest, so the boundary must be present,
  // unquoted and the last parameter. If it were absent, npos plus 9 would wrap round to 8 and cut
  // at an unrelated place.
  return type.substr(type.find("boundary=") + 9);
}

std::shared_ptr<http::HttpClient> http() { return http::StockHttpClient::create(http::HttpClientConfig{}); }

// ---- OpenAI files ----

TEST(OpenAiFilesStore, HeadersIdsAndReplyFields) {
  MockSession mock;
  // The extra slashes are trimmed before paths are joined: the upload below arrives at /v1/files.
  OpenAiFilesStore store("sk-secret", mock.base() + "/v1///", http());
  mock.script("POST", "/v1/files", {R"({"status": 200, "body": "{\"id\": \"file-1\", \"bytes\": 10, \"filename\": \"server.bin\"}"})"});
  const ContentHandle handle = put(store, {ContentBody::Bytes{kPng}}, {.kind_hint = ContentKind::Image, .display_name = "a\"b\\c"});
  // Size and name are the reply's, so server.bin takes the place of the name given. The kind is
  // the caller's hint; the MIME type stays empty, and the part goes out as
  // application/octet-stream.
  EXPECT_EQ(handle, (ContentHandle{"file-1", ContentKind::Image, std::nullopt, 10, "server.bin"}));
  const LoggedRequest upload = mock.log().at(0);
  EXPECT_EQ(upload.path, "/v1/files");
  EXPECT_EQ(header(upload, "authorization"), "Bearer sk-secret");
  // Quote and backslash each get a backslash in front, so the quoted filename ends where the
  // header expects it to.
  EXPECT_NE(upload.body.find("filename=\"a\\\"b\\\\c\"\r\nContent-Type: application/octet-stream"), std::string::npos);
  EXPECT_EQ(boundary_of(upload).size(), 50u);

  // An id cannot reach another path: it is one percent-encoded segment.
  (void)error_text([&] { rt::block_on(store.fetch_bytes({"../../admin?x=1#", ContentKind::Other, {}, {}, {}})); });
  // Slashes, ?, = and # are all escaped. Left as they are, the dots could climb out of the files
  // route and the ? would start a query, losing the /content ending.
  EXPECT_EQ(mock.log().back().path, "/v1/files/..%2F..%2Fadmin%3Fx%3D1%23/content");
  // No put issued file-9: the id is the provider's own, so a handle needs no record in this store.
  EXPECT_EQ(rt::block_on(store.resolve({"file-9", ContentKind::Other, {}, {}, {}})),
            (ImageSource{source::ProviderFile{ProviderId::OpenAi, "file-9"}}));
}

TEST(OpenAiFilesStore, StatusMapping) {
  MockSession mock;
  OpenAiFilesStore store("sk-secret", mock.base() + "/v1", http());
  const ContentHandle any{"file-x", ContentKind::Other, {}, {}, {}};
  // One request takes one reply, in order, so the fetch calls below must keep this sequence: 401,
  // 429 with seconds, 429 with a date, 500.
  mock.script("*", "/v1/files/file-x/content",
              {R"({"status": 401, "body": "nope"})",
               R"({"status": 429, "headers": [["Retry-After", "2.5"]]})",
               R"({"status": 429, "headers": [["retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"]]})",
               R"({"status": 500, "body": "{\"error\": {\"message\": \"boom body\"}}"})"});
  auto fetch = [&] { rt::block_on(store.fetch_bytes(any)); };
  EXPECT_EQ(error_text(fetch), "authentication failed: OpenAiFilesStore: authentication failed");
  EXPECT_EQ(error_of(fetch).retry_after_ms(), 2500u);
  // Kept in a variable because two checks need it and another fetch would use up the reply meant
  // for the 500 check. The date form of Retry-After is not converted: the error is still
  // RateLimited but carries no delay.
  const ServiceError dated = error_of(fetch);
  EXPECT_EQ(dated.kind(), ServiceErrorKind::RateLimited);
  EXPECT_EQ(dated.retry_after_ms(), std::nullopt);
  EXPECT_EQ(error_of(fetch).provider_http_error()->status, 500);

  // A streamed download reports the status without reading the body.
  mock.script("GET", "/v1/files/file-x/content", {R"({"status": 500, "body": "secret body text"})"});
  const ServiceError streamed = error_of([&] { rt::block_on(store.fetch_stream(any)); });
  ASSERT_NE(streamed.provider_http_error(), nullptr);
  EXPECT_EQ(std::string(streamed.what()).find("secret body text"), std::string::npos);

  mock.script("DELETE", "/v1/files/file-x", {R"({"status": 204})", R"({"status": 500})"});
  rt::block_on(store.remove(any));
  EXPECT_EQ(error_of([&] { rt::block_on(store.remove(any)); }).kind(), ServiceErrorKind::ProviderHttp);

  // A 200 status is not enough: without an id there is nothing to build a handle from, so the
  // reply counts as malformed.
  mock.script("POST", "/v1/files", {R"({"status": 200, "body": "{\"bytes\": 3}"})"});
  const ServiceError missing = error_of([&] { put(store, {ContentBody::Bytes{kPng}}); });
  EXPECT_EQ(missing.kind(), ServiceErrorKind::Serialization);
  EXPECT_NE(std::string(missing.what()).find("missing field `id`"), std::string::npos);
}

// A reference body names content that is already hosted, so put has nothing to upload. The stores
// share one mock session so that the empty log at the end covers each call here, the refused ones
// included.
TEST(FileServiceStores, ReferenceBodies) {
  MockSession mock;
  OpenAiFilesStore openai("k", mock.base(), http());
  AnthropicFilesStore anthropic("k", mock.base(), http());
  GeminiFilesStore gemini("k", mock.base(), http());
  FalStorageStore fal("k", mock.base(), http());

  EXPECT_EQ(put(openai, {ContentBody::ProviderFile{ProviderId::OpenAi, "file-1"}}).kind, ContentKind::Other);
  EXPECT_EQ(error_text([&] { put(openai, {ContentBody::ProviderFile{ProviderId::Anthropic, "f"}}); }),
            "unsupported: OpenAiFilesStore: ProviderFile from 'Anthropic' is not supported by this store (only "
            "ProviderId::OpenAi is accepted)");
  EXPECT_EQ(error_of([&] { put(openai, {ContentBody::Url{"https://x/y.png"}}); }).kind(), ServiceErrorKind::Unsupported);

  // This store hides the provider's id behind one of its own and keeps the mapping, so it takes
  // resolve to get file_x back.
  const ContentHandle local = put(anthropic, {ContentBody::ProviderFile{ProviderId::Anthropic, "file_x"}});
  EXPECT_TRUE(local.id.starts_with("ploven_"));
  EXPECT_EQ(rt::block_on(anthropic.resolve(local)), (ImageSource{source::ProviderFile{ProviderId::Anthropic, "file_x"}}));
  EXPECT_NE(error_text([&] { put(anthropic, {ContentBody::ProviderFile{ProviderId::OpenAi, "f"}}); }).find("got OpenAi."),
            std::string::npos);

  const ContentHandle g = put(gemini, {ContentBody::ProviderFile{ProviderId::Gemini, "files/abc"}});
  EXPECT_EQ(rt::block_on(gemini.resolve(g)), (ImageSource{source::ProviderFile{ProviderId::Gemini, "files/abc"}}));
  EXPECT_NE(error_text([&] { put(gemini, {ContentBody::ProviderFile{ProviderId::Fal, "f"}}); }).find("'Fal'"),
            std::string::npos);

  // This store addresses content by URL and takes one as it is. The kind follows from the .mp3
  // ending; no MIME type is derived from it.
  const ContentHandle url = put(fal, {ContentBody::Url{"https://cdn.example/clip.mp3"}});
  EXPECT_EQ(url.kind, ContentKind::Audio);
  EXPECT_EQ(url.mime_type, std::nullopt);
  EXPECT_EQ(rt::block_on(fal.resolve(url)), ImageSource::url("https://cdn.example/clip.mp3"));
  EXPECT_EQ(error_of([&] { put(fal, {ContentBody::ProviderFile{ProviderId::Gemini, "f"}}); }).kind(),
            ServiceErrorKind::Validation);
  EXPECT_TRUE(mock.log().empty());  // none of these touched the network
}

// ---- Anthropic files ----

TEST(AnthropicFilesStore, IndexHeadersAndErrors) {
  MockSession mock;
  AnthropicFilesStore store("sk-secret", mock.base() + "/v1", http());
  const ContentHandle first = put(store, {ContentBody::Bytes{{}}});
  EXPECT_EQ(first.display_name, "upload.bin");  // the reply's filename
  const LoggedRequest upload = mock.log().at(0);
  EXPECT_EQ(header(upload, "x-api-key"), "sk-secret");
  EXPECT_EQ(header(upload, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(header(upload, "anthropic-beta"), "files-api-2025-04-14");
  // Empty content still makes a complete part: after the blank line that ends the headers, the
  // next CRLF is already the one before the closing boundary.
  EXPECT_NE(upload.body.find("filename=\"upload.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n"),
            std::string::npos);

  // Handles belong to the store object that issued them.
  AnthropicFilesStore other("sk-secret", mock.base() + "/v1", http());
  // Same key and same base, yet the handle is unknown: the index lives in the object, so a second
  // instance cannot use it.
  EXPECT_EQ(error_text([&] { rt::block_on(other.resolve(first)); }),
            "request failed: internal: AnthropicFilesStore: handle '" + first.id + "' not found");
  EXPECT_EQ(error_text([&] { rt::block_on(other.metadata(first)); }),
            "request failed: internal: AnthropicFilesStore: handle '" + first.id + "' not found");
  const std::size_t before = mock.log().size();
  rt::block_on(other.remove(first));  // unknown: succeeds without a request
  EXPECT_EQ(mock.log().size(), before);

  // A failed delete keeps the entry; 401 is a provider HTTP error here.
  const std::string file_path = "/v1/files/" + std::get<source::ProviderFile>(rt::block_on(store.resolve(first)).value).id;
  mock.script("DELETE", file_path, {R"({"status": 500})"});
  EXPECT_EQ(error_of([&] { rt::block_on(store.remove(first)); }).kind(), ServiceErrorKind::ProviderHttp);
  // The bare call is the check: had the failed delete dropped the entry, resolve would throw and
  // fail the test.
  rt::block_on(store.resolve(first));
  mock.script("POST", "/v1/files", {R"({"status": 401, "body": "{\"error\": {\"message\": \"bad key\"}}"})"});
  const ServiceError unauthorised = error_of([&] { put(store, {ContentBody::Bytes{kPng}}); });
  ASSERT_NE(unauthorised.provider_http_error(), nullptr);
  EXPECT_EQ(unauthorised.provider_http_error()->provider, "anthropic_files");

  // A download that breaks mid-body is a stream error.
  mock.script("GET", file_path + "/content", {R"({"status": 200, "chunks": ["abc", "def"], "drop": "after_chunks", "drop_after": 1})"});
  // The reply starts as a 200 and delivers "abc" before the connection drops, so the failure can
  // show as late as the reading of the body. That is why drain sits inside the lambda.
  const ServiceError broken = error_of([&] { drain(rt::block_on(store.fetch_stream(first))); });
  EXPECT_TRUE(std::string(broken.what()).starts_with("completion error: stream error: ")) << broken.what();
}

// ---- Gemini files ----

TEST(GeminiFilesStore, UploadFieldsDeleteNamesAndStatuses) {
  MockSession mock;
  GeminiFilesStore store("sk-secret", mock.base(), http());
  // Replies for the five puts that follow, used up in order: success, a file without uri, no file
  // at all, 429, 403. Adding or moving a put shifts the checks after it.
  mock.script("POST", "/upload/v1beta/files",
              {R"({"body": "{\"file\": {\"uri\": \"https://g/v1beta/files/abc\", \"mimeType\": \"image/png\", \"sizeBytes\": \"2048\"}}"})",
               R"({"body": "{\"file\": {\"name\": \"files/x\"}}"})", R"({"body": "{}"})",
               R"({"status": 429, "headers": [["retry-after", "2.5"]]})", R"({"status": 403})"});
  const ContentHandle handle = put(store, {ContentBody::Bytes{kPng}}, {.kind_hint = ContentKind::Image, .byte_size = 3});
  // The id is the full URI, and the reply wins over the hint: sizeBytes arrives as the string
  // "2048" and replaces the 3.
  EXPECT_EQ(handle, (ContentHandle{"https://g/v1beta/files/abc", ContentKind::Image, "image/png", 2048, "upload.bin"}));
  const LoggedRequest upload = mock.log().at(0);
  EXPECT_EQ(upload.query, "uploadType=multipart");
  EXPECT_EQ(header(upload, "x-goog-api-key"), "sk-secret");
  EXPECT_NE(upload.body.find("Content-Type: application/octet-stream\r\n"), std::string::npos);  // no sniffing
  // Malformed replies come in two forms: a file object without uri gets a message of its own,
  // while a body with no file object, checked next, is a Serialization error.
  EXPECT_EQ(error_text([&] { put(store, {ContentBody::Bytes{kPng}}); }),
            "request failed: GeminiFilesStore: Files API response missing required `file.uri` field");
  EXPECT_EQ(error_of([&] { put(store, {ContentBody::Bytes{kPng}}); }).kind(), ServiceErrorKind::Serialization);
  EXPECT_EQ(error_of([&] { put(store, {ContentBody::Bytes{kPng}}); }).retry_after_ms(), 2500u);
  EXPECT_EQ(error_of([&] { put(store, {ContentBody::Bytes{kPng}}); }).kind(), ServiceErrorKind::Auth);

  // Delete: the resource name from a URI or a bare name; anything else sends nothing.
  mock.script("DELETE", "/v1beta/files/abc", {R"({"status": 200, "body": "{}", "repeat": true})"});
  // The handle's URI names host g, but only its files/abc part is used; the request goes to the
  // store's own base. The bare name must reach the same path, hence the repeating reply.
  rt::block_on(store.remove(handle));
  rt::block_on(store.remove({"files/abc", ContentKind::Other, {}, {}, {}}));
  const std::size_t before = mock.log().size();
  rt::block_on(store.remove({"not-a-gemini-file", ContentKind::Other, {}, {}, {}}));
  EXPECT_EQ(mock.log().size(), before);
  EXPECT_EQ(mock.log().at(before - 1).path, "/v1beta/files/abc");
  (void)error_text([&] { rt::block_on(store.remove({"files/../../upload/x", ContentKind::Other, {}, {}, {}})); });
  // Only the leading files/ stays a path; what follows is escaped as one segment, so the dots
  // cannot lead to the upload route.
  EXPECT_EQ(mock.log().back().path, "/v1beta/files/..%2F..%2Fupload%2Fx");
}

// ---- fal storage ----

TEST(FalStorageStore, TwoStepUploadAndSafeFetches) {
  MockSession mock;
  FalStorageStore store("sk-secret", mock.base() + "/", http());
  const ContentHandle handle = put(store, {ContentBody::Bytes{{}}});
  // An empty upload has a known size of 0, not an absent one. The default name and type sent to
  // the service are not copied into the handle, which leaves both empty.
  EXPECT_EQ(handle.byte_size, 0u);
  EXPECT_EQ(handle.mime_type, std::nullopt);
  EXPECT_EQ(handle.display_name, std::nullopt);
  const std::vector<LoggedRequest> sent = mock.log();
  // ASSERT guards the indexing below. The order is fixed, since the initiate reply supplies the
  // URL that the PUT goes to.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "//storage/upload/initiate");  // the base is used unchanged
  EXPECT_EQ(header(sent[0], "authorization"), "Key sk-secret");
  EXPECT_EQ(sent[0].body, R"({"file_name":"upload.bin","content_type":"application/octet-stream"})");
  EXPECT_EQ(sent[1].method, "PUT");
  EXPECT_EQ(header(sent[1], "authorization"), "(none)");  // the pre-signed URL gets no key
  EXPECT_EQ(header(sent[1], "content-type"), "application/octet-stream");
  EXPECT_EQ(rt::block_on(store.fetch_bytes(handle)), Bytes{});

  // Only http(s) URLs are fetched; an upload URL of another scheme is not followed.
  for (const char* id : {"file:///etc/passwd", "ftp://x/y", "gopher://x"}) {
    EXPECT_EQ(error_of([&] { rt::block_on(store.fetch_bytes({id, ContentKind::Other, {}, {}, {}})); }).kind(),
              ServiceErrorKind::Validation);
    EXPECT_EQ(error_of([&] { rt::block_on(store.fetch_stream({id, ContentKind::Other, {}, {}, {}})); }).kind(),
              ServiceErrorKind::Validation);
  }
  // One reply for each put below: an upload URL that is not http(s), a missing file_url, and a
  // refused key. The reply is thus checked in full before any content is sent.
  mock.script("POST", "//storage/upload/initiate",
              {R"({"body": "{\"upload_url\": \"file:///tmp/x\", \"file_url\": \"https://x/y\"}"})",
               R"({"body": "{\"upload_url\": \"http://x/\"}"})", R"({"status": 401, "body": "bad key"})"});
  const std::size_t before = mock.log().size();
  EXPECT_EQ(error_of([&] { put(store, {ContentBody::Bytes{kPng}}); }).kind(), ServiceErrorKind::Validation);
  EXPECT_NE(error_text([&] { put(store, {ContentBody::Bytes{kPng}}); }).find("file_url"), std::string::npos);
  EXPECT_EQ(error_text([&] { put(store, {ContentBody::Bytes{kPng}}); }),
            "fal error: FalStorageStore: initiate upload failed (status 401): bad key");
  EXPECT_EQ(mock.log().size(), before + 3);  // no PUT followed any of them

  const std::string missing = mock.base() + "/fal/files/nothing/x";
  EXPECT_EQ(error_text([&] { rt::block_on(store.fetch_stream({missing, ContentKind::Other, {}, {}, {}})); }),
            "fal error: FalStorageStore: fetch_stream failed for '" + missing + "' (status 404)");
  // Returns without an error even for an id that is no URL, so success here does not show that
  // anything was deleted.
  rt::block_on(store.remove({"anything", ContentKind::Other, {}, {}, {}}));
}

}  // namespace
}  // namespace ploven::llm::content
