#pragma once
// The hub loader: asks the hub once for a repository's file listing, chooses the local backend that fits
// its weight files, estimates their memory and registers the backend's model with the manager. A backend
// takes part only when it is built: it plugs its builder into the loader's table at module set-up
// (`register_hub_backend`); a choice without a builder fails with that backend's fixed text.
//
// The access token goes only to the hub's own endpoint and never appears in an error.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "llm/types/local_model.h"
#include "llm/types/model.h"
#include "manager/hub_probe.h"
#include "manager/pool.h"
#include "manager/registry.h"
#include "model-cache/hub/hub.h"
#include "platform/runtime/task.h"

namespace ploven::manager {

/// The options of one load, all optional. A plain value.
struct HubLoadOptions {
  std::optional<BackendHint> backend_hint;
  std::optional<std::string> revision;
  std::optional<std::string> hf_token;
  std::optional<std::string> cache_dir;
  std::optional<std::string> device;
  std::optional<std::string> gguf_file;
  std::optional<std::uint64_t> memory_estimate_bytes;
  std::optional<Pool> pool;
};

/// What a backend builder gets: the repository, the options, its listing sorted, and the hub client's
/// settings the listing was asked with (endpoint, cache folder, the token found).
struct BackendRequest {
  std::string repo;
  HubLoadOptions options;
  RepoFiles files;
  model_cache::hub::HubConfig hub;
};

/// The model a builder made, to register: a local model, and a chat model when it serves completions.
struct BuiltModel {
  llm::CompletionModelPtr chat;
  llm::LocalModelPtr local;
};

/// Makes a backend's model; throws ServiceError.
using BackendBuilder = std::function<rt::Task<BuiltModel>(BackendRequest)>;

/// Plugs a built backend into the loader, replacing an earlier builder. Thread-safe.
void register_hub_backend(BackendHint backend, BackendBuilder builder);

/// Where the loader reaches the hub (nullopt: the hub client's defaults), and builders that take
/// precedence over the process-wide table for this manager alone.
struct HubSite {
  std::optional<std::string> endpoint;
  std::map<BackendHint, BackendBuilder> builders;
};

/// The whole load: repository check, token, listing, backend choice, estimate, then the backend's
/// model registered under `id` with the estimate (not loaded), in the options' pool when one is given
/// and otherwise in the pool of the model's device. Returns the chosen backend. Throws
/// ServiceError: invalid input for the caller's mistakes and 4xx replies, "internal: ..." request
/// failures for the hub's, unsupported for a backend that is not built.
rt::Task<BackendHint> load_from_hub(std::shared_ptr<ModelManager> manager, std::string id, std::string repo,
                                    HubLoadOptions options, HubSite site);

}  // namespace ploven::manager
