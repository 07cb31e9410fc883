/*
 * Gathers a model's config, tokenizer and weight shards from a local directory or the hub and
 * parses the config into an architecture spec. fetch_model_files picks the source: an existing
 * directory goes to local_files, anything else through the hub store and fetch_weight_shards. Both
 * paths choose shards with select_weight_shards and finish in probe_and_parse, which needs the
 * config text read beforehand. Failures to read, list or download files are turned into model-load
 * errors with a prefix that names the file or stage.
 */
#include "training/model_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "model-cache/fetch.h"
#include "platform/codec/json.h"
#include "platform/codec/json_reader.h"
#include "training/error.h"
#include "platform/core/file_read.h"

namespace ploven::training {

namespace hub = model_cache::hub;
namespace fs = std::filesystem;

// Reads the body in one pass, in whatever order the keys come, and skips unknown ones.
// {"sha":"x","siblings":[{"rfilename":"a.json","size":3}]} gives the single name a.json.
std::vector<std::string> parse_repo_listing(std::string_view body) {
  codec::JsonReader in(body);
  std::vector<std::string> names;
  // The flags tell an absent key from an empty one: "siblings": [] is accepted and gives no names,
  // while a body without the key fails.
  bool siblings = false, sha = false;
  in.begin_object("struct RepoInfo");
  std::string key;
  while (in.next_key(key)) {
    if (key == "siblings") {
      if (siblings) in.fail_duplicate("siblings");
      siblings = true;
      in.begin_array();
      while (in.next_element()) {
        in.begin_object("struct Sibling");
        // Declared inside the loop so that each record must bring its own rfilename; a name cannot
        // carry over from the record before.
        std::optional<std::string> name;
        std::string field;
        while (in.next_key(field)) {
          if (field == "rfilename") {
            if (name) in.fail_duplicate("rfilename");
            name = in.read_string();
          } else {
            in.skip_value();
          }
        }
        if (!name) in.fail_missing("rfilename");
        in.end_object();
        names.push_back(std::move(*name));
      }
      in.end_array();
    } else if (key == "sha") {
      if (sha) in.fail_duplicate("sha");
      sha = true;
      // Read only to insist on a string; the value is not used.
      in.read_string();
    } else {
      in.skip_value();
    }
  }
  if (!sha) in.fail_missing("sha");
  if (!siblings) in.fail_missing("siblings");
  in.end_object();
  in.finish();
  return names;
}

namespace {

/// The whole file as text; throws TrainError (model load) "read {what} at {path}: {reason}".
std::string read_text(const fs::path& path, std::string_view what) {
  try {
    return files::read_regular_file(path);
  } catch (const files::FileReadError& e) {
    throw TrainError::model_load("read " + std::string(what) + " at " + path.string() + ": " + e.reason());
  }
}

// Finds the model type in the config text first, because parse_architecture needs it to read the
// rest.
void probe_and_parse(ModelFiles& files, ModelRole role) {
  const bool reference = role == ModelRole::Reference;
  const std::string model_type = probe_model_type(files.config_text, reference ? "reference config.json" : "config.json");
  files.spec = parse_architecture(model_type, files.config_text);
}

/// A local model directory: its files as they are, no hub request.
ModelFiles local_files(const fs::path& dir, ModelRole role) {
  const bool reference = role == ModelRole::Reference;
  ModelFiles files;
  files.config_json = dir / "config.json";
  if (role == ModelRole::Base) {
    const fs::path tokenizer = dir / "tokenizer.json";
    std::error_code ec;
    // The error_code overload makes a missing or unreadable path count as "not a file", so the
    // caller gets this model-load error and no filesystem exception.
    if (!fs::is_regular_file(tokenizer, ec)) {
      throw TrainError::model_load("tokenizer.json download failed: no tokenizer.json in " + dir.string());
    }
    files.tokenizer_json = tokenizer;
  }
  files.config_text = read_text(files.config_json, reference ? "reference config.json" : "config.json");
  std::vector<std::string> listing;
  std::error_code ec;
  // If the directory cannot be opened, the iterator starts at its end and the listing stays empty,
  // which then ends in the "no safetensors shards" error.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code type_ec;
    // Only the bare file name is kept, as select_weight_shards matches whole names; the directory
    // is put back in front of the chosen ones below.
    if (entry.is_regular_file(type_ec)) listing.push_back(entry.path().filename().string());
  }
  const auto names = select_weight_shards(listing);
  if (names.empty()) throw TrainError::model_load("no safetensors shards found in base model repo");
  for (const auto& name : names) files.shards.push_back(dir / name);
  probe_and_parse(files, role);
  return files;
}

}  // namespace

