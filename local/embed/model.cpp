/*
 * Resolves the model a caller asks for to a catalogue row and downloads that row's files into the
 * model cache. requested_entry only searches the table, so an unknown name can be refused before
 * fetch_catalogue_files starts any transfer.
 */
#include "local/embed/model.h"

#include <atomic>
#include <cstdio>

#include "model-cache/fetch.h"

namespace ploven::local::embed {
namespace fs = std::filesystem;

namespace {

/// Download progress on standard error, one line per finished file.
class StderrProgress final : public model_cache::ProgressCallback {
 public:
  explicit StderrProgress(std::string file) : file_(std::move(file)) {}
  rt::Task<void> on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    // Without a known total no line is printed. The exchange lets only the first report of
    // completion print, even if several arrive at once.
    if (total.has_value() && downloaded >= *total && !done_.exchange(true)) {
      std::fprintf(stderr, "downloaded %s (%llu bytes)\n", file_.c_str(), static_cast<unsigned long long>(downloaded));
    }
    co_return;
  }

 private:
  std::string file_;
  std::atomic<bool> done_{false};
};

}  // namespace

rt::Task<CatalogueFiles> fetch_catalogue_files(fs::path cache_dir, EmbeddingModelEntry entry, bool progress) {
  model_cache::ProgressFor progress_for;
  if (progress) {
    progress_for = [](const std::string& file) -> std::shared_ptr<model_cache::ProgressCallback> {
      return std::make_shared<StderrProgress>(file);
    };
  }
  // The order matters: the first two resulting paths are read by position as the model and the
  // tokenizer, so extra files go after them.
  std::vector<std::string> files = {std::string(entry.model_file), "tokenizer.json"};
  for (std::string_view extra : entry.extra_files) files.emplace_back(extra);
  const model_cache::ModelCache cache = model_cache::ModelCache::with_dir(std::move(cache_dir));
  rt::Task<std::vector<fs::path>> download = model_cache::fetch_repository_files(
      model_cache::FileStore::in_model_cache(cache), std::string(entry.repository), std::nullopt, std::move(files),
      std::move(progress_for), rt::CancelToken());
  std::vector<fs::path> paths = co_await std::move(download);
  co_return CatalogueFiles{std::move(paths[0]), std::move(paths[1])};
}

std::optional<EmbeddingModelEntry> requested_entry(const llm::EmbedOptions& options, std::string& name) {
  // The name is stored before the lookup, so the caller can quote it when no row matches.
  name = options.model_name.value_or(std::string(kDefaultEmbeddingModel));
  return find_embedding_model(name);
}

}  // namespace ploven::local::embed
