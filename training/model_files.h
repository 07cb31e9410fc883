#pragma once
// The files of a base or reference model: config.json, tokenizer.json and the safetensors weight
// shards, read from a local directory as they are (no hub access at all), or taken from the Hugging Face
// hub at the configured revision ("main" when none is set), cache first.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model-cache/fetch.h"
#include "model-cache/hub/hub.h"
#include "platform/runtime/task.h"
#include "training/arch.h"

namespace ploven::training {

/// Which model is loaded: the messages of a reference model say so ("reference config.json download
/// failed: ..."), and it fetches no tokenizer.
enum class ModelRole : std::uint8_t { Base, Reference };

/// Where a model comes from: a hub repository id (or a local directory) and an optional revision.
struct ModelSource {
  std::string repo;
  std::optional<std::string> revision;
};

/// Hub settings for tests and callers with their own hub; none: HubConfig::for_user().
struct HubAccess {
  std::optional<model_cache::hub::HubConfig> config;
};

/// The files of `source`. A `repo` naming an existing directory is read from there: its config.json,
/// its tokenizer.json (base model) and its top-level weight shards. Otherwise the repository is opened
/// at the revision; config.json (and tokenizer.json for a base model) are fetched, config.json read, and
/// the weight shards fetched (`fetch_weight_shards`); then config.json is probed and its record read (arch.h, whose
/// messages it throws). Throws TrainError of the model-load kind: "HF API
/// init failed: {}", "config.json download failed: {}", "tokenizer.json download failed: {}", "read
/// config.json at {}: {}", and those of fetch_weight_shards (the reference model's: "HF API init
/// (reference) failed: {}", "reference config.json download failed: {}", "read reference config.json at
/// {}: {}").
rt::Task<ModelFiles> fetch_model_files(ModelSource source, ModelRole role, HubAccess hub = {});

/// The weight shards of a hub repository: its listing's "model.safetensors" and numbered shards (never
/// adapters or sub-folders), sorted, each fetched in turn. Throws TrainError (model load): "HF repo info
/// failed: {}", "no safetensors shards found in base model repo", "safetensors download failed ({}): {}".
/// `store` is a ready store in the hub client's own cache (`FileStore::ready`): its client lists the
/// repository and fetches the shards.
rt::Task<std::vector<std::filesystem::path>> fetch_weight_shards(model_cache::FileStore store,
                                                                 model_cache::hub::RepoHandle repo);

/// The file names of a hub listing body: its "siblings" records' "rfilename" (the reply must also carry
/// "sha"). Throws codec::JsonError.
std::vector<std::string> parse_repo_listing(std::string_view body);

}  // namespace ploven::training
