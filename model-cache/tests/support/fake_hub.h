#pragma once
// An in-process hub for the model cache's tests: a `hub::Transport` that answers resolve requests the
// way the hub does (a redirect to a file host with the linked etag, size and commit) and serves the
// blobs in byte ranges, in small pieces. It logs every request, and can break bodies off or answer a
// chosen status, to show retries and resumption.

#include <cstdint>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model-cache/hub/transport.h"
#include "platform/runtime/sync.h"

namespace ploven::model_cache::testing {

class FakeHub final : public hub::Transport {
 public:
  static constexpr const char* kEndpoint = "https://hub.test";
  static constexpr const char* kFileHost = "https://files.test";

  struct Request {
    std::string url;
    hub::Headers headers;
  };

  /// Serves `content` as `filename` of `repo_id` (at revision main; "{repo}@{revision}" for another
  /// revision); the etag is derived from the name unless given.
  void add_file(const std::string& repo_id, const std::string& filename, std::string content,
                std::optional<std::string> etag = std::nullopt);

  /// Body reads break off (throw) after this many bytes of each of the next `times` blob bodies.
  void break_bodies_after(std::uint64_t bytes, int times);
  /// Body reads wait forever after this many bytes of each of the next `times` blob bodies (until the
  /// reading task is dropped); `stalled()` tells when a reader waits there.
  void stall_bodies_after(std::uint64_t bytes, int times);
  bool stalled() const { return stalled_.load(); }
  /// The next `times` blob requests answer `status`.
  void fail_blob_requests(std::uint16_t status, int times);
  /// Resolve replies name this etag / commit instead of the real ones.
  std::optional<std::string> forced_etag;
  std::optional<std::string> forced_commit;
  /// Serve files from the hub's own origin (no redirect).
  bool same_host = false;
  /// Size of the pieces a body is delivered in.
  std::size_t piece_size = 1000;

  std::vector<Request> requests() const;
  /// Requests for blob bytes (not the one-byte probes).
  std::vector<Request> blob_requests() const;

  rt::Task<hub::FetchResponse> fetch(hub::FetchRequest request) override;

 private:
  struct File {
    std::string content;
    std::string etag;
  };
  hub::FetchResponse serve_blob(const File& file, const hub::FetchRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, File> files_;  // "repo/filename"
  std::vector<Request> requests_;
  std::uint64_t break_after_ = 0;
  int break_times_ = 0;
  std::uint64_t stall_after_ = 0;
  int stall_times_ = 0;
  std::atomic<bool> stalled_{false};
  rt::Notify never_;
  std::uint16_t fail_status_ = 0;
  int fail_times_ = 0;
};

}  // namespace ploven::model_cache::testing
