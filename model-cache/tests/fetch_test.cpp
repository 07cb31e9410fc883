// The engines' fetch of repository files against the in-process hub: both stores (with a client given or
// built from settings), progress per file, the failure of one file, cancellation (a cancelled token, a
// dropped caller) mid-transfer, and the store made ready when the fetch starts.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "model-cache/fetch.h"
#include "model-cache/tests/support/fake_hub.h"
#include "model-cache/tests/support/testing.h"
#include "platform/runtime/runtime.h"

namespace ploven::model_cache {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::read_file;
using testing::Recorder;
using testing::TempDir;

// The letters run from `first` over the next 25 codes. The shift by one every 251 bytes keeps the
// text from repeating with a period of 26.
std::string pattern(std::size_t size, char first = 'a') {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + (i * 7 + i / 251) % 26);
  return out;
}

// Selects the store a parameterized test runs against. HubCache hands over a client already built,
// while HubSettings hands over only settings, so the client is built when the fetch starts.
enum class Store { ModelCache, HubCache, HubSettings };

/// The in-process hub and the folders of one test.
class HubFixture : public ::testing::Test {
 public:
  // Without retries a single failed request ends the fetch, so a test sees the first error. The
  // chunk of 1 MiB exceeds every file used here, which keeps each transfer to one range request.
  hub::HubConfig hub_config() const {
    hub::HubConfig config;
    config.endpoint = FakeHub::kEndpoint;
    config.cache_dir = temp_.path() / "hub";
    config.transport = fake_;
    config.chunk_size = 1 << 20;
    config.max_parallel = 2;
    config.retry = {0, 0, 0, false, false};
    return config;
  }

  /// The .part files left in the hub cache.
  std::vector<fs::path> partial_files() const {
    std::vector<fs::path> found;
    std::error_code error;
    // The iterator takes an error code, so a hub folder that does not exist gives an empty list
    // and no exception. Entries ending in `.prefix` are counted as well as `.part`.
    for (auto it = fs::recursive_directory_iterator(temp_.path() / "hub", error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (it->path().extension() == ".part" || it->path().extension() == ".prefix") found.push_back(it->path());
    }
    return found;
  }

  // Blocks until the fake hub has stopped in the middle of a body, so that a following cancel or
  // abort lands inside the transfer. The fetch must already be spawned on the shared runtime and a
  // stall must be set up; otherwise the loop has nothing to end it.
  void wait_for_stall() const {
    rt::block_on([](std::shared_ptr<FakeHub> fake) -> rt::Task<void> {
      while (!fake->stalled()) co_await rt::yield_now();
    }(fake_));
  }

  // Declared first because the initializer of `cache_` reads its path.
  TempDir temp_;
  ModelCache cache_ = ModelCache::with_dir(temp_.path() / "models");
  std::shared_ptr<FakeHub> fake_ = std::make_shared<FakeHub>();
};

class Fetch : public HubFixture, public ::testing::WithParamInterface<Store> {
 public:
  // Builds a new store, and for HubCache a new client, on every call. Whatever a second fetch
  // finds already done therefore comes from the files on disk.
  FileStore store() const {
    switch (GetParam()) {
      case Store::ModelCache: return FileStore::in_model_cache(cache_, hub_config());
      case Store::HubCache: return FileStore::in_hub_cache(std::make_shared<const hub::HubClient>(hub_config()));
      case Store::HubSettings: return FileStore::in_hub_cache(HubSettings{hub_config()});
    }
    // Stands after the switch and not in a `default`, so a compiler can still warn about an
    // enumerator without a case.
    throw std::logic_error("unknown store");
  }

