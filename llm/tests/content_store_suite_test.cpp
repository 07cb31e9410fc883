// What every content store does alike, run as one table over all seven: the three in this process (in
// memory, local files, a callback store forwarding to an in-memory one) and the four over hosted file
// services (OpenAI, Anthropic, Gemini and fal storage, against the mock provider server). Each case says
// what its store can do (read content back, delete it at the service) and how it names what it misses;
// the rules of one store alone stay in its own test file.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm/content/store.h"
#include "llm/content/stores/custom.h"
#include "llm/content/stores/file_services.h"
#include "llm/content/stores/in_memory.h"
#include "llm/content/stores/local_file.h"
#include "llm/tests/support/content_streams.h"
#include "platform/testing/remote/mock_provider.h"
#include "llm/tests/support/service_error.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/temp_dir.h"

namespace ploven::llm::content {
namespace {

using testing::error_of;
using testing::error_text;
using ploven::testing::LoggedRequest;
using ploven::testing::MockSession;
using testing::stream_of;
using test_support::TempDir;
using testing::Bytes;
using testing::bytes_of;
using testing::drain;
using testing::kPng;
using testing::put;

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }
StreamItem chunk(std::string_view text) { return Chunk(bytes_of(text)); }

std::string boundary_of(const LoggedRequest& request) {
  const auto type = http::find_header(request.headers, "content-type");
  const std::string text = type ? std::string(*type) : "";
  return text.substr(text.find("boundary=") + 9);
}

std::string part_header(const std::string& boundary, const std::string& disposition, const std::string& type) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\nContent-Type: " + type +
         "\r\n\r\n";
}

std::shared_ptr<http::HttpClient> http() { return http::StockHttpClient::create(http::HttpClientConfig{}); }

/// A callback store over an in-memory one: every operation forwards to it.
std::shared_ptr<ContentStore> callback_store_over(std::shared_ptr<ContentStore> inner) {
  return CustomContentStore::builder("forwarding")
      .put([inner](ContentBody body, ContentHint hint) { return inner->put(std::move(body), std::move(hint)); })
      .resolve([inner](ContentHandle h) { return inner->resolve(std::move(h)); })
      .fetch_bytes([inner](ContentHandle h) { return inner->fetch_bytes(std::move(h)); })
      .remove([inner](ContentHandle h) { return inner->remove(std::move(h)); })
      .build();
}

/// What a store is built over: a private folder and a private session on the mock server.
struct Place {
  TempDir dir;
  MockSession mock;
};

struct StoreCase {
  std::string name;
  std::function<std::shared_ptr<ContentStore>(const Place&)> make;
  /// In this process: ids "ploven_...", a missing id named in the error, local paths registered as they are.
  bool local;
  /// What the error of a missing id starts with (local stores).
  std::string not_found_prefix;
  /// fetch_bytes and fetch_stream read the content back.
  bool downloads = true;
  /// remove deletes the content at the service.
  bool deletes = true;
  /// The multipart body a service store sends for kPng under "a.png" (boundary substituted), or "".
  std::function<std::string(const std::string& boundary)> upload_body = [](const std::string&) { return ""; };
};

void PrintTo(const StoreCase& c, std::ostream* out) { *out << c.name; }

class ContentStores : public ::testing::TestWithParam<StoreCase> {
 protected:
  Place place;
  std::shared_ptr<ContentStore> store = GetParam().make(place);
};

