#pragma once
// Where a model's files come from: a Hugging Face hub repository (listed with the hub's repository
// listing, files fetched into the hub client's cache) or a local directory holding the same files.
// The listing is split into GGUF files and safetensors weight files here; which of them the load
// takes is the provider's choice.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local/tensorkit_llm/error.h"
#include "model-cache/hub/hub.h"
#include "platform/runtime/task.h"

namespace ploven::local::tensorkit_llm {

namespace hub = ::ploven::model_cache::hub;

/// The repository's GGUF files and safetensors weight files, each sorted by byte value.
struct WeightListing {
  std::vector<std::string> gguf;
  std::vector<std::string> safetensors;
};

/// "model-<digits>-of-<digits>.safetensors".
bool is_shard_file_name(std::string_view name) noexcept;
/// Splits a repository's file names (paths relative to its root) into GGUF and safetensors weights.
WeightListing classify_repo_files(const std::vector<std::string>& names);
/// The GGUF file names tried for a quantization tag (default "Q4_K_M"), in order.
std::vector<std::string> gguf_candidates(const std::optional<std::string>& quantization);

/// One model repository. Thread-safe.
class Repository {
 public:
  virtual ~Repository() = default;
  /// Every file name of the repository. Throws TensorkitLlmError (ModelLoad "HF repo info failed: {}").
  virtual rt::Task<std::vector<std::string>> list() = 0;
  /// The local path of `name`. Throws any std::exception (the caller words the failure).
  virtual rt::Task<std::filesystem::path> fetch(std::string name) = 0;
  virtual const std::string& id() const noexcept = 0;
  /// For a model id that names one local file: that file's name (the only file listed; files beside
  /// it can still be fetched).
  virtual std::optional<std::string> named_file() const { return std::nullopt; }
};

/// How repositories are reached: `hub` is the hub client's configuration (absent: the user's defaults).
struct RepositoryAccess {
  std::optional<hub::HubConfig> hub;
};

/// `model_id` naming an existing local directory: that directory; naming a local file: that file
/// and its directory; otherwise the hub repository at
/// `revision` ("main" when none). Throws TensorkitLlmError (ModelLoad "HF API error: {}").
std::shared_ptr<Repository> open_repository(const std::string& model_id, const std::optional<std::string>& revision,
                                            const RepositoryAccess& access);

/// The weight listing of a repository. Throws TensorkitLlmError.
rt::Task<WeightListing> list_repo_weights(Repository& repository);

}  // namespace ploven::local::tensorkit_llm
