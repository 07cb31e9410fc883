#include "python/manager/hub_backends.h"

#include "manager/hub_loader.h"

#ifdef PLOVEN_LOCAL_ENGINES_BUILT
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "llm/options/local_options.h"
#include "local/llamacpp/model.h"
#include "local/tensorkit_llm/model.h"
#include "model-cache/cache.h"
#include "model-cache/fetch.h"
#include "model-cache/error.h"
#include "platform/codec/text.h"
#include "platform/error/error.h"
#endif

namespace ploven::py {

#ifdef PLOVEN_LOCAL_ENGINES_BUILT
namespace {

namespace fs = std::filesystem;
namespace hub = model_cache::hub;
using manager::BackendRequest;
using manager::BuiltModel;

/// One GGUF file of a hub repository and the model cache that keeps it. A plain value.
struct GgufSource {
  model_cache::ModelCache cache;
  std::string repo;
  std::optional<std::string> revision;
  std::string filename;
  hub::HubConfig hub;

  /// Where the cache puts the file (the default revision apart from the others).
  fs::path local_path() const { return cache.file_path(revision ? repo + "@" + *revision : repo, filename); }
};

ServiceError llama_error(const local::llamacpp::LlamaCppError& error) { return local::llamacpp::to_model_error(error); }

/// A llama.cpp model whose GGUF file comes from the hub. The provider's model path is the file's place
/// in the model cache; every call that may load the model first makes sure the file is there (fetched
/// once, with the loader's hub settings), so registering fetches nothing. The rest is the provider's.
class HubGgufModel final : public llm::CompletionModel, public llm::LocalModel {
 public:
  HubGgufModel(std::shared_ptr<local::llamacpp::LlamaCppModel> inner, GgufSource source)
      : inner_(std::move(inner)), source_(std::move(source)) {}

  /// The hub reference "org/repo/file.gguf".
  std::string model_id() const override { return source_.repo + "/" + source_.filename; }

  rt::Task<llm::ModelResponse> complete(llm::ModelRequest request) override {
    co_await fetch();
    co_return co_await inner_->complete(std::move(request));
  }
  rt::Task<llm::ChunkStreamPtr> stream(llm::ModelRequest request) override {
    co_await fetch();
    co_return co_await inner_->stream(std::move(request));
  }

  rt::Task<void> load() override {
    co_await fetch();
    co_await inner_->load();
  }
  rt::Task<void> unload() override { co_await inner_->unload(); }
  rt::Task<bool> is_loaded() override { co_return co_await inner_->is_loaded(); }
  llm::Device device() const override { return inner_->device(); }
  rt::Task<std::optional<std::uint64_t>> memory_bytes() override { co_return co_await inner_->memory_bytes(); }
  rt::Task<llm::MountedAdapter> load_adapter(fs::path dir, std::string adapter_id, float scale) override {
    co_await fetch();
    co_return co_await inner_->load_adapter(std::move(dir), std::move(adapter_id), scale);
  }
  rt::Task<void> unload_adapter(std::string adapter_id) override { co_await inner_->unload_adapter(std::move(adapter_id)); }
  rt::Task<std::vector<llm::AdapterInfo>> list_adapters() override { co_return co_await inner_->list_adapters(); }

 private:
  /// The file in the cache, fetched when missing. Throws the provider's download failure.
  rt::Task<void> fetch() const {
    // A dropped load stops the download; the task is made before it is awaited (coroutine rules, DEVELOPERS.md).
    rt::Task<std::vector<fs::path>> download = model_cache::fetch_failing_as(
        model_cache::fetch_repository_files(model_cache::FileStore::in_model_cache(source_.cache, source_.hub),
                                            source_.repo, source_.revision, {source_.filename}, {}, rt::CancelToken()),
        [](const model_cache::FetchError& error) {
          return llama_error(
              local::llamacpp::LlamaCppError::model_load(std::string("failed to download model: ") + error.what()));
        });
    co_await std::move(download);
  }

