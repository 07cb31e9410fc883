// The cache record: its default root, its path rule, presence, errors, and the progress adapter.

#include <gtest/gtest.h>

#include <mutex>

#include "model-cache/cache.h"
#include "model-cache/progress.h"
#include "model-cache/tests/support/testing.h"
#include "platform/runtime/runtime.h"

namespace ploven::model_cache {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::Recorder;

// PLOVEN_CACHE_DIR wins whenever it holds valid text, even an empty or relative value, and only
// `models` is added to it. XDG_CACHE_HOME comes next but must be absolute; `$HOME/.cache` is last,
// and both of these get `ploven/models`. So `relative` in XDG_CACHE_HOME is passed over and the
// answer is `/h/.cache/ploven/models`.
TEST(DefaultCacheDir, FollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> ploven, xdg, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/data/cache", std::nullopt, "/h", "/data/cache/models"},
      {"/data/cache/", std::nullopt, "/h", "/data/cache/models"},
      {"", std::nullopt, "/h", "models"},
      {"rel", std::nullopt, "/h", "rel/models"},
      {std::nullopt, "/x", "/h", "/x/ploven/models"},
      {std::nullopt, "relative", "/h", "/h/.cache/ploven/models"},
      {std::nullopt, std::nullopt, "/h", "/h/.cache/ploven/models"},
  };
  for (const Case& c : cases) {
    ScopedEnv ploven("PLOVEN_CACHE_DIR", c.ploven);
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    // The native strings are compared because path equality goes by components and would accept
    // `/data/cache//models` for `/data/cache/models`.
    EXPECT_EQ(default_cache_dir().native(), c.expected) << c.expected;
    EXPECT_EQ(ModelCache::create().cache_dir().native(), c.expected);
  }
}

TEST(DefaultCacheDir, InvalidUtf8FallsBackToTheUserCache) {
  // The byte 0xff occurs in no valid UTF-8, so this value is passed over as if it were unset and
  // XDG_CACHE_HOME decides.
  ScopedEnv ploven("PLOVEN_CACHE_DIR", std::string("/data/\xff"));
  ScopedEnv xdg("XDG_CACHE_HOME", "/x");
  EXPECT_EQ(default_cache_dir().native(), "/x/ploven/models");
}

TEST(ModelCacheError, DisplayTexts) {
  EXPECT_STREQ(ModelCacheError::download("boom").what(), "failed to download model: boom");
  EXPECT_STREQ(ModelCacheError::cache_dir("could not determine home cache directory; set PLOVEN_CACHE_DIR to override").what(),
               "cache directory error: could not determine home cache directory; set PLOVEN_CACHE_DIR to override");
  // The number is the platform's errno value: EACCES is 13 on Linux.
  EXPECT_STREQ(ModelCacheError::io(std::make_error_code(std::errc::permission_denied)).what(),
               "IO error: Permission denied (os error 13)");
  EXPECT_STREQ(ModelCacheError::unsupported("x").what(), "model cache operation not supported on this target: x");
  EXPECT_EQ(ModelCacheError::io(std::make_error_code(std::errc::permission_denied)).kind(), ModelCacheErrorKind::Io);
}

TEST(ModelCache, WithDirCreatesNothingAndJoinsPaths) {
  TempDir temp;
  ModelCache cache = ModelCache::with_dir(temp.path() / "missing");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "missing"));
  EXPECT_EQ(cache.file_path("org/model", "onnx/model.onnx"), temp.path() / "missing/org/model/onnx/model.onnx");
  // A trailing slash on the root is not doubled, and an empty root gives a relative path, not
  // `/a/b`.
  EXPECT_EQ(ModelCache::with_dir("root/").file_path("a", "b").native(), "root/a/b");
  EXPECT_EQ(ModelCache::with_dir("").file_path("a", "b").native(), "a/b");
}

TEST(ModelCache, IsCachedAsksTheFileSystem) {
  TempDir temp;
  ModelCache cache = ModelCache::with_dir(temp.path());
  const auto root = temp.path();
  std::filesystem::create_directories(root / "r/dir");
  write_file(root / "r/empty", "");
  write_file(root / "target", "x");
  std::filesystem::create_symlink(root / "target", root / "r/link");
  std::filesystem::create_symlink(root / "nowhere", root / "r/dangling");
  // Links are followed: `link` counts through its target, while `dangling` does not, although the
  // link itself exists. Size plays no part, so an empty file counts.
  EXPECT_FALSE(cache.is_cached("r", "dir"));
  EXPECT_FALSE(cache.is_cached("r", "missing"));
  EXPECT_FALSE(cache.is_cached("r", "dangling"));
  EXPECT_TRUE(cache.is_cached("r", "link"));
  EXPECT_TRUE(cache.is_cached("r", "empty"));
}


using Calls = std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>;

TEST(HubProgressAdapter, TurnsEachNoticeIntoOneCall) {
  auto recorder = std::make_shared<Recorder>();
  // The recorder is a parameter, not a capture: a coroutine's frame keeps its parameters, but a
  // lambda's captures live in the closure object.
  rt::block_on([](std::shared_ptr<Recorder> recorder) -> rt::Task<void> {
    HubProgressAdapter adapter(recorder);
    co_await adapter.advance(10);  // before any start: no total
    co_await adapter.start(1000, "f");
    co_await adapter.advance(300);
    co_await adapter.advance(200);
    co_await adapter.finish();  // the count, not the total
    co_await adapter.start(0, "f");
    co_await adapter.finish();  // raised to 1
    co_await adapter.advance(5);
  }(recorder));
  // Each pair is the running count and the total. A start sets the count back to 0, then 300 and
  // 200 add up to 500, which finish repeats. After the empty start, finish reports 1, yet the next
  // advance reports 5 and not 6, so the raised value is not carried on.
  Calls expected{{10, std::nullopt}, {0, 1000}, {300, 1000}, {500, 1000}, {500, 1000}, {0, 0}, {1, 0}, {5, 0}};
  EXPECT_EQ(recorder->calls(), expected);
}

TEST(HubProgressAdapter, CopiesShareOneCount) {
  auto recorder = std::make_shared<Recorder>();
  rt::block_on([](std::shared_ptr<Recorder> recorder) -> rt::Task<void> {
    HubProgressAdapter adapter(recorder);
    co_await adapter.start(100, "f");
    co_await adapter.advance(4);
    auto first = adapter.copy();
    auto second = adapter.copy();
    co_await first->advance(10);
    co_await second->advance(20);
    co_await adapter.finish();
  }(recorder));
  // The copies go on from the original's 4: 4 + 10 = 14, then 14 + 20 = 34. They know the total of
  // 100 without a start of their own, and the original's finish sees what they added.
  Calls expected{{0, 100}, {4, 100}, {14, 100}, {34, 100}, {34, 100}};
  EXPECT_EQ(recorder->calls(), expected);
}

}  // namespace
}  // namespace ploven::model_cache
