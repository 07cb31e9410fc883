// The hub client fed with mutated response heads: the resolve reply's status, location, commit, etag and
// size headers, and the file host's byte-range replies. Every download ends in a path or a HubError.

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/testing/remote/mutation.h"
#include "model-cache/hub/hub.h"
#include "model-cache/tests/support/testing.h"
#include "platform/runtime/runtime.h"

namespace ploven::model_cache {
namespace {

using hub::Headers;
using ploven::testing::expect_clean;
using ploven::testing::Mutator;
using testing::TempDir;

// Each input is a whole download into the file system: a few hundred keep the test at about a second.
constexpr std::size_t kMutations = 25;

class WholeBody final : public hub::BodyReader {
 public:
  explicit WholeBody(std::string body) : body_(std::move(body)) {}
  rt::Task<std::optional<std::string>> next() override {
    if (body_.empty()) co_return std::nullopt;
    co_return std::exchange(body_, std::string());
  }

 private:
  std::string body_;
};

class Quiet final : public hub::Progress {
 public:
  rt::Task<void> start(std::uint64_t, std::string) override { co_return; }
  rt::Task<void> advance(std::uint64_t) override { co_return; }
  rt::Task<void> finish() override { co_return; }
  std::unique_ptr<Progress> copy() const override { return std::make_unique<Quiet>(); }
};

// A hub whose resolve reply is given whole, and a file host that serves byte ranges of `content`, with
// a content-range header that may be replaced.
class ScriptedHub final : public hub::Transport {
 public:
  std::uint16_t resolve_status = 302;
  Headers resolve_headers;
  std::uint16_t blob_status = 206;
  std::optional<std::string> content_range;
  std::string content = "hello world";
  std::vector<std::string> blob_etags;  // the ETags of the blob replies, in turn
  std::size_t blob_replies = 0;