TEST_P(ContentStores, PutFetchMetadataDelete) {
  const StoreCase& c = GetParam();
  ContentStore& s = *store;
  // Bytes: kind and MIME sniffed, size counted, the name kept.
  const ContentHandle png = put(s, {ContentBody::Bytes{kPng}}, {.display_name = "a.png"});
  EXPECT_EQ(png.kind, ContentKind::Image);
  EXPECT_EQ(png.mime_type, "image/png");
  EXPECT_EQ(png.byte_size, kPng.size());
  EXPECT_EQ(png.display_name, "a.png");
  EXPECT_EQ(rt::block_on(s.metadata(png)), (ContentMetadata{ContentKind::Image, "image/png", kPng.size(), "a.png"}));
  if (c.local) {
    EXPECT_TRUE(png.id.starts_with("ploven_"));
    EXPECT_TRUE(place.mock.log().empty());
  } else {
    // What went over the wire: the multipart body byte for byte, the key not in the URL.
    const std::vector<LoggedRequest> sent = place.mock.log();
    ASSERT_FALSE(sent.empty());
    if (const std::string expected = c.upload_body(boundary_of(sent.front())); !expected.empty()) {
      EXPECT_EQ(sent.front().body, expected);
    }
    for (const LoggedRequest& request : sent) EXPECT_EQ(request.query.find("key"), std::string::npos);
  }

  // A stream: its chunks in order.
  const ContentHandle streamed = put(s, {ContentBody::Stream{stream_of({chunk("ab"), chunk(""), chunk("cd")}), 4}});
  EXPECT_EQ(streamed.byte_size, 4u);

  if (c.downloads) {
    EXPECT_EQ(rt::block_on(s.fetch_bytes(png)), kPng);
    EXPECT_EQ(drain(rt::block_on(s.fetch_stream(png))), kPng);
    EXPECT_EQ(rt::block_on(s.fetch_bytes(streamed)), bytes_of("abcd"));
  } else {
    EXPECT_EQ(error_of([&] { rt::block_on(s.fetch_bytes(png)); }).kind(), ServiceErrorKind::Unsupported);
    EXPECT_EQ(error_of([&] { rt::block_on(s.fetch_stream(png)); }).kind(), ServiceErrorKind::Unsupported);
  }

  // Two puts of the same bytes get two handles.
  if (c.local) {
    EXPECT_NE(put(s, {ContentBody::Bytes{kPng}}).id, put(s, {ContentBody::Bytes{kPng}}).id);
  }

  // Delete; deleting again, and deleting what was never issued, succeed.
  rt::block_on(s.remove(png));
  if (c.local) {
    const std::string missing = "request failed: internal: " + c.not_found_prefix + ": handle '" + png.id + "' not found";
    EXPECT_EQ(error_text([&] { rt::block_on(s.resolve(png)); }), missing);
    EXPECT_EQ(error_text([&] { rt::block_on(s.fetch_bytes(png)); }), missing);
    EXPECT_EQ(error_text([&] { rt::block_on(s.fetch_stream(png)); }), missing);
    EXPECT_EQ(error_text([&] { rt::block_on(s.metadata(png)); }), missing);
    rt::block_on(s.remove(ContentHandle{"never-issued", ContentKind::Other, {}, {}, {}}));
  } else if (c.deletes) {
    EXPECT_EQ(place.mock.log().back().method, "DELETE");
    if (c.downloads) {
      EXPECT_NE(error_text([&] { rt::block_on(s.fetch_bytes(png)); }), "(no error)");
      EXPECT_EQ(rt::block_on(s.fetch_bytes(streamed)), bytes_of("abcd"));  // the others stay
    }
  }
  rt::block_on(s.remove(png));  // already gone (404, or unknown locally): still a success
}

TEST_P(ContentStores, FailedStreamsAndHeaderBreakingNamesSendNothing) {
  const StoreCase& c = GetParam();
  ContentStore& s = *store;
  // A stream that fails stores and sends nothing, and reports the stream's error unchanged.
  const std::size_t before = place.mock.log().size();
  EXPECT_EQ(error_text([&] {
              put(s, {ContentBody::Stream{stream_of({chunk("x"), ServiceError::timeout(5)}), std::nullopt}});
            }),
            "timed out after 5ms");
  EXPECT_EQ(place.mock.log().size(), before);

  // A file name that would end its multipart header line is refused before anything is sent (Gemini
  // carries the name inside JSON, fal inside a JSON body: both escape it).
  if (c.name == "OpenAiFiles" || c.name == "AnthropicFiles") {
    const std::size_t count = place.mock.log().size();
    const ServiceError refused = error_of([&] { put(s, {ContentBody::Bytes{kPng}}, {.display_name = "a\r\nX-Evil: 1"}); });
    EXPECT_EQ(refused.kind(), ServiceErrorKind::Validation) << refused.what();
    EXPECT_EQ(place.mock.log().size(), count);
  }
}

