#pragma once
// The one way the engines fetch the files of a hub repository: a list of files of a repository at a
// revision, into the model cache's layout or into the hub client's own cache, with one progress
// interface and one cancellation rule.
//
//     const FileStore store = FileStore::in_model_cache(ModelCache::with_dir(root));
//     std::vector<fs::path> paths = co_await fetch_repository_files(store, "org/model", std::nullopt,
//                                                                   {"model.bin", "config.json"}, {}, cancel);
//     fs::path one = co_await fetch_repository_file(FileStore::in_hub_cache(HubSettings{config}), "org/model",
//                                                   "v2", "model.bin");
//
// Cancellation: the fetch runs in a task of its own, tied to the caller. Cancelling `cancel`, or
// dropping the awaiting task, stops the transfers at their next wait (between the pieces of a chunk),
// and a transfer stopped that way removes its partial file from the hub cache; a file is never seen
// under its final name before it is complete. A cancelled token fails the fetch with
// `ModelCacheError::cancelled()`; after either, the next fetch of the same files starts afresh.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model-cache/cache.h"
#include "model-cache/error.h"
#include "model-cache/hub/hub.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"

namespace ploven::model_cache {

/// The hub client a fetch into the hub cache builds for itself. A plain value.
struct HubSettings {
  std::optional<hub::HubConfig> config = std::nullopt;            // absent: `HubConfig::for_user()`
  std::optional<std::filesystem::path> cache_dir = std::nullopt;  // replaces the config's cache folder
  std::optional<std::string> endpoint = std::nullopt;             // replaces the config's endpoint
};

/// Where the files of a fetch are kept. A plain value.
///
/// A store named by settings (the hub client's, or the model cache's default folder) is made ready when a
/// fetch starts: a failure there is the fetch's own (`FetchError::setup_failed`), before anything is
/// fetched.
class FileStore {
 public:
  /// The model cache's layout: file `f` of `repo` at `{cache_dir}/{repo}/{f}` (`{repo}@{revision}` when a
  /// revision is named), fetched by the hub client with `hub` (the user's defaults when absent).
  static FileStore in_model_cache(ModelCache cache, std::optional<hub::HubConfig> hub = std::nullopt) {
    FileStore store;
    store.cache_ = std::move(cache);
    store.hub_ = std::move(hub);
    return store;
  }
  /// `in_model_cache` at `cache_dir`; absent: `default_cache_dir()`, found when the fetch starts.
  static FileStore in_model_cache_at(std::optional<std::filesystem::path> cache_dir,
                                     std::optional<hub::HubConfig> hub = std::nullopt) {
    if (cache_dir) return in_model_cache(ModelCache::with_dir(std::move(*cache_dir)), std::move(hub));
    FileStore store;
    store.default_cache_ = true;
    store.hub_ = std::move(hub);
    return store;
  }
  /// The hub client's own cache: the paths are its per-revision entries (symbolic links to the blobs).
  static FileStore in_hub_cache(std::shared_ptr<const hub::HubClient> client) {
    FileStore store;
    store.client_ = std::move(client);
    return store;
  }
  /// `in_hub_cache` with a client built from `settings` when the fetch starts.
  static FileStore in_hub_cache(HubSettings settings) {
    FileStore store;
    store.settings_ = std::move(settings);
    return store;
  }

  /// This store with its cache folder found and its hub client built. Throws ModelCacheError when the
  /// default folder cannot be found, HubError when the client cannot be built.
  FileStore ready() const;

  /// The model cache (of a ready store that has the model cache's layout).
  const std::optional<ModelCache>& cache() const noexcept { return cache_; }
  const std::optional<hub::HubConfig>& hub() const noexcept { return hub_; }
  /// The hub client (of a ready store that is the hub client's own cache).
  const std::shared_ptr<const hub::HubClient>& client() const noexcept { return client_; }

