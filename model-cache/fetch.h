#pragma once
// The one way the engines fetch the files of a hub repository: a list of files of a repository at a
// revision, into the model cache's layout or into the hub client's own cache, with one progress
// interface and one cancellation rule.
//
//     const FileStore store = FileStore::in_model_cache(ModelCache::with_dir(root));
//     std::vector<fs::path> paths = co_await fetch_repository_files(store, "org/model", std::nullopt,
//                                                                   {"model.bin", "config.json"}, {}, cancel);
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

/// Where the files of a fetch are kept. A plain value.
class FileStore {
 public:
  /// The model cache's layout: file `f` of `repo` at `{cache_dir}/{repo}/{f}` (`{repo}@{revision}` when a
  /// revision is named), fetched by the hub client with `hub` (the user's defaults when absent).
  static FileStore in_model_cache(ModelCache cache, std::optional<hub::HubConfig> hub = std::nullopt) {
    return FileStore(std::move(cache), std::move(hub), nullptr);
  }
  /// The hub client's own cache: the paths are its per-revision entries (symbolic links to the blobs).
  static FileStore in_hub_cache(std::shared_ptr<const hub::HubClient> client) {
    return FileStore(std::nullopt, std::nullopt, std::move(client));
  }

  const std::optional<ModelCache>& cache() const noexcept { return cache_; }
  const std::optional<hub::HubConfig>& hub() const noexcept { return hub_; }
  const std::shared_ptr<const hub::HubClient>& client() const noexcept { return client_; }

 private:
  FileStore(std::optional<ModelCache> cache, std::optional<hub::HubConfig> hub, std::shared_ptr<const hub::HubClient> client)
      : cache_(std::move(cache)), hub_(std::move(hub)), client_(std::move(client)) {}
  std::optional<ModelCache> cache_;
  std::optional<hub::HubConfig> hub_;
  std::shared_ptr<const hub::HubClient> client_;
};

/// The progress receiver of each file of a fetch (nullptr: that file reports nothing). Called once per
/// file, before its transfer; a file already in place reports nothing.
using ProgressFor = std::function<std::shared_ptr<ProgressCallback>(const std::string& file)>;

/// The fetch failed on `file()`. It is the cache's error (its kind and display text) of that file:
/// `Download` for a refused name or a failure of the hub client, `Io` for the file system, `Cancelled`
/// when the token was cancelled.
class FetchError : public ModelCacheError {
 public:
  FetchError(std::string file, ModelCacheError cause, std::optional<std::string> reason = std::nullopt)
      : ModelCacheError(std::move(cause)), file_(std::move(file)), reason_(std::move(reason)) {}
  const std::string& file() const noexcept { return file_; }
  bool cancelled() const noexcept { return kind() == ModelCacheErrorKind::Cancelled; }
  /// What a fetch into the hub cache reports: the hub client's own text when the client failed, else
  /// the display text.
  std::string reason() const { return reason_ ? *reason_ : std::string(what()); }

 private:
  std::string file_;
  std::optional<std::string> reason_;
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

}  // namespace ploven::model_cache
