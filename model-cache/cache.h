#pragma once
// The model cache: one root directory under which file `filename` of hub repository `repo_id` lives
// at `{cache_dir}/{repo_id}/{filename}`, the progress interface of a download, and the download that
// fetches a missing file through the hub client.
//
//     ModelCache cache = ModelCache::create();                    // root from PLOVEN_CACHE_DIR or the XDG cache
//     std::filesystem::path path = co_await cache.download("org/model", "onnx/model.onnx");
//
// A `ModelCache` is immutable and holds nothing but its root: whether a file is cached is asked of
// the file system each time. Any number of threads may use one at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "model-cache/error.h"
#include "model-cache/hub/hub.h"
#include "platform/runtime/task.h"

namespace ploven::model_cache {

/// Receives the progress of a download: bytes received so far and the expected size (nullopt when
/// unknown). Called from the runtime's worker threads, from several at once when byte ranges arrive in
/// parallel; the transfer waits for each call. Must not throw.
class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  virtual rt::Task<void> on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) = 0;
};

/// The default root, read from the environment on every call: `PLOVEN_CACHE_DIR` joined with "models"
/// when it is set and valid UTF-8, else the user's cache directory joined with "ploven" and "models".
/// Throws ModelCacheError (CacheDir) when there is no user cache directory. Never touches the disk.
std::filesystem::path default_cache_dir();

class ModelCache {
 public:
  /// A cache at `default_cache_dir()`; throws as that does.
  static ModelCache create() { return ModelCache(default_cache_dir()); }
  /// A cache at `cache_dir`, stored as given; nothing is created or checked.
  static ModelCache with_dir(std::filesystem::path cache_dir) { return ModelCache(std::move(cache_dir)); }

  const std::filesystem::path& cache_dir() const noexcept { return cache_dir_; }
  /// `{cache_dir}/{repo_id}/{filename}`, joined as paths; no file-system access.
  std::filesystem::path file_path(const std::string& repo_id, const std::string& filename) const;
  /// Whether `file_path` names a regular file (symbolic links followed); every failure is false.
  bool is_cached(const std::string& repo_id, const std::string& filename) const noexcept;

  /// Makes the file available at `file_path(repo_id, filename)` and returns that path: at once when it
  /// is there, otherwise fetched by the hub client (with `hub` as its settings, or the user's defaults)
  /// and linked or copied into place. Calls for one path are serialised in the process; a waiting call
  /// then finds the file and fetches nothing. Throws ModelCacheError: Download for a refused argument or
  /// a failure of the hub client, Io for a file-system failure. A call dropped during the transfer removes
  /// the hub client's partial file. The cache must outlive the call. The engines fetch through
  /// `fetch_repository_files` (fetch.h), which adds a cancel token.
  rt::Task<std::filesystem::path> download(std::string repo_id, std::string filename,
                                           std::shared_ptr<ProgressCallback> progress = nullptr,
                                           std::optional<hub::HubConfig> hub = std::nullopt) const;

  /// As `download`, for `revision` of the repository (asked of the hub as that revision): the file lives at
  /// `file_path(repo_id + "@" + revision, filename)`, apart from the default revision's copy.
  rt::Task<std::filesystem::path> download_revision(std::string repo_id, std::string revision, std::string filename,
                                                    std::shared_ptr<ProgressCallback> progress = nullptr,
                                                    std::optional<hub::HubConfig> hub = std::nullopt) const;

 private:
  rt::Task<std::filesystem::path> fetch(std::filesystem::path dest, hub::RepoHandle repo, std::string filename,
                                        std::shared_ptr<ProgressCallback> progress,
                                        std::optional<hub::HubConfig> hub) const;
  explicit ModelCache(std::filesystem::path cache_dir) : cache_dir_(std::move(cache_dir)) {}
  std::filesystem::path cache_dir_;
};

}  // namespace ploven::model_cache
