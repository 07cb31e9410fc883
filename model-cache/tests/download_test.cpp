// The download against an in-process hub: placing files, cache hits, per-path locking, resumption,
// retries, the token on redirects, refusals and errors.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "model-cache/cache.h"
#include "model-cache/tests/support/fake_hub.h"
#include "model-cache/tests/support/testing.h"
#include "platform/runtime/runtime.h"

namespace ploven::model_cache {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::read_file;
using testing::TempDir;
using testing::Recorder;

// Makes the same text for the same size. The step of 7 runs through all 26 letters, and `i / 251`
// shifts the sequence by one letter every 251 bytes, so it does not simply repeat every 26. Index
// 0 gives `a`, index 1 gives `h`, and index 251 gives (1757 + 1) % 26 = 16, which is `q`, where
// the plain sequence would give `p`.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}


// Each test gets its own folder, with the hub's copy under `hub` and the placed files under
// `models`, and a fake hub that stands in for the network. Both folders lie under one root, so the
// hub's blob can be hard-linked to its destination.
class Download : public ::testing::Test {
 protected:
  // The default chunk of 1 MiB is larger than any file used here, so a download takes one range
  // request unless a test asks for smaller chunks.
  hub::HubConfig hub_config(std::uint64_t chunk_size = 1 << 20, std::size_t parallel = 4, std::uint32_t retries = 2) {
    hub::HubConfig config;
    config.endpoint = FakeHub::kEndpoint;
    config.cache_dir = temp_.path() / "hub";
    config.token = "hf_secret_token";
    config.transport = fake_;
    config.chunk_size = chunk_size;
    config.max_parallel = parallel;
    config.retry = {retries, 0, 0, false, false};
    return config;
  }

  fs::path fetch(const std::string& repo, const std::string& file, std::shared_ptr<ProgressCallback> progress = nullptr,
                 std::optional<hub::HubConfig> config = std::nullopt) {
    if (!config) config = hub_config();
    return rt::block_on(cache_.download(repo, file, std::move(progress), std::move(config)));
  }

  // Returns the error's text, or a fixed phrase when the download succeeds, so that an unexpected
  // success shows up as a text mismatch. Only ModelCacheError is caught; another type of exception
  // escapes and fails the test.
  std::string failure(const std::string& repo, const std::string& file, std::optional<hub::HubConfig> config = std::nullopt) {
    try {
      fetch(repo, file, nullptr, std::move(config));
    } catch (const ModelCacheError& error) {
      return error.what();
    }
    return "no failure";
  }