  std::shared_ptr<local::llamacpp::LlamaCppModel> inner_;
  GgufSource source_;
};

/// llama.cpp on the options' `gguf_file`, else the repository's first GGUF file, kept by the model
/// cache under `cache_dir` (else its default folder).
rt::Task<BuiltModel> build_llamacpp(BackendRequest request) {
  const manager::HubLoadOptions& options = request.options;
  std::string filename;
  if (options.gguf_file) {
    filename = *options.gguf_file;
  } else if (!request.files.gguf_files.empty()) {
    filename = request.files.gguf_files.front();
  } else {
    throw ServiceError::validation("repo " + codec::quoted_value(request.repo) +
                                   " holds no GGUF file for the llamacpp backend; name one with HfLoadOptions::gguf_file");
  }
  // The name becomes a path under the cache folder: one that could step out of it is refused.
  if (!hub::is_plain_relative(filename)) {
    throw ServiceError::validation("gguf_file " + codec::debug_quoted(filename) + " is not a plain path inside the repository");
  }
  std::optional<model_cache::ModelCache> cache;
  if (options.cache_dir) {
    cache = model_cache::ModelCache::with_dir(*options.cache_dir);
  } else {
    try {
      cache = model_cache::ModelCache::create();
    } catch (const model_cache::ModelCacheError& error) {
      throw llama_error(local::llamacpp::LlamaCppError::model_load(std::string("failed to init model cache: ") + error.what()));
    }
  }
  GgufSource source{*cache, request.repo, options.revision, std::move(filename), std::move(request.hub)};
  llm::LlamaCppOptions llama;
  llama.base.model_id = codec::utf8_lossy(source.local_path().native());
  llama.base.device = options.device;
  llama.base.cache_dir = cache->cache_dir();
  std::shared_ptr<local::llamacpp::LlamaCppModel> inner;
  try {
    inner =
        std::make_shared<local::llamacpp::LlamaCppModel>(local::llamacpp::LlamaCppProvider::from_options(std::move(
            llama)));
  } catch (const local::llamacpp::LlamaCppError& error) {
    throw llama_error(error);
  }
  auto model = std::make_shared<HubGgufModel>(std::move(inner), std::move(source));
  co_return BuiltModel{model, model};
}

/// The tensor engine on the repository itself, reached with the loader's hub settings; safetensors
/// weights are taken over GGUF ones when the repository has both, as the estimate counts them.
rt::Task<BuiltModel> build_tensorkit(BackendRequest request) {
  const manager::HubLoadOptions& options = request.options;
  llm::TensorkitLlmOptions tensorkit;
  tensorkit.base.model_id = request.repo;
  tensorkit.base.revision = options.revision;
  tensorkit.base.device = options.device;
  if (options.cache_dir) tensorkit.base.cache_dir = *options.cache_dir;
  local::tensorkit_llm::RepositoryAccess access{std::move(request.hub)};
  std::shared_ptr<local::tensorkit_llm::TensorkitLlmModel> model;
  try {
    model = std::make_shared<local::tensorkit_llm::TensorkitLlmModel>(
        local::tensorkit_llm::TensorkitLlmProvider::from_options(std::move(tensorkit),
                                                                 local::tensorkit_llm::WeightFormat::Safetensors, 0,
                                                       std::move(access)),
        request.repo);
  } catch (const local::tensorkit_llm::TensorkitLlmError& error) {
    throw local::tensorkit_llm::to_model_error(error);
  }
  co_return BuiltModel{model, model};
}

}  // namespace
#endif

void register_hub_backends() {
#ifdef PLOVEN_LOCAL_ENGINES_BUILT
  manager::register_hub_backend(manager::BackendHint::Llamacpp, &build_llamacpp);
  manager::register_hub_backend(manager::BackendHint::Tensorkit, &build_tensorkit);
#endif
}

}  // namespace ploven::py