TEST_P(ContentStores, LocalPaths) {
  const StoreCase& c = GetParam();
  const auto path = place.dir.write("photo.png", std::string_view(reinterpret_cast<const char*>(kPng.data()), kPng.size()));
  const ContentHandle handle = put(*store, {ContentBody::LocalPath{path}});
  EXPECT_EQ(handle.kind, ContentKind::Image);
  if (c.local) {
    // Registered as it is, never copied.
    EXPECT_EQ(rt::block_on(store->resolve(handle)), ImageSource::file(path.native()));
    return;
  }
  // Uploaded, named after the file; an unreadable file fails with the store's name, sending nothing.
  EXPECT_EQ(handle.display_name, "photo.png");
  if (c.downloads) {
    EXPECT_EQ(rt::block_on(store->fetch_bytes(handle)), kPng);
  }
  const std::size_t before = place.mock.log().size();
  const std::string text = error_text([&] { put(*store, {ContentBody::LocalPath{"/nonexistent/ploven/x.png"}}); });
  EXPECT_TRUE(text.starts_with("request failed: ")) << text;
  EXPECT_NE(text.find("'/nonexistent/ploven/x.png': No such file or directory"), std::string::npos) << text;
  EXPECT_EQ(place.mock.log().size(), before);
}

TEST_P(ContentStores, DebugNeverShowsTheKey) {
  const std::string debug = store->debug();
  EXPECT_EQ(debug.find("sk-secret"), std::string::npos) << debug;
  if (!GetParam().local) {
    EXPECT_NE(debug.find(place.mock.base()), std::string::npos) << debug;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ContentStores,
    ::testing::Values(
        StoreCase{"InMemory", [](const Place&) { return std::make_shared<InMemoryContentStore>(); }, true,
                  "InMemoryContentStore"},
        StoreCase{"LocalFile",
                  [](const Place& p) { return std::make_shared<LocalFileContentStore>(p.dir.path() / "root"); }, true,
                  "LocalFileContentStore"},
        StoreCase{"Callbacks",
                  [](const Place&) { return callback_store_over(std::make_shared<InMemoryContentStore>()); }, true,
                  "InMemoryContentStore"},
        StoreCase{"OpenAiFiles",
                  [](const Place& p) {
                    return std::make_shared<OpenAiFilesStore>("sk-secret", p.mock.base() + "/v1", http());
                  },
                  false, "", true, true,
                  [](const std::string& b) {
                    return "--" + b + "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nuser_data\r\n" +
                           part_header(b, "name=\"file\"; filename=\"a.png\"", "image/png") + text_of(kPng) +
                           "\r\n--" + b + "--\r\n";
                  }},
        StoreCase{"AnthropicFiles",
                  [](const Place& p) {
                    return std::make_shared<AnthropicFilesStore>("sk-secret", p.mock.base() + "/v1/", http());
                  },
                  false, "", true, true,
                  [](const std::string& b) {
                    return part_header(b, "name=\"file\"; filename=\"a.png\"", "image/png") + text_of(kPng) +
                           "\r\n--" + b + "--\r\n";
                  }},
        StoreCase{"GeminiFiles",
                  [](const Place& p) { return std::make_shared<GeminiFilesStore>("sk-secret", p.mock.base() + "//", http()); },
                  false, "", false, true,
                  [](const std::string& b) {
                    return "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                           R"({"file":{"display_name":"a.png"}})" + "\r\n--" + b +
                           "\r\nContent-Type: image/png\r\n\r\n" + text_of(kPng) + "\r\n--" + b + "--\r\n";
                  }},
        StoreCase{"FalStorage",
                  [](const Place& p) { return std::make_shared<FalStorageStore>("sk-secret", p.mock.base(), http()); },
                  false, "", true, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ploven::llm::content