  // `temp_` must be declared before `cache_`, whose initializer reads its path: members are built
  // in the order of declaration. It is also destroyed after the others.
  TempDir temp_;
  ModelCache cache_ = ModelCache::with_dir(temp_.path() / "models");
  std::shared_ptr<FakeHub> fake_ = std::make_shared<FakeHub>();
};

TEST_F(Download, PlacesTheFileAndLinksTheHubCopy) {
  const std::string content = pattern(5000);
  fake_->add_file("org/model", "onnx/model.onnx", content, "abc123");
  fs::path path = fetch("org/model", "onnx/model.onnx");
  EXPECT_EQ(path, temp_.path() / "models/org/model/onnx/model.onnx");
  EXPECT_EQ(read_file(path), content);

  const fs::path repo = temp_.path() / "hub/models--org--model";
  const fs::path pointer = repo / "snapshots/0123456789abcdef0123456789abcdef01234567/onnx/model.onnx";
  ASSERT_TRUE(fs::is_symlink(pointer));
  // The target is relative to the folder of the link, `snapshots/<commit>/onnx`: three steps up
  // reach the repository's folder, and from there `blobs/abc123`, named by the etag given to the
  // fake hub.
  EXPECT_EQ(fs::read_symlink(pointer).native(), "../../../blobs/abc123");
  EXPECT_EQ(read_file(repo / "refs/main"), "0123456789abcdef0123456789abcdef01234567");
  EXPECT_FALSE(fs::exists(repo / "blobs/abc123.part"));
  EXPECT_TRUE(fs::equivalent(path, repo / "blobs/abc123"));  // a hard link, one copy of the bytes
}

// The file is written by hand and is empty, so its presence alone makes the hit. A hit also
// reports no progress, not even a start or a finish.
TEST_F(Download, ACachedFileIsReturnedWithoutTheHub) {
  testing::write_file(temp_.path() / "models/org/model/config.json", "");
  auto recorder = std::make_shared<Recorder>();
  EXPECT_EQ(fetch("org/model", "config.json", recorder), temp_.path() / "models/org/model/config.json");
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(recorder->calls().empty());
}

TEST_F(Download, ConcurrentCallersForOnePathShareOneTransfer) {
  const std::string content = pattern(20000);
  fake_->add_file("org/model", "weights.bin", content);
  auto both = [](ModelCache cache, hub::HubConfig config) -> rt::Task<std::vector<fs::path>> {
    rt::TaskSet<fs::path> tasks;
    // All three tasks are spawned before the first one is joined, so that their downloads can
    // overlap. Each call gets its own copy of the configuration.
    for (int i = 0; i < 3; ++i) tasks.spawn(cache.download("org/model", "weights.bin", nullptr, config));
    std::vector<fs::path> paths;
    while (auto done = co_await tasks.join_next()) paths.push_back(done->get());
    co_return paths;
  };
  auto paths = rt::block_on(both(cache_, hub_config()));
  ASSERT_EQ(paths.size(), 3u);
  for (const fs::path& path : paths) EXPECT_EQ(read_file(path), content);
  // One blob request for three callers means that the other two took the file the first had
  // placed.
  EXPECT_EQ(fake_->blob_requests().size(), 1u);
  EXPECT_EQ(fake_->requests().size(), 2u);  // one probe, one transfer
}

TEST_F(Download, ParallelRangesReportOneGrowingCount) {
  const std::string content = pattern(10000);
  fake_->add_file("org/model", "big.bin", content);
  auto recorder = std::make_shared<Recorder>();
  fs::path path = fetch("org/model", "big.bin", recorder, hub_config(/*chunk_size=*/1500, /*parallel=*/4));
  EXPECT_EQ(read_file(path), content);
  // 10000 bytes in chunks of 1500 make six full ranges, 9000 bytes, and a seventh of 1000.
  EXPECT_EQ(fake_->blob_requests().size(), 7u);
  auto calls = recorder->calls();
  // Only the two opening calls, the last one and the highest count are checked, because the steps
  // between depend on how the parallel ranges interleave.
  ASSERT_GE(calls.size(), 3u);
  using Call = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
  EXPECT_EQ(calls[0], Call(0, 10000));  // start
  EXPECT_EQ(calls[1], Call(0, 10000));  // nothing to resume
  EXPECT_EQ(calls.back(), Call(10000, 10000));  // finish
  std::uint64_t highest = 0;
  for (const auto& call : calls) highest = std::max(highest, call.first);
  EXPECT_EQ(highest, 10000u);
}

TEST_F(Download, ABrokenTransferResumesWhereItStopped) {
  const std::string content = pattern(8000);
  fake_->add_file("org/model", "model.bin", content);
  // Only the first body is cut, after 3000 bytes. The retry inside the same call then asks for the
  // rest. Range ends are inclusive, so 8000 bytes are 0-7999 and the second request starts at
  // 3000.
  fake_->break_bodies_after(3000, 1);
  EXPECT_EQ(read_file(fetch("org/model", "model.bin", nullptr, hub_config(1 << 20, 1))), content);
  auto blobs = fake_->blob_requests();
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_EQ(hub::header_value(blobs[0].headers, "range").value(), "bytes=0-7999");
  EXPECT_EQ(hub::header_value(blobs[1].headers, "range").value(), "bytes=3000-7999");
}

TEST_F(Download, AnAbandonedTransferIsResumedByTheNextCall) {
  const std::string content = pattern(8000);
  fake_->add_file("org/model", "model.bin", content);
  fake_->break_bodies_after(4096, 1);
  // With no retries the cut ends the call, and the 4096 bytes received stay in the hub cache for a
  // later one.
  EXPECT_NE(failure("org/model", "model.bin", hub_config(1 << 20, 1, /*retries=*/0)).find("failed to download model: "),
            std::string::npos);
  EXPECT_FALSE(cache_.is_cached("org/model", "model.bin"));  // the partial file is never taken as cached

  auto recorder = std::make_shared<Recorder>();
  EXPECT_EQ(read_file(fetch("org/model", "model.bin", recorder, hub_config(1 << 20, 1, 0))), content);
  auto blobs = fake_->blob_requests();
  // The list still holds the failed call's request, so the resumed one is the last.
  EXPECT_EQ(hub::header_value(blobs.back().headers, "range").value(), "bytes=4096-7999");
  auto calls = recorder->calls();
  using Call = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], Call(0, 8000));
  // The bytes already on disk are reported in one step right after the start, so the count begins
  // at 4096 and still ends at the total.
  EXPECT_EQ(calls[1], Call(4096, 8000));
}