namespace {

/// `name` of `repo` into the hub cache, through the model cache's one fetch: a dropped run stops the
/// download. Its failure is the TrainError ModelLoad "`what`" followed by the hub's reason.
rt::Task<fs::path> fetch_file(const model_cache::FileStore& store, const hub::RepoHandle& repo, std::string name,
                              std::string what) {
  return model_cache::fetch_failing_as(
      model_cache::fetch_repository_file(store, repo.repo_id, repo.revision, std::move(name)),
      [what = std::move(what)](const model_cache::FetchError& e) { return TrainError::model_load(what + e.reason()); });
}

}  // namespace

rt::Task<std::vector<fs::path>> fetch_weight_shards(model_cache::FileStore store, hub::RepoHandle repo) {
  std::vector<std::string> listing;
  try {
    const hub::ListingReply reply = co_await store.client()->listing(repo);
    // Checked before parsing, so that an HTTP error page is reported by its status and not as
    // malformed JSON.
    if (reply.status < 200 || reply.status >= 300) {
      throw TrainError::model_load("HF repo info failed: HTTP status " + std::to_string(reply.status) + " for " +
                                   repo.repo_id);
    }
    listing = parse_repo_listing(reply.body);
  } catch (const hub::HubError& e) {
    throw TrainError::model_load(std::string("HF repo info failed: ") + e.what());
  } catch (const codec::JsonError& e) {
    throw TrainError::model_load(std::string("HF repo info failed: ") + e.what());
  }
  const auto names = select_weight_shards(listing);
  if (names.empty()) throw TrainError::model_load("no safetensors shards found in base model repo");
  std::vector<fs::path> paths;
  for (const auto& name : names) {
    // The task is named before it is awaited, following the coroutine rule noted in run.cpp.
    // Shards are fetched one after another, so paths keeps the sorted order of names.
    rt::Task<fs::path> fetch = fetch_file(store, repo, name, "safetensors download failed (" + name + "): ");
    paths.push_back(co_await std::move(fetch));
  }
  co_return paths;
}

rt::Task<ModelFiles> fetch_model_files(ModelSource source, ModelRole role, HubAccess access) {
  const bool reference = role == ModelRole::Reference;
  std::error_code ec;
  // An existing directory wins over a hub repository of the same name, and the revision then plays
  // no part. A filesystem error counts as "not a directory" and leads on to the hub.
  if (!source.repo.empty() && fs::is_directory(source.repo, ec)) co_return local_files(source.repo, role);

  std::optional<model_cache::FileStore> store;
  try {
    // Opening the store is the only step in this try block, so its failures alone get the "HF API
    // init" prefix.
    store.emplace(model_cache::FileStore::in_hub_cache(model_cache::HubSettings{access.config}).ready());
  } catch (const Error& e) {
    throw TrainError::model_load(std::string(reference ? "HF API init (reference) failed: " : "HF API init failed: ") +
                                 e.what());
  }
  const hub::RepoHandle repo{source.repo, source.revision.value_or("main")};
  ModelFiles files;
  rt::Task<fs::path> config = fetch_file(
      *store, repo, "config.json", reference ? "reference config.json download failed: " : "config.json download failed: ");
  // The small files come first: a missing config or tokenizer ends the load before any weight
  // shard is downloaded.
  files.config_json = co_await std::move(config);
  if (role == ModelRole::Base) {
    rt::Task<fs::path> tokenizer = fetch_file(*store, repo, "tokenizer.json", "tokenizer.json download failed: ");
    files.tokenizer_json = co_await std::move(tokenizer);
  }
  files.config_text = read_text(files.config_json, reference ? "reference config.json" : "config.json");
  rt::Task<std::vector<fs::path>> shards = fetch_weight_shards(*store, repo);
  files.shards = co_await std::move(shards);
  probe_and_parse(files, role);
  co_return files;
}

}  // namespace ploven::training
