#include "model-cache/fetch.h"

#include <mutex>
#include <utility>

#include "model-cache/progress.h"
#include "platform/runtime/runtime.h"

namespace ploven::model_cache {

namespace fs = std::filesystem;

FileStore FileStore::ready() const {
  FileStore store = *this;
  if (store.default_cache_) {
    store.cache_.emplace(ModelCache::create());
    store.default_cache_ = false;
  }
  if (store.settings_) {
    hub::HubConfig config = store.settings_->config ? *store.settings_->config : hub::HubConfig::for_user();
    if (store.settings_->cache_dir) config.cache_dir = *store.settings_->cache_dir;
    if (store.settings_->endpoint) config.endpoint = *store.settings_->endpoint;
    store.client_ = std::make_shared<const hub::HubClient>(std::move(config));
    store.settings_.reset();
  }
  return store;
}

namespace {

/// `store` made ready, or the fetch's failure on `file` (its first) before anything was fetched: the
/// cache's own error, or the hub client's text as a `Download` failure.
FileStore ready_for_fetch(const FileStore& store, const std::string& file) {
  try {
    return store.ready();
  } catch (const ModelCacheError& error) {
    throw FetchError(file, error, std::nullopt, FetchError::Stage::Setup);
  } catch (const std::exception& error) {
    throw FetchError(file, ModelCacheError::download(error.what()), std::string(error.what()),
                     FetchError::Stage::Setup);
  }
}

/// Which files of a fetch have been fetched, shared by the fetch's task and its caller, so that a
/// cancelled fetch names the file it stopped on.
class Outstanding {
 public:
  explicit Outstanding(const std::vector<std::string>& files) : files_(files), done_(files.size(), false) {}
  void finished(std::size_t index) {
    std::lock_guard lock(mutex_);
    done_[index] = true;
  }
  /// The first file not fetched yet (the last one when all are).
  std::string first() const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!done_[i]) return files_[i];
    }
    return files_.empty() ? std::string() : files_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> files_;
  std::vector<bool> done_;
};

/// Fetches one file into `store`. Throws FetchError.
rt::Task<fs::path> fetch_one(FileStore store, std::string repo_id, std::optional<std::string> revision, std::string file,
                             std::shared_ptr<ProgressCallback> progress) {
  std::optional<FetchError> failure;
  try {
    // Named tasks (coroutine rules, DEVELOPERS.md).
    if (store.cache()) {
      rt::Task<fs::path> download =
          revision ? store.cache()->download_revision(repo_id, *revision, file, std::move(progress), store.hub())
                   : store.cache()->download(repo_id, file, std::move(progress), store.hub());
      co_return co_await std::move(download);
    }
    hub::RepoHandle repo{repo_id, revision.value_or("main")};
    if (progress) {
      HubProgressAdapter adapter(std::move(progress));
      rt::Task<fs::path> download = store.client()->download(std::move(repo), file, adapter);
      co_return co_await std::move(download);
    }
    NoopProgress quiet;
    rt::Task<fs::path> download = store.client()->download(std::move(repo), file, quiet);
    co_return co_await std::move(download);
  } catch (const ModelCacheError& error) {
    failure.emplace(file, error);
  } catch (const rt::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    // The hub client's own failure (or the file system's, in its cache).
    failure.emplace(file, ModelCacheError::download(error.what()), std::string(error.what()));
  }
  throw *failure;
}

rt::Task<std::vector<fs::path>> run_fetch(FileStore store, std::string repo_id, std::optional<std::string> revision,
                                          std::vector<std::string> files, ProgressFor progress, FetchOrder order,
                                          std::shared_ptr<Outstanding> outstanding) {
  std::vector<fs::path> paths(files.size());
  auto progress_of = [&progress](const std::string& file) -> std::shared_ptr<ProgressCallback> {
    return progress ? progress(file) : nullptr;
  };
  if (order == FetchOrder::InOrder) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      rt::Task<fs::path> one = fetch_one(store, repo_id, revision, files[i], progress_of(files[i]));
      paths[i] = co_await std::move(one);
      outstanding->finished(i);
    }
    co_return paths;
  }
  // All start at once and are awaited in the order of `files`: the first of them that fails ends the
  // fetch, and dropping the others' handles stops their transfers.
  std::vector<rt::JoinHandle<fs::path>> tasks;
  std::vector<rt::AbortOnDrop> stop_when_done;
  for (const std::string& file : files) {
    tasks.push_back(rt::spawn_inheriting(fetch_one(store, repo_id, revision, file, progress_of(file))));
    stop_when_done.emplace_back(tasks.back());
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    paths[i] = co_await tasks[i];
    outstanding->finished(i);
  }
  co_return paths;
}

}  // namespace

rt::Task<std::vector<fs::path>> fetch_repository_files(FileStore store, std::string repo_id,
                                                       std::optional<std::string> revision, std::vector<std::string> files,
                                                       ProgressFor progress, rt::CancelToken cancel, FetchOrder order) {
  auto outstanding = std::make_shared<Outstanding>(files);
  if (cancel.is_cancelled()) throw FetchError(outstanding->first(), ModelCacheError::cancelled());
  FileStore ready = ready_for_fetch(store, outstanding->first());
  // The fetch runs in a task of its own so that a cancelled token can stop it at its next wait, as
  // dropping this task does.
  rt::JoinHandle<std::vector<fs::path>> handle = rt::spawn_inheriting(
      run_fetch(std::move(ready), std::move(repo_id), std::move(revision), std::move(files), std::move(progress), order, outstanding));
  rt::AbortOnDrop stop_when_dropped(handle);
  const rt::CancelToken::Registration stop_when_cancelled =
      cancel.on_cancel([abort = handle.abort_handle()] { abort.abort(); });
  std::optional<std::vector<fs::path>> paths;
  try {
    paths = co_await handle;
  } catch (const rt::Cancelled&) {
    if (!cancel.is_cancelled()) throw;
  }
  if (!paths) throw FetchError(outstanding->first(), ModelCacheError::cancelled());
  co_return std::move(*paths);
}

rt::Task<fs::path> fetch_repository_file(FileStore store, std::string repo_id, std::optional<std::string> revision,
                                         std::string file, rt::CancelToken cancel) {
  std::vector<std::string> files{std::move(file)};
  rt::Task<std::vector<fs::path>> fetch = fetch_repository_files(std::move(store), std::move(repo_id),
                                                                 std::move(revision), std::move(files), {},
                                                                 std::move(cancel));
  std::vector<fs::path> paths = co_await std::move(fetch);
  co_return std::move(paths.front());
}

}  // namespace ploven::model_cache