TEST_F(Download, AnAbandonedCallFreesThePathAndLeavesNoPartialFile) {
  const std::string content = pattern(50000);
  fake_->add_file("org/model", "model.bin", content);
  fake_->stall_bodies_after(20000, 1);
  // The download is spawned on the shared runtime and not run through `fetch`, which would block
  // this thread in the stalled body and leave nobody to abort it.
  rt::JoinHandle<fs::path> first = rt::Runtime::shared().spawn(cache_.download("org/model", "model.bin", nullptr, hub_config()));
  // The first call is now inside its transfer; dropping it must free the path for the next caller.
  rt::block_on([](std::shared_ptr<FakeHub> fake) -> rt::Task<void> {
    while (!fake->stalled()) co_await rt::yield_now();
  }(fake_));
  first.abort();
  EXPECT_FALSE(cache_.is_cached("org/model", "model.bin"));
  // Only the first body stalls, so this call completes, provided the aborted one no longer holds
  // the path. If it did, this call would wait on it.
  EXPECT_EQ(read_file(fetch("org/model", "model.bin", nullptr, hub_config())), content);
}

TEST_F(Download, ServerErrorsAreRetriedAndClientErrorsAreNot) {
  fake_->add_file("org/model", "a.bin", pattern(100));
  // Two failures are just what the default of two retries can absorb: the third request succeeds.
  fake_->fail_blob_requests(503, 2);
  EXPECT_EQ(read_file(fetch("org/model", "a.bin")), pattern(100));

  fake_->add_file("org/model", "b.bin", pattern(100));
  // Only one request is refused, so a retry would have succeeded. The failure therefore shows that
  // a 403 is not retried.
  fake_->fail_blob_requests(403, 1);
  std::string text = failure("org/model", "b.bin");
  // `rfind(prefix, 0) == 0` tests for a prefix: the search can match only at position 0.
  EXPECT_EQ(text.rfind("failed to download model: request to https://files.test/blob/", 0), 0u) << text;
  EXPECT_NE(text.find("HTTP status 403"), std::string::npos);
  EXPECT_EQ(text.find("signature"), std::string::npos);  // a signed URL's query stays out of errors
  EXPECT_TRUE(cache_.file_path("org/model", "b.bin").parent_path() == temp_.path() / "models/org/model");
  EXPECT_TRUE(fs::is_directory(temp_.path() / "models/org/model"));  // made before the hub was asked; it stays
}

TEST_F(Download, TheTokenGoesOnlyToTheHubsOrigin) {
  fake_->add_file("org/model", "a.bin", pattern(100));
  fetch("org/model", "a.bin");
  for (const auto& request : fake_->requests()) {
    auto auth = hub::header_value(request.headers, "authorization");
    if (request.url.rfind(FakeHub::kEndpoint, 0) == 0) {
      // `value_or` turns a missing header into a failed comparison, where `value` would throw and
      // end the test.
      EXPECT_EQ(auth.value_or(""), "Bearer hf_secret_token");
    } else {
      EXPECT_FALSE(auth) << request.url;
    }
  }
}

TEST_F(Download, MissingFilesFailWithTheirDisplayText) {
  std::string text = failure("org/model", "missing.bin");
  EXPECT_EQ(text,
            "failed to download model: request to https://hub.test/org/model/resolve/main/missing.bin failed with HTTP "
            "status 404 (repository or file not found)");
}

// Both names are checked before anything else happens: no request goes out and not even the
// `models` folder is made. A refusal by the hub comes later, when the destination's folder already
// exists.
TEST_F(Download, NamesThatWouldLeaveTheCacheAreRefused) {
  for (auto [repo, file] : std::vector<std::pair<std::string, std::string>>{
           {"org/model", "../../etc/passwd"}, {"org/model", "/etc/passwd"}, {"../org", "a"}, {"/abs", "a"}}) {
    std::string text = failure(repo, file);
    EXPECT_EQ(text.rfind("failed to download model: invalid ", 0), 0u) << text;
  }
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_FALSE(fs::exists(temp_.path() / "models"));
}