 private:
  FileStore() = default;
  std::optional<ModelCache> cache_;
  bool default_cache_ = false;  // the model cache at `default_cache_dir()`, found by `ready()`
  std::optional<hub::HubConfig> hub_;
  std::shared_ptr<const hub::HubClient> client_;
  std::optional<HubSettings> settings_;  // the client `ready()` builds
};

/// The progress receiver of each file of a fetch (nullptr: that file reports nothing). Called once per
/// file, before its transfer; a file already in place reports nothing.
using ProgressFor = std::function<std::shared_ptr<ProgressCallback>(const std::string& file)>;

/// The fetch failed on `file()`. It is the cache's error (its kind and display text) of that file:
/// `Download` for a refused name or a failure of the hub client, `Io` for the file system, `Cancelled`
/// when the token was cancelled, `CacheDir` when the default cache folder could not be found.
class FetchError : public ModelCacheError {
 public:
  /// Where the fetch failed: making its store ready (`FileStore::ready`), or fetching the files.
  enum class Stage { Setup, Transfer };

  FetchError(std::string file, ModelCacheError cause, std::optional<std::string> reason = std::nullopt,
             Stage stage = Stage::Transfer)
      : ModelCacheError(std::move(cause)), file_(std::move(file)), reason_(std::move(reason)), stage_(stage) {}
  /// The file the fetch stopped on (the first one for a failure of the setup).
  const std::string& file() const noexcept { return file_; }
  bool cancelled() const noexcept { return kind() == ModelCacheErrorKind::Cancelled; }
  /// The store could not be made ready (its hub client not built, its default cache folder not found):
  /// nothing was fetched.
  bool setup_failed() const noexcept { return stage_ == Stage::Setup; }
  /// What a fetch into the hub cache reports: the hub client's own text when the client failed (to be
  /// built or to fetch), else the display text.
  std::string reason() const { return reason_ ? *reason_ : std::string(what()); }

 private:
  std::string file_;
  std::optional<std::string> reason_;
  Stage stage_;
};

/// How the files of one fetch are fetched.
enum class FetchOrder {
  InOrder,   // one after the other; the first failure ends the fetch
  Parallel,  // all at once, awaited in order; the first of them that fails stops the others
};

/// Fetches `files` of `repo_id` at `revision` (absent: the repository's default branch, "main") into
/// `store` and returns their local paths, in the order of `files`. Throws FetchError. The store's cache
/// or client must outlive the call.
rt::Task<std::vector<std::filesystem::path>> fetch_repository_files(FileStore store, std::string repo_id,
                                                                    std::optional<std::string> revision,
                                                                    std::vector<std::string> files,
                                                                    ProgressFor progress, rt::CancelToken cancel,
                                                                    FetchOrder order = FetchOrder::InOrder);

/// `fetch_repository_files` of one file, without progress: its local path. Throws FetchError.
rt::Task<std::filesystem::path> fetch_repository_file(FileStore store, std::string repo_id,
                                                      std::optional<std::string> revision, std::string file,
                                                      rt::CancelToken cancel = {});

/// `fetch` (one of the fetches above) with its failure in the caller's words: a FetchError becomes what
/// `failed(error)` yields (an exception of the caller's), thrown in its place. A cancellation of the
/// awaiting task (`rt::Cancelled`) and any other failure reach the caller as they are. The fetch is
/// awaited, and `failed` called, outside any handler.
///
///     rt::Task<fs::path> fetch = fetch_failing_as(fetch_repository_file(store, repo, std::nullopt, file),
///                                                 [](const FetchError& error) { return MyError(error.reason()); });
///     fs::path path = co_await std::move(fetch);
template <class T, class Failed>
rt::Task<T> fetch_failing_as(rt::Task<T> fetch, Failed failed) {
  std::optional<FetchError> failure;
  try {
    co_return co_await std::move(fetch);
  } catch (const FetchError& error) {
    failure = error;
  }
  throw failed(*failure);
}

}  // namespace ploven::model_cache
