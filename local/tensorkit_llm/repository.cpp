/*
 * Resolves a model id to a source of weight files and sorts the names it lists into GGUF and
 * safetensors groups. open_repository tries the id as a local path first and turns to the hub
 * otherwise, so an existing path shadows a hub repository of the same name. Callers then work
 * through the Repository interface: list_repo_weights awaits list() and hands the names to
 * classify_repo_files, while fetch() turns one name into a path on disk. Listing failures are
 * raised as TensorkitLlmError.
 */
#include "local/tensorkit_llm/repository.h"

#include <algorithm>
#include <cctype>

#include "model-cache/fetch.h"
#include "platform/codec/json.h"
#include "platform/codec/text.h"

namespace ploven::local::tensorkit_llm {

namespace fs = std::filesystem;

namespace {

// Empty text must be refused explicitly, since all_of accepts an empty range and
// "model--of-2.safetensors" would then count as a shard. The lambda takes unsigned char because
// isdigit is undefined for negative values.
bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Only the last path component is examined, so "q/Model.GGUF" matches but "v1.gguf/readme" does
// not. A name that is nothing but an extension, ".gguf", is refused by the dot == 0 test.
bool is_gguf_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return codec::ascii_lower(last.substr(dot + 1)) == "gguf";
}

/// A local directory: its regular files, listed recursively; fetches stay inside it.
class LocalRepository final : public Repository {
 public:
  LocalRepository(fs::path dir, std::string id, std::optional<std::string> file = std::nullopt)
      : dir_(std::move(dir)), id_(std::move(id)), file_(std::move(file)) {}

  std::optional<std::string> named_file() const override { return file_; }

  rt::Task<std::vector<std::string>> list() override {
    std::vector<std::string> names;
    // The name is returned without looking at the disk again; fetch() is where the file's presence
    // is checked.
    if (file_) {
      names.push_back(*file_);
      co_return names;
    }
    std::error_code error;
    // The error_code forms report a failure instead of throwing. A failed step also ends the
    // iteration, so the test after the loop is what tells a broken listing from a finished one.
    for (auto it = fs::recursive_directory_iterator(dir_, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      // Names are relative to dir_ and use forward slashes on every platform: "/m/sub/a.gguf"
      // under "/m" becomes "sub/a.gguf".
      if (it->is_regular_file(error)) names.push_back(fs::relative(it->path(), dir_, error).generic_string());
    }
    if (error) throw TensorkitLlmError::model_load("HF repo info failed: cannot list " + dir_.string() + ": " + error.message());
    co_return names;
  }

  rt::Task<fs::path> fetch(std::string name) override {
    // This has to precede the join, because operator/ discards dir_ when the right side is an
    // absolute path.
    if (!hub::is_plain_relative(name)) throw std::runtime_error("not a file name of the repository: " + name);
    fs::path path = dir_ / name;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) throw std::runtime_error("no file " + path.string());
    co_return path;
  }

  const std::string& id() const noexcept override { return id_; }

 private:
  fs::path dir_;
  std::string id_;
  std::optional<std::string> file_;
};

class HubRepository final : public Repository {
 public:
  HubRepository(model_cache::FileStore store, hub::RepoHandle handle)
      : store_(std::move(store)), handle_(std::move(handle)) {}

  rt::Task<std::vector<std::string>> list() override {
    hub::ListingReply reply;
    try {
      reply = co_await store_.client()->listing(handle_);
    } catch (const std::exception& e) {
      throw TensorkitLlmError::model_load(std::string("HF repo info failed: ") + e.what());
    }
    // An HTTP error arrives as an ordinary reply, not an exception, so it needs its own test
    // before the body is parsed.
    if (reply.status != 200) {
      throw TensorkitLlmError::model_load("HF repo info failed: status " + std::to_string(reply.status) + " for " +
                                          handle_.repo_id);
    }
    std::vector<std::string> names;
    try {
      // The expected shape is {"siblings":[{"rfilename":"config.json"}]}. One malformed entry
      // fails the whole listing rather than being skipped, and the errors thrown here pass through
      // the catch below to gain the common prefix.
      const codec::Json body = codec::parse_json(reply.body);
      const codec::Json* siblings = body.is_object() ? body.as_object().find("siblings") : nullptr;
      if (siblings == nullptr || !siblings->is_array()) throw std::runtime_error("the listing has no siblings");
      for (const codec::Json& sibling : siblings->as_array()) {
        const codec::Json* name = sibling.is_object() ? sibling.as_object().find("rfilename") : nullptr;
        if (name == nullptr || !name->is_string()) throw std::runtime_error("a sibling has no rfilename");
        names.push_back(name->as_string());
      }
    } catch (const std::exception& e) {
      throw TensorkitLlmError::model_load(std::string("HF repo info failed: ") + e.what());
    }
    co_return names;
  }