  // Returns the task without running it: the caller passes it to `block_on`, or spawns it when it
  // must act during the transfer. No revision is named.
  rt::Task<std::vector<fs::path>> start(std::vector<std::string> files, rt::CancelToken cancel = {},
                                        ProgressFor progress = {}, FetchOrder order = FetchOrder::InOrder) const {
    return fetch_repository_files(store(), "org/model", std::nullopt, std::move(files), std::move(progress),
                                  std::move(cancel), order);
  }
};

TEST_P(Fetch, FetchesEveryFileAndReportsEachOnesProgress) {
  fake_->add_file("org/model", "model.bin", pattern(5000));
  fake_->add_file("org/model", "onnx/config.json", "{}");
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Recorder>> recorders;
  // The fetch may ask for recorders from several threads, hence the lock. Capturing locals by
  // reference works because `block_on` returns before they go out of scope.
  ProgressFor progress = [&](const std::string& file) {
    std::lock_guard lock(mutex);
    // Each request for a file's progress puts a new recorder in place of the old one, so the map
    // shows only the latest fetch.
    return recorders[file] = std::make_shared<Recorder>();
  };
  std::vector<fs::path> paths = rt::block_on(start({"model.bin", "onnx/config.json"}, {}, progress));
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(read_file(paths[0]), pattern(5000));
  EXPECT_EQ(read_file(paths[1]), "{}");
  if (GetParam() == Store::ModelCache) {
    EXPECT_EQ(paths[0], temp_.path() / "models/org/model/model.bin");
  } else {
    // A hub store returns the entry in its snapshot folder, which is a link to the blob; the model
    // cache returns its own file.
    EXPECT_TRUE(fs::is_symlink(paths[1]));
  }
  using Call = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
  auto calls = recorders.at("model.bin")->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), Call(0, 5000));
  EXPECT_EQ(calls.back(), Call(5000, 5000));
  // `{}` is two bytes long, so the last report is 2 of 2.
  EXPECT_EQ(recorders.at("onnx/config.json")->calls().back(), Call(2, 2));

  // Fetched again, all at once: the same paths, nothing transferred and nothing reported.
  EXPECT_EQ(rt::block_on(start({"model.bin", "onnx/config.json"}, {}, progress, FetchOrder::Parallel)), paths);
  // The second fetch asked for a new recorder, which replaced the first, and then reported nothing
  // to it. The two blob requests counted next are those of the first fetch.
  EXPECT_TRUE(recorders.at("model.bin")->calls().empty());
  EXPECT_EQ(fake_->blob_requests().size(), 2u);
}

TEST_P(Fetch, AMissingFileFailsWithItsNameAndTheHubsReason) {
  fake_->add_file("org/model", "model.bin", pattern(100));
  // In the second round `model.bin` is already stored from the first. In both orders the error
  // must name the file that failed, not the first in the list.
  for (FetchOrder order : {FetchOrder::InOrder, FetchOrder::Parallel}) {
    try {
      rt::block_on(start({"model.bin", "absent.bin"}, {}, {}, order));
      FAIL() << "the fetch succeeded";
    } catch (const FetchError& error) {
      EXPECT_EQ(error.file(), "absent.bin");
      EXPECT_EQ(error.kind(), ModelCacheErrorKind::Download);
      EXPECT_TRUE(std::string(error.what()).starts_with("failed to download model: ")) << error.what();
      EXPECT_NE(error.reason().find("404 (repository or file not found)"), std::string::npos) << error.reason();
      // The store itself was made ready; only one of its files failed.
      EXPECT_FALSE(error.setup_failed());
      if (GetParam() != Store::ModelCache) {
        // For the hub stores `reason` is the bare cause and only `what` carries the prefix.
        EXPECT_FALSE(error.reason().starts_with("failed to download model: "));
      }
    }
  }
}

TEST_P(Fetch, ACancelledTokenStopsTheTransferAndRemovesItsPartialFile) {
  const std::string content = pattern(50000);
  fake_->add_file("org/model", "model.bin", content);
  fake_->stall_bodies_after(20000, 1);
  rt::CancelToken cancel;
  // The token is copied into the fetch, and both copies share one state, so cancelling the local
  // one reaches the running transfer.
  rt::JoinHandle<std::vector<fs::path>> fetch = rt::Runtime::shared().spawn(start({"model.bin"}, cancel));
  wait_for_stall();
  cancel.cancel();
  try {
    // Awaiting the handle rethrows the error of the spawned task here. The handle is moved in as a
    // parameter so that the coroutine owns it.
    rt::block_on([](rt::JoinHandle<std::vector<fs::path>> handle) -> rt::Task<void> { co_await handle; }(std::move(fetch)));
    FAIL() << "the cancelled fetch succeeded";
  } catch (const FetchError& error) {
    EXPECT_TRUE(error.cancelled());
    EXPECT_EQ(error.file(), "model.bin");
    EXPECT_STREQ(error.what(), "download cancelled");
  }
  // The error comes once the transfer is gone: nothing of it is left under any name.
  EXPECT_EQ(partial_files(), std::vector<fs::path>{});
  EXPECT_FALSE(cache_.is_cached("org/model", "model.bin"));

  std::vector<fs::path> paths = rt::block_on(start({"model.bin"}));
  EXPECT_EQ(read_file(paths.at(0)), content);
  // The range starts at 0 again. Had the 20000 bytes of the cancelled transfer been kept, this
  // request would start later.
  EXPECT_EQ(hub::header_value(fake_->blob_requests().back().headers, "range").value(), "bytes=0-49999");
}

