#pragma once
// A hub for the fine-tuning tests, in process: repository listings at any revision
// (GET /api/models/{repo}/revision/{rev}) and files at any revision (resolve, then the blob with byte
// ranges), each revision with its own files. Every request is logged.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model-cache/hub/transport.h"

namespace ploven::training::testing {

class HubStub final : public model_cache::hub::Transport {
 public:
  static constexpr const char* kEndpoint = "https://hub.test";

  /// Serves `content` as `filename` of `repo` at `revision`, listed in its listing.
  void add_file(const std::string& repo, const std::string& revision, const std::string& filename, std::string content);
  /// Lists `filename` at that revision without serving it (a download of it fails with 404).
  void list_only(const std::string& repo, const std::string& revision, const std::string& filename);
  /// The listing of that revision answers this body instead (or this status when non-zero).
  void set_listing_body(const std::string& repo, const std::string& revision, std::string body);
  std::uint16_t listing_status = 200;

  std::vector<std::string> urls() const;

  rt::Task<model_cache::hub::FetchResponse> fetch(model_cache::hub::FetchRequest request) override;

 private:
  struct Revision {
    std::map<std::string, std::optional<std::string>> files;  // listed name → served content
    std::optional<std::string> listing_body;
  };
  // The three routes of `fetch`, lock held: `tail` is what follows "api/models/", "blob/" or the root.
  model_cache::hub::FetchResponse listing(const std::string& tail) const;
  model_cache::hub::FetchResponse blob(const std::string& etag, const model_cache::hub::FetchRequest& request) const;
  model_cache::hub::FetchResponse resolve(const std::string& rest) const;

  mutable std::mutex mutex_;
  std::map<std::string, Revision> revisions_;  // "repo@revision"
  std::vector<std::string> urls_;
};

}  // namespace ploven::training::testing