TEST_F(Download, NamesTheServerChoosesMustBePlainComponents) {
  fake_->add_file("org/model", "a.bin", pattern(10));
  // The etag becomes the blob's file name, so a separator or a bare `..` must be refused along
  // with a longer climb.
  for (const char* etag : {"../../../../escape", "a/b", ".."}) {
    fake_->forced_etag = etag;
    EXPECT_EQ(failure("org/model", "a.bin"), "failed to download model: the hub named an unusable etag");
  }
  // The etag is made usable again so that the commit is the only bad name left. The commit names
  // the snapshot folder.
  fake_->forced_etag.reset();
  fake_->forced_commit = "../../x";
  EXPECT_EQ(failure("org/model", "a.bin"), "failed to download model: the hub named an unusable commit");
  EXPECT_FALSE(fs::exists(temp_.path() / "escape"));
}

TEST_F(Download, AnEntryLinkedOutOfTheHubCacheIsRefused) {
  fake_->add_file("org/model", "a.bin", pattern(10), "blobtag");
  fetch("org/model", "a.bin");
  // The stored blob is replaced by a link to a file outside the cache; a new destination must not take it.
  const fs::path blob = temp_.path() / "hub/models--org--model/blobs/blobtag";
  testing::write_file(temp_.path() / "secret", "secret");
  // The old entry has to go first, since a symlink cannot be created over an existing name. The
  // file placed under `models` keeps its bytes, because it is another hard link to them.
  fs::remove(blob);
  fs::create_symlink(temp_.path() / "secret", blob);
  // A second root is needed: the first cache already holds `a.bin` and would return it without
  // looking at the hub's copy.
  ModelCache other = ModelCache::with_dir(temp_.path() / "other");
  try {
    rt::block_on(other.download("org/model", "a.bin", nullptr, hub_config()));
    FAIL() << "the link out was followed";
  } catch (const ModelCacheError& error) {
    EXPECT_NE(std::string(error.what()).find("leads outside the cache"), std::string::npos) << error.what();
  }
}

TEST_F(Download, ADirectoryAtTheDestinationFailsWithAnIoError) {
  fake_->add_file("org/model", "a.bin", pattern(10));
  // A directory does not count as cached, so the download goes ahead and fails at the destination.
  // The error is of the IO kind, not a download failure.
  fs::create_directories(temp_.path() / "models/org/model/a.bin/inside");
  std::string text = failure("org/model", "a.bin");
  EXPECT_EQ(text.rfind("IO error: ", 0), 0u) << text;
}

TEST_F(Download, CopiesWhenTheLinkCannotBeMade) {
  // A hub cache on another file system cannot be hard-linked: /dev/shm is a tmpfs.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir other_root;
  std::string shm = "/dev/shm/ploven-hub-XXXXXX";
  // `mkdtemp` replaces the six X's in place, so from here on `shm` holds the real folder name.
  ASSERT_NE(::mkdtemp(shm.data()), nullptr);
  hub::HubConfig config = hub_config();
  config.cache_dir = shm;
  fake_->add_file("org/model", "a.bin", pattern(3000));
  fs::path path = fetch("org/model", "a.bin", nullptr, config);
  struct stat dest_info {}, blob_info {};
  ::stat(path.c_str(), &dest_info);
  EXPECT_EQ(read_file(path), pattern(3000));
  // A link count of 1 shows that the destination is a copy of its own. Had the blob been
  // hard-linked, the count would be at least 2.
  EXPECT_EQ(dest_info.st_nlink, 1u);
  (void)blob_info;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);  // no temporary left
  }
  // This folder lies outside the test's TempDir, so it has to be removed here.
  fs::remove_all(shm);
}

TEST_F(Download, EmptyFilesAreDownloaded) {
  fake_->add_file("org/model", "empty", "");
  auto recorder = std::make_shared<Recorder>();
  EXPECT_EQ(read_file(fetch("org/model", "empty", recorder)), "");
  using Call = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
  // Start and the resume step both report 0 of 0. Finish raises its count to 1, so an empty file
  // still ends with a call that differs from its start.
  EXPECT_EQ(recorder->calls(), (std::vector<Call>{{0, 0}, {0, 0}, {1, 0}}));
}

}  // namespace
}  // namespace ploven::model_cache