TEST_P(Fetch, ADroppedCallerStopsTheTransferAndRemovesItsPartialFile) {
  const std::string content = pattern(50000);
  fake_->add_file("org/model", "model.bin", content);
  fake_->stall_bodies_after(20000, 1);
  rt::JoinHandle<std::vector<fs::path>> fetch = rt::Runtime::shared().spawn(start({"model.bin"}));
  wait_for_stall();
  fetch.abort();
  // The aborted task is not awaited, so nothing tells when its cleanup is done, and the test polls
  // the folder. A partial file that stayed would keep this loop running.
  rt::block_on([](const Fetch* test) -> rt::Task<void> {
    while (!test->partial_files().empty()) co_await rt::yield_now();
  }(this));
  EXPECT_FALSE(cache_.is_cached("org/model", "model.bin"));
  EXPECT_EQ(read_file(rt::block_on(start({"model.bin"})).at(0)), content);
}

TEST_P(Fetch, AFailureGoesThroughTheCallersMappingAndAnAbortedFetchStaysACancellation) {
  // A mapping that wraps whatever it is handed.
  auto wrap = [](const FetchError& error) { return std::runtime_error("wrapped: " + error.reason()); };
  try {
    // The FetchError is handed to `wrap`, and what `wrap` returns is thrown in its place, so the
    // caller meets a runtime_error.
    rt::block_on(fetch_failing_as(start({"absent.bin"}), wrap));
    ADD_FAILURE() << "did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("wrapped: ", 0), 0u) << error.what();
  }

  // The fetch, in a task of its own, is aborted mid-transfer while the caller still awaits it (as a
  // runtime that shuts down aborts it): the caller meets the cancellation, not the mapping's error.
  using Paths = std::vector<fs::path>;
  fake_->add_file("org/model", "model.bin", pattern(50000));
  fake_->stall_bodies_after(20000, 1);
  rt::JoinHandle<Paths> transfer = rt::Runtime::shared().spawn(start({"model.bin"}));
  // Taken before `transfer` is moved into the waiting task; after the move this is the test's way
  // to reach the inner fetch.
  const rt::AbortHandle stop = transfer.abort_handle();
  // Turns the handle back into a task, the form in which `fetch_failing_as` is given its work.
  auto awaiting = [](rt::JoinHandle<Paths> h) -> rt::Task<Paths> { co_return co_await h; };
  rt::JoinHandle<Paths> caller = rt::Runtime::shared().spawn(fetch_failing_as(awaiting(std::move(transfer)), wrap));
  wait_for_stall();
  // Aborts only the inner fetch. The task of `caller` keeps running and has to pass the
  // cancellation on.
  stop.abort();
  try {
    rt::block_on([](rt::JoinHandle<Paths>& h) -> rt::Task<void> { (void)co_await h; }(caller));
    ADD_FAILURE() << "did not fail";
  } catch (const rt::Cancelled&) {
  } catch (const std::exception& error) {
    // The mapped runtime_error would end up here. The handler for Cancelled stands first because
    // handlers are tried in order.
    ADD_FAILURE() << "not a cancellation: " << error.what();
  }
}

// The generator gives readable test names in place of indexes. GoogleTest requires these names to
// be unique and not empty.
INSTANTIATE_TEST_SUITE_P(Stores, Fetch, ::testing::Values(Store::ModelCache, Store::HubCache, Store::HubSettings),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           switch (info.param) {
                             case Store::ModelCache: return "ModelCache";
                             case Store::HubCache: return "HubCache";
                             case Store::HubSettings: return "HubSettings";
                           }
                           return "";
                         });

using FetchSetup = HubFixture;

