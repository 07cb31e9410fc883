#pragma once
// The Hugging Face hub client: resolves a file of a repository at a revision, downloads it into the
// client's own cache in byte ranges (in parallel, resumable, retried), and returns the path of its
// per-revision entry.
//
// The client's cache, under `cache_dir` (by default ".cache/huggingface/hub" under the home directory):
//   models--{owner}--{name}/blobs/{etag}                  the stored content, one file per version
//   models--{owner}--{name}/blobs/{etag}.part             a transfer under way or one a failure interrupted
//   models--{owner}--{name}/blobs/{etag}.part.prefix      how many leading bytes of .part are complete
//   models--{owner}--{name}/blobs/{etag}.lock             held (flock) while one process fetches the blob
//   models--{owner}--{name}/refs/{revision}               the commit the revision last resolved to
//   models--{owner}--{name}/snapshots/{commit}/{filename} a relative symbolic link to the blob
// Names the server chooses (the etag, the commit) are taken only when they are one plain path
// component; the repository id and file name are refused when absolute or holding "..". A finished
// blob appears only by renaming its complete .part into place, and, when its etag is a sha256, only once
// its bytes hash to it. Range requests carry If-Range with the file host's ETag, and every reply's ETag
// must name the same version: a file that changes during a transfer (or a resumed .part of another
// version) makes the download start again from the resolve, once. A download dropped (cancelled) during
// its transfer removes its .part and .prefix files; one that fails keeps them, to be resumed.
//
// The access token goes only to the configured endpoint's origin: a redirect to another host (the
// hub sends downloads to a file host) is followed without it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/run/retry.h"
#include "model-cache/hub/progress.h"
#include "model-cache/hub/transport.h"
#include "platform/core/error.h"
#include "platform/runtime/task.h"

namespace ploven::model_cache::hub {

/// Every failure of the hub client; `what()` is its text (never the token).
class HubError : public Error {
 public:
  using Error::Error;
};

/// A body that could not be read after the reply's head had arrived; `what()` names the failure.
class HubBodyError : public HubError {
 public:
  using HubError::HubError;
};

/// The hub's reply to a repository listing: its status and its whole body as text. A plain value.
struct ListingReply {
  std::uint16_t status = 0;
  std::string body;
};

/// The public hub.
inline constexpr const char* kDefaultEndpoint = "https://huggingface.co";

/// The client's settings. A plain value.
struct HubConfig {
  std::string endpoint = kDefaultEndpoint;
  std::filesystem::path cache_dir;
  std::optional<std::string> token;  // sent as "Authorization: Bearer ..." to the endpoint's origin only
  std::size_t max_parallel = 8;      // byte ranges fetched at once
  std::uint64_t chunk_size = 16 * 1024 * 1024;
  engine::RetryConfig retry{3, 500, 10'000, true, true};  // per byte range: a broken transfer resumes where it stopped
  std::shared_ptr<Transport> transport;  // nullptr: `default_transport()`

  /// The defaults for the user: the cache ".cache/huggingface/hub" and the token stored in
  /// ".cache/huggingface/token" (when present and not empty after trimming) under the home directory
  /// (`HOME` when set and not empty, else the password database). Throws HubError without a home.
  static HubConfig for_user();
};

/// The repository `repo_id` of kind model at `revision`.
struct RepoHandle {
  std::string repo_id;
  std::string revision = "main";
};

/// A built client. Immutable; shareable between tasks.
class HubClient {
 public:
  /// Throws HubError when the settings cannot be used (no transport, an endpoint that is not http(s)).
  explicit HubClient(HubConfig config);

  const HubConfig& config() const noexcept { return config_; }

  /// Downloads `filename` of `repo` into the client's cache (unless it is there already) and returns the
  /// path of its per-revision entry, a relative symbolic link to the stored content. Throws HubError
  /// (bytes that do not match the etag's sha256 are discarded first).
  rt::Task<std::filesystem::path> download(RepoHandle repo, std::string filename, Progress& progress) const;

  /// The listing of `repo` (GET /api/models/{repo_id}/revision/{revision}, "/" in the revision encoded
  /// as %2F), with the token when one is set; redirects are not followed. Any status is an answer. Throws
  /// HubError when the request fails, HubBodyError when its body does; the body is decoded as UTF-8
  /// with invalid sequences replaced.
  rt::Task<ListingReply> listing(RepoHandle repo) const;

  /// The folder of `repo_id` in the client's cache ("models--owner--name").
  std::filesystem::path repo_folder(const std::string& repo_id) const;

 private:
  HubConfig config_;
};

/// Whether `name` is a relative path without "..", "." or empty components (a repository id or a
/// file name the client accepts).
bool is_plain_relative(const std::string& name) noexcept;

}  // namespace ploven::model_cache::hub