  rt::Task<fs::path> fetch(std::string name) override {
    // A FetchError is rethrown as a HubError carrying the same reason.
    rt::Task<fs::path> fetch = model_cache::fetch_failing_as(
        model_cache::fetch_repository_file(store_, handle_.repo_id, handle_.revision, std::move(name)),
        [](const model_cache::FetchError& error) { return hub::HubError(error.reason()); });
    co_return co_await std::move(fetch);
  }

  const std::string& id() const noexcept override { return handle_.repo_id; }

 private:
  model_cache::FileStore store_;  // ready: its hub client made once, for the listing and every fetch
  hub::RepoHandle handle_;
};

}  // namespace

bool is_shard_file_name(std::string_view name) noexcept {
  constexpr std::string_view prefix = "model-", suffix = ".safetensors", middle = "-of-";
  // The size test guarantees that the unsigned subtraction below cannot wrap.
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size()) return false;
  const std::string_view core = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // "model-00001-of-00002.safetensors" leaves the core "00001-of-00002", split at 5 into "00001"
  // and "00002". The two numbers are not compared with each other.
  const std::size_t split = core.find(middle);
  if (split == std::string_view::npos) return false;
  return digits(core.substr(0, split)) && digits(core.substr(split + middle.size()));
}

// Names that match no branch are dropped. GGUF files count in subdirectories too, but full weights
// and shards must match from the first character, so "sub/model.safetensors" is left out.
WeightListing classify_repo_files(const std::vector<std::string>& names) {
  WeightListing out;
  for (const std::string& name : names) {
    if (is_gguf_name(name)) {
      out.gguf.push_back(name);
    } else if (name == "model.safetensors") {
      out.safetensors.push_back(name);
    } else if (name == "adapter_model.safetensors" || name.ends_with("/adapter_model.safetensors")) {
      continue;
    } else if (is_shard_file_name(name)) {
      out.safetensors.push_back(name);
    }
  }
  // Input order depends on the source, so sorting makes the result stable. Zero-padded shard
  // numbers come out in numeric order; unpadded ones would not, as "model-10-" sorts before
  // "model-2-".
  std::sort(out.gguf.begin(), out.gguf.end());
  std::sort(out.safetensors.begin(), out.safetensors.end());
  return out;
}

std::vector<std::string> gguf_candidates(const std::optional<std::string>& quantization) {
  const std::string q = quantization.value_or("Q4_K_M");
  const std::string lower = codec::ascii_lower(q);
  // With no tag given, this yields "unsloth.Q4_K_M.gguf", "model-q4_k_m.gguf", "Q4_K_M.gguf" and
  // "model.gguf"; only the second uses the lowercased tag.
  return {"unsloth." + q + ".gguf", "model-" + lower + ".gguf", q + ".gguf", "model.gguf"};
}

std::shared_ptr<Repository> open_repository(const std::string& model_id, const std::optional<std::string>& revision,
                                            const RepositoryAccess& access) {
  // The error_code overloads make an id that is no usable path answer false instead of throwing,
  // which lets it go on to the hub. The revision has no effect on local ids.
  std::error_code error;
  const fs::path local(model_id);
  if (fs::is_directory(local, error)) return std::make_shared<LocalRepository>(local, model_id);
  if (fs::is_regular_file(local, error) && local.has_filename()) {
    // A bare "model.gguf" has no parent path, so "." takes its place. The repository's id stays
    // the full model_id, not the shortened file name.
    return std::make_shared<LocalRepository>(local.has_parent_path() ? local.parent_path() : fs::path("."), model_id,
                                             local.filename().string());
  }
  try {
    model_cache::FileStore store = model_cache::FileStore::in_hub_cache(model_cache::HubSettings{access.hub}).ready();
    return std::make_shared<HubRepository>(std::move(store), hub::RepoHandle{model_id, revision.value_or("main")});
  } catch (const std::exception& e) {
    throw TensorkitLlmError::model_load(std::string("HF API error: ") + e.what());
  }
}

// The coroutine holds only a reference, so the repository must outlive the returned task.
rt::Task<WeightListing> list_repo_weights(Repository& repository) {
  co_return classify_repo_files(co_await repository.list());
}

}  // namespace ploven::local::tensorkit_llm