  rt::Task<hub::FetchResponse> fetch(hub::FetchRequest request) override {
    hub::FetchResponse response;
    if (request.url.starts_with("https://hub.test/")) {
      response.status = resolve_status;
      response.headers = resolve_headers;
      response.body = std::make_unique<WholeBody>("");
      co_return response;
    }
    std::uint64_t first = 0, last = content.size() - 1;
    if (auto range = hub::header_value(request.headers, "range"); range && range->starts_with("bytes=")) {
      const std::string_view spec = range->substr(6);
      const std::size_t dash = spec.find('-');
      std::from_chars(spec.data(), spec.data() + dash, first);
      std::from_chars(spec.data() + dash + 1, spec.data() + spec.size(), last);
    }
    response.status = blob_status;
    const std::string body = first < content.size() ? content.substr(first, last - first + 1) : std::string();
    response.headers.emplace_back(
        "content-range", content_range.value_or("bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                std::to_string(content.size())));
    if (!blob_etags.empty()) response.headers.emplace_back("etag", blob_etags[blob_replies++ % blob_etags.size()]);
    response.body = std::make_unique<WholeBody>(blob_status == 200 ? content : body);
    co_return response;
  }
};

const Headers kResolve = {{"location", "https://files.test/blob?sig=1"},
                          {"x-repo-commit", "0123abcd"},
                          {"x-linked-etag", "\"e7a1\""},
                          {"x-linked-size", "11"},
                          {"content-range", "bytes 0-0/11"},
                          {"content-length", "11"},
                          {"etag", "W/\"e7a2\""}};

struct Fixture {
  TempDir dir;
  std::shared_ptr<ScriptedHub> transport = std::make_shared<ScriptedHub>();
  int runs = 0;

  /// The file the last download left in its cache, if any.
  std::optional<std::string> kept() const {
    const auto path = dir.path() / std::to_string(runs - 1) / "models--owner--model/snapshots/0123abcd/weights.bin";
    if (!std::filesystem::exists(path)) return std::nullopt;
    return testing::read_file(path);
  }

  void download(std::uint64_t chunk_size = 4) {
    hub::HubConfig config;
    config.endpoint = "https://hub.test";
    config.cache_dir = dir.path() / std::to_string(runs++);  // no download finds an earlier one's blob
    config.retry.max_retries = 0;
    config.chunk_size = chunk_size;
    config.transport = transport;
    Quiet progress;
    try {
      rt::block_on(hub::HubClient(config).download({"owner/model", "main"}, "weights.bin", progress));
    } catch (const hub::HubError&) {
    }
  }
};

TEST(HubMutation, ResolveHeads) {
  Fixture f;
  f.transport->resolve_headers = kResolve;
  f.download();
  ASSERT_EQ(testing::read_file(f.dir.path() / "0/models--owner--model/snapshots/0123abcd/weights.bin"), "hello world");

  std::uint64_t seed = 200;
  for (std::size_t header = 0; header < kResolve.size(); ++header) {
    Mutator mutator(seed++);
    std::vector<std::string> values = mutator.text_mutations(kResolve[header].second, kMutations);
    for (int i = 0; i < 10; ++i) values.push_back(mutator.odd_value());
    for (const char* value : {"18446744073709551615", "9999999999999999999", "bytes 0-0/9999999999999999999",
                              "bytes 0-0/*", "bytes 9-0/11", "W/", "\"", "..", "https://hub.test/loop"}) {
      values.emplace_back(value);
    }
    int failures = 0;
    // Each value under one of the statuses that carry metadata, in turn.
    static constexpr std::uint16_t kStatuses[] = {302, 200, 206};
    for (std::size_t i = 0; i < values.size() && failures < 5; ++i) {
      f.transport->resolve_status = kStatuses[i % 3];
      f.transport->resolve_headers = kResolve;
      f.transport->resolve_headers[header].second = values[i];
      if (!expect_clean<>([&](std::string_view) { f.download(); }, values[i], kResolve[header].first)) ++failures;
    }
  }
}

// A size no file has (the hub's word is all there is until the bytes arrive): the download fails when
// the bytes do not come, without holding anything in proportion to the size.
TEST(HubMutation, AnnouncedSizeBeyondAnyFile) {
  Fixture f;
  f.transport->resolve_headers = kResolve;
  f.transport->resolve_headers[3].second = "9999999999999999999";
  for (std::uint64_t chunk_size : {std::uint64_t{4}, std::uint64_t{16} << 20}) {
    EXPECT_TRUE(expect_clean<>([&](std::string_view) { f.download(chunk_size); }, "9999999999999999999", "size"));
  }
}

TEST(HubMutation, ByteRangeReplies) {
  Fixture f;
  f.transport->resolve_headers = kResolve;
  Mutator mutator(210);
  std::vector<std::string> values = mutator.text_mutations("bytes 4-7/11", 4 * kMutations);
  for (const char* value : {"bytes 4-7/", "bytes -/", "bytes 4-/11", "bytes 18446744073709551615-0/11", "bytes 4"}) {
    values.emplace_back(value);
  }
  int failures = 0;
  for (std::size_t i = 0; i < values.size() && failures < 5; ++i) {
    f.transport->blob_status = i % 2 == 0 ? 206 : 200;
    f.transport->content_range = values[i];
    if (!expect_clean<>([&](std::string_view) { f.download(); }, values[i], "content-range")) ++failures;
  }
}

// Bytes that are not the file the etag's sha256 names, and range replies naming other versions: a
// download ends in the file itself or in a HubError, never with other bytes kept under the file's name.
TEST(HubMutation, OnlyTheBytesTheEtagNamesAreKept) {
  Fixture f;
  f.transport->resolve_headers = kResolve;
  f.transport->resolve_headers[2].second = "\"b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9\"";  // "hello world"
  f.download();
  ASSERT_EQ(f.kept(), "hello world");

  Mutator mutator(220);
  int failures = 0;
  for (const std::string& content : mutator.text_mutations("hello world", 4 * kMutations)) {
    if (failures >= 5) break;
    f.transport->content = content;
    if (!expect_clean<>([&](std::string_view) { f.download(); }, content, "content")) ++failures;
    const auto kept = f.kept();
    EXPECT_TRUE(!kept || *kept == "hello world") << content;
  }
  f.transport->content = "hello world";
  for (const std::string& etag : mutator.text_mutations("\"v1\"", kMutations)) {
    if (failures >= 5) break;
    f.transport->blob_etags = {"\"v1\"", etag};
    f.transport->blob_replies = 0;
    if (!expect_clean<>([&](std::string_view) { f.download(); }, etag, "etag")) ++failures;
    const auto kept = f.kept();
    EXPECT_TRUE(!kept || *kept == "hello world") << etag;
  }
}

}  // namespace
}  // namespace ploven::model_cache
