#include "model-cache/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "model-cache/dirs.h"
#include "platform/core/file_write.h"
#include "model-cache/hub/files.h"
#include "model-cache/hub/url.h"
#include "model-cache/progress.h"
#include "platform/codec/text.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/core/file_read.h"

namespace ploven::model_cache {

namespace fs = std::filesystem;

fs::path default_cache_dir() {
  const char* value = std::getenv("PLOVEN_CACHE_DIR");
  if (value != nullptr && codec::is_valid_utf8(value)) return fs::path(value) / "models";
  std::optional<fs::path> cache = user_cache_dir();
  if (!cache) {
    throw ModelCacheError::cache_dir("could not determine home cache directory; set PLOVEN_CACHE_DIR to override");
  }
  return *cache / "ploven" / "models";
}

fs::path ModelCache::file_path(const std::string& repo_id, const std::string& filename) const {
  return cache_dir_ / repo_id / filename;
}

bool ModelCache::is_cached(const std::string& repo_id, const std::string& filename) const noexcept {
  try {
    return hub::names_regular_file(file_path(repo_id, filename));
  } catch (...) {
    return false;  // the path could not be composed (allocation)
  }
}

namespace {

/// Guards nothing but the right to produce one destination path.
using PathMutex = rt::Lock;

/// The key of `path` in the lock table: its components, without "." components, repeated separators
/// or a trailing separator.
std::string lock_key(const fs::path& path) {
  fs::path key;
  for (const fs::path& part : path) {
    if (part == "." || part.empty()) continue;
    key /= part;
  }
  return key.native();
}

/// The mutex of `dest`, from the process-wide table (entries are added, never removed).
std::shared_ptr<PathMutex> download_lock(const fs::path& dest) {
  static std::mutex table_mutex;
  static auto* table = new std::map<std::string, std::shared_ptr<PathMutex>>();  // lives for the process
  std::string key = lock_key(dest);
  std::lock_guard lock(table_mutex);
  auto [entry, inserted] = table->try_emplace(std::move(key));
  if (inserted) entry->second = std::make_shared<PathMutex>();
  return entry->second;
}

/// Whether `path` is absolute or has a ".." component.
bool escapes(const std::string& name) {
  fs::path path(name);
  if (path.is_absolute()) return true;
  for (const fs::path& part : path) {
    if (part == "..") return true;
  }
  return false;
}

/// Refuses a name that would leave the cache, or that the file system would cut short at a NUL byte.
void check_name(const char* what, const std::string& name) {
  const char* fault = nullptr;
  if (escapes(name)) fault = "absolute or with '..'";
  if (name.find('\0') != std::string::npos) fault = "holds a NUL byte";
  if (fault) throw ModelCacheError::download(std::string("invalid ") + what + " '" + hub::shown(name) + "': " + fault);
}

/// Runs a file-system step on the blocking pool; its failures become Io errors. A blocking task that
/// does not complete fails as "background task failed".
template <class F>
rt::Task<std::invoke_result_t<F>> io_step(F f) {
  std::optional<ModelCacheError> failure;
  try {
    auto handle = rt::spawn_blocking(std::move(f));
    co_return co_await handle;
  } catch (const ModelCacheError& error) {
    failure.emplace(error);
  } catch (const rt::Cancelled&) {
    failure.emplace(ModelCacheError::io(IoError::with_text(std::make_error_code(std::errc::io_error), "background task failed")));
  } catch (const std::system_error& error) {
    failure.emplace(ModelCacheError::io(error.code()));
  } catch (const std::exception& error) {
    failure.emplace(ModelCacheError::io(IoError::with_text(std::make_error_code(std::errc::io_error), error.what())));
  }
  throw *failure;
}

/// Copies `source` (through symbolic links) to a temporary name beside `dest` with its permission bits,
/// then renames it onto `dest`: a reader never sees a partly written file at `dest`.
void copy_into_place(const fs::path& source, const fs::path& dest) {
  fs::path temporary = hub::temporary_beside(dest);
  try {
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing);
    fs::permissions(temporary, fs::status(source).permissions(), fs::perm_options::replace);
    files::sync_file(temporary);
    files::rename_into_place(temporary, dest);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

/// Fetches `filename` of `repo` into the hub client's own cache; the path of its entry there.
rt::Task<fs::path> fetch_from_hub(hub::RepoHandle repo, std::string filename, const std::shared_ptr<ProgressCallback>& progress,
                                  std::optional<hub::HubConfig> hub) {
  fs::path fetched;
  std::optional<std::string> hub_failure;
  try {
    hub::HubClient client(hub ? std::move(*hub) : hub::HubConfig::for_user());
    if (progress) {
      HubProgressAdapter adapter(progress);
      fetched = co_await client.download(std::move(repo), filename, adapter);
    } else {
      NoopProgress noop;
      fetched = co_await client.download(std::move(repo), filename, noop);
    }
  } catch (const rt::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    hub_failure = error.what();
  }
  if (hub_failure) throw ModelCacheError::download(*hub_failure);
  co_return fetched;
}

/// Puts the stored content behind the hub client's entry `fetched` (a symbolic link to it) at `dest`: a
/// hard link when both caches share a file system, else a copy put in place by a rename.
rt::Task<void> link_into_place(fs::path fetched, fs::path dest) {
  auto resolve = [fetched] {
    std::error_code error;
    fs::path resolved = fs::canonical(fetched, error);
    return error ? fetched : resolved;
  };
  fs::path source = co_await io_step(std::move(resolve));
  if (lock_key(source) != lock_key(dest)) {
    auto link = [source, dest] { return ::link(source.c_str(), dest.c_str()) == 0; };
    if (!co_await io_step(std::move(link))) {
      auto copy = [source, dest] { copy_into_place(source, dest); };
      co_await io_step(std::move(copy));
    }
  }
}

}  // namespace

rt::Task<fs::path> ModelCache::download(std::string repo_id, std::string filename,
                                        std::shared_ptr<ProgressCallback> progress,
                                        std::optional<hub::HubConfig> hub) const {
  // 1. Names that would leave the cache are refused before anything happens.
  check_name("repository id", repo_id);
  check_name("file name", filename);
  // Named values only (coroutine rules, DEVELOPERS.md).
  fs::path dest = file_path(repo_id, filename);
  hub::RepoHandle repo{std::move(repo_id), "main"};
  fs::path path = co_await fetch(std::move(dest), std::move(repo), std::move(filename), std::move(progress), std::move(hub));
  co_return path;
}

rt::Task<fs::path> ModelCache::download_revision(std::string repo_id, std::string revision, std::string filename,
                                                 std::shared_ptr<ProgressCallback> progress,
                                                 std::optional<hub::HubConfig> hub) const {
  check_name("repository id", repo_id);
  check_name("revision", revision);
  check_name("file name", filename);
  fs::path dest = file_path(repo_id + "@" + revision, filename);
  hub::RepoHandle repo{std::move(repo_id), std::move(revision)};
  fs::path path = co_await fetch(std::move(dest), std::move(repo), std::move(filename), std::move(progress), std::move(hub));
  co_return path;
}

rt::Task<fs::path> ModelCache::fetch(fs::path dest, hub::RepoHandle repo, std::string filename,
                                     std::shared_ptr<ProgressCallback> progress,
                                     std::optional<hub::HubConfig> hub) const {

  // 2-4. From here on this call is the only one in the process producing `dest`.
  std::shared_ptr<PathMutex> mutex = download_lock(dest);
  auto guard = co_await mutex->lock();

  // 5. Already there: nothing is fetched and nothing reported.
  if (hub::names_regular_file(dest)) co_return dest;
  // Something else under the name (a FIFO, a link to a device) is refused, not fetched over or read.
  if (std::error_code ignored; fs::exists(dest, ignored)) {
    throw ModelCacheError::io(IoError::with_text(std::make_error_code(std::errc::invalid_argument),
                                                 codec::utf8_lossy(dest.native()) + ": " + files::kNotRegularFile));
  }

  // 6. The directory chain of `dest`.
  if (fs::path parent = dest.parent_path(); !parent.empty()) {
    auto create = [parent] { fs::create_directories(parent); };
    co_await io_step(std::move(create));
  }

  // 7-9. The hub client fetches the file into its own cache.
  fs::path fetched = co_await fetch_from_hub(std::move(repo), filename, progress, std::move(hub));
  progress.reset();

  // 10-13. The stored content, linked or copied to `dest`.
  co_await link_into_place(fetched, dest);

  // 14. The path must name the file now.
  if (!hub::names_regular_file(dest)) {
    throw ModelCacheError::io(IoError::with_text(std::make_error_code(std::errc::no_such_file_or_directory),
                                                 "download completed but cache path is missing: " + codec::utf8_lossy(dest.native())));
  }
  co_return dest;
}

}  // namespace ploven::model_cache