TEST_F(FetchSetup, AClientThatCannotBeBuiltFailsTheFetchBeforeAnyRequest) {
  fake_->add_file("org/model", "model.bin", "weights");
  hub::HubConfig not_http = hub_config();
  not_http.endpoint = "ftp://hub.invalid";
  struct Case {
    const char* name;
    HubSettings settings;
  };
  // The first case has a bad endpoint in the configuration itself. In the second the configuration
  // is good, but the settings replace its endpoint with one that has no scheme.
  const std::vector<Case> cases = {
      {"an endpoint that is not http(s)", {not_http}},
      {"an endpoint put in its place", {hub_config(), std::nullopt, std::string("hub.invalid")}},
  };
  for (const Case& c : cases) {
    for (FetchOrder order : {FetchOrder::InOrder, FetchOrder::Parallel}) {
      try {
        rt::block_on(fetch_repository_files(FileStore::in_hub_cache(c.settings), "org/model", std::nullopt,
                                            {"model.bin", "other.bin"}, {}, {}, order));
        ADD_FAILURE() << c.name << ": the fetch succeeded";
      } catch (const FetchError& error) {
        EXPECT_TRUE(error.setup_failed()) << c.name;
        // The failure belongs to no single file, so the error carries the first one asked for, in
        // both orders.
        EXPECT_EQ(error.file(), "model.bin") << c.name;
        EXPECT_EQ(error.kind(), ModelCacheErrorKind::Download) << c.name;
        EXPECT_EQ(error.reason(), "the hub endpoint is not an http(s) URL") << c.name;
        EXPECT_STREQ(error.what(), "failed to download model: the hub endpoint is not an http(s) URL") << c.name;
      }
    }
  }
  // The check is made after all four runs: a client that cannot be built sends nothing.
  EXPECT_TRUE(fake_->requests().empty());
  // A cancelled token is the fetch's answer before its store is looked at.
  rt::CancelToken cancel;
  cancel.cancel();
  try {
    // These settings would fail the setup, so an error that says cancelled, and not setup failed,
    // shows that the token is checked first.
    rt::block_on(fetch_repository_file(FileStore::in_hub_cache(cases[0].settings), "org/model", std::nullopt,
                                       "model.bin", cancel));
    FAIL() << "the cancelled fetch succeeded";
  } catch (const FetchError& error) {
    EXPECT_TRUE(error.cancelled());
    EXPECT_FALSE(error.setup_failed());
  }
}

TEST_F(FetchSetup, TheSettingsCacheFolderAndEndpointReplaceTheConfigsOwn) {
  fake_->add_file("org/model", "model.bin", "weights");
  hub::HubConfig config = hub_config();
  config.endpoint = "ftp://hub.invalid";
  // The configuration's own endpoint could not make a client, so success proves that the
  // replacement is used.
  const HubSettings settings{config, temp_.path() / "elsewhere", std::string(FakeHub::kEndpoint)};
  const fs::path path =
      rt::block_on(fetch_repository_file(FileStore::in_hub_cache(settings), "org/model", "main", "model.bin"));
  EXPECT_EQ(read_file(path), "weights");
  // Joining an empty name adds a trailing slash, so the prefix matches only paths inside
  // `elsewhere` and not a sibling such as `elsewhere2`.
  EXPECT_EQ(path.string().rfind((temp_.path() / "elsewhere" / "").string(), 0), 0u) << path;
  EXPECT_FALSE(fs::exists(temp_.path() / "hub"));
}

TEST_F(FetchSetup, TheDefaultModelCacheFolderIsFoundWhenTheFetchStarts) {
  fake_->add_file("org/model", "model.bin", "weights");
  // Made before the variable is set. With no folder given, the store holds no cache yet, and the
  // root is looked up only by `ready` or by a fetch.
  const FileStore store = FileStore::in_model_cache_at(std::nullopt, hub_config());
  EXPECT_FALSE(store.cache());
  // A named local, so the setting lasts until the end of the test and covers the fetch as well as
  // `ready`. A root settled when the store was made would not contain `late`.
  const test_support::ScopedEnv root("PLOVEN_CACHE_DIR", (temp_.path() / "late").string());
  EXPECT_EQ(store.ready().cache()->cache_dir(), temp_.path() / "late" / "models");
  const fs::path path = rt::block_on(fetch_repository_file(store, "org/model", std::nullopt, "model.bin"));
  EXPECT_EQ(path, temp_.path() / "late/models/org/model/model.bin");
  EXPECT_EQ(read_file(path), "weights");
}

}  // namespace
}  // namespace ploven::model_cache
